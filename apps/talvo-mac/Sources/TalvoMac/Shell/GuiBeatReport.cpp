#include "TalvoMac/Shell/GuiBeatReport.h"

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QTimer>

namespace talvo::mac::GuiBeatReport {

namespace {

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

  void tick() {
    const Clock::time_point now = Clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    last_ = now;
    if (gap > worst_) worst_ = gap;
    // Written from the beat itself: a stall shows in the line after it.
    if (now - reported_ >= std::chrono::seconds(1)) {
      std::fprintf(stderr, "%s%lld ms\n", prefix, static_cast<long long>(worst_.count()));
      std::fflush(stderr);
      reported_ = now;
      worst_ = std::chrono::milliseconds(0);
    }
  }

  QTimer beat_;
  Clock::time_point last_ = Clock::now();
  Clock::time_point reported_ = Clock::now();
  std::chrono::milliseconds worst_{0};
};

}  // namespace

void installFromEnvironment() {
  if (!qEnvironmentVariableIsSet(variable)) return;
  new GuiBeatTimer;
}

}  // namespace talvo::mac::GuiBeatReport
