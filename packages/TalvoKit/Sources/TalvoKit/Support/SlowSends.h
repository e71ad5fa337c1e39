#pragma once
// Which senders' turns have been in flight for long. A frozen backend answers
// only at its time-out, a minute or two away: a turn still under way `after`
// its start is marked slow, so the user hears that it goes on, until it ends
// or a newer turn of the same sender starts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QObject;

namespace talvo::kit {

class AsyncClock;

class SlowSends {
 public:
  static constexpr std::chrono::seconds after{4};

  /// The timers run on `clock` and end with `owner`; `marked` runs when a
  /// sender's turn turns slow (the owner publishes the change).
  SlowSends(std::shared_ptr<AsyncClock> clock, QObject* owner, std::function<void()> marked);
  SlowSends(const SlowSends&) = delete;
  SlowSends& operator=(const SlowSends&) = delete;

  /// A turn of `sender` starts; an earlier one of the same sender no longer
  /// counts. True when that one had been marked slow.
  bool began(const std::string& sender);
  /// The sender's turn is over. True when it had been marked slow.
  bool ended(const std::string& sender);
  const std::set<std::string>& slow() const { return slow_; }
  bool isSlow(const std::string& sender) const { return slow_.contains(sender); }

 private:
  std::shared_ptr<AsyncClock> clock_;
  QObject* owner_;
  std::function<void()> marked_;
  // The newest turn of each sender in flight.
  std::map<std::string, std::uint64_t> running_;
  std::uint64_t lastTurn_ = 0;
  std::set<std::string> slow_;
};

}  // namespace talvo::kit
