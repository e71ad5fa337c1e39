/*
 * Writes a recording as a WAVE file and later hands its bytes back. The constructor puts down a
 * header with zero sizes, append() adds samples behind it and counts their bytes, and close()
 * overwrites the header with the real count. One lock covers append() and close(), which may come
 * from different threads, and the first error waits in failure_ until close() throws it.
 * recordingDirectory() picks and checks the folder, and takeRecording() reads a finished file and
 * removes it.
 */
#include "TalvoMac/Voice/RecordingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::mac {

namespace {

// Shifts the lowest byte out first, so 16000 (0x3E80) in four bytes becomes 80 3E 00 00.
void putLE(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::array<std::uint8_t, RecordingFile::headerSize> header(std::uint32_t dataBytes) {
  constexpr std::uint32_t channels = 1;
  constexpr std::uint32_t bytesPerSample = 2;
  std::array<std::uint8_t, RecordingFile::headerSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file, so 44 - 8 = 36 header bytes count. One
  // second of sound is 32000 bytes and gives 32036 here, 32000 in the data field.
  putLE(h.data() + 4, 36 + dataBytes, 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  putLE(h.data() + 16, 16, 4);
  putLE(h.data() + 20, 1, 2);  // linear PCM
  putLE(h.data() + 22, channels, 2);
  putLE(h.data() + 24, RecordingFile::sampleRate, 4);
  putLE(h.data() + 28, RecordingFile::sampleRate * channels * bytesPerSample, 4);
  putLE(h.data() + 32, channels * bytesPerSample, 2);
  putLE(h.data() + 34, 8 * bytesPerSample, 2);
  std::memcpy(h.data() + 36, "data", 4);
  putLE(h.data() + 40, dataBytes, 4);
  return h;
}

/// Writes everything at `offset`, or at the current position when it is negative.
int writeAll(int fd, const void* data, std::size_t size, off_t offset = -1) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // The kernel may take only part of the data, so the loop moves on by what was taken; an
    // interrupted call is repeated with the same piece.
    const ssize_t n = offset < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return 0;
}

std::string sentence(const std::string& lead, int error) { return lead + ": " + std::strerror(error) + "."; }

bool absolute(const char* path) { return path && path[0] == '/'; }

}  // namespace

std::unique_ptr<RecordingFile> RecordingFile::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw MacAudioSystemError(sentence("Couldn’t create the recording file", errno));
  try {
    // The constructor closes the descriptor itself when the header cannot be written, which leaves
    // only the file's name to remove here.
    return std::make_unique<RecordingFile>(fd);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

RecordingFile::RecordingFile(int fd) : fd_(fd) {
  const auto h = header(0);
  // A constructor that throws gets no destructor call, so the descriptor must be closed here.
  if (const int error = writeAll(fd_, h.data(), h.size())) {
    ::close(fd_);
    throw MacAudioSystemError(sentence("Couldn’t write the recording", error));
  }
}

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordingFile::fail(const std::string& what, int error) {
  // Callers already hold lock_, which is not recursive, so it must not be taken here.
  if (!failure_) failure_ = std::make_exception_ptr(MacAudioSystemError(sentence(what, error)));
}

void RecordingFile::append(std::span<const std::int16_t> samples) {
  std::lock_guard guard(lock_);
  if (failure_ || fd_ < 0 || samples.empty()) return;
  // The file is little-endian, like every machine this runs on.
  static_assert(std::endian::native == std::endian::little);
  const std::size_t bytes = samples.size_bytes();
  if (const int error = writeAll(fd_, samples.data(), bytes)) {
    fail("Couldn’t write the recording", error);
    return;
  }
  dataBytes_ += static_cast<std::uint32_t>(bytes);
}

void RecordingFile::close() {
  std::lock_guard guard(lock_);
  if (fd_ >= 0) {
    // Emptied first, so that neither a second close() nor the destructor closes the descriptor
    // again. A second close() still throws a kept failure.
    const int fd = std::exchange(fd_, -1);
    if (!failure_) {
      const auto h = header(dataBytes_);
      if (const int error = writeAll(fd, h.data(), h.size(), 0)) fail("Couldn’t write the recording", error);
    }
    // On Linux the descriptor is gone even after EINTR, so that is neither retried nor counted as
    // an error.
    if (::close(fd) != 0 && errno != EINTR) fail("Couldn’t write the recording", errno);
  }
  if (failure_) std::rethrow_exception(failure_);
}

std::string recordingDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string directory;
  // An unset, empty or relative value falls through to the next candidate.
  if (absolute(runtime)) {
    directory = std::string(runtime) + "/talvo";
  } else if (absolute(cache)) {
    directory = std::string(cache) + "/talvo/recordings";
  } else if (absolute(home)) {
    directory = std::string(home) + "/.cache/talvo/recordings";
  } else {
    throw MacAudioSystemError("Couldn’t find a private folder for the recording.");
  }
  try {
    runtime::RuntimeFiles::directory(directory);
  } catch (const std::system_error& error) {
    throw MacAudioSystemError(sentence("Couldn’t create the recordings folder", error.code().value()));
  }
  // Others could listen in through a folder that is not ours alone.
  struct stat info {};
  // lstat does not follow links, so a link in the folder's place is refused even when it leads to
  // a directory.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw MacAudioSystemError("The recordings folder " + directory + " is not a private folder of this user.");
  }
  // The mask picks the group and other bits: 0755 & 077 is 055 and leads to the chmod, while 0700
  // gives 0 and is left alone.
  if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
    throw MacAudioSystemError(sentence("Couldn’t make the recordings folder private", errno));
  }
  return directory;
}

QByteArray takeRecording(const std::string& path) {
  // Its destructor deletes the file on every way out, the throws below included.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  std::string bytes;
  try {
    bytes = runtime::RuntimeFiles::readData(path);
  } catch (const std::system_error& error) {
    throw MacAudioSystemError(sentence("Couldn’t read the recording", error.code().value()));
  }
  // After the 44 header bytes, 128 leaves 84 bytes of sound: 42 samples, or about 2.6 ms.
  if (bytes.size() <= 128) throw MacAudioError(MacAudioError::Kind::emptyRecording);
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace talvo::mac
