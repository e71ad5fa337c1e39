#pragma once
// Virtual time for the cards' tests: the wall clock and the timers move together.
#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QEventLoop>

#include "TalvoKit/Backend/StreamTimer.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit::testing {

struct VirtualTime {
  explicit VirtualTime(platform::TimePoint start = *platform::parseIso8601("2026-03-14T12:00:00Z"))
      : wall(std::make_shared<platform::ManualClock>(start)), timer(std::make_shared<ManualStreamTimer>()) {}

  /// Runs queued work (detached starts, finished futures) until none is left.
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  /// Moves both clocks forward, stopping at each timer so that it sees the
  /// wall time of its own deadline.
  void advance(std::chrono::milliseconds duration) {
    settle();
    while (true) {
      const auto delays = timer->pendingDelays();
      if (delays.empty() || delays.front() > duration) break;
      const auto step = delays.front();
      wall->advance(step);
      timer->advance(step);
      duration -= step;
      settle();
    }
    wall->advance(duration);
    timer->advance(duration);
    settle();
  }

  platform::TimePoint now() const { return wall->now(); }

  std::shared_ptr<platform::ManualClock> wall;
  std::shared_ptr<ManualStreamTimer> timer;
};

}  // namespace talvo::kit::testing
