/*
 * Supplies wall-clock and monotonic time, plus a sleep that a stop token can cut short, in a real
 * and a manually driven form. SystemClock blocks the calling thread on a condition variable, while
 * ManualClock returns at once and moves its own two times on instead. ManualClock guards both
 * times with one mutex, which advance takes itself, so sleepFor must not hold it when calling
 * advance.
 */
#include "TalvoPlatform/Clock.h"

#include <condition_variable>

namespace talvo::platform {

TimePoint SystemClock::now() const { return std::chrono::system_clock::now(); }

MonotonicPoint SystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

bool SystemClock::sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  if (duration <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  const MonotonicPoint start = monotonicNow();
  // Keep the deadline representable for "sleep forever" durations.
  const auto room = MonotonicPoint::max() - start;
  const MonotonicPoint deadline =
      duration >= room ? MonotonicPoint::max() : start + std::chrono::duration_cast<MonotonicPoint::duration>(duration);
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  // Nothing notifies this variable and the predicate stays false, so only the deadline or a stop
  // request ends the wait; a spurious wakeup does not.
  wakeUp.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<Clock> SystemClock::shared() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(TimePoint start)
    : now_(start), monotonic_(MonotonicPoint(std::chrono::hours(24 * 365))) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

MonotonicPoint ManualClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

bool ManualClock::sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  // A sleep that was already asked to stop ends at once, as a real one would.
  if (stop.stop_requested()) return false;
  advance(duration);
  return !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(duration);
  monotonic_ += std::chrono::duration_cast<MonotonicPoint::duration>(duration);
}

// Moves the wall clock alone, even backwards; monotonic time keeps its value, as when a real clock
// is adjusted.
void ManualClock::set(TimePoint t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

}  // namespace talvo::platform
