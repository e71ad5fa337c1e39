/*
 * Records one voice turn at a time and plays the backend's spoken replies one by one around it. A
 * recording goes from microphone start to an upload that can be retried, and starting one
 * interrupts playback. Stream events enter through receive(); replies that pass the freshness and
 * hold checks are queued, claimed from the backend and started by advancePlayback(). Coroutines
 * wake after waits of unknown length, so they compare generation tickets or look the reply up
 * again before touching shared state. observe() starts the intake and timers; stop() is final, as
 * nothing here clears stopped_.
 */
#include "TalvoMac/Voice/MacAudioController.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>

#include <QPointer>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoKit/Voice/VoiceReplyRules.h"
#include "TalvoMac/Voice/MacOutputRoute.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

using namespace std::chrono_literals;
using Capture = MacAudioController::CaptureState;

// turnRecorded() recognises an upload error by this prefix and leaves other errors standing.
const std::string kUploadLeadIn = "Couldn’t send the recording. Retry keeps the same turn and context. ";
const std::string kPlayLeadIn = "Couldn’t play the reply: ";
const std::string kHoldLeadIn = "Couldn’t hold messages. ";
const std::string kCatchUpLeadIn = "Couldn’t catch you up. ";
// finished() compares error_ with this whole text to clear it after a successful replay, so it has
// to be assigned unchanged. It is built from kPlayLeadIn, which must stay defined above it.
const std::string kOutputLost =
    kPlayLeadIn + "The sound output stopped before the end. It will play again shortly.";
/// How long a reply whose sound output broke waits before it is claimed and played again.
constexpr double kReplayAfterSeconds = 5.0;
const std::string kMicrophoneChanged = "The microphone changed. The captured audio is being sent.";
/// The senders of this controller's slow-send marks: its recorder and its hold commands.
const std::string kRecordingSender = "recording";
const std::string kCommandSender = "command";
// messageCommand() takes exactly this text as a release of the hold and any other text as a
// request to hold.
const std::string kCatchUp = "catch me up";

using Post = std::function<QCoro::Task<void>()>;

// The parameters are taken by value because the coroutine frame then owns them across the waits;
// captures of the lambda that calls this would not be enough.
QCoro::Task<void> runLink(std::optional<QFuture<void>> previous, Post post, std::shared_ptr<QPromise<void>> done) {
  if (previous) {
    const QFuture<void> before = *previous;
    if (!before.isFinished()) co_await before;
  }
  try {
    co_await post();
  } catch (...) {
    // Reports to the backend are best effort.
  }
  // Reached whether the post worked or threw. Without it the links behind this one would wait
  // forever.
  done->finish();
}

/// Runs `post` on the next turn once the link before it in `tail` has ended,
/// and makes it the new tail. The owner is the network manager, so a post
/// outlives the controller that asked for it. Returns this link's end.
QFuture<void> appendLink(std::optional<QFuture<void>>& tail, QObject* owner, Post post) {
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> future = done->future();
  // The new tail is in place before the post runs, so calls made in the same turn still line up:
  // of A, B and C, B waits for A and C waits for B.
  std::optional<QFuture<void>> previous = std::exchange(tail, future);
  // With no owner to run on, the link ends unposted, so that those waiting for it go on.
  if (owner == nullptr) {
    done->finish();
    return future;
  }
  kit::detach(owner, [previous, post = std::move(post), done] { return runLink(previous, post, done); });
  return future;
}

QCoro::Task<void> quietly(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Presence and digest reports are best effort.
  }
}

QCoro::Task<void> sendLease(kit::TalvoAPI api, QPointer<MacAudioController> controller, kit::LedgerEvent reply,
                            std::string deviceID, bool playing, std::optional<std::string> reason,
                            std::function<void()> recordingElsewhere) {
  std::vector<std::string> recording;
  try {
    const kit::PlaybackLeaseAnswer answer = co_await api.reportPlaybackLease(reply.id(), deviceID, playing, reason);
    recording = answer.recording;
  } catch (...) {
    co_return;
  }
  // Only a report that a reply is playing can lead to an interruption; the answer to a report of
  // its end is dropped.
  if (!controller || !playing || recording.empty()) co_return;
  // Another reply may have taken over while the report was under way, and an answer about the old
  // one must not interrupt it.
  const auto& current = controller->playing();
  if (current && current->id() == reply.id()) recordingElsewhere();
}

