#pragma once
// Virtual time for the cards' tests, with the queued work between timers run.
#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QEventLoop>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit::testing {

struct VirtualTime {
  explicit VirtualTime(platform::TimePoint start = *platform::parseIso8601("2026-03-14T12:00:00Z"))
      : clock(std::make_shared<ManualAsyncClock>(start)) {}

  /// Runs queued work (detached starts, finished futures) until none is left.
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  /// Moves the clock forward one timer at a time, running the work each one
  /// queues before the next fires.
  void advance(std::chrono::milliseconds duration) {
    settle();
    while (true) {
      const auto delays = clock->pendingDelays();
      if (delays.empty() || delays.front() > duration) break;
      const auto step = delays.front();
      clock->advance(step);
      duration -= step;
      settle();
    }
    clock->advance(duration);
    settle();
  }

  platform::TimePoint now() const { return clock->now(); }

  std::shared_ptr<ManualAsyncClock> clock;
};

}  // namespace talvo::kit::testing
