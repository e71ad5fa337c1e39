/*
 * Turns a clip in memory into 16-bit PCM by running FFmpeg's demuxer, decoder and resampler over
 * it. The constructor checks the first bytes, loads the codec library and opens the stream; fill
 * then pulls frames on demand and appends converted samples to the caller's buffer. All FFmpeg
 * objects live in State, whose read and seek callbacks serve the bytes and whose destructor
 * releases whatever was created. Failures leave as MacAudioSystemError.
 */
#include "TalvoMac/Voice/ReplyDecoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/ReplyCodecLibrary.h"

namespace talvo::mac {

namespace {

constexpr int ioBufferSize = 4096;
// Only the containers replies come in; the magic check already narrowed it.
constexpr const char* allowedFormats = "mp3,aac,wav,ogg,mov,mp4,m4a,3gp,3g2,mj2";

[[noreturn]] void throwBroken(const ReplyCodecLibrary& av, int error) {
  char reason[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(error, reason, sizeof reason);
  throw MacAudioSystemError(std::string("The reply’s audio couldn’t be decoded: ") + reason + ".");
}

const ReplyCodecLibrary& codecLibrary() {
  const ReplyCodecLibrary* library = ReplyCodecLibrary::get();
  if (!library) {
    throw MacAudioSystemError("The reply’s audio couldn’t be decoded: the FFmpeg libraries aren’t installed.");
  }
  return *library;
}

}  // namespace

struct ReplyDecoder::State {
  explicit State(const ReplyCodecLibrary& library) : av(library) {}

  const ReplyCodecLibrary& av;
  QByteArray bytes;
  qint64 position = 0;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  int rate = 0;
  int channels = 0;
  // What the resampler was set up for; a frame that differs sets it up again.
  int inputFormat = -1;
  int inputRate = 0;
  AVChannelLayout inputLayout{};
  bool flushed = false;
  bool finished = false;

  // Also runs for a half-built State when the constructor throws, so each pointer may still be
  // null. The format context goes before the I/O context it reads through. The I/O buffer is freed
  // through io->buffer, because FFmpeg may have replaced the one first handed over.
  ~State() {
    av.av_frame_free(&frame);
    av.av_packet_free(&packet);
    av.swr_free(&resampler);
    av.av_channel_layout_uninit(&inputLayout);
    av.avcodec_free_context(&codec);
    av.avformat_close_input(&format);
    if (io) av.av_freep(&io->buffer);
    av.avio_context_free(&io);
  }

  // Copies at most what is left and moves the position on. With 10000 bytes and requests of 4096
  // it returns 4096, 4096 and 1808, then AVERROR_EOF, since zero would not mean the end.
  static int read(void* opaque, std::uint8_t* buffer, int size) {
    auto* state = static_cast<State*>(opaque);
    const qint64 left = state->bytes.size() - state->position;
    if (left <= 0) return AVERROR_EOF;
    const int count = static_cast<int>(std::min<qint64>(left, size));
    std::memcpy(buffer, state->bytes.constData() + state->position, static_cast<std::size_t>(count));
    state->position += count;
    return count;
  }

  // AVSEEK_SIZE is a question about the length and moves nothing. Other requests become an
  // absolute position from 0 to the size inclusive; at the size itself the next read reports the
  // end. A refused seek leaves the position as it was.
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* state = static_cast<State*>(opaque);
    const qint64 size = state->bytes.size();
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return size;
    qint64 base = 0;
    if (whence == SEEK_CUR) {
      base = state->position;
    } else if (whence == SEEK_END) {
      base = size;
    } else if (whence != SEEK_SET) {
      return AVERROR(EINVAL);
    }
    const qint64 target = base + offset;
    if (target < 0 || target > size) return AVERROR(EINVAL);
    state->position = target;
    return target;
  }