// A missing or non-boolean value gives nullopt and not false, so a malformed event is not read as
// the hold being released.
std::optional<bool> payloadBool(const kit::LedgerEvent& event, const char* key) {
  const platform::Json* payload = event.payloadObject();
  if (payload == nullptr) return std::nullopt;
  auto found = payload->find(key);
  if (found == payload->end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::string> payloadString(const kit::LedgerEvent& event, const char* key) {
  const platform::Json* payload = event.payloadObject();
  if (payload == nullptr) return std::nullopt;
  return platform::lenient::string(*payload, key);
}

}  // namespace

/// One claim request and the result everyone waiting for it shares.
struct MacAudioController::ClaimState {
  QPromise<bool> promise;
  // Set when the answer is no longer wanted. runClaim() then skips a request it has not sent yet
  // and records nothing from one it has.
  bool cancelled = false;
  bool settled = false;

  ClaimState() { promise.start(); }
  // A claim dropped with its controller still answers its waiters.
  ~ClaimState() { settle(false); }
  // The first result stands. discard() or stop() may settle with false while the request is under
  // way, and the later call from runClaim() then changes nothing.
  void settle(bool won) {
    if (settled) return;
    settled = true;
    promise.addResult(won);
    promise.finish();
  }
};

// The events receive() expects. Four of them steer hold, capture or playback; agent_response falls
// through to takeIn().
const std::set<std::string>& MacAudioController::streamEventTypes() {
  static const std::set<std::string> types{"agent_response", "away_mode_changed", "client_playback",
                                           "recording_state", "user_turn"};
  return types;
}

// Null arguments select defaults: an output route of its own, the system clock and the shared
// stream client. output_ is initialised from ownOutput_, so the class has to declare ownOutput_
// first.
MacAudioController::MacAudioController(kit::TalvoAPI api, std::string deviceID, MacRecording& recorder,
                                       MacPlaying& player, platform::TimePoint launchedAt,
                                       std::shared_ptr<kit::RecordingLevels> levels, MacOutputRouting* output,
                                       std::shared_ptr<kit::AsyncClock> clock, kit::LedgerStreamClient* stream,
                                       QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      deviceID_(std::move(deviceID)),
      recorder_(recorder),
      player_(player),
      launchedAt_(launchedAt),
      levels_(std::move(levels)),
      ownOutput_(output == nullptr ? std::make_unique<MacOutputRoute>() : nullptr),
      output_(output != nullptr ? output : ownOutput_.get()),
      clock_(clock ? std::move(clock) : kit::AsyncClock::system()),
      stream_(stream != nullptr ? stream : &kit::LedgerStreamClient::shared()),
      state_([this] { Q_EMIT changed(); }),
      slowUploads_(clock_, this, [this] {
        // The slow flags are read from slowUploads_ and are not assigned through state_, so a
        // change has to be marked by hand to be published.
        state_.markChanged();
        state_.publish();
      }) {
  // The recorder is handed in from outside and may outlive the controller, so the callback holds a
  // guarded pointer.
  recorder_.setOnFailure([self = QPointer(this)] {
    if (self) self->microphoneChanged();
  });
}

MacAudioController::~MacAudioController() {
  // stop() clears the token after releasing it, so the stream is released here only if stop() did
  // not do so.
  if (streamToken_ && stream_) stream_->release(*streamToken_);
}

bool MacAudioController::uploadIsSlow() const { return slowUploads_.isSlow(kRecordingSender); }

bool MacAudioController::commandIsSlow() const { return slowUploads_.isSlow(kCommandSender); }

bool MacAudioController::isFresh(const kit::LedgerEvent& reply) const {
  return kit::isFreshReply(reply, launchedAt_, now());
}

bool MacAudioController::blockedByHold(const kit::LedgerEvent& reply) const {
  return isHeld_ && !kit::passesMessageHold(reply);
}

// An id without a won claim counts as infinitely old, so a comparison with claimFreshness asks for
// a new claim.
std::chrono::system_clock::duration MacAudioController::sinceLastClaim(const std::string& id) const {
  auto found = lastClaimAt_.find(id);
  if (found == lastClaimAt_.end()) return std::chrono::system_clock::duration::max();
  return now() - found->second;
}

// MARK: Capture

void MacAudioController::toggleRecording(std::optional<std::string> context) {
  // A second press while the microphone is still starting cancels the start. A press during an
  // upload does nothing, and one after a failed upload sends the kept turn again, without using
  // the context passed in.
  switch (capture_) {
    case Capture::idle:
      beginRecording(std::move(context));
      break;
    case Capture::requesting:
    case Capture::recording:
      endRecording();
      break;
    case Capture::uploading:
      break;
    case Capture::failed:
      sendPending();
      break;
  }
}

void MacAudioController::beginRecording(std::optional<std::string> context) {
  // A missing context refuses the recording, while an empty string is a context and goes through.
  if (stopped_ || capture_ != Capture::idle || !context) return;
  auto batch = state_.batch();
  const auto ticket = generation_.next();
  state_.assign(capture_, Capture::requesting);
  state_.assign(recordingContext_, context);
  state_.assign(error_, std::nullopt);
  state_.assign(deliveredAfterAll_, std::nullopt);
  // A command still being sent has to stay, because sendCommand() reads holdCommand_ when its
  // answer arrives.
  if (holdCommand_ && holdCommand_->phase != HoldCommand::Phase::sending) state_.assign(holdCommand_, std::nullopt);
  if (levels_) levels_->reset();
  // The interrupted reply returns to the front of the queue. capture_ is already requesting, so
  // advancePlayback() cannot start it again under the recording.
  interruptPlayback(true, "interrupted");
  kit::detach(this, [this, ticket] { return startMicrophone(ticket); });
}

QCoro::Task<void> MacAudioController::startMicrophone(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  // The exception is carried out of the handler so that success and failure pass the same check
  // for a start that was given up.
  std::exception_ptr failure;
  try {
    co_await recorder_.start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  const bool current = generation_.isCurrent(ticket) && !stopped_;
  auto batch = state_.batch();
  if (!failure) {
    if (!current) {
      // Ended, replaced or torn down while starting: only stop the microphone again.
      try {
        recorder_.stop();
      } catch (...) {
      }
      co_return;
    }
    // Id and start time are fixed once the microphone really runs. Both recording notices and the
    // voice turn use the same pair.
    recordingID_ = QUuid::createUuid();
    startedAt_ = now();
    state_.assign(capture_, Capture::recording);
    postBracket(true);
    // A QCoro task runs from the moment it is called, so this arms the time limit without being
    // awaited.
    limitRecording(limitGeneration_.next());
    co_return;
  }
  // The failure of an abandoned start is not shown, as it would overwrite the state that replaced
  // it.
  if (!current) co_return;
  state_.assign(capture_, Capture::idle);
  state_.assign(recordingContext_, std::nullopt);
  state_.assign(error_, kit::userSentence(failure));
  // Lets the reply that beginRecording() put back play after all.
  advancePlayback();
}

QCoro::Task<void> MacAudioController::limitRecording(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  const bool slept = co_await clock_->sleep(recordingLimit, this, ticket);
  // endRecording() moves this generation on, so the limit of one recording cannot cut off a later
  // one.
  if (!self || !slept || !limitGeneration_.isCurrent(ticket)) co_return;
  endRecording();
}

void MacAudioController::endRecording() {
  if (capture_ != Capture::requesting && capture_ != Capture::recording) return;
  auto batch = state_.batch();
  // A startMicrophone() still waiting sees its ticket expired and stops the microphone when it
  // wakes, without entering the recording state.
  generation_.next();
  limitGeneration_.next();
  // A recording that never got past requesting has posted no started notice and has no audio, so
  // it ends without a stopped notice or an upload.
  if (capture_ == Capture::requesting) {
    try {
      recorder_.stop();
    } catch (...) {
    }
    state_.assign(capture_, Capture::idle);
    state_.assign(recordingContext_, std::nullopt);
  } else {
    // Posted before the recorder is stopped, so the notice goes out even if stop() throws.
    postBracket(false);
    try {
      QByteArray audio = recorder_.stop();
      // The turn is kept in pending_ until it is known to be delivered, so a retry sends the same
      // id, times and audio.
      pending_ = kit::VoiceTurn{*recordingID_, recordingContext_.value_or(std::string()), deviceID_, *startedAt_,
                                now(), std::move(audio)};
      sendPending();
    } catch (...) {
      state_.assign(capture_, Capture::idle);
      state_.assign(recordingContext_, std::nullopt);
      state_.assign(error_, kit::userSentence(std::current_exception()));
    }
  }
  // An upload does not hold playback back; replies may resume while the turn is still being sent.
  advancePlayback();
}

void MacAudioController::postBracket(bool started) {
  if (!recordingID_ || !startedAt_) return;
  // A stopped notice never overtakes its started notice: each waits for the one before.
  appendLink(lastBracket_, api_.session(),
             [api = api_, started, id = *recordingID_, at = *startedAt_] {
               return api.postRecordingState(started, id, at);
             });
}

void MacAudioController::sendPending() {
  if (!pending_ || stopped_) return;
  auto batch = state_.batch();
  state_.assign(capture_, Capture::uploading);
  state_.assign(error_, std::nullopt);
  if (slowUploads_.began(kRecordingSender)) state_.markChanged();
  // Only the newest upload settles the state: an older one finishing late
  // must not undo it.
  const auto ticket = uploadGeneration_.next();
  // The task gets its own copy of the turn, because turnRecorded() may clear pending_ while the
  // upload is running.
  kit::detach(this, [this, turn = *pending_, ticket] { return upload(turn, ticket); });
}

QCoro::Task<void> MacAudioController::upload(kit::VoiceTurn turn, kit::Generation::Ticket ticket) {
  const QPointer self(this);
  std::exception_ptr failure;
  try {
    co_await api_.sendVoiceTurn(turn);
  } catch (...) {
    failure = std::current_exception();
  }
  // A newer upload, turnRecorded() or stop() has moved the generation, and the state they set
  // stands even if this upload reports a failure.
  if (!self || stopped_ || !uploadGeneration_.isCurrent(ticket)) co_return;
  auto batch = state_.batch();
  if (slowUploads_.ended(kRecordingSender)) state_.markChanged();
  if (failure) {
    // pending_ is left in place here, which is what toggleRecording() sends again in the failed
    // state.
    state_.assign(capture_, Capture::failed);
    state_.assign(error_, kUploadLeadIn + kit::userSentence(failure));
    co_return;
  }
  pending_.reset();
  state_.assign(capture_, Capture::idle);
  state_.assign(recordingContext_, std::nullopt);
}

void MacAudioController::turnRecorded(const kit::LedgerEvent& event) {
  const std::optional<std::string> recorded = event.sentTurnID();
  if (!recorded || !pending_ || platform::toLower(kit::uuidText(pending_->id)) != *recorded) return;
  // The backend has the turn, whatever its upload said or will say: an
  // upload timed out by a frozen backend may still have reached it.
  auto batch = state_.batch();
  // Retires an upload still running, whose late failure would otherwise bring the failed state
  // back.
  uploadGeneration_.next();
  if (slowUploads_.ended(kRecordingSender)) state_.markChanged();
  // Late delivery is announced only where a failure had been shown; a turn confirmed during its
  // upload just returns to idle.
  if (capture_ == Capture::failed) {
    state_.assign(deliveredAfterAll_, recordingContext_.value_or(std::string()));
    if (error_ && error_->starts_with(kUploadLeadIn)) state_.assign(error_, std::nullopt);
  }
  pending_.reset();
  state_.assign(capture_, Capture::idle);
  state_.assign(recordingContext_, std::nullopt);
}

void MacAudioController::microphoneChanged() {
  if (capture_ != Capture::recording) return;
  auto batch = state_.batch();
  // This reaches sendPending(), which clears error_, so the notice can only be set afterwards.
  endRecording();
  // Only when the audio is really on its way; a failed stop keeps its own error.
  if (capture_ == Capture::uploading) state_.assign(error_, kMicrophoneChanged);
}

// MARK: Replies

void MacAudioController::takeIn(const kit::LedgerEvent& reply) {
  if (!isFresh(reply)) return;
  if (seen_.contains(reply.id())) {
    // A repeat of a reply still queued replaces the stored copy, which may have been waiting for
    // its speech. A repeat of one that has left the queue is ignored, so it is not queued twice.
    auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const auto& r) { return r.id() == reply.id(); });
    if (queued == queue_.end()) return;
    *queued = reply;
    advancePlayback();
    return;
  }
  seen_.insert(reply.id());
  // While the hold is unknown the reply is queued anyway. advancePlayback() waits until it is
  // known, and applyHold() then discards what may not pass.
  if (!isHeld_ || !holdKnown_ || kit::passesMessageHold(reply)) {
    queue_.push_back(reply);
    // Oldest first. Equal times fall back to the id, so the order does not depend on which event
    // arrived first.
    std::stable_sort(queue_.begin(), queue_.end(), [](const kit::LedgerEvent& a, const kit::LedgerEvent& b) {
      if (a.createdAt() != b.createdAt()) return a.createdAt() < b.createdAt();
      return a.id() < b.id();
    });
    claim(reply);
  }
  // Otherwise held back for good: releasing the hold later does not bring it back.
}

QFuture<bool> MacAudioController::claim(const kit::LedgerEvent& reply) {
  // Joins a request already under way, so takeIn(), refreshClaims() and play() can ask for the
  // same reply without sending it twice.
  if (auto found = claims_.find(reply.id()); found != claims_.end()) return found->second.result;
  auto state = std::make_shared<ClaimState>();
  QFuture<bool> result = state->promise.future();
  claims_[reply.id()] = ClaimEntry{state, result};
  kit::detach(this, [this, reply, state] { return runClaim(reply, state); });
  return result;
}

QCoro::Task<void> MacAudioController::runClaim(kit::LedgerEvent reply, std::shared_ptr<ClaimState> state) {
  const QPointer self(this);
  const std::string id = reply.id();
  // Taken before the request, so the wait counts towards the claim's age: sent at 0 s and answered
  // at 3 s, it is already 3 s old.
  const platform::TimePoint requestedAt = now();
  std::optional<kit::PlaybackClaimAnswer> answer;
  if (!state->cancelled) {
    try {
      const kit::PlaybackClaimAnswer received =
          co_await api_.claimReplyPlayback(id, deviceID_, output_->headphones());
      answer = received;
    } catch (...) {
    }
  }
  if (!self) co_return;
  auto batch = state_.batch();
  bool won = false;
  if (state->cancelled || stopped_) {
    // Dropped meanwhile: nothing to record.
  } else if (!answer) {
    // No answer is not a refusal. The reply stays and becomes due for another claim after 5
    // seconds.
    lostClaim(id, 5.0);
  } else if (!isPlaying(id) &&
             std::none_of(queue_.begin(), queue_.end(), [&](const auto& r) { return r.id() == id; })) {
    // No longer wanted.
  } else if (!isFresh(reply)) {
    discard(id);
  } else if (answer->won) {
    lastClaimAt_[id] = requestedAt;
    retryAt_.erase(id);
    won = true;
  } else {
    lostClaim(id, answer->retryAfter);
  }
  // discard() and a new claim() may have put another request under this id meanwhile, and that
  // entry must survive.
  if (auto found = claims_.find(id); found != claims_.end() && found->second.state == state) claims_.erase(found);
  state->settle(won);
  advancePlayback();
}

void MacAudioController::lostClaim(const std::string& id, std::optional<double> retryAfter) {
  lastClaimAt_.erase(id);
  // Without a retry time the claim is lost for good and the reply is dropped.
  if (!retryAfter) {
    discard(id);
    return;
  }
  // Converting an infinite or NaN number of seconds to a clock duration is undefined, so these
  // count as 0, as do negative values: -3 and infinity are due at once, 2.5 after two and a half
  // seconds.
  const double seconds = std::isfinite(*retryAfter) ? std::max(0.0, *retryAfter) : 0.0;
  // The mere presence of this entry makes advancePlayback() pass the reply over, even once the
  // time is up. Only refreshClaims() looks at the time, and winning the new claim removes the
  // entry.
  retryAt_[id] = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(seconds));
  // A reply still being prepared goes back to the queue; one already sounding plays on.
  if (isPlaying(id) && preparingReply_) interruptPlayback(true, "interrupted");
}

