#pragma once
// The libpulse functions the app calls, loaded on a thread after the app's
// first frame (or by the first connection to the sound server, if sooner): the
// library and the codec libraries behind it would otherwise be mapped before
// the first window, or on the GUI thread when a session first looks at the
// sound server.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace talvo::mac {

#define TALVO_PULSE_FUNCTIONS(X) \
  X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info)               \
  X(pa_context_get_sink_info_by_name) X(pa_context_get_source_info_by_name) X(pa_context_get_state)              \
  X(pa_context_new_with_proplist) X(pa_context_rttime_new) X(pa_context_set_state_callback)                      \
  X(pa_context_set_subscribe_callback) X(pa_context_subscribe) X(pa_context_unref) X(pa_operation_cancel)        \
  X(pa_operation_unref) X(pa_proplist_free) X(pa_proplist_gets) X(pa_proplist_new) X(pa_proplist_sets)           \
  X(pa_rtclock_now) X(pa_stream_connect_playback) X(pa_stream_connect_record) X(pa_stream_disconnect)            \
  X(pa_stream_drain) X(pa_stream_drop) X(pa_stream_get_state) X(pa_stream_new) X(pa_stream_peek)                 \
  X(pa_stream_readable_size) X(pa_stream_set_read_callback) X(pa_stream_set_state_callback)                      \
  X(pa_stream_set_write_callback) X(pa_stream_unref) X(pa_stream_write) X(pa_strerror)                           \
  X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock)                      \
  X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start)                       \
  X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait)

struct PulseLibrary {
#define TALVO_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  TALVO_PULSE_FUNCTIONS(TALVO_PULSE_MEMBER)
#undef TALVO_PULSE_MEMBER

  /// Loads libpulse once; null when it is missing. Stays loaded for the process.
  static const PulseLibrary* get();
};

/// The loaded library, for code that holds a connection or one of its objects.
inline const PulseLibrary& pulse() { return *PulseLibrary::get(); }

}  // namespace talvo::mac
