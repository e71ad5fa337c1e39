/*
 * Turns 16 kHz mono samples into AAC packets with ADTS headers, and such a stream back into 16-bit
 * samples, with input arriving in pieces. The encoder gathers samples in pending_, hands them to
 * libavcodec 1024 at a time and writes a header before each packet; finish() flushes the rest. The
 * decoder gathers bytes in buffered_, cuts out whole frames by the length in their headers and
 * passes on the bare payloads. Without TALVO_HAS_AVCODEC both make() functions return null.
 */
#include "TalvoKit/Voice/ADTSCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef TALVO_HAS_AVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <mutex>
#endif

namespace talvo::kit {

namespace {

constexpr int kFramesPerPacket = 1024;

// The sync word is twelve set bits: 0xFF, then a byte whose high half is 0xF. False when `at` is
// the last byte, as the second half is not there yet.
bool isSyncWord(const QByteArray& bytes, qsizetype at) {
  return at + 1 < bytes.size() && static_cast<std::uint8_t>(bytes[at]) == 0xFF &&
         (static_cast<std::uint8_t>(bytes[at + 1]) & 0xF0) == 0xF0;
}

#ifdef TALVO_HAS_AVCODEC

/// The codec library would print to standard error; this process logs elsewhere.
void quietCodecLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The library's free functions take the address of a pointer and null it; here that is only the
// deleter's own copy.
struct ContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

std::int16_t toInt16(float sample) {
  // clamp lets NaN through and lround has no defined result for it, so it becomes silence.
  if (std::isnan(sample)) return 0;
  // Scaling by 32767 keeps both ends in range: 1.0 gives 32767, -1.0 gives -32767, and 0.5 rounds
  // to 16384.
  return static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

/// The first channel of a decoded frame as 16-bit samples.
void appendFirstChannel(const AVFrame& frame, QByteArray& out) {
  const int count = frame.nb_samples;
  if (count <= 0 || frame.data[0] == nullptr) return;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  // Planar formats hold the first channel alone in data[0]. Interleaved stereo has it at indexes
  // 0, 2, 4, so the stride is the channel count.
  const int stride = av_sample_fmt_is_planar(format) ? 1 : std::max(frame.ch_layout.nb_channels, 1);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int at = i * stride;
    switch (format) {
      case AV_SAMPLE_FMT_FLT:
      case AV_SAMPLE_FMT_FLTP:
        samples[static_cast<std::size_t>(i)] = toInt16(reinterpret_cast<const float*>(frame.data[0])[at]);
        break;
      case AV_SAMPLE_FMT_S16:
      case AV_SAMPLE_FMT_S16P:
        samples[static_cast<std::size_t>(i)] = reinterpret_cast<const std::int16_t*>(frame.data[0])[at];
        break;
      default:
        return;  // not a format the AAC decoder produces
    }
  }
  out.append(reinterpret_cast<const char*>(samples.data()), static_cast<qsizetype>(count * 2));
}

#endif

}  // namespace

// --- Encoder ---------------------------------------------------------------

#ifdef TALVO_HAS_AVCODEC
struct ADTSStreamEncoder::Codec {
  ContextPtr context;
  PacketPtr packet;
  // Counted in samples, as the time base is one sample: 0, 1024, 2048 and so on.
  std::int64_t nextPts = 0;
  // Whether the encoder takes a final frame shorter than 1024 samples; if not, drain() pads it
  // with silence.
  bool smallLastFrame = false;
};
#else
struct ADTSStreamEncoder::Codec {};
#endif

ADTSStreamEncoder::ADTSStreamEncoder(CommonFormat format, std::unique_ptr<Codec> codec)
    : format_(format), codec_(std::move(codec)) {}

ADTSStreamEncoder::~ADTSStreamEncoder() = default;

std::unique_ptr<ADTSStreamEncoder> ADTSStreamEncoder::make(CommonFormat format) {
#ifdef TALVO_HAS_AVCODEC
  quietCodecLog();
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) return nullptr;
  auto codec = std::make_unique<Codec>();
  codec->context.reset(avcodec_alloc_context3(aac));
  codec->packet.reset(av_packet_alloc());
  if (!codec->context || !codec->packet) return nullptr;
  AVCodecContext& context = *codec->context;
  context.sample_fmt = AV_SAMPLE_FMT_FLTP;
  context.sample_rate = static_cast<int>(sampleRate);
  av_channel_layout_default(&context.ch_layout, 1);
  context.bit_rate = bitRate;
  context.profile = FF_PROFILE_AAC_LOW;
  context.time_base = AVRational{1, static_cast<int>(sampleRate)};
  if (avcodec_open2(&context, aac, nullptr) < 0) return nullptr;
  // drain() cuts its input into pieces of kFramesPerPacket, so an encoder that wants another size
  // is refused.
  if (context.frame_size != kFramesPerPacket) return nullptr;
  codec->smallLastFrame = (aac->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  return std::unique_ptr<ADTSStreamEncoder>(new ADTSStreamEncoder(format, std::move(codec)));
#else
  (void)format;
  return nullptr;
#endif
}

// The length field counts the header too and is spread over three bytes. A 200-byte payload gives
// 207: the low two bits of the fourth byte are 0, the fifth is 25 (207 / 8) and the top three bits
// of the sixth are 7. A payload over maxPayloadLength gets no header.
std::optional<std::array<std::uint8_t, ADTSStreamEncoder::headerLength>> ADTSStreamEncoder::header(
    std::size_t payloadLength) {
  if (payloadLength > maxPayloadLength) return std::nullopt;
  const std::size_t length = payloadLength + headerLength;
  return std::array<std::uint8_t, headerLength>{
      0xFF,
      0xF1,  // MPEG-4, layer 0, no CRC
      0x60,  // AAC LC, 16000 Hz, private bit 0, channel configuration high bit 0
      static_cast<std::uint8_t>(0x40 | ((length >> 11) & 0x03)),  // mono
      static_cast<std::uint8_t>((length >> 3) & 0xFF),
      static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F),  // buffer fullness 0x7FF
      0xFC,  // one raw data block
  };
}

