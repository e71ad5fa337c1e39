#pragma once
// The FFmpeg functions the reply decoder calls, loaded on the first reply: the
// libraries and the hundred codec libraries behind them would otherwise be
// mapped at every start of the app.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace talvo::mac {

// Each function as declared by the headers the app is built against.
#define TALVO_REPLY_CODEC_FUNCTIONS(X)                                                                          \
  X(av_strerror) X(av_log_set_level) X(av_malloc) X(av_free) X(av_freep) X(av_dict_set) X(av_dict_free)         \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_channel_layout_uninit) X(av_channel_layout_compare) \
  X(av_channel_layout_default) X(av_channel_layout_copy) X(av_packet_alloc) X(av_packet_free)                   \
  X(av_packet_unref) X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_parameters_to_context)         \
  X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame) X(avio_alloc_context) X(avio_context_free)   \
  X(avformat_alloc_context) X(avformat_open_input) X(avformat_find_stream_info) X(avformat_close_input)         \
  X(av_find_best_stream) X(av_read_frame) X(swr_alloc_set_opts2) X(swr_init) X(swr_free)                        \
  X(swr_get_out_samples) X(swr_convert)

struct ReplyCodecLibrary {
#define TALVO_REPLY_CODEC_MEMBER(name) decltype(&::name) name = nullptr;
  TALVO_REPLY_CODEC_FUNCTIONS(TALVO_REPLY_CODEC_MEMBER)
#undef TALVO_REPLY_CODEC_MEMBER

  /// Loads the libraries once, quiet (their errors reach the caller as codes);
  /// null when one is missing or lacks a function. Stays loaded for the process.
  static const ReplyCodecLibrary* get();
};

}  // namespace talvo::mac
