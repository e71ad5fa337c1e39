/*
 * Judges one context from its local health, the backend's view of it and a memo kept between
 * passes. decision() has problem() name a fault, waits out a grace period counted in the memo,
 * then weighs a restart against an hourly budget and a doubling back-off. shouldNudge() is a
 * separate rule for a context held up by a usage limit, and limitNudge() builds the text to type.
 * Nothing is restarted or typed here: unless the caller adds to memo.restarts and sets
 * memo.nudgedLimit, neither the budget nor the once-per-limit rule takes hold.
 */
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"

#include <cmath>

#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime::RuntimeSupervisorPolicy {
namespace {

constexpr double hour = 3600.0;

double seconds(std::chrono::seconds duration) { return static_cast<double>(duration.count()); }

// The problems that wait for stuckMinutes in decision(); gone, dead and offline wait for
// offlineMinutes.
bool isStuckProblem(std::string_view problem) {
  return problem == Problem::wedged || problem == Problem::noPoll || problem == Problem::unclaimed;
}

// Drops C0 controls, DEL and C1 controls (U+0080–U+009F, two bytes in UTF-8).
std::string withoutControlCharacters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Skips the second byte as well: U+0085 is C2 85 and vanishes whole, while é (C3 A9) is
        // kept.
        ++i;
        continue;
      }
    }
    kept.push_back(text[i]);
  }
  return kept;
}

}  // namespace

double secondsBetween(platform::TimePoint later, platform::TimePoint earlier) {
  return platform::secondsSinceReferenceDate(later) - platform::secondsSinceReferenceDate(earlier);
}

// The order matters: a pending sign-in hides every problem, and gone or dead is settled locally
// before the backend's state is looked at.
std::optional<std::string> problem(const RuntimeLocalHealth& local, const RuntimeHealth& health) {
  if (local.signInRequired) return std::nullopt;
  if (!local.present) return std::string(Problem::gone);
  if (local.dead) return std::string(Problem::dead);
  // Only a context known to be idle, not working and not asking for approval
  // can be judged by the backend's view.
  if (local.limited || !local.knownIdle || local.busy || local.waiting) return std::nullopt;
  if (health.state == "offline") return std::string(Problem::offline);
  if (health.state != "stuck") return std::nullopt;
  // With nothing claimed, a stale poll tells a context that stopped asking for work from one that
  // asks but takes none.
  if (health.claimed == 0) return std::string(health.pollStale ? Problem::noPoll : Problem::unclaimed);
  if (!health.oldestClaim) return std::nullopt;
  const auto oldest = platform::parseIso8601(*health.oldestClaim);
  if (!oldest || !local.lastActivity) return std::nullopt;
  // No activity since the oldest claim.
  if (*local.lastActivity < *oldest) return std::string(Problem::wedged);
  return std::nullopt;
}

std::optional<std::string> decision(const RuntimeLocalHealth& local, const RuntimeHealth& health,
                                    bool desiredRunning, const RuntimeSupervisorSettings& settings,
                                    RuntimeSupervisorMemo& memo, platform::TimePoint now) {
  const auto found = desiredRunning && settings.enabled ? problem(local, health) : std::nullopt;
  // Also taken when supervision is off or the context should not run. restarts and gaveUpAt stay,
  // so a short recovery does not refill the hourly budget.
  if (!found) {
    memo.problem.reset();
    memo.badSince.reset();
    return std::nullopt;
  }
  // A changed problem starts its grace anew.
  if (memo.problem != found || !memo.badSince) {
    memo.problem = found;
    memo.badSince = now;
  }
  const double grace = (isStuckProblem(*found) ? settings.stuckMinutes : settings.offlineMinutes) * 60.0;
  if (secondsBetween(now, *memo.badSince) < grace) return std::nullopt;

  // Pruning comes before counting, so the budget is a sliding hour: a restart exactly 3600 seconds
  // old no longer counts.
  std::erase_if(memo.restarts, [&](platform::TimePoint t) { return secondsBetween(now, t) >= hour; });
  const auto count = static_cast<std::int64_t>(memo.restarts.size());
  // With backoffMinutes 5, the waits after the first, second and third restart in the hour are 5,
  // 10 and 20 minutes. With maxRestarts 0 this branch is never entered and the answer is to give
  // up.
  if (count < settings.maxRestarts) {
    // Doubling back-off; in floating point so a large hourly budget cannot overflow.
    if (count > 0 &&
        secondsBetween(now, memo.restarts.back()) < settings.backoffMinutes * 60.0 * std::exp2(count - 1)) {
      return std::nullopt;
    }
    return std::string(Decision::restart);
  }
  // The hourly budget is spent: give up at most once an hour.
  if (memo.gaveUpAt && secondsBetween(now, *memo.gaveUpAt) < hour) return std::nullopt;
  memo.gaveUpAt = now;
  return std::string(Decision::gaveUp);
}

bool shouldNudge(const RuntimeLocalHealth& local, const RuntimeHealth& health, bool desiredRunning,
                 const RuntimeSupervisorMemo& memo, platform::TimePoint now) {
  if (!desiredRunning) return false;
  if (!local.present || local.dead || !local.knownIdle || local.busy || local.waiting) return false;
  if (!local.limit || !local.limit->resetsAt) return false;
  // Its own continue prompt answers the claimed turns; a nudge would be a second one.
  if (local.resumesByItself) return false;
  // A reset at 12:00:00 allows a nudge from 12:01:00 on.
  if (secondsBetween(now, *local.limit->resetsAt) < seconds(limitResetMargin)) return false;
  if (health.claimed <= 0) return false;
  // Compares the whole limit, so a later limit with other values can be nudged again.
  return memo.nudgedLimit != local.limit;
}

std::string limitNudge(const RuntimeHealth& health) {
  if (!health.claimedIDs || health.claimedIDs->empty()) return std::string(limitNudgeText);
  std::string ids;
  for (std::size_t i = 0; i < health.claimedIDs->size(); ++i) {
    if (i > 0) ids += ", ";
    ids += withoutControlCharacters((*health.claimedIDs)[i]);
  }
  return "[talvo] your usage limit has reset. these turns are still waiting on you: " + ids +
         ". answer those, oldest first, and ignore any others.";
}

}  // namespace talvo::runtime::RuntimeSupervisorPolicy
