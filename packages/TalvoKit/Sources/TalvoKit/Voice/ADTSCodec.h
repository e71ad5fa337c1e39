#pragma once
// AAC-LC at 16 kHz mono in ADTS frames, so a take can be sent while it is
// still being recorded: the encoder turns PCM pieces into complete frames,
// the decoder turns frame bytes back into 16-bit PCM.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>

namespace talvo::kit {

class ADTSStreamEncoder {
 public:
  /// The caller's sample format.
  enum class CommonFormat { int16, float32 };

  static constexpr double sampleRate = 16000;
  static constexpr int bitRate = 32000;
  static constexpr std::string_view note = "aac 32k stream";
  static constexpr std::size_t headerLength = 7;
  /// The 13-bit frame length leaves this much room for a payload.
  static constexpr std::size_t maxPayloadLength = 8191 - headerLength;

  /// None when the AAC encoder cannot be set up.
  static std::unique_ptr<ADTSStreamEncoder> make(CommonFormat format);
  ~ADTSStreamEncoder();
  ADTSStreamEncoder(const ADTSStreamEncoder&) = delete;
  ADTSStreamEncoder& operator=(const ADTSStreamEncoder&) = delete;

  /// Native-order signed 16-bit samples (a trailing odd byte is ignored);
  /// returns the frames completed so far. Needs the int16 format.
  QByteArray encode(QByteArrayView int16Samples);
  /// Needs the float32 format.
  QByteArray encode(std::span<const float> samples);
  /// Flushes the tail; later calls return nothing.
  QByteArray finish();

  /// The 7-byte header (no CRC) of a frame with this payload length, or none
  /// when the frame would not fit the 13-bit length.
  static std::optional<std::array<std::uint8_t, headerLength>> header(std::size_t payloadLength);

 private:
  struct Codec;
  ADTSStreamEncoder(CommonFormat format, std::unique_ptr<Codec> codec);
  QByteArray drain();

  CommonFormat format_;
  std::unique_ptr<Codec> codec_;
  /// Input not yet handed to the encoder.
  std::vector<float> pending_;
  bool ended_ = false;
};

class ADTSStreamDecoder {
 public:
  /// None when the AAC decoder cannot be set up.
  static std::unique_ptr<ADTSStreamDecoder> make();
  ~ADTSStreamDecoder();
  ADTSStreamDecoder(const ADTSStreamDecoder&) = delete;
  ADTSStreamDecoder& operator=(const ADTSStreamDecoder&) = delete;

  /// Appends the bytes and returns native-order signed 16-bit mono samples
  /// for every frame now complete. A frame with no payload is skipped; bytes
  /// that are not a frame header (no sync word, or a length shorter than the
  /// header) are skipped up to the next sync word; a payload the decoder
  /// refuses yields no samples.
  QByteArray decode(QByteArrayView bytes);

 private:
  struct Codec;
  explicit ADTSStreamDecoder(std::unique_ptr<Codec> codec);
  /// Drops bytes up to the next sync word after the first byte.
  void resynchronise();

  std::unique_ptr<Codec> codec_;
  QByteArray buffered_;
};

}  // namespace talvo::kit
