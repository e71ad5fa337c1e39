#include "TalvoMac/Voice/MacMicrophone.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <QPointer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/PulseConnection.h"
#include "TalvoMac/Voice/PulseLibrary.h"
#include "TalvoMac/Voice/RecordingFile.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Time.h"

namespace talvo::mac {

/// What the sound server's thread touches while a recording starts and runs:
/// the file and the levels (each behind its own lock), never the microphone
/// itself.
struct MacMicrophone::Capture {
  MacMicrophone* owner = nullptr;
  kit::Generation::Ticket ticket;
  std::string source;
  std::shared_ptr<RecordingFile> file;
  std::shared_ptr<kit::RecordingLevels> levels;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::vector<std::int16_t> chunk;
  /// No server, no default input or only an output's monitor: no microphone.
  std::shared_ptr<PulseStart> start =
      std::make_shared<PulseStart>(std::make_exception_ptr(MacAudioError(MacAudioError::Kind::noInput)));
  bool started = false;
  bool failureReported = false;

  void feed(const void* data, std::size_t bytes) {
    std::size_t count = bytes / sizeof(std::int16_t);
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
      const std::size_t take = std::min(count, chunkFrames - chunk.size());
      const std::size_t start = chunk.size();
      chunk.resize(start + take);
      std::memcpy(chunk.data() + start, at, take * sizeof(std::int16_t));
      at += take * sizeof(std::int16_t);
      count -= take;
      if (chunk.size() == chunkFrames) flush();
    }
  }

  void flush() {
    if (chunk.empty()) return;
    file->append(chunk);
    const double now = platform::secondsSinceReferenceDate(std::chrono::system_clock::now());
    // The desktop records one segment per turn: always segment 0.
    levels->push(chunkLevel(chunk), 0, now);
    chunk.clear();
  }

  /// Before capture runs, a failure is start()'s; afterwards onFailure's.
  void reportFailure() {
    if (!started) {
      start->fail();
      return;
    }
    if (std::exchange(failureReported, true)) return;
    QMetaObject::invokeMethod(
        owner, [owner = owner, ticket = ticket] { owner->captureFailed(ticket); }, Qt::QueuedConnection);
  }

  void streamFailed(pa_context* context) {
    start->settle(std::make_exception_ptr(MacAudioSystemError(
        "The microphone couldn’t start: " + std::string(pulse().pa_strerror(pulse().pa_context_errno(context))) +
        ".")));
  }

  // Starting, one answer after the other on the server's thread: the default
  // input, whether it is a microphone, then the stream.
  void ready(pa_context* context) {
    this->context = context;
    pa_operation* operation = pulse().pa_context_get_server_info(
        context,
        [](pa_context* context, const pa_server_info* info, void* userdata) {
          auto* capture = static_cast<Capture*>(userdata);
          if (!info || !info->default_source_name || !*info->default_source_name) {
            capture->start->fail();
            return;
          }
          capture->source = info->default_source_name;
          capture->checkSource(context);
        },
        this);
    if (operation) {
      pulse().pa_operation_unref(operation);
    } else {
      start->fail();
    }
  }

  void checkSource(pa_context* context) {
    // With no microphone the server offers an output's monitor instead:
    // recording that would capture whatever the computer plays.
    pa_operation* operation = pulse().pa_context_get_source_info_by_name(
        context, source.c_str(),
        [](pa_context* context, const pa_source_info* info, int eol, void* userdata) {
          auto* capture = static_cast<Capture*>(userdata);
          if (capture->start->settled() || capture->stream) return;
          if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) {
            capture->start->fail();
            return;
          }
          capture->openStream(context);
        },
        this);
    if (operation) {
      pulse().pa_operation_unref(operation);
    } else {
      start->fail();
    }
  }

  void openStream(pa_context* context) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, RecordingFile::sampleRate, 1};
    stream = pulse().pa_stream_new(context, "Talvo recording", &spec, nullptr);
    if (!stream) {
      streamFailed(context);
      return;
    }
    pulse().pa_stream_set_state_callback(stream, &Capture::stateChanged, this);
    pulse().pa_stream_set_read_callback(stream, &Capture::readable, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(chunkFrames * sizeof(std::int16_t));
    // Pinned to the input it started on: a new default ends the recording
    // through onFailure rather than moving it silently.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pulse().pa_stream_connect_record(stream, source.c_str(), &attributes, flags) < 0) streamFailed(context);
  }

  void running(pa_context* context) {
    started = true;
    pulse().pa_context_set_subscribe_callback(context, &Capture::serverChanged, this);
    if (pa_operation* operation = pulse().pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
      pulse().pa_operation_unref(operation);
    }
    start->settle(nullptr);
  }

  static void readable(pa_stream* stream, std::size_t, void* userdata) {
    auto* capture = static_cast<Capture*>(userdata);
    while (pulse().pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pulse().pa_stream_peek(stream, &data, &bytes) < 0) {
        capture->reportFailure();
        return;
      }
      if (bytes == 0) break;
      if (data) capture->feed(data, bytes);  // no data: a hole the server dropped
      pulse().pa_stream_drop(stream);
    }
  }

  static void stateChanged(pa_stream* stream, void* userdata) {
    auto* capture = static_cast<Capture*>(userdata);
    const pa_stream_state_t state = pulse().pa_stream_get_state(stream);
    pa_context* context = capture->context;
    if (state == PA_STREAM_READY && !capture->started) {
      capture->running(context);
    } else if (state == PA_STREAM_FAILED) {
      if (capture->started) {
        capture->reportFailure();
      } else {
        capture->streamFailed(context);
      }
    }
  }

  static void serverChanged(pa_context* context, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
    pa_operation* operation = pulse().pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* capture = static_cast<Capture*>(userdata);
          const char* source = info ? info->default_source_name : nullptr;
          if (!source || capture->source != source) capture->reportFailure();
        },
        userdata);
    if (operation) pulse().pa_operation_unref(operation);
  }
};

