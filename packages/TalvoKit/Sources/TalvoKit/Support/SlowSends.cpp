/*
 * Marks a sender slow when its timer fires and the turn that started it is still the newest one
 * running. A turn begun at 0 s and replaced at 3 s is ignored at 4 s; the newer one is marked at 7
 * s.
 */
#include "TalvoKit/Support/SlowSends.h"

#include <utility>

#include "TalvoKit/Support/AsyncClock.h"

namespace talvo::kit {

SlowSends::SlowSends(std::shared_ptr<AsyncClock> clock, QObject* owner, std::function<void()> marked)
    : clock_(std::move(clock)), owner_(owner), marked_(std::move(marked)) {}

bool SlowSends::began(const std::string& sender) {
  const std::uint64_t turn = ++lastTurn_;
  running_.insert_or_assign(sender, turn);
  // The timer ends with the owner, which holds this.
  clock_->singleShot(after, owner_, [this, sender, turn] {
    const auto newest = running_.find(sender);
    if (newest == running_.end() || newest->second != turn) return;
    if (!slow_.insert(sender).second) return;
    marked_();
  });
  return slow_.erase(sender) > 0;
}

bool SlowSends::ended(const std::string& sender) {
  running_.erase(sender);
  return slow_.erase(sender) > 0;
}

}  // namespace talvo::kit
