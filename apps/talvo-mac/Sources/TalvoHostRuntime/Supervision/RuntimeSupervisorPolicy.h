#pragma once
// The supervision constants and rules: which problem a context has, whether
// to restart it or give up, and whether to type a usage-limit nudge into it.
// The rules are pure; the supervision pass acts on their answers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "TalvoHostRuntime/Supervision/RuntimeHealth.h"
#include "TalvoHostRuntime/Supervision/RuntimeLocalHealth.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorState.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

struct HeadlessProgress;

namespace RuntimeSupervisorPolicy {

/// Time between two supervision passes of either keep-alive loop.
inline constexpr std::chrono::seconds interval{60};
/// After a failed health fetch no pass acts until this long has passed.
inline constexpr std::chrono::seconds recoveryGrace{300};
/// A pass more than this after the previous one forgets every badSince: the
/// problems were not watched in between.
inline constexpr std::chrono::seconds runGap{180};
/// A live headless host whose heartbeat is this old or older counts as dead.
inline constexpr std::chrono::seconds heartbeatStaleAfter{180};
/// How long after a usage limit's reset a nudge may be typed.
inline constexpr std::chrono::seconds limitResetMargin{60};
/// The nudge when the backend lists no claimed turn ids.
inline constexpr std::string_view limitNudgeText =
    "[talvo] your usage limit has reset. answer any turns you still owe, oldest first.";

namespace Problem {
inline constexpr std::string_view gone = "gone";
inline constexpr std::string_view dead = "dead";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view noPoll = "no_poll";
inline constexpr std::string_view unclaimed = "unclaimed";
inline constexpr std::string_view wedged = "wedged";
}  // namespace Problem

namespace Decision {
inline constexpr std::string_view restart = "restart";
inline constexpr std::string_view gaveUp = "gave_up";
}  // namespace Decision

/// Seconds from `earlier` to `later`, in floating point: stored dates may sit
/// at the clock's limits, where integer differences would overflow.
double secondsBetween(platform::TimePoint later, platform::TimePoint earlier);

/// The problem of a context from what this machine sees and what the backend
/// reports; nothing when there is none or it cannot be judged.
std::optional<std::string> problem(const RuntimeLocalHealth& local, const RuntimeHealth& health);

/// "restart", "gave_up" or nothing. Updates the memo's problem, badSince,
/// restarts (pruned to the last hour) and gaveUpAt; never records a restart.
std::optional<std::string> decision(const RuntimeLocalHealth& local, const RuntimeHealth& health,
                                    bool desiredRunning, const RuntimeSupervisorSettings& settings,
                                    RuntimeSupervisorMemo& memo, platform::TimePoint now);

/// Whether an idle context whose usage limit reset at least a minute ago,
/// that still owes claimed turns and has not announced that it continues by
/// itself, should be nudged (once per limit).
bool shouldNudge(const RuntimeLocalHealth& local, const RuntimeHealth& health, bool desiredRunning,
                 const RuntimeSupervisorMemo& memo, platform::TimePoint now);

/// The nudge text, naming the claimed turns when the backend lists them.
/// Control characters are removed from the ids: the text is typed into the
/// agent's pane, and backend data must not become keystrokes.
std::string limitNudge(const RuntimeHealth& health);

/// The local health of a headless context from whether its host process is
/// known, its heartbeat age in seconds and its progress record.
RuntimeLocalHealth headless(bool alive, std::optional<double> heartbeatAge,
                            const std::optional<HeadlessProgress>& progress);

}  // namespace RuntimeSupervisorPolicy
}  // namespace talvo::runtime
