#include "TalvoMac/Platform/BootClock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace talvo::mac {

namespace {

// One armed timerfd; fires once, then deletes itself. Parented to the
// caller's context, so the context's destruction cancels it.
class BootTimer final : public QObject {
 public:
  BootTimer(int fd, std::function<void()> fire, QObject* parent)
      : QObject(parent), fd_(fd), fire_(std::move(fire)), notifier_(fd, QSocketNotifier::Read, this) {
    connect(&notifier_, &QSocketNotifier::activated, this, [this] {
      std::uint64_t expirations = 0;
      if (::read(fd_, &expirations, sizeof expirations) < 0) return;  // spurious wake-up
      notifier_.setEnabled(false);
      auto fire = std::move(fire_);
      deleteLater();
      fire();
    });
  }
  ~BootTimer() override { ::close(fd_); }

 private:
  int fd_;
  std::function<void()> fire_;
  QSocketNotifier notifier_;
};

}  // namespace

std::shared_ptr<BootClock> BootClock::shared() {
  static const std::shared_ptr<BootClock> clock = std::make_shared<BootClock>();
  return clock;
}

platform::TimePoint BootClock::now() const { return std::chrono::system_clock::now(); }

kit::AsyncClock::Instant BootClock::monotonicNow() const {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::seconds(now.tv_sec) +
                                                               std::chrono::nanoseconds(now.tv_nsec)));
}

void BootClock::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    // No timerfd (very old kernel): Qt's timer is the next best thing.
    if (context) {
      QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
    } else {
      QTimer::singleShot(delay, Qt::PreciseTimer, std::move(fire));
    }
    return;
  }
  // A zero it_value would disarm the timer; fire "now" a nanosecond later.
  const auto ns = std::max<std::int64_t>(1, std::chrono::nanoseconds(delay).count());
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::timerfd_settime(fd, 0, &spec, nullptr);
  new BootTimer(fd, std::move(fire), context);
}

}  // namespace talvo::mac
