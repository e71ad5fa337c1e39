#pragma once
// The WAVE file a recording grows into: 16-bit signed mono PCM at 16 kHz,
// written from the sound server's thread while the GUI thread may close it.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <QByteArray>

namespace talvo::mac {

class RecordingFile {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr std::size_t headerSize = 44;

  /// Creates a new file (0600, never through a link, never over an existing
  /// one) with a header whose sizes close() fills in. Throws MacAudioSystemError.
  static std::unique_ptr<RecordingFile> create(const std::string& path);
  /// Takes an open descriptor and writes the header at its start.
  explicit RecordingFile(int fd);
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  /// Writes one chunk. After the first error the rest of the recording is
  /// dropped; a closed file takes nothing.
  void append(std::span<const std::int16_t> samples);
  /// Fills in the sizes and closes; throws the first error of the recording.
  void close();

 private:
  void fail(const std::string& what, int error);

  std::mutex lock_;
  int fd_;
  std::exception_ptr failure_;
  std::uint32_t dataBytes_ = 0;
};

/// The owner-only folder for recordings: $XDG_RUNTIME_DIR/talvo, else
/// talvo/recordings in the user's cache folder; created 0700 and refused
/// unless it is a real folder of this user. Throws MacAudioSystemError.
std::string recordingDirectory();

/// Reads a finished recording and deletes it, whatever happens. Throws
/// MacAudioError::Kind::emptyRecording for 128 bytes or fewer (a header with
/// next to no sound), MacAudioSystemError when it cannot be read.
QByteArray takeRecording(const std::string& path);

}  // namespace talvo::mac