void MacAudioController::discard(const std::string& id) {
  // The id must not point into queue_, since the entry is erased here and the id is used again
  // below. Callers therefore take it from a copy.
  std::erase_if(queue_, [&](const kit::LedgerEvent& r) { return r.id() == id; });
  if (auto found = claims_.find(id); found != claims_.end()) {
    // Waiters get false now and need not wait for the backend, as when play() is waiting for a
    // renewal.
    found->second.state->cancelled = true;
    found->second.state->settle(false);
    claims_.erase(found);
  }
  lastClaimAt_.erase(id);
  retryAt_.erase(id);
  if (isPlaying(id) && preparingReply_) interruptPlayback(false, "interrupted");
}

QCoro::Task<void> MacAudioController::refreshClaims() {
  if (stopped_) co_return;
  const QPointer self(this);
  std::vector<QFuture<bool>> collected;
  {
    auto batch = state_.batch();
    // A reply already sounding renews its lease and is not claimed again. One still being prepared
    // has left the queue, so it is added to the candidates separately.
    if (playing_ && !preparingReply_) reportLease(*playing_, true, std::nullopt);
    // A copy, because discard() changes queue_ and playing_ while the loop runs.
    std::vector<kit::LedgerEvent> candidates;
    if (playing_ && preparingReply_) candidates.push_back(*playing_);
    candidates.insert(candidates.end(), queue_.begin(), queue_.end());
    for (const kit::LedgerEvent& reply : candidates) {
      if (!isFresh(reply)) {
        discard(reply.id());
        continue;
      }
      auto retry = retryAt_.find(reply.id());
      if (retry == retryAt_.end() || now() >= retry->second) collected.push_back(claim(reply));
    }
  }
  // The block above closes its batch first, so none stays open while the backend answers.
  for (QFuture<bool>& result : collected) {
    co_await result;
    if (!self) co_return;
  }
  auto batch = state_.batch();
  advancePlayback();
}