// Expects whole samples in the machine's byte order; an odd last byte is not kept for the next
// call. Returns nothing after finish() or when the encoder was made for the other format.
QByteArray ADTSStreamEncoder::encode(QByteArrayView int16Samples) {
  if (ended_ || format_ != CommonFormat::int16 || int16Samples.size() < 2) return {};
  const qsizetype count = int16Samples.size() / 2;
  pending_.reserve(pending_.size() + static_cast<std::size_t>(count));
  for (qsizetype i = 0; i < count; ++i) {
    std::int16_t sample = 0;
    // Copied bytewise, since the view need not be aligned for 16-bit reads.
    std::memcpy(&sample, int16Samples.data() + i * 2, sizeof sample);
    // -32768 becomes exactly -1.0 and 16384 becomes 0.5, so no sample leaves the range the encoder
    // expects.
    pending_.push_back(static_cast<float>(sample) / 32768.0f);
  }
  return drain();
}

QByteArray ADTSStreamEncoder::encode(std::span<const float> samples) {
  if (ended_ || format_ != CommonFormat::float32 || samples.empty()) return {};
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  return drain();
}

QByteArray ADTSStreamEncoder::finish() {
  if (ended_) return {};
  // Set before drain(), which flushes the remainder only when it sees this flag.
  ended_ = true;
  return drain();
}

// Of 2500 pending samples, two frames of 1024 are sent and 452 wait for more input. Once ended_ is
// set, those 452 go out as the last frame.
QByteArray ADTSStreamEncoder::drain() {
  QByteArray out;
#ifdef TALVO_HAS_AVCODEC
  AVCodecContext* context = codec_->context.get();
  auto receive = [&]() -> bool {
    for (;;) {
      const int status = avcodec_receive_packet(context, codec_->packet.get());
      // Neither is a failure: EAGAIN means the encoder wants more input, EOF that it is fully
      // flushed. It may hold packets back, so a frame sent need not yield one at once.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) return false;
      const AVPacket& packet = *codec_->packet;
      // A packet the 13-bit length cannot describe would corrupt the stream.
      if (auto head = header(static_cast<std::size_t>(std::max(packet.size, 0)))) {
        out.append(reinterpret_cast<const char*>(head->data()), static_cast<qsizetype>(head->size()));
        if (packet.size > 0) out.append(reinterpret_cast<const char*>(packet.data), packet.size);
      }
      av_packet_unref(codec_->packet.get());
    }
  };
  auto send = [&](std::size_t count) -> bool {
    FramePtr frame(av_frame_alloc());
    if (!frame) return false;
    // For a last piece of 452 samples this is 452 when short frames are allowed, otherwise 1024,
    // with 572 zeros filled in below.
    const std::size_t room = codec_->smallLastFrame ? count : kFramesPerPacket;
    frame->nb_samples = static_cast<int>(room);
    frame->format = context->sample_fmt;
    frame->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    auto* data = reinterpret_cast<float*>(frame->data[0]);
    std::copy_n(pending_.begin(), count, data);
    std::fill(data + count, data + room, 0.0f);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    frame->pts = codec_->nextPts;
    codec_->nextPts += static_cast<std::int64_t>(room);
    return avcodec_send_frame(context, frame.get()) >= 0 && receive();
  };

  // A conversion error ends the drain with the frames made so far.
  while (pending_.size() >= kFramesPerPacket) {
    if (!send(kFramesPerPacket)) return out;
  }
  if (ended_) {
    if (!pending_.empty() && !send(pending_.size())) return out;
    // A null frame tells the encoder that no more input comes, so it gives up the packets it still
    // holds; it accepts no frames afterwards.
    if (avcodec_send_frame(context, nullptr) < 0) return out;
    receive();
  }
#endif
  return out;
}

// --- Decoder ---------------------------------------------------------------

