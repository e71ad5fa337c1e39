/*
 * Keeps one permission prompt current and carries the user's answer to it. A prompt from the
 * parent, from a fetch or from an answer goes through adopt, which stores the copy that shown()
 * returns, and finish then tells the listeners. The refresh loop and the answer are separate
 * coroutines that share this state, and either may resume after the other has changed it. Two
 * Generation counters settle which late results still count: loop_ ends a superseded loop,
 * answers_ drops a fetch that an answer overtook.
 */
#include "TalvoKit/Cards/PermissionPromptCardModel.h"

#include <cmath>

#include <QCoreApplication>

#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/DurationText.h"

namespace talvo::kit {

PermissionPromptCardModel::PermissionPromptCardModel(PermissionPrompt prompt, Respond respond, Refresh refresh,
                                                     std::shared_ptr<AsyncClock> clock, QObject* parent)
    : QObject(parent),
      prompt_(std::move(prompt)),
      respond_(std::move(respond)),
      refresh_(std::move(refresh)),
      clock_(clock ? std::move(clock) : AsyncClock::system()) {}

std::optional<long long> PermissionPromptCardModel::secondsLeft(const PermissionPrompt& prompt,
                                                                platform::TimePoint t) {
  const auto deadline = TalvoBackend::parseISO8601(prompt.expiresAt);
  if (!deadline) return std::nullopt;
  const double left = std::chrono::duration<double>(*deadline - t).count();
  // Rounding up keeps 1 on show until the deadline itself: 0.2 s left gives 1, while 3.5 s past it
  // gives ceil(-3.5) = -3, held at 0.
  return std::max(0LL, static_cast<long long>(std::ceil(left)));
}

QString PermissionPromptCardModel::countdownText(long long seconds) {
  return QStringLiteral("Denies automatically in ") + shortDuration(seconds);
}

bool PermissionPromptCardModel::pendingNow() const {
  return shown().effectiveStatus(clock_->now()) == PermissionPrompt::Status::pending;
}

// shownBefore has to be a copy taken before the change: shown() returns a reference into the
// model, which would already read the new value here.
void PermissionPromptCardModel::finish(const PermissionPrompt& shownBefore) {
  Q_EMIT changed();
  if (shown() != shownBefore) Q_EMIT shownPromptChanged(shown());
}

void PermissionPromptCardModel::adopt(PermissionPrompt prompt) {
  // The first copy of its own counts as a change even when equal in value:
  // from then on the card shows what it fetched, not what the parent passes.
  current_ = std::move(prompt);
  // An answer shown settles what a failed answer asked the user to check.
  const auto status = current_->status;
  const bool answered = status == PermissionPrompt::Status::approved || status == PermissionPrompt::Status::denied;
  if (answered && error_ == answerFailedText) error_.reset();
}

void PermissionPromptCardModel::setPrompt(PermissionPrompt prompt) {
  // Compared with the parent's last prompt, not the shown one, so a parent that passes the same
  // value again does not undo a newer fetched copy.
  if (prompt == prompt_) return;
  const PermissionPrompt before = shown();
  const bool newRequest = prompt.pendingID != prompt_.pendingID;
  prompt_ = std::move(prompt);
  adopt(prompt_);
  if (newRequest && onScreen_) startRefreshing();
  finish(before);
}

void PermissionPromptCardModel::answer(bool approve) {
  if (!respond_ || sending_ || !pendingNow()) return;
  // Set before the signal, so an answer() called from a slot of changed() stops at the check
  // above.
  sending_ = true;
  Q_EMIT changed();
  // The answer is not the card's to cancel: it runs on even if the card goes.
  QPointer self(this);
  Respond respond = respond_;
  detach(QCoreApplication::instance(), [self, respond, approve] { return sendAnswer(self, respond, approve); });
}

QCoro::Task<void> PermissionPromptCardModel::sendAnswer(QPointer<PermissionPromptCardModel> self, Respond respond,
                                                        bool approve) {
  std::optional<PermissionPrompt> answered;
  try {
    answered = co_await respond(approve);
  } catch (...) {
  }
  if (!self) co_return;
  const PermissionPrompt before = self->shown();
  self->sending_ = false;
  if (answered) {
    // A fetch sent before this point now holds an old ticket, and applyFetch drops it.
    self->answers_.next();
    self->adopt(std::move(*answered));
    self->error_.reset();
  } else {
    self->error_ = answerFailedText;
  }
  self->finish(before);
}

void PermissionPromptCardModel::startRefreshing() {
  onScreen_ = true;
  const Generation::Ticket ticket = loop_.next();
  if (refresh_) detach(this, [this, ticket] { return refreshLoop(ticket); });
}

void PermissionPromptCardModel::stopRefreshing() {
  onScreen_ = false;
  loop_.next();
}

QCoro::Task<void> PermissionPromptCardModel::refreshLoop(Generation::Ticket ticket) {
  const QPointer self(this);
  const Refresh refresh = refresh_;
  for (;;) {
    if (!loop_.isCurrent(ticket)) co_return;
    const Generation::Ticket sentAfter = answers_.current();
    std::optional<PermissionPrompt> fetched;
    try {
      fetched = co_await refresh();
    } catch (...) {
    }
    // self comes first: loop_ is a member and can't be read once the model is gone.
    if (!self || !loop_.isCurrent(ticket)) co_return;
    if (!applyFetch(std::move(fetched), sentAfter)) co_return;
    const bool slept = co_await clock_->sleep(refreshInterval, this, ticket);
    if (!self || !slept) co_return;
  }
}

bool PermissionPromptCardModel::applyFetch(std::optional<PermissionPrompt> fetched,
                                           const Generation::Ticket& sentAfter) {
  if (!answers_.isCurrent(sentAfter)) return pendingNow();
  const PermissionPrompt before = shown();
  bool goOn = true;
  if (fetched) {
    goOn = fetched->status == PermissionPrompt::Status::pending;
    adopt(std::move(*fetched));
    // The connection is back: its loss no longer holds. A failed answer's
    // sentence stays until an answer goes through.
    if (error_ == refreshFailedText) error_.reset();
  } else {
    error_ = refreshFailedText;
  }
  // Asked after adopt, so it judges the new copy, by the clock as well as by its status. After a
  // failed fetch it judges the old copy, and the loop tries again while that is pending.
  goOn = goOn && pendingNow();
  finish(before);
  return goOn;
}

}  // namespace talvo::kit