MacMicrophone::MacMicrophone(QObject* parent) : MacMicrophone(nullptr, parent) {}

MacMicrophone::MacMicrophone(std::shared_ptr<kit::RecordingLevels> levels, QObject* parent)
    : QObject(parent),
      levels_(levels ? std::move(levels) : std::make_shared<kit::RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256)) {}

MacMicrophone::~MacMicrophone() { discard(); }

void MacMicrophone::discard() {
  endCapture();
  if (!url_.empty()) ::unlink(url_.c_str());
  url_.clear();
  file_.reset();
}

QCoro::Task<void> MacMicrophone::start() {
  const kit::Generation::Ticket ticket = generation_.next();
  const QPointer<MacMicrophone> self(this);
  // Where a system with microphone permissions asks the user: this desktop
  // grants access, but a stop() in the meantime must still win.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!self) throw MacAudioCancelled();
  if (!generation_.isCurrent(ticket)) throw MacAudioCancelled();

  // The controller never starts twice, but a second start must not leak the first.
  discard();
  const std::string path = recordingDirectory() + "/talvo-" + platform::makeUuid() + ".wav";
  std::shared_ptr<RecordingFile> file = RecordingFile::create(path);
  url_ = path;
  file_ = std::move(file);

  capture_ = std::make_unique<Capture>();
  capture_->owner = this;
  capture_->ticket = ticket;
  capture_->file = file_;
  capture_->levels = levels_;
  capture_->chunk.reserve(chunkFrames);
  Capture* capture = capture_.get();
  connection_ = PulseConnection::connect(
      "Talvo recording", [capture](pa_context* context) { capture->ready(context); },
      [capture] { capture->reportFailure(); });
  if (!connection_) {
    discard();
    throw MacAudioError(MacAudioError::Kind::noInput);
  }

  // The server answers on the connection's thread: a slow or stopped one
  // leaves the GUI thread free and fails the start once the time is up.
  const std::exception_ptr failure = co_await PulseStart::answer(capture->start, this);
  if (!self || !generation_.isCurrent(ticket)) throw MacAudioCancelled();
  if (failure) {
    discard();
    std::rethrow_exception(failure);
  }
}

void MacMicrophone::endCapture() {
  if (connection_) {
    {
      PulseConnection::Lock lock(*connection_);
      connection_->silence();
      if (capture_) PulseConnection::drop(capture_->stream);
    }
    connection_.reset();
  }
  // The server's thread has ended: what it left in the last chunk is ours.
  if (capture_) capture_->flush();
  capture_.reset();
}

void MacMicrophone::captureFailed(const kit::Generation::Ticket& ticket) {
  if (!generation_.isCurrent(ticket) || !capture_) return;
  if (onFailure_) onFailure_();
}

QByteArray MacMicrophone::stop() {
  generation_.next();
  endCapture();
  const std::string path = std::exchange(url_, {});
  const std::shared_ptr<RecordingFile> file = std::exchange(file_, nullptr);
  if (path.empty()) throw MacAudioError(MacAudioError::Kind::emptyRecording);
  try {
    if (file) file->close();
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return takeRecording(path);
}

float MacMicrophone::chunkLevel(std::span<const std::int16_t> samples) {
  if (samples.empty()) return kit::RecordingLevels::normalized(0);
  double sum = 0;
  for (const std::int16_t sample : samples) {
    const double value = sample / 32768.0;
    sum += value * value;
  }
  return kit::RecordingLevels::normalized(static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size()))));
}

}  // namespace talvo::mac
