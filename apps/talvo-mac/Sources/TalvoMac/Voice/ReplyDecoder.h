#pragma once
// Decodes one reply clip held in memory into interleaved signed 16-bit PCM
// at the clip's own rate, mono or stereo; the sound server converts the rest.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <QByteArray>

namespace talvo::mac {

class ReplyDecoder {
 public:
  /// Whether the bytes start like a clip replies come in: MP3 (with or without
  /// ID3), ADTS AAC, RIFF WAVE, Ogg or MP4.
  static bool looksLikeAudio(const QByteArray& bytes);

  /// Opens the clip and its first audio stream. Throws MacAudioSystemError.
  explicit ReplyDecoder(QByteArray bytes);
  ~ReplyDecoder();
  ReplyDecoder(const ReplyDecoder&) = delete;
  ReplyDecoder& operator=(const ReplyDecoder&) = delete;

  int sampleRate() const;
  int channels() const;

  /// Appends PCM to `out` until it holds at least `wanted` bytes or the clip
  /// ends; false once everything has been decoded. Throws MacAudioSystemError
  /// when the clip turns out broken.
  bool fill(std::vector<std::uint8_t>& out, std::size_t wanted);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talvo::mac
