#include "TalvoMac/Shell/GuiBeatReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QTimer>

namespace talvo::mac::GuiBeatReport {

namespace {

using namespace std::chrono_literals;

/// The GUI thread's time on a core and waiting for one, from the kernel's
/// scheduler statistics; zero where they cannot be read.
class ThreadTimes {
 public:
  struct Sample {
    std::chrono::nanoseconds running{0};
    std::chrono::nanoseconds waiting{0};
  };

  // Opened on the GUI thread: the link names the thread that opens it.
  ThreadTimes() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~ThreadTimes() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadTimes(const ThreadTimes&) = delete;
  ThreadTimes& operator=(const ThreadTimes&) = delete;

  Sample now() const {
    char text[128];
    const ssize_t read = fd_ >= 0 ? ::pread(fd_, text, sizeof text - 1, 0) : -1;
    if (read <= 0) return {};
    text[read] = '\0';
    long long running = 0;
    long long waiting = 0;
    if (std::sscanf(text, "%lld %lld", &running, &waiting) != 2) return {};
    return {std::chrono::nanoseconds(running), std::chrono::nanoseconds(waiting)};
  }

 private:
  int fd_;
};

/// The beat and its report, owned by the application.
class GuiBeatTimer : public QObject {
 public:
  GuiBeatTimer() : QObject(QCoreApplication::instance()) {
    beat_.setTimerType(Qt::PreciseTimer);
    beat_.setInterval(2);
    connect(&beat_, &QTimer::timeout, this, [this] { tick(); });
    beat_.start();
  }

 private:
  using Clock = std::chrono::steady_clock;

  static long long ms(std::chrono::nanoseconds span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  }

  void tick() {
    const Clock::time_point now = Clock::now();
    const ThreadTimes::Sample times = threadTimes_.now();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    if (gap > worst_.gap) {
      worst_ = {gap, now, times.running - lastTimes_.running, times.waiting - lastTimes_.waiting};
    }
    last_ = now;
    lastTimes_ = times;
    // Written from the beat itself: a stall shows in the line after it.
    if (now - reported_ >= 1s) {
      // The gap's end on the monotonic clock, to match it with samples a profiler took.
      const auto ended = std::chrono::duration_cast<std::chrono::microseconds>(worst_.ended.time_since_epoch());
      std::fprintf(stderr, "%s%lld ms at %lld.%06lld, %lld ms running, %lld ms waiting for a core\n", prefix,
                   static_cast<long long>(worst_.gap.count()), static_cast<long long>(ended.count() / 1'000'000),
                   static_cast<long long>(ended.count() % 1'000'000), ms(worst_.running), ms(worst_.waiting));
      std::fflush(stderr);
      reported_ = now;
      worst_ = {};
    }
  }

  struct Gap {
    std::chrono::milliseconds gap{0};
    Clock::time_point ended;
    std::chrono::nanoseconds running{0};
    std::chrono::nanoseconds waiting{0};
  };

  QTimer beat_;
  ThreadTimes threadTimes_;
  Clock::time_point last_ = Clock::now();
  ThreadTimes::Sample lastTimes_ = threadTimes_.now();
  Clock::time_point reported_ = Clock::now();
  Gap worst_;
};

}  // namespace

void installFromEnvironment() {
  if (!qEnvironmentVariableIsSet(variable)) return;
  new GuiBeatTimer;
}

}  // namespace talvo::mac::GuiBeatReport