  // Keeps the resampler while sample format, rate and layout match the last setup, and otherwise
  // builds a new one. The output stays at the rate and channel count fixed at opening, so a clip
  // that changes midway still yields uniform PCM.
  void prepareResampler(const AVFrame& input) {
    const bool same = resampler && input.format == inputFormat && input.sample_rate == inputRate &&
                      av.av_channel_layout_compare(&input.ch_layout, &inputLayout) == 0;
    if (same) return;
    av.swr_free(&resampler);
    av.av_channel_layout_uninit(&inputLayout);
    if (input.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || input.ch_layout.nb_channels <= 0) {
      if (input.ch_layout.nb_channels <= 0) throwBroken(av, AVERROR_INVALIDDATA);
      // A frame that gives only a channel count gets the default layout for that count, so the
      // resampler knows how to mix it.
      av.av_channel_layout_default(&inputLayout, input.ch_layout.nb_channels);
    } else if (const int error = av.av_channel_layout_copy(&inputLayout, &input.ch_layout); error < 0) {
      throwBroken(av, error);
    }
    inputFormat = input.format;
    inputRate = input.sample_rate;
    AVChannelLayout output{};
    av.av_channel_layout_default(&output, channels);
    int error = av.swr_alloc_set_opts2(&resampler, &output, AV_SAMPLE_FMT_S16, rate, &inputLayout,
                                    static_cast<AVSampleFormat>(inputFormat), inputRate, 0, nullptr);
    av.av_channel_layout_uninit(&output);
    if (error >= 0) error = av.swr_init(resampler);
    if (error < 0) throwBroken(av, error);
  }