void MacAudioController::advancePlayback() {
  auto batch = state_.batch();
  while (true) {
    if (stopped_ || !holdKnown_) return;
    if (capture_ == Capture::requesting || capture_ == Capture::recording) return;
    // One reply at a time: finished() and interruptPlayback() clear both of these, and until then
    // further calls return here.
    if (playing_ || playbackTask_) return;
    // Replies waiting for a retry are stepped over. With A due for a retry and B behind it already
    // claimed, B plays first.
    auto next = std::find_if(queue_.begin(), queue_.end(),
                             [&](const kit::LedgerEvent& r) { return !retryAt_.contains(r.id()); });
    if (next == queue_.end()) return;
    const kit::LedgerEvent reply = *next;
    if (!isFresh(reply)) {
      discard(reply.id());
      // discard() has changed the queue, so `next` is no longer valid and the search starts over.
      continue;
    }
    // The first eligible reply blocks those behind it while it waits for its
    // claim or, for at most a while, for its speech.
    if (!lastClaimAt_.contains(reply.id())) return;
    if (reply.isAwaitingTTS(now())) return;
    queue_.erase(next);
    if (blockedByHold(reply)) continue;
    state_.assign(playing_, reply);
    state_.assign(preparingReply_, true);
    const auto ticket = playGeneration_.next();
    playbackTask_ = ticket;
    kit::detach(this, [this, reply, ticket] { return play(reply, ticket); });
    return;
  }
}

