#pragma once
// Time seam: wall-clock now, monotonic now, and a sleep that a stop token
// wakes. Tests use ManualClock, where sleeping advances virtual time at once.
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "TalvoPlatform/Time.h"

namespace talvo::platform {

using MonotonicPoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual MonotonicPoint monotonicNow() const = 0;
  /// Sleeps for the duration; returns false when the token asked to stop first.
  virtual bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) = 0;
  bool sleepUntil(MonotonicPoint deadline, std::stop_token stop = {}) {
    return sleepFor(deadline - monotonicNow(), std::move(stop));
  }
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  MonotonicPoint monotonicNow() const override;
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override;
  /// The process-wide live clock.
  static std::shared_ptr<Clock> shared();
};

/// Virtual time: sleepFor advances both clocks by the duration and returns at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = fromSecondsSinceReferenceDate(800'000'000.0));
  TimePoint now() const override;
  MonotonicPoint monotonicNow() const override;
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override;
  void advance(std::chrono::nanoseconds duration);
  void set(TimePoint t);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  MonotonicPoint monotonic_;
};

}  // namespace talvo::platform
