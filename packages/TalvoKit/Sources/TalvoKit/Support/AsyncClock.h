#pragma once
// The one time seam of the kit and the app on the GUI thread: wall and
// monotonic now, one-shot timers and an awaitable sleep. Tests drive
// ManualAsyncClock, so long waits (time-outs, back-offs, polls) run in
// virtual time. The blocking host runtime keeps platform::Clock.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>

#include "TalvoKit/Support/Generation.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Time.h"

class QObject;

namespace talvo::kit {

class AsyncClock;

/// What AsyncClock::sleep returns; co_await it once.
class SleepAwaiter {
 public:
  SleepAwaiter(AsyncClock& clock, std::chrono::milliseconds duration, QObject* context,
               std::optional<Generation::Ticket> ticket);

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> waiting);
  /// True when the whole duration passed.
  bool await_resume() const noexcept;

  struct State;  // shared with the timer and the watchers

 private:
  AsyncClock* clock_;
  std::chrono::milliseconds duration_;
  QPointer<QObject> context_;
  bool hadContext_;
  std::optional<Generation::Ticket> ticket_;
  std::shared_ptr<State> state_;
};

class AsyncClock {
 public:
  using Instant = platform::MonotonicPoint;

  virtual ~AsyncClock() = default;
  /// Wall-clock time.
  virtual platform::TimePoint now() const = 0;
  virtual Instant monotonicNow() const = 0;
  /// Calls `fire` once on the GUI thread after `delay`, unless `context` is
  /// destroyed first.
  virtual void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) = 0;

  /// Suspends the calling coroutine for `duration`. Returns true when the
  /// whole duration passed; false when `context` is destroyed or the ticket's
  /// generation moves on first (then it resumes on a later turn of the event
  /// loop, and the coroutine must check its QPointer before going on).
  SleepAwaiter sleep(std::chrono::milliseconds duration, QObject* context,
                     std::optional<Generation::Ticket> ticket = std::nullopt) {
    return SleepAwaiter(*this, duration, context, std::move(ticket));
  }

  /// The process-wide live clock.
  static std::shared_ptr<AsyncClock> system();
};

/// Qt's precise timers, the steady clock and the system clock.
class SystemAsyncClock final : public AsyncClock {
 public:
  platform::TimePoint now() const override;
  Instant monotonicNow() const override;
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;
};

/// Virtual time: timers fire only when advance() moves past their deadline.
class ManualAsyncClock final : public AsyncClock {
 public:
  explicit ManualAsyncClock(platform::TimePoint wallStart = platform::fromSecondsSinceReferenceDate(800'000'000.0));

  platform::TimePoint now() const override { return wallStart_ + (monotonic_ - Instant{}); }
  Instant monotonicNow() const override { return monotonic_; }
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;

  /// Moves both clocks forward by `duration`, firing every timer that falls
  /// due on the way, in deadline order, at its own deadline.
  void advance(std::chrono::milliseconds duration);
  /// Time left on each waiting timer whose context still exists, soonest first.
  std::vector<std::chrono::milliseconds> pendingDelays() const;

 private:
  struct Entry {
    Instant deadline;
    std::uint64_t order;
    QPointer<QObject> context;
    bool hadContext;
    std::function<void()> fire;
  };
  platform::TimePoint wallStart_;
  Instant monotonic_{};
  std::uint64_t nextOrder_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace talvo::kit
