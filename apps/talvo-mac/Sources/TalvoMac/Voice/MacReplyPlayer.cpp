#include "TalvoMac/Voice/MacReplyPlayer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <QPointer>

#include <QCoro/QCoroFuture>

#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/PulseConnection.h"
#include "TalvoMac/Voice/PulseLibrary.h"
#include "TalvoMac/Voice/ReplyDecoder.h"

namespace talvo::mac {

namespace {

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

/// What the sound server's thread works on while a reply plays; the player
/// itself hears of it only through queued calls and the start's answer.
struct MacReplyPlayer::Playback {
  // Cleared by stop() under the mutex: the connection ends later, on a thread
  // of its own, and its callbacks must not reach a player that moved on.
  std::mutex ownerMutex;
  MacReplyPlayer* owner = nullptr;
  kit::Generation::Ticket ticket;
  std::shared_ptr<ReplyDecoder> decoder;
  pa_stream* stream = nullptr;
  std::vector<std::uint8_t> pending;
  std::shared_ptr<PulseStart> start =
      std::make_shared<PulseStart>(std::make_exception_ptr(MacAudioError(MacAudioError::Kind::playerFailed)));
  bool began = false;
  bool draining = false;
  bool ended = false;
  std::atomic<std::int64_t> lastProgress{steadyNow()};

  /// Before the stream runs, a failure is play()'s; afterwards the completion's.
  void end(bool success) {
    if (!began) {
      start->fail();
      return;
    }
    if (std::exchange(ended, true)) return;
    const std::lock_guard lock(ownerMutex);
    if (!owner) return;
    // Posted while the owner surely lives; Qt drops it if the owner goes first.
    QMetaObject::invokeMethod(
        owner, [owner = owner, ticket = ticket, success] { owner->finished(ticket, success); },
        Qt::QueuedConnection);
  }

  /// The server let us in: open the stream; its state callback answers the start.
  void ready(pa_context* context) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(decoder->sampleRate()),
                              static_cast<std::uint8_t>(decoder->channels())};
    stream = pulse().pa_stream_new(context, "Talvo reply", &spec, nullptr);
    if (!stream) {
      end(false);
      return;
    }
    pulse().pa_stream_set_state_callback(stream, &Playback::stateChanged, this);
    pulse().pa_stream_set_write_callback(stream, &Playback::writable, this);
    if (pulse().pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
      end(false);
    }
  }

  static void writable(pa_stream* stream, std::size_t wanted, void* userdata) {
    auto* playback = static_cast<Playback*>(userdata);
    if (playback->ended || playback->draining) return;
    bool more = false;
    try {
      more = playback->decoder->fill(playback->pending, wanted);
    } catch (...) {
      playback->end(false);
      return;
    }
    const std::size_t count = std::min(wanted, playback->pending.size());
    if (count > 0) {
      if (pulse().pa_stream_write(stream, playback->pending.data(), count, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        playback->end(false);
        return;
      }
      playback->pending.erase(playback->pending.begin(), playback->pending.begin() + static_cast<long>(count));
    }
    playback->lastProgress = steadyNow();
    if (!more && playback->pending.empty()) {
      // The drain answers once the server has played out everything written.
      playback->draining = true;
      if (pa_operation* operation = pulse().pa_stream_drain(stream, &Playback::drained, playback)) {
        pulse().pa_operation_unref(operation);
      } else {
        playback->end(false);
      }
    }
  }

  static void drained(pa_stream*, int success, void* userdata) {
    static_cast<Playback*>(userdata)->end(success != 0);
  }

  static void stateChanged(pa_stream* stream, void* userdata) {
    auto* playback = static_cast<Playback*>(userdata);
    const pa_stream_state_t state = pulse().pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && !playback->began) {
      playback->began = true;
      playback->lastProgress = steadyNow();
      playback->start->settle(nullptr);
    } else if (state == PA_STREAM_FAILED) {
      playback->end(false);
    }
  }
};

MacReplyPlayer::MacReplyPlayer(std::chrono::milliseconds stallLimit, QObject* parent)
    : QObject(parent), stallLimit_(stallLimit) {
  watchdog_.setInterval(std::min<std::chrono::milliseconds>(stallLimit_ / 4, std::chrono::seconds(1)));
  connect(&watchdog_, &QTimer::timeout, this, &MacReplyPlayer::checkProgress);
}

MacReplyPlayer::~MacReplyPlayer() { stop(); }

QCoro::Task<void> MacReplyPlayer::play(QByteArray audio, std::function<void(bool)> completion) {
  stop();
  const QPointer self(this);
  const kit::Generation::Ticket opening = generation_.current();
  // Opening probes the audio (and loads the codec library the first time): off the GUI thread.
  const auto open = [audio = std::move(audio)](std::stop_token) { return std::make_shared<ReplyDecoder>(audio); };
  std::shared_ptr<ReplyDecoder> decoder = co_await onRuntimeWorker(open);
  if (!self || !generation_.isCurrent(opening)) throw MacAudioCancelled();
  auto playback = std::make_unique<Playback>();
  playback->owner = this;
  playback->ticket = opening;
  playback->decoder = std::move(decoder);
  Playback* running = playback.get();
  auto connection = PulseConnection::connect(
      "Talvo reply", [running](pa_context* context) { running->ready(context); },
      [running] { running->end(false); });
  if (!connection) throw MacAudioError(MacAudioError::Kind::playerFailed);
  const kit::Generation::Ticket ticket = playback->ticket;
  const QFuture<std::exception_ptr> answer = PulseStart::answer(playback->start, this);
  playback_ = std::move(playback);
  connection_ = std::move(connection);

  // The server answers on the connection's thread: a slow or stopped one
  // leaves the GUI thread free and fails the reply once the time is up.
  const std::exception_ptr failure = co_await answer;
  if (!self || !generation_.isCurrent(ticket)) throw MacAudioCancelled();
  if (failure) {
    stop();
    std::rethrow_exception(failure);
  }
  completion_ = std::move(completion);
  watchdog_.start();
}

void MacReplyPlayer::stop() {
  generation_.next();
  watchdog_.stop();
  completion_ = nullptr;
  if (playback_) {
    {
      const std::lock_guard lock(playback_->ownerMutex);
      playback_->owner = nullptr;
    }
    // A start still awaited fails now, not when the connection has ended.
    playback_->start->fail();
  }
  // The server's thread may hold the connection's lock: let go of it elsewhere.
  std::shared_ptr<Playback> playback(std::move(playback_));
  if (connection_) {
    PulseConnection::closeElsewhere(std::move(connection_), [playback] {
      if (playback) PulseConnection::drop(playback->stream);
    });
  }
}

void MacReplyPlayer::finished(const kit::Generation::Ticket& ticket, bool success) {
  if (!generation_.isCurrent(ticket) || !playback_) return;
  auto completion = std::move(completion_);
  stop();
  if (completion) completion(success);
}

void MacReplyPlayer::checkProgress() {
  if (!playback_) return;
  if (steadyNow() - playback_->lastProgress.load() > stallLimit_.count()) finished(generation_.current(), false);
}

}  // namespace talvo::mac
