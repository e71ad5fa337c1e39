#pragma once
// Time seam of the ledger stream: monotonic now and one-shot timers on the
// GUI thread. Tests drive ManualStreamTimer, so the 75-second watchdog and the
// reconnection back-off run in virtual time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <QPointer>

class QObject;

namespace talvo::kit {

class StreamTimer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~StreamTimer() = default;
  virtual Instant now() const = 0;
  /// Calls `fire` once on the GUI thread after `delay`, unless `context` is
  /// destroyed first.
  virtual void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) = 0;
};

/// Qt's precise timers and the steady clock.
class SystemStreamTimer final : public StreamTimer {
 public:
  Instant now() const override;
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;
};

/// Virtual time: timers fire only when advance() moves past their deadline.
class ManualStreamTimer final : public StreamTimer {
 public:
  Instant now() const override { return now_; }
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;
  /// Moves time forward by `duration`, firing every timer that falls due on
  /// the way, in deadline order, at its own deadline.
  void advance(std::chrono::milliseconds duration);
  /// Time left on each waiting timer whose context still exists, soonest first.
  std::vector<std::chrono::milliseconds> pendingDelays() const;

 private:
  struct Entry {
    Instant deadline;
    std::uint64_t order;
    QPointer<QObject> context;
    std::function<void()> fire;
  };
  Instant now_{};
  std::uint64_t nextOrder_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace talvo::kit
