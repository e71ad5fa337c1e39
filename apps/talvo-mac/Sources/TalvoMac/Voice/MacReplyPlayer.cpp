#include "TalvoMac/Voice/MacReplyPlayer.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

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
/// itself hears of it only through queued calls.
struct MacReplyPlayer::Playback {
  MacReplyPlayer* owner = nullptr;
  kit::Generation::Ticket ticket;
  std::unique_ptr<ReplyDecoder> decoder;
  PulseConnection* connection = nullptr;
  pa_stream* stream = nullptr;
  std::vector<std::uint8_t> pending;
  bool draining = false;
  bool ended = false;
  std::atomic<std::int64_t> lastProgress{steadyNow()};

  void end(bool success) {
    if (std::exchange(ended, true)) return;
    QMetaObject::invokeMethod(
        owner, [owner = owner, ticket = ticket, success] { owner->finished(ticket, success); },
        Qt::QueuedConnection);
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
    if (pulse().pa_stream_get_state(stream) == PA_STREAM_FAILED) playback->end(false);
    playback->connection->signal();
  }
};

MacReplyPlayer::MacReplyPlayer(std::chrono::milliseconds stallLimit, QObject* parent)
    : QObject(parent), stallLimit_(stallLimit) {
  watchdog_.setInterval(std::min<std::chrono::milliseconds>(stallLimit_ / 4, std::chrono::seconds(1)));
  connect(&watchdog_, &QTimer::timeout, this, &MacReplyPlayer::checkProgress);
}

MacReplyPlayer::~MacReplyPlayer() { stop(); }

void MacReplyPlayer::play(QByteArray audio, std::function<void(bool)> completion) {
  stop();
  auto decoder = std::make_unique<ReplyDecoder>(std::move(audio));
  auto connection = PulseConnection::open("Talvo reply");
  if (!connection) throw MacAudioError(MacAudioError::Kind::playerFailed);
  playback_ = std::make_unique<Playback>();
  playback_->owner = this;
  playback_->ticket = generation_.current();
  playback_->decoder = std::move(decoder);
  playback_->connection = connection.get();
  connection_ = std::move(connection);
  try {
    begin(*playback_);
  } catch (...) {
    stop();
    throw MacAudioError(MacAudioError::Kind::playerFailed);
  }
  completion_ = std::move(completion);
  watchdog_.start();
}

void MacReplyPlayer::begin(Playback& playback) {
  PulseConnection::Lock lock(*connection_);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(playback.decoder->sampleRate()),
                            static_cast<std::uint8_t>(playback.decoder->channels())};
  pa_stream* stream = pulse().pa_stream_new(connection_->context(), "Talvo reply", &spec, nullptr);
  if (!stream) throw MacAudioError(MacAudioError::Kind::playerFailed);
  playback.stream = stream;
  pulse().pa_stream_set_state_callback(stream, &Playback::stateChanged, &playback);
  pulse().pa_stream_set_write_callback(stream, &Playback::writable, &playback);
  if (pulse().pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
    throw MacAudioError(MacAudioError::Kind::playerFailed);
  }
  connection_->waitUntil([stream] {
    const pa_stream_state_t state = pulse().pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (pulse().pa_stream_get_state(stream) != PA_STREAM_READY) throw MacAudioError(MacAudioError::Kind::playerFailed);
  connection_->setOnBroken([&playback] { playback.end(false); });
}

void MacReplyPlayer::stop() {
  generation_.next();
  watchdog_.stop();
  completion_ = nullptr;
  if (connection_) {
    {
      PulseConnection::Lock lock(*connection_);
      connection_->silence();
      if (playback_) PulseConnection::drop(playback_->stream);
    }
    connection_.reset();
  }
  playback_.reset();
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