  /// Converts `input`, or what the resampler still holds when it is null.
  void convert(const AVFrame* input, std::vector<std::uint8_t>& out) {
    if (input) prepareResampler(*input);
    if (!resampler) return;
    const int count = input ? input->nb_samples : 0;
    const int capacity = av.swr_get_out_samples(resampler, count);
    if (capacity <= 0) return;
    // Two bytes per 16-bit sample, so a stereo frame takes 4 bytes and a mono one 2.
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * 2;
    const std::size_t start = out.size();
    // Grows by the resampler's upper estimate and trims afterwards. For stereo, a capacity of 1200
    // adds 4800 bytes; if 1152 frames come out, 4608 remain. The target pointer is taken after
    // this resize, which may move the storage.
    out.resize(start + static_cast<std::size_t>(capacity) * frameBytes);
    std::uint8_t* target = out.data() + start;
    const int converted =
        av.swr_convert(resampler, &target, capacity,
                    input ? const_cast<const std::uint8_t**>(input->extended_data) : nullptr, count);
    if (converted < 0) {
      out.resize(start);
      throwBroken(av, converted);
    }
    out.resize(start + static_cast<std::size_t>(converted) * frameBytes);
  }
};

bool ReplyDecoder::looksLikeAudio(const QByteArray& bytes) {
  // Covers the indexing of the first two bytes below; the longer signatures check their own
  // lengths.
  if (bytes.size() < 4) return false;
  const auto byte = [&bytes](int i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (bytes.startsWith("ID3") || bytes.startsWith("OggS")) return true;
  // Frame sync of MPEG audio and of ADTS.
  if (byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0) return true;
  if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WAVE") return true;
  return bytes.size() >= 8 && bytes.mid(4, 4) == "ftyp";
}

ReplyDecoder::ReplyDecoder(QByteArray bytes) {
  if (!looksLikeAudio(bytes)) throw MacAudioSystemError("The reply’s audio is in a format Talvo can’t play.");
  const ReplyCodecLibrary& av = codecLibrary();
  // State is owned by the member before anything else is allocated, so a throw further down still
  // frees what exists. Its heap address is also what the I/O callbacks receive.
  state_ = std::make_unique<State>(av);
  State& s = *state_;
  s.bytes = std::move(bytes);
  auto* buffer = static_cast<std::uint8_t*>(av.av_malloc(ioBufferSize));
  if (!buffer) throwBroken(av, AVERROR(ENOMEM));
  s.io = av.avio_alloc_context(buffer, ioBufferSize, 0, &s, &State::read, nullptr, &State::seek);
  // The buffer belongs to the I/O context only once that exists; until then it has to be freed
  // here.
  if (!s.io) {
    av.av_free(buffer);
    throwBroken(av, AVERROR(ENOMEM));
  }
  s.format = av.avformat_alloc_context();
  if (!s.format) throwBroken(av, AVERROR(ENOMEM));
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  av.av_dict_set(&options, "format_whitelist", allowedFormats, 0);
  // On failure this call frees the format context and nulls the pointer, so the destructor does
  // not free it twice.
  int error = av.avformat_open_input(&s.format, nullptr, nullptr, &options);
  av.av_dict_free(&options);
  if (error < 0) throwBroken(av, error);
  if ((error = av.avformat_find_stream_info(s.format, nullptr)) < 0) throwBroken(av, error);
  const AVCodec* decoder = nullptr;
  s.stream = av.av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (s.stream < 0) throwBroken(av, s.stream);
  s.codec = av.avcodec_alloc_context3(decoder);
  if (!s.codec) throwBroken(av, AVERROR(ENOMEM));
  if ((error = av.avcodec_parameters_to_context(s.codec, s.format->streams[s.stream]->codecpar)) < 0) {
    throwBroken(av, error);
  }
  if ((error = av.avcodec_open2(s.codec, decoder, nullptr)) < 0) throwBroken(av, error);
  s.rate = s.codec->sample_rate;
  // More than two channels are mixed down: a clip with 6 gives 2, a mono clip stays at 1.
  s.channels = std::min(s.codec->ch_layout.nb_channels, 2);
  if (s.rate <= 0 || s.rate > 384000 || s.channels <= 0) throwBroken(av, AVERROR_INVALIDDATA);
  s.packet = av.av_packet_alloc();
  s.frame = av.av_frame_alloc();
  if (!s.packet || !s.frame) throwBroken(av, AVERROR(ENOMEM));
}

ReplyDecoder::~ReplyDecoder() = default;

int ReplyDecoder::sampleRate() const { return state_->rate; }

int ReplyDecoder::channels() const { return state_->channels; }

bool ReplyDecoder::fill(std::vector<std::uint8_t>& out, std::size_t wanted) {
  State& s = *state_;
  const ReplyCodecLibrary& av = s.av;
  // Asks the decoder for a frame first and feeds it a packet only when it wants more input. Bytes
  // already in the buffer count towards the wanted size, and the last frame may overshoot it. The
  // final samples can arrive together with a false return.
  while (out.size() < wanted && !s.finished) {
    int result = av.avcodec_receive_frame(s.codec, s.frame);
    if (result == 0) {
      s.convert(s.frame, out);
      av.av_frame_unref(s.frame);
      continue;
    }
    if (result == AVERROR_EOF) {
      // The resampler may still hold delayed samples; they are drained before the clip counts as
      // finished.
      s.convert(nullptr, out);
      s.finished = true;
      break;
    }
    // Once the null packet has been sent there is no input left to give, so a decoder asking for
    // more is treated as broken.
    if (result != AVERROR(EAGAIN) || s.flushed) throwBroken(av, result);
    result = av.av_read_frame(s.format, s.packet);
    if (result == AVERROR_EOF) {
      av.avcodec_send_packet(s.codec, nullptr);
      s.flushed = true;
      continue;
    }
    if (result < 0) throwBroken(av, result);
    if (s.packet->stream_index == s.stream) result = av.avcodec_send_packet(s.codec, s.packet);
    // Released before the error check so that a throw leaves no packet data behind; packets of
    // other streams are dropped here too.
    av.av_packet_unref(s.packet);
    if (result < 0 && result != AVERROR(EAGAIN)) throwBroken(av, result);
  }
  return !s.finished;
}

}  // namespace talvo::mac
