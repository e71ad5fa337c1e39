#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "TalvoKit/Voice/ADTSCodec.h"

namespace talvo::kit {
namespace {

QByteArray bytesOf(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

/// A sine tone as native-order 16-bit samples.
QByteArray tone(double hertz, int samples, double amplitude = 0.5) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
        std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hertz * i / ADTSStreamEncoder::sampleRate)));
  }
  return QByteArray(reinterpret_cast<const char*>(pcm.data()), samples * 2);
}

std::vector<std::int16_t> samplesOf(const QByteArray& bytes) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(bytes.size() / 2));
  std::memcpy(out.data(), bytes.constData(), out.size() * 2);
  return out;
}

/// Splits an ADTS stream into frames; fails the test when lengths do not chain.
std::vector<QByteArray> framesOf(const QByteArray& stream) {
  std::vector<QByteArray> frames;
  qsizetype at = 0;
  while (at < stream.size()) {
    EXPECT_GE(stream.size() - at, 7);
    const auto* b = reinterpret_cast<const std::uint8_t*>(stream.constData() + at);
    EXPECT_EQ(bytesOf({b[0], b[1], b[2], b[3] & 0xFC, b[6]}), bytesOf({0xFF, 0xF1, 0x60, 0x40, 0xFC}));
    const qsizetype length = ((b[3] & 0x03) << 11) | (b[4] << 3) | (b[5] >> 5);
    EXPECT_EQ(b[5] & 0x1F, 0x1F);
    if (length < 7 || at + length > stream.size()) {
      ADD_FAILURE() << "bad frame length " << length << " at " << at;
      break;
    }
    frames.push_back(stream.mid(at, length));
    at += length;
  }
  return frames;
}

/// Correlation of a signal with a tone of the given frequency, 0 to 1.
double toneStrength(const std::vector<std::int16_t>& pcm, double hertz) {
  double re = 0, im = 0, energy = 0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double x = pcm[i] / 32768.0;
    const double phase = 2 * std::numbers::pi * hertz * static_cast<double>(i) / ADTSStreamEncoder::sampleRate;
    re += x * std::cos(phase);
    im += x * std::sin(phase);
    energy += x * x;
  }
  if (energy == 0) return 0;
  return std::sqrt((re * re + im * im) / (energy * static_cast<double>(pcm.size()) / 2));
}

TEST(ADTSHeader, BytesForTheStreamParameters) {
  const auto header = ADTSStreamEncoder::header(100);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (std::array<std::uint8_t, 7>{0xFF, 0xF1, 0x60, 0x40, 0x0D, 0x7F, 0xFC}));
  EXPECT_EQ(ADTSStreamEncoder::header(0), (std::array<std::uint8_t, 7>{0xFF, 0xF1, 0x60, 0x40, 0x00, 0xFF, 0xFC}));
  // The largest frame the 13-bit length can carry, and one byte more.
  EXPECT_EQ(ADTSStreamEncoder::header(8184), (std::array<std::uint8_t, 7>{0xFF, 0xF1, 0x60, 0x43, 0xFF, 0xFF, 0xFC}));
  EXPECT_FALSE(ADTSStreamEncoder::header(8185));
}

