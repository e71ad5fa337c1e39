#pragma once
// The app's live AsyncClock. Its monotonic time and timers run on
// CLOCK_BOOTTIME (a timerfd), which keeps counting while the computer sleeps,
// so a 6-hour wait ends 6 hours later, slept or not. Tests use the kit's
// ManualAsyncClock instead.
#include <memory>

#include "TalvoKit/Support/AsyncClock.h"

namespace talvo::mac {

class BootClock final : public kit::AsyncClock {
 public:
  /// The app's one boot clock.
  static std::shared_ptr<BootClock> shared();

  platform::TimePoint now() const override;
  /// Time since boot, sleep included (in the steady clock's type: compare it
  /// only with other readings of this clock).
  Instant monotonicNow() const override;
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;
};

}  // namespace talvo::mac
