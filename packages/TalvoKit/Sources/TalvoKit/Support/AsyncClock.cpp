/*
 * Runs timers and coroutine sleeps on the event loop, either on Qt's real timers or in virtual
 * time. A sleep keeps its outcome in a State shared by its possible wake sources: the timer, the
 * destruction of the context object and the end of the ticket's generation. Whichever comes first
 * goes through finishSleep, which records the result, detaches the other sources and sees to it
 * that the coroutine resumes once. The manual clock keeps its timers in a list and fires them from
 * advance().
 */
#include "TalvoKit/Support/AsyncClock.h"

#include <algorithm>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include "TalvoKit/Support/GenerationState.h"

namespace talvo::kit {

struct SleepAwaiter::State {
  std::coroutine_handle<> waiting;
  bool done = false;
  bool completed = false;
  // The timer's context: deleting it cancels the timer.
  std::unique_ptr<QObject> guard = std::make_unique<QObject>();
  QMetaObject::Connection contextWatch;
  std::weak_ptr<detail::GenerationState> generation;
  // The id from GenerationState::watch. Ids start at 1, so 0 means no watch.
  std::uint64_t waker = 0;
};

namespace {

void finishSleep(const std::shared_ptr<SleepAwaiter::State>& state, bool completed);

}  // namespace

SleepAwaiter::SleepAwaiter(AsyncClock& clock, std::chrono::milliseconds duration, QObject* context,
                           std::optional<Generation::Ticket> ticket)
    : clock_(&clock),
      duration_(duration),
      context_(context),
      hadContext_(context != nullptr),
      ticket_(std::move(ticket)),
      state_(std::make_shared<State>()) {}

// When this is true await_suspend is skipped, so `completed` stays false and the sleep reports an
// early end.
bool SleepAwaiter::await_ready() const noexcept {
  // Already ended: nothing to wait for.
  return (hadContext_ && !context_) || (ticket_ && !ticket_->isCurrent());
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> waiting) {
  state_->waiting = waiting;
  // The callbacks share ownership of the state, because resuming can destroy the coroutine frame,
  // and the awaiter in it, while finishSleep still runs.
  const std::shared_ptr<State> state = state_;
  if (context_) {
    state->contextWatch = QObject::connect(context_.data(), &QObject::destroyed, [state] { finishSleep(state, false); });
  }
  if (ticket_) {
    if (auto generation = ticket_->state_.lock()) {
      state->generation = generation;
      state->waker = generation->watch([state] { finishSleep(state, false); });
    }
  }
  clock_->singleShot(duration_, state->guard.get(), [state] { finishSleep(state, true); });
}

bool SleepAwaiter::await_resume() const noexcept { return state_->completed; }

namespace {

void finishSleep(const std::shared_ptr<SleepAwaiter::State>& state, bool completed) {
  // The first wake source wins; a later one stops here, since a handle must not be resumed twice
  // for one suspension.
  if (state->done) return;
  state->done = true;
  state->completed = completed;
  QObject::disconnect(state->contextWatch);
  // If the generation itself woke this sleep, wakeAll has already detached the list and this
  // erases nothing.
  if (auto generation = state->generation.lock()) generation->unwatch(state->waker);
  const std::coroutine_handle<> waiting = state->waiting;
  if (completed) {
    // The timer fires on its own turn of the event loop.
    waiting.resume();
    return;
  }
  state->guard.reset();
  // Ended from inside a destructor or a caller's code: go on from a fresh turn.
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
  } else {
    waiting.resume();
  }
}

}  // namespace

std::shared_ptr<AsyncClock> AsyncClock::system() {
  static const std::shared_ptr<AsyncClock> clock = std::make_shared<SystemAsyncClock>();
  return clock;
}

platform::TimePoint SystemAsyncClock::now() const { return std::chrono::system_clock::now(); }

AsyncClock::Instant SystemAsyncClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

void SystemAsyncClock::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  delay = std::max(delay, std::chrono::milliseconds(0));
  if (context != nullptr) {
    QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
  } else {
    QTimer::singleShot(delay, Qt::PreciseTimer, std::move(fire));
  }
}

ManualAsyncClock::ManualAsyncClock(platform::TimePoint wallStart) : wallStart_(wallStart) {}

void ManualAsyncClock::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  // The deadline counts from virtual now, and the order number decides between equal deadlines.
  // The flag is needed because a QPointer to a deleted object looks the same as one that was null
  // from the start.
  entries_.push_back({monotonic_ + std::max(delay, std::chrono::milliseconds(0)), nextOrder_++, context,
                      context != nullptr, std::move(fire)});
}

// With timers due at 10 ms and 30 ms, advance(20 ms) from zero fires the first while the clock
// reads 10. A 5 ms timer added by that callback is due at 15 and fires in the same call; the clock
// ends at 20.
void ManualAsyncClock::advance(std::chrono::milliseconds duration) {
  const Instant target = monotonic_ + duration;
  for (;;) {
    // Callbacks may add timers, so look for the earliest due one afresh each time.
    auto due = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->deadline > target) continue;
      if (due == entries_.end() || it->deadline < due->deadline ||
          (it->deadline == due->deadline && it->order < due->order)) {
        due = it;
      }
    }
    if (due == entries_.end()) break;
    // Taken out of the list before the call: a callback that adds a timer may reallocate the
    // vector and invalidate `due`.
    Entry entry = std::move(*due);
    entries_.erase(due);
    monotonic_ = std::max(monotonic_, entry.deadline);
    // A timer whose context has died is dropped without firing.
    if (!entry.hadContext || entry.context) entry.fire();
  }
  monotonic_ = target;
}

std::vector<std::chrono::milliseconds> ManualAsyncClock::pendingDelays() const {
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& entry : entries_) {
    if (!entry.hadContext || entry.context) {
      delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(entry.deadline - monotonic_));
    }
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

}  // namespace talvo::kit