QCoro::Task<void> MacAudioController::play(kit::LedgerEvent reply, kit::Generation::Ticket ticket) {
  const QPointer self(this);
  const std::string id = reply.id();
  // self has to be tested first, because the generation is read through `this`, which is gone once
  // self is null.
  const auto cancelled = [&] { return !self || !playGeneration_.isCurrent(ticket); };
  if (cancelled()) co_return;
  std::exception_ptr failure;
  QByteArray audio;
  try {
    // If an away_mode_changed event arrives during the fetch, the revision has moved on and the
    // fetched value, being older, is dropped.
    const int revision = holdRevision_;
    const bool held = co_await api_.fetchMessageHold();
    if (cancelled()) co_return;
    if (holdRevision_ == revision) applyHold(held);
    if (!isPlaying(id) || blockedByHold(reply)) co_return;

    const QByteArray fetched = co_await api_.replyAudio(reply);
    audio = fetched;
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled()) co_return;
  if (!failure) {
    // Fetching the hold and the audio may have taken long. A claim that is being renewed, or has
    // reached claimFreshness, has to be won again before any sound starts.
    if (claims_.contains(id) || sinceLastClaim(id) >= claimFreshness) {
      QFuture<bool> renewal = claim(reply);
      const bool won = co_await renewal;
      // When the claim is not won, lostClaim(), discard() or stop() deals with the reply, so
      // nothing is left to do here.
      if (!won || cancelled()) co_return;
    }
    {
      // These conditions held when the reply was picked, but each may have changed during the
      // waits, so they are checked again right before the sound starts.
      auto batch = state_.batch();
      if (!isPlaying(id) || capture_ == Capture::recording || capture_ == Capture::requesting ||
          blockedByHold(reply)) {
        co_return;
      }
      if (!isFresh(reply)) {
        discard(id);
        advancePlayback();
        co_return;
      }
      // A claim's age runs from its request, so even a renewal can arrive too old. lostClaim()
      // then puts the reply back for another try in 5 seconds.
      if (sinceLastClaim(id) >= claimFreshness) {
        lostClaim(id, 5.0);
        advancePlayback();
        co_return;
      }
    }
    // Still "preparing" until the sound server has taken the stream; an
    // interruption meanwhile stops the player and ends this task here.
    // Named, not a temporary of the co_await expression (GCC frees those twice).
    std::function<void(bool)> completion = [self, reply](bool success) {
      if (!self) return;
      // A false result is taken as the output breaking under the reply, which earns a replay. A
      // start that fails throws and is handled below.
      if (success) {
        self->finished(reply, true);
      } else {
        self->outputLost(reply);
      }
    };
    try {
      QCoro::Task<void> starting = player_.play(audio, std::move(completion));
      co_await std::move(starting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelled()) co_return;
  }
  if (failure) {
    auto batch = state_.batch();
    if (!isPlaying(id)) co_return;
    state_.assign(error_, kPlayLeadIn + kit::userSentence(failure));
    // A reply whose audio could not be fetched or started is reported as failed and not queued
    // again.
    finished(reply, false);
    co_return;
  }
  QFuture<void> started;
  {
    auto batch = state_.batch();
    // From here on lostClaim() and discard() no longer cut the reply off.
    state_.assign(preparingReply_, false);
    reportLease(reply, true, std::nullopt);
    started = postOutcome(reply, "started");
  }
  co_await started;
}

void MacAudioController::outputLost(const kit::LedgerEvent& reply) {
  if (!isPlaying(reply.id()) || stopped_) return;
  auto batch = state_.batch();
  // Unlike a reply that cannot start, this one played until the sound output
  // went away under it (the sound server stopped): said, and kept to be
  // claimed and played again (until it is too old, as every queued reply).
  state_.assign(error_, kOutputLost);
  // Puts the reply back into the queue and empties playing_, so that lostClaim() only has to set
  // its retry time and another reply can play meanwhile.
  interruptPlayback(true, "interrupted");
  lostClaim(reply.id(), kReplayAfterSeconds);
  advancePlayback();
}

void MacAudioController::finished(const kit::LedgerEvent& reply, bool success) {
  // A late completion for a reply that was interrupted or replaced is ignored.
  if (!isPlaying(reply.id()) || stopped_) return;
  auto batch = state_.batch();
  if (success && error_ == kOutputLost) state_.assign(error_, std::nullopt);
  state_.assign(playing_, std::nullopt);
  state_.assign(preparingReply_, false);
  playbackTask_.reset();
  lastClaimAt_.erase(reply.id());
  retryAt_.erase(reply.id());
  const std::string outcome = success ? "played" : "failed";
  reportLease(reply, false, outcome);
  QFuture<void> posted = postOutcome(reply, outcome);
  kit::detach(this, [this, reply, posted, success] { return afterFinish(reply, posted, success); });
  advancePlayback();
}

QCoro::Task<void> MacAudioController::afterFinish(kit::LedgerEvent reply, QFuture<void> posted, bool success) {
  const QPointer self(this);
  // The digest mark and the hold request follow only once the post of the outcome has ended.
  co_await posted;
  if (!self) co_return;
  if (success) {
    // A copy in the coroutine frame keeps the API object alive if the controller is deleted during
    // the wait.
    const kit::TalvoAPI api = api_;
    co_await quietly(api.markDigestHeard(reply));
    if (!self) co_return;
  }
  co_await refreshHold();
}

void MacAudioController::interruptPlayback(bool requeue, std::string reason) {
  auto batch = state_.batch();
  const bool wasPreparing = preparingReply_;
  // Ends a running play() at its next check, so it cannot go on with a reply that is no longer
  // current.
  playGeneration_.next();
  playbackTask_.reset();
  state_.assign(preparingReply_, false);
  player_.stop();
  if (playing_) {
    if (requeue) queue_.insert(queue_.begin(), *playing_);
    // A reply still being prepared was never reported as started, so there is no lease or outcome
    // to end.
    if (!wasPreparing) {
      reportLease(*playing_, false, reason);
      postOutcome(*playing_, "interrupted");
    }
  }
  state_.assign(playing_, std::nullopt);
}

void MacAudioController::stopForTakeElsewhere() {
  if (!playing_ && queue_.empty()) return;
  auto batch = state_.batch();
  interruptPlayback(true, "recording");
  // Without lastClaimAt_ nothing starts until a claim is won again, and without retryAt_ no queued
  // reply has to wait before refreshClaims() asks for it.
  lastClaimAt_.clear();
  retryAt_.clear();
  kit::detach(this, [this] { return refreshClaims(); });
}

void MacAudioController::reportLease(const kit::LedgerEvent& reply, bool playing, std::optional<std::string> reason) {
  // A report outlives the controller; only its answer needs it.
  const QPointer self(this);
  kit::detach(api_.session(), [api = api_, self, reply, deviceID = deviceID_, playing, reason] {
    return sendLease(api, self, reply, deviceID, playing, reason, [self] {
      if (self && !self->stopped_) self->stopForTakeElsewhere();
    });
  });
}

QFuture<void> MacAudioController::postOutcome(const kit::LedgerEvent& reply, std::string outcome) {
  // Read the route now: the report describes where this reply was heard.
  return appendLink(lastOutcome_, api_.session(),
                    [api = api_, reply, deviceID = deviceID_, outcome = std::move(outcome),
                     headphones = output_->headphones()] {
                      return api.postPlayback(reply, deviceID, outcome, headphones);
                    });
}

// MARK: Intake, hold and routing

void MacAudioController::observe() {
  if (stopped_ || observing_) return;
  observing_ = true;
  startRouting();
  if (stream_) {
    // Both handlers work on the next turn, never inside the client's signal.
    observers_.push_back(connect(stream_.data(), &kit::LedgerStreamClient::eventReceived, this,
                                 [this](const kit::LedgerEvent& event) {
                                   // The event is copied into the task, since the signal's
                                   // reference need not last until the next turn.
                                   kit::detach(this, [this, event] { receive(event); });
                                 }));
    // Hold changes may be missed while the stream is down, so any change of the connection fetches
    // the hold again.
    observers_.push_back(connect(stream_.data(), &kit::LedgerStreamClient::connectionChanged, this,
                                 [this](bool, const QString&) {
                                   kit::detach(this, [this] { return refreshHold(); });
                                 }));
    // Retained after both handlers are connected, so that no event can come before them.
    streamToken_ = stream_->retain([url = api_.baseURL()] { return url; }, streamEventTypes());
  }
  kit::detach(this, [this] { return refreshHold(); });
}

void MacAudioController::receive(const kit::LedgerEvent& event) {
  if (stopped_) return;
  auto batch = state_.batch();
  const std::string& type = event.eventType();
  if (type == "away_mode_changed") {
    const auto enabled = payloadBool(event, "enabled");
    if (event.createdAt() >= launchedAt_ && enabled) {
      // Raised before the value is applied, so a hold request already under way finds its answer
      // outdated and drops it.
      ++holdRevision_;
      applyHold(*enabled);
      return;
    }
  } else if (type == "client_playback") {
    const auto replyID = payloadString(event, "agent_response_event_id");
    if (payloadString(event, "outcome") == "played" && replyID) {
      // Marked as seen even if it was never queued, so a reply that arrives after the notice of
      // its playback is not taken in.
      seen_.insert(*replyID);
      discard(*replyID);
      advancePlayback();
      return;
    }
  } else if (type == "user_turn") {
    turnRecorded(event);
    return;
  } else if (type == "recording_state") {
    // Notices from source "mac" are passed over, and so are old ones, since a start outside
    // recordingNoticeWindow says little about the present.
    if (event.source() != "mac" && payloadString(event, "state") == "started" &&
        now() - event.createdAt() < recordingNoticeWindow) {
      stopForTakeElsewhere();
    }
    return;
  }
  takeIn(event);
}

void MacAudioController::applyHold(bool held) {
  auto batch = state_.batch();
  state_.assign(isHeld_, held);
  // Opens the gate in advancePlayback(), so replies parked while the hold was unknown can start at
  // the end of this method.
  state_.assign(holdKnown_, true);
  if (holdCommand_ && holdCommand_->hold == held) {
    if (holdCommand_->phase == HoldCommand::Phase::sending) commandReached_ = true;
    if (holdCommand_->phase == HoldCommand::Phase::failed) {
      // The backend had the command after all (or the hold came about otherwise):
      // its failure is no longer true.
      if (error_ == holdCommand_->failure) state_.assign(error_, std::nullopt);
      HoldCommand landed = *holdCommand_;
      landed.phase = HoldCommand::Phase::landedAfterAll;
      state_.assign(holdCommand_, std::move(landed));
    }
  }
  if (held) {
    // A copy, because discard() erases from queue_ during the loop.
    const std::vector<kit::LedgerEvent> snapshot = queue_;
    for (const kit::LedgerEvent& reply : snapshot) {
      if (!kit::passesMessageHold(reply)) discard(reply.id());
    }
    // Not requeued: a reply the hold stops is dropped for good, like those in the queue.
    if (playing_ && !kit::passesMessageHold(*playing_)) interruptPlayback(false, "interrupted");
  }
  advancePlayback();
}

QCoro::Task<void> MacAudioController::refreshHold() {
  if (stopped_) co_return;
  const QPointer self(this);
  const int revision = holdRevision_;
  std::optional<bool> held;
  try {
    const bool fetched = co_await api_.fetchMessageHold();
    held = fetched;
  } catch (...) {
  }
  // If an event changed the hold during the fetch, its value stands, and neither this answer nor a
  // failure may undo it.
  if (!self || stopped_ || holdRevision_ != revision) co_return;
  auto batch = state_.batch();
  if (held) {
    applyHold(*held);
    co_return;
  }
  // Unsettled again: park the current reply until the hold is known.
  state_.assign(holdKnown_, false);
  // The reply returns to the front of the queue, and the next applyHold() lets it be considered
  // again.
  interruptPlayback(true, "interrupted");
}

void MacAudioController::messageCommand(std::string text, std::optional<std::string> context) {
  if (!context || stopped_) return;
  const bool hold = text != kCatchUp;
  // The same command is on its way already: once is enough (the hold is the account's, whatever the context).
  if (holdCommand_ && holdCommand_->phase == HoldCommand::Phase::sending && holdCommand_->hold == hold) return;
  auto batch = state_.batch();
  // A new command takes the place of the last one, and of its failure.
  if (holdCommand_ && error_ == holdCommand_->failure) state_.assign(error_, std::nullopt);
  state_.assign(holdCommand_, HoldCommand{hold, HoldCommand::Phase::sending, {}});
  // Cleared for the new command, so only a hold reading that comes in during this send can excuse
  // its failure.
  commandReached_ = false;
  if (slowUploads_.began(kCommandSender)) state_.markChanged();
  // The opposite command replaces one still under way: after hold and then catch me up, only the
  // second has a current ticket and may settle the state.
  const auto ticket = commandGeneration_.next();
  kit::detach(this, [this, text = std::move(text), context = *context, ticket] {
    return sendCommand(text, context, ticket);
  });
}

QCoro::Task<void> MacAudioController::sendCommand(std::string text, std::string context,
                                                  kit::Generation::Ticket ticket) {
  const QPointer self(this);
  std::exception_ptr failure;
  try {
    co_await api_.sendTypedTurn(text, context, platform::makeUuid(), now());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || stopped_ || !commandGeneration_.isCurrent(ticket)) co_return;
  if (slowUploads_.ended(kCommandSender)) state_.markChanged();
  // The hold already reads as asked: whatever the send said, there is nothing to tell.
  if (failure && !commandReached_) {
    // holdCommand_ is still set here: beginRecording() spares a command being sent, and a
    // replacement would have moved the ticket.
    HoldCommand failed = *holdCommand_;
    failed.phase = HoldCommand::Phase::failed;
    failed.failure = (failed.hold ? kHoldLeadIn : kCatchUpLeadIn) + kit::userSentence(failure);
    state_.assign(error_, failed.failure);
    state_.assign(holdCommand_, std::move(failed));
    state_.publish();
    co_return;
  }
  // This coroutine opens no batch, so it publishes by hand before the next wait.
  state_.publish();
  // The command counts as sending until the hold has been read back, so it does not vanish before
  // the hold shows its effect.
  if (!failure) co_await refreshHold();
  if (!self || stopped_ || !commandGeneration_.isCurrent(ticket)) co_return;
  state_.assign(holdCommand_, std::nullopt);
  state_.publish();
}

void MacAudioController::startRouting() {
  if (stopped_ || routing_) return;
  routing_ = true;
  output_->start([self = QPointer(this)] {
    if (self && !self->stopped_) self->reportPresence();
  });
  reportPresence();
  // Both timers share this ticket, so stop() ends them with one step of the generation.
  const auto ticket = routingGeneration_.next();
  armPresenceTimer(ticket);
  armClaimTimer(ticket);
}

void MacAudioController::armPresenceTimer(kit::Generation::Ticket ticket) {
  clock_->singleShot(presenceInterval, this, [this, ticket] {
    if (!ticket.isCurrent()) return;
    kit::detach(this, [this] { reportPresence(); });
    // Each shot arms the next. Once the generation has moved, the pending shot returns early and
    // the chain ends.
    armPresenceTimer(ticket);
  });
}

void MacAudioController::armClaimTimer(kit::Generation::Ticket ticket) {
  clock_->singleShot(claimInterval, this, [this, ticket] {
    if (!ticket.isCurrent()) return;
    // retryAt_ sets no timer of its own, so a lost claim is retried at the first of these ticks
    // after it falls due.
    kit::detach(this, [this] { return refreshClaims(); });
    armClaimTimer(ticket);
  });
}

void MacAudioController::reportPresence() {
  if (stopped_) return;
  const bool headphones = output_->headphones();
  kit::detach(api_.session(), [api = api_, deviceID = deviceID_, headphones] {
    return quietly(api.postPlaybackPresence(deviceID, headphones));
  });
}

void MacAudioController::stop() {
  if (stopped_) return;
  auto batch = state_.batch();
  // Set before the claims are settled below, so that anyone woken by them finds the controller
  // stopped.
  stopped_ = true;
  routingGeneration_.next();
  output_->stop();
  for (auto& [id, entry] : claims_) {
    entry.state->cancelled = true;
    entry.state->settle(false);
  }
  claims_.clear();
  generation_.next();
  // Has to come before capture_ returns to idle. A recording under way is reported as ended, but
  // its audio is dropped.
  if (capture_ == Capture::recording) postBracket(false);
  try {
    recorder_.stop();
  } catch (...) {
  }
  state_.assign(capture_, Capture::idle);
  uploadGeneration_.next();
  if (slowUploads_.ended(kRecordingSender)) state_.markChanged();
  commandGeneration_.next();
  if (slowUploads_.ended(kCommandSender)) state_.markChanged();
  limitGeneration_.next();
  // A reply already sounding is reported as interrupted; these posts belong to the API's session
  // and can finish after the controller is gone.
  interruptPlayback(false, "interrupted");
  queue_.clear();
  for (const auto& observer : observers_) disconnect(observer);
  observers_.clear();
  if (streamToken_ && stream_) stream_->release(*streamToken_);
  // Cleared so that the destructor does not release the stream a second time.
  streamToken_.reset();
}

}  // namespace talvo::mac