#ifdef TALVO_HAS_AVCODEC
struct ADTSStreamDecoder::Codec {
  ContextPtr context;
  PacketPtr packet;
  FramePtr frame;
};
#else
struct ADTSStreamDecoder::Codec {};
#endif

ADTSStreamDecoder::ADTSStreamDecoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}

ADTSStreamDecoder::~ADTSStreamDecoder() = default;

std::unique_ptr<ADTSStreamDecoder> ADTSStreamDecoder::make() {
#ifdef TALVO_HAS_AVCODEC
  quietCodecLog();
  const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) return nullptr;
  auto codec = std::make_unique<Codec>();
  codec->context.reset(avcodec_alloc_context3(aac));
  codec->packet.reset(av_packet_alloc());
  codec->frame.reset(av_frame_alloc());
  if (!codec->context || !codec->packet || !codec->frame) return nullptr;
  AVCodecContext& context = *codec->context;
  context.sample_rate = static_cast<int>(ADTSStreamEncoder::sampleRate);
  av_channel_layout_default(&context.ch_layout, 1);
  // The packets reach the decoder without their ADTS headers, so it learns
  // the stream from an AudioSpecificConfig: AAC LC, 16000 Hz, mono.
  static constexpr std::uint8_t config[] = {0x14, 0x08};
  // The library may read a little past the end of extradata, hence the zeroed padding. It must
  // come from av_malloc's family, because freeing the context frees it too.
  context.extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
  if (context.extradata == nullptr) return nullptr;
  std::memcpy(context.extradata, config, sizeof config);
  context.extradata_size = sizeof config;
  if (avcodec_open2(&context, aac, nullptr) < 0) return nullptr;
  return std::unique_ptr<ADTSStreamDecoder>(new ADTSStreamDecoder(std::move(codec)));
#else
  return nullptr;
#endif
}

// Drops bytes up to the next sync word. The search starts at 1 because the header at 0 was just
// refused, so each call from decode() removes at least one byte and its loop cannot stall.
void ADTSStreamDecoder::resynchronise() {
  for (qsizetype at = 1; at + 1 < buffered_.size(); ++at) {
    if (isSyncWord(buffered_, at)) {
      buffered_.remove(0, at);
      return;
    }
  }
  // Keep a last 0xFF: it may begin the next header.
  const bool keepLast = !buffered_.isEmpty() && static_cast<std::uint8_t>(buffered_.back()) == 0xFF;
  buffered_ = keepLast ? buffered_.right(1) : QByteArray();
}

// A frame may be split over several calls: its first part stays in buffered_ until the rest
// arrives. Returns nothing while no frame is complete.
QByteArray ADTSStreamDecoder::decode(QByteArrayView bytes) {
  buffered_.append(bytes.data(), bytes.size());
  std::vector<QByteArray> packets;
  // The fields read below reach the sixth byte, so a shorter remainder waits.
  while (buffered_.size() >= static_cast<qsizetype>(ADTSStreamEncoder::headerLength)) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(buffered_.constData());
    const qsizetype headerLength = (b[1] & 0x01) != 0 ? 7 : 9;  // a CRC follows the header when protected
    // Puts together the 13 bits that header() spreads: 0, 25 and 7 give 0 + 200 + 7 = 207, header
    // included.
    const qsizetype length = ((b[3] & 0x03) << 11) | (b[4] << 3) | (b[5] >> 5);
    // A length shorter than the header cannot be real, and a length of 0 would remove nothing and
    // loop forever.
    if (!isSyncWord(buffered_, 0) || length < headerLength) {
      resynchronise();
      continue;
    }
    if (buffered_.size() < length) break;  // the rest of the frame comes later
    // A frame with only a header has nothing to decode, but its bytes are still removed.
    if (length > headerLength) packets.push_back(buffered_.mid(headerLength, length - headerLength));
    buffered_.remove(0, length);
  }
  QByteArray out;
  if (packets.empty()) return out;
#ifdef TALVO_HAS_AVCODEC
  AVCodecContext* context = codec_->context.get();
  for (const QByteArray& payload : packets) {
    AVPacket* packet = codec_->packet.get();
    // Allocates the padding the decoder needs after the payload, which the byte array does not
    // promise.
    if (av_new_packet(packet, static_cast<int>(payload.size())) < 0) return out;
    std::memcpy(packet->data, payload.constData(), static_cast<std::size_t>(payload.size()));
    const int sent = avcodec_send_packet(context, packet);
    // Sending leaves the packet with the caller, so it is released whether or not the decoder took
    // it.
    av_packet_unref(packet);
    if (sent < 0) continue;  // a payload the decoder refuses: go on with the next frame
    for (;;) {
      const int status = avcodec_receive_frame(context, codec_->frame.get());
      // Usually EAGAIN, meaning the decoder needs the next packet; real errors also just end this
      // payload.
      if (status < 0) break;
      appendFirstChannel(*codec_->frame, out);
      av_frame_unref(codec_->frame.get());
    }
  }
#endif
  return out;
}

}  // namespace talvo::kit