TEST(ADTSCodec, ToneRoundTrip) {
  auto encoder = ADTSStreamEncoder::make(ADTSStreamEncoder::CommonFormat::int16);
  auto decoder = ADTSStreamDecoder::make();
  ASSERT_TRUE(encoder && decoder);

  const int count = 16000;  // one second
  const QByteArray pcm = tone(440, count);
  QByteArray stream;
  // Pieces of odd sizes, as a microphone delivers them (even byte counts).
  for (qsizetype at = 0; at < pcm.size();) {
    const qsizetype piece = std::min<qsizetype>(pcm.size() - at, 2 * 333);
    stream += encoder->encode(QByteArrayView(pcm).sliced(at, piece));
    at += piece;
  }
  stream += encoder->finish();
  EXPECT_TRUE(encoder->finish().isEmpty());

  const auto frames = framesOf(stream);
  // 16000 samples are 15.6 frames, plus the encoder's priming and tail.
  EXPECT_GE(frames.size(), 16u);
  EXPECT_LE(frames.size(), 19u);

  QByteArray decoded;
  for (qsizetype at = 0; at < stream.size(); at += 500) decoded += decoder->decode(QByteArrayView(stream).sliced(at, std::min<qsizetype>(500, stream.size() - at)));
  EXPECT_EQ(decoded.size(), static_cast<qsizetype>(frames.size()) * 1024 * 2);

  const auto out = samplesOf(decoded);
  // The middle of the take, away from priming and the tail, is still the tone.
  const std::vector<std::int16_t> middle(out.begin() + 4096, out.begin() + 12288);
  EXPECT_GT(toneStrength(middle, 440), 0.9);
  EXPECT_LT(toneStrength(middle, 1000), 0.1);
  double energy = 0;
  for (auto s : middle) energy += (s / 32768.0) * (s / 32768.0);
  EXPECT_NEAR(std::sqrt(energy / static_cast<double>(middle.size())), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(ADTSCodec, FloatInput) {
  auto encoder = ADTSStreamEncoder::make(ADTSStreamEncoder::CommonFormat::float32);
  ASSERT_TRUE(encoder);
  EXPECT_TRUE(encoder->encode(std::span<const float>()).isEmpty());
  EXPECT_TRUE(encoder->encode(QByteArrayView(tone(440, 2048))).isEmpty());
  std::vector<float> samples(4096);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
  QByteArray stream = encoder->encode(samples);
  stream += encoder->finish();
  EXPECT_GE(framesOf(stream).size(), 4u);
}

TEST(ADTSCodec, TooLittleInput) {
  auto one = ADTSStreamEncoder::make(ADTSStreamEncoder::CommonFormat::int16);
  auto three = ADTSStreamEncoder::make(ADTSStreamEncoder::CommonFormat::int16);
  ASSERT_TRUE(one && three);
  EXPECT_TRUE(one->encode(bytesOf({0x12})).isEmpty());
  EXPECT_TRUE(one->finish().isEmpty());  // nothing was queued
  EXPECT_TRUE(three->encode(bytesOf({0x00, 0x40, 0x7F})).isEmpty());
  EXPECT_FALSE(three->finish().isEmpty());  // one sample was
}

class ADTSDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto encoder = ADTSStreamEncoder::make(ADTSStreamEncoder::CommonFormat::int16);
    ASSERT_TRUE(encoder);
    QByteArray stream = encoder->encode(QByteArrayView(tone(300, 8 * 1024)));
    stream += encoder->finish();
    frames = framesOf(stream);
    ASSERT_GE(frames.size(), 6u);
  }
  std::unique_ptr<ADTSStreamDecoder> decoder() {
    auto made = ADTSStreamDecoder::make();
    EXPECT_TRUE(made);
    return made;
  }
  QByteArray join(std::size_t from, std::size_t to) const {
    QByteArray out;
    for (std::size_t i = from; i < to; ++i) out += frames[i];
    return out;
  }
  /// The samples of frames [from, to) decoded by a fresh decoder.
  QByteArray reference(std::size_t to) { return decoder()->decode(join(0, to)); }

  std::vector<QByteArray> frames;
};

TEST_F(ADTSDecoderTest, CompleteFramesOnly) {
  auto d = decoder();
  const QByteArray fourth = frames[3];
  const QByteArray first = d->decode(join(0, 3) + fourth.left(fourth.size() / 2));
  EXPECT_EQ(first.size(), 3 * 1024 * 2);
  const QByteArray second = d->decode(fourth.mid(fourth.size() / 2));
  EXPECT_EQ(second.size(), 1024 * 2);
  EXPECT_EQ(first + second, reference(4));

  EXPECT_TRUE(decoder()->decode(frames[0].left(7)).isEmpty());
  EXPECT_TRUE(decoder()->decode(QByteArray()).isEmpty());
}

TEST_F(ADTSDecoderTest, EmptyFrameIsConsumed) {
  const auto empty = ADTSStreamEncoder::header(0);
  const QByteArray header(reinterpret_cast<const char*>(empty->data()), 7);
  auto d = decoder();
  // A header with no payload is passed over; the frames after it still decode.
  EXPECT_EQ(d->decode(header + join(0, 2)), reference(2));
}

TEST_F(ADTSDecoderTest, ResynchronisesAfterGarbage) {
  // A stray byte in front, and a header whose length is shorter than itself.
  QByteArray corrupt = frames[2];
  corrupt[3] = 0x40;
  corrupt[4] = 0x00;
  corrupt[5] = static_cast<char>(0x3F);  // length 1
  auto d = decoder();
  QByteArray out = d->decode(QByteArray("\x42") + join(0, 2));
  out += d->decode(corrupt.left(20));
  out += d->decode(join(3, 5));
  EXPECT_EQ(out.size(), 4 * 1024 * 2);

  // Bytes without any sync word are dropped, keeping a trailing 0xFF.
  auto e = decoder();
  EXPECT_TRUE(e->decode(QByteArray(40, 'x') + QByteArray("\xFF", 1)).isEmpty());
  EXPECT_EQ(e->decode(frames[0].mid(1) + frames[1]).size(), 2 * 1024 * 2);
}

TEST_F(ADTSDecoderTest, ProtectedHeaderSkipsItsCRC) {
  // The same first frame with protection_absent 0 and two CRC bytes.
  QByteArray frame = frames[0];
  const qsizetype length = frame.size() + 2;
  QByteArray protectedFrame = frame.left(7) + QByteArray("\xAB\xCD", 2) + frame.mid(7);
  protectedFrame[1] = static_cast<char>(0xF0);
  protectedFrame[3] = static_cast<char>(0x40 | ((length >> 11) & 0x03));
  protectedFrame[4] = static_cast<char>((length >> 3) & 0xFF);
  protectedFrame[5] = static_cast<char>(((length & 0x07) << 5) | 0x1F);
  EXPECT_EQ(decoder()->decode(protectedFrame), reference(1));
}

}  // namespace
}  // namespace talvo::kit
