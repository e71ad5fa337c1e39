/*
 * Checks the supervision rules as plain functions of local health, backend health, settings, memo
 * and a given time, with no clock or process involved. A problem is named first; decision then
 * waits out a grace period and a back-off before it asks for a restart, or gives up once the
 * restart budget is spent. The memo carries the episode from one call to the next and is changed
 * in place, so it is compared along with the answer. The remaining tests cover when an agent is
 * reminded after its usage limit resets, and the text it is sent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime {
namespace {

namespace Policy = RuntimeSupervisorPolicy;
using platform::TimePoint;
using std::nullopt;
using namespace std::chrono_literals;

// The parse result is used without a check, so the argument must be a valid ISO 8601 time.
TimePoint policyAt(const char* iso) { return *platform::parseIso8601(iso); }

// The baseline for the tables: present, known to be idle and nothing else set. Only in this
// condition does the backend's view of the context decide whether there is a problem.
RuntimeLocalHealth idle() {
  RuntimeLocalHealth local;
  local.present = true;
  local.knownIdle = true;
  return local;
}

// The defaults describe a context that has claimed nothing and is still polling. claimed and
// oldestClaim are set independently, so a row can have claims without a claim time.
RuntimeHealth health(std::string state, std::int64_t claimed = 0, bool pollStale = false,
                     std::optional<std::string> oldestClaim = nullopt) {
  return RuntimeHealth{"alpha", std::move(state), claimed, pollStale, std::move(oldestClaim), nullopt};
}

// -- problem ------------------------------------------------------------------

struct ProblemCase {
  const char* name;
  RuntimeLocalHealth local;
  RuntimeHealth health;
  std::optional<std::string> expected;
};

// Applies one change to the idle baseline, so a row shows only what differs. The idle flags stay
// set unless the change clears them.
template <class F>
RuntimeLocalHealth with(F change) {
  RuntimeLocalHealth local = idle();
  change(local);
  return local;
}

// The first rows fix the order of the checks: a required sign-in hides absence, absence and a dead
// pane are reported whatever the backend says, and a busy, waiting, limited or not known idle
// agent has no problem even when the backend says offline or stuck.
TEST(RuntimeSupervisorPolicy, Problem) {
  const auto activeAt = [](const char* iso) {
    return with([&](RuntimeLocalHealth& l) { l.lastActivity = policyAt(iso); });
  };
  // For a stuck context pollStale matters only without claims. With claims, "wedged" needs
  // activity strictly before the oldest claim: 09:59:59 against 10:00:00 counts, equal times do
  // not. Fractions count as well, since .200 and .500 of the same second would otherwise be equal.
  // If either time is missing or unreadable, no problem is reported.
  const ProblemCase cases[] = {
      {"sign-in beats absence", with([](auto& l) { l.signInRequired = true; l.present = false; }), health("offline"),
       nullopt},
      {"absent", RuntimeLocalHealth{}, health("healthy"), "gone"},
      {"dead pane", with([](auto& l) { l.dead = true; l.knownIdle = false; }), health("healthy"), "dead"},
      {"busy", with([](auto& l) { l.busy = true; }), health("offline"), nullopt},
      {"waiting", with([](auto& l) { l.waiting = true; }), health("stuck"), nullopt},
      {"limited", with([](auto& l) { l.limited = true; }), health("offline"), nullopt},
      {"not known idle", with([](auto& l) { l.knownIdle = false; }), health("offline"), nullopt},
      {"offline", idle(), health("offline"), "offline"},
      {"state compared exactly", idle(), health("Offline"), nullopt},
      {"healthy", idle(), health("healthy"), nullopt},
      {"stuck, no claims, poll stale", idle(), health("stuck", 0, true), "no_poll"},
      {"stuck, no claims, polling", idle(), health("stuck", 0, false), "unclaimed"},
      {"quiet since before the claim", activeAt("2026-03-01T09:59:59Z"),
       health("stuck", 3, false, "2026-03-01T10:00:00Z"), "wedged"},
      {"active at the claim", activeAt("2026-03-01T10:00:00Z"), health("stuck", 3, false, "2026-03-01T10:00:00Z"),
       nullopt},
      {"fractional claim time", activeAt("2026-03-01T10:00:00.200Z"),
       health("stuck", 1, true, "2026-03-01T10:00:00.500Z"), "wedged"},
      {"claims without a claim time", activeAt("2026-03-01T09:00:00Z"), health("stuck", 3), nullopt},
      {"unreadable claim time", activeAt("2026-03-01T09:00:00Z"), health("stuck", 3, false, "2026-03-01 10:00:00Z"),
       nullopt},
      {"no local activity", idle(), health("stuck", 3, false, "2026-03-01T10:00:00Z"), nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::problem(c.local, c.health), c.expected) << c.name;
  }
}

// -- decision -----------------------------------------------------------------

RuntimeSupervisorSettings settings(std::int64_t maxRestarts = 3, double backoffMinutes = 2) {
  // The 5 and 10 are minutes of grace for offline and stuck problems, which gives the 300 s and
  // 600 s limits in the table. The leading true turns supervision on.
  return RuntimeSupervisorSettings{true, 5, 10, backoffMinutes, maxRestarts};
}

// Builds the memo of an episode already under way. Restart times are listed oldest first, as the
// back-off counts from the latest one.
RuntimeSupervisorMemo seen(const char* problem, TimePoint since, std::vector<TimePoint> restarts = {},
                           std::optional<TimePoint> gaveUpAt = nullopt) {
  RuntimeSupervisorMemo memo;
  memo.problem = problem;
  memo.badSince = since;
  memo.restarts = std::move(restarts);
  memo.gaveUpAt = gaveUpAt;
  return memo;
}

struct DecisionCase {
  const char* name;
  RuntimeLocalHealth local;
  RuntimeHealth health;
  RuntimeSupervisorSettings settings;
  RuntimeSupervisorMemo memo;
  TimePoint now;
  std::optional<std::string> expected;
  // The complete memo expected after the call. Comparing all of it also catches changes to fields
  // that the row is not about.
  RuntimeSupervisorMemo memoAfter;
  bool desiredRunning = true;
};

TEST(RuntimeSupervisorPolicy, Decision) {
  const TimePoint noon = policyAt("2026-03-01T12:00:00Z");
  // A default local health is not present, which makes the problem "gone". The backend's offline
  // state plays no part in naming it.
  const RuntimeLocalHealth gone;
  const auto offline = health("offline");
  const auto stuck = health("stuck", 0, true);
  const RuntimeSupervisorSettings disabled{false, 5, 10, 2, 3};
  // Three restarts within the last hour, exactly the default budget. The latest is 1000 s old,
  // well past any back-off here, so only the budget can stop another restart.
  const auto three = std::vector<TimePoint>{noon - 3000s, noon - 2000s, noon - 1000s};

  // After n restarts the wait is the base doubled n - 1 times: 120 s, 240 s, then 480 s, tested
  // one second either side for the first two. The third needs a budget of 5, or the call would
  // give up first. A restart exactly 3600 s old no longer counts and is removed from the memo. A
  // "restart" answer does not add to the restart list, while "gave_up" does stamp gaveUpAt, which
  // silences it for an hour.
  const DecisionCase cases[] = {
      {"first sighting starts the grace", gone, offline, settings(), {}, noon, nullopt, seen("gone", noon)},
      {"offline grace not yet over", gone, offline, settings(), seen("gone", noon), noon + 299s, nullopt,
       seen("gone", noon)},
      {"offline grace over", gone, offline, settings(), seen("gone", noon), noon + 300s, "restart",
       seen("gone", noon)},
      {"stuck problems take the stuck grace", idle(), stuck, settings(), seen("no_poll", noon), noon + 599s, nullopt,
       seen("no_poll", noon)},
      {"stuck grace over", idle(), stuck, settings(), seen("no_poll", noon), noon + 600s, "restart",
       seen("no_poll", noon)},
      {"a changed problem restarts the grace", gone, offline, settings(), seen("offline", noon - 3600s), noon, nullopt,
       seen("gone", noon)},
      {"a problem without badSince restarts the grace", gone, offline, settings(),
       [&] { auto m = seen("gone", noon); m.badSince.reset(); return m; }(), noon + 600s, nullopt,
       seen("gone", noon + 600s)},
      {"not desired running clears the episode", gone, offline, settings(), seen("gone", noon - 3600s), noon, nullopt,
       {}, false},
      {"disabled clears the episode", gone, offline, disabled, seen("gone", noon - 3600s), noon, nullopt, {}},
      {"no problem clears the episode", idle(), health("healthy"), settings(), seen("offline", noon - 3600s), noon,
       nullopt, {}},
      {"first back-off is the base", gone, offline, settings(), seen("gone", noon - 3600s, {noon - 119s}), noon,
       nullopt, seen("gone", noon - 3600s, {noon - 119s})},
      {"first back-off over", gone, offline, settings(), seen("gone", noon - 3600s, {noon - 120s}), noon, "restart",
       seen("gone", noon - 3600s, {noon - 120s})},
      {"second back-off doubles", gone, offline, settings(),
       seen("gone", noon - 3600s, {noon - 1000s, noon - 239s}), noon, nullopt,
       seen("gone", noon - 3600s, {noon - 1000s, noon - 239s})},
      {"second back-off over", gone, offline, settings(), seen("gone", noon - 3600s, {noon - 1000s, noon - 240s}),
       noon, "restart", seen("gone", noon - 3600s, {noon - 1000s, noon - 240s})},
      {"third back-off", gone, offline, settings(5),
       seen("gone", noon - 3600s, {noon - 2000s, noon - 1000s, noon - 479s}), noon, nullopt,
       seen("gone", noon - 3600s, {noon - 2000s, noon - 1000s, noon - 479s})},
      {"budget spent gives up", gone, offline, settings(), seen("gone", noon - 3600s, three), noon, "gave_up",
       seen("gone", noon - 3600s, three, noon)},
      {"gives up once an hour", gone, offline, settings(), seen("gone", noon - 3600s, three, noon - 3599s), noon,
       nullopt, seen("gone", noon - 3600s, three, noon - 3599s)},
      {"gives up again after an hour", gone, offline, settings(),
       seen("gone", noon - 3600s, three, noon - 3600s), noon, "gave_up", seen("gone", noon - 3600s, three, noon)},
      {"an hour-old restart frees the budget", gone, offline, settings(),
       seen("gone", noon - 3600s, {noon - 3600s, noon - 2000s, noon - 1000s}), noon, "restart",
       seen("gone", noon - 3600s, {noon - 2000s, noon - 1000s})},
      {"no budget gives up after the grace", gone, offline, settings(0), seen("gone", noon - 300s), noon, "gave_up",
       seen("gone", noon - 300s, {}, noon)},
  };
  for (const auto& c : cases) {
    // A copy, because decision writes to the memo it is given and the table is constant.
    auto memo = c.memo;
    EXPECT_EQ(Policy::decision(c.local, c.health, c.desiredRunning, c.settings, memo, c.now), c.expected) << c.name;
    EXPECT_EQ(memo, c.memoAfter) << c.name;
  }
}

TEST(RuntimeSupervisorPolicy, DecisionKeepsNudgedLimit) {
  const TimePoint noon = policyAt("2026-03-01T12:00:00Z");
  auto memo = seen("gone", noon - 3600s);
  // decision has to leave this field alone. If it were lost, shouldNudge would see the same limit
  // as new and remind the agent again.
  memo.nudgedLimit = RuntimeLimit{"usage_limit", noon, "limit"};
  Policy::decision(RuntimeLocalHealth{}, health("offline"), true, settings(), memo, noon);
  EXPECT_EQ(memo.nudgedLimit, (RuntimeLimit{"usage_limit", noon, "limit"}));
}

TEST(RuntimeSupervisorPolicy, LongBackOffDoesNotOverflow) {
  const TimePoint noon = policyAt("2026-03-01T12:00:00Z");
  std::vector<TimePoint> restarts;
  // Restarts from 700 s to 10 s ago, all inside the hour, so all 70 count towards the back-off.
  // The huge budget below keeps the call from giving up before it works out the wait.
  for (int i = 70; i >= 1; --i) restarts.push_back(noon - std::chrono::seconds(i * 10));
  auto memo = seen("gone", noon - 3600s, restarts);
  // 2^69 times the base: far beyond any integer wait, so the context waits.
  EXPECT_EQ(Policy::decision(RuntimeLocalHealth{}, health("offline"), true,
                             settings(std::numeric_limits<std::int64_t>::max()), memo, noon),
            nullopt);
}

// -- nudge ----------------------------------------------------------------------

TEST(RuntimeSupervisorPolicy, ShouldNudge) {
  const TimePoint reset = policyAt("2026-03-01T12:00:00Z");
  const RuntimeLimit limit{"usage_limit", reset, "You've hit your limit"};
  // The one combination that permits a nudge. The rows below change one condition at a time, so
  // each false result points to a single cause.
  const auto limitedIdle = with([&](auto& l) { l.limit = limit; });
  const auto owing = health("healthy", 2);
  // Exactly at the 60 s margin after the reset, which already counts as late enough; one second
  // less does not.
  const TimePoint late = reset + 60s;

  struct Case {
    const char* name;
    RuntimeLocalHealth local;
    RuntimeHealth health;
    bool desiredRunning;
    std::optional<RuntimeLimit> nudged;
    TimePoint now;
    bool expected;
  };
  // The last three rows show that the whole limit is compared with the one already nudged. The
  // same reset time with another message, or the same message with another reset time, counts as a
  // new limit and earns its own reminder.
  const Case cases[] = {
      {"a minute after the reset", limitedIdle, owing, true, nullopt, late, true},
      {"a second short of the margin", limitedIdle, owing, true, nullopt, late - 1s, false},
      {"not desired running", limitedIdle, owing, false, nullopt, late, false},
      {"absent", with([&](auto& l) { l.limit = limit; l.present = false; }), owing, true, nullopt, late, false},
      {"dead", with([&](auto& l) { l.limit = limit; l.dead = true; }), owing, true, nullopt, late, false},
      {"not known idle", with([&](auto& l) { l.limit = limit; l.knownIdle = false; }), owing, true, nullopt, late,
       false},
      {"busy", with([&](auto& l) { l.limit = limit; l.busy = true; }), owing, true, nullopt, late, false},
      {"waiting", with([&](auto& l) { l.limit = limit; l.waiting = true; }), owing, true, nullopt, late, false},
      {"continues by itself", with([&](auto& l) { l.limit = limit; l.resumesByItself = true; }), owing, true, nullopt,
       late, false},
      {"no limit", idle(), owing, true, nullopt, late, false},
      {"limit without reset time",
       with([&](auto& l) { l.limit = RuntimeLimit{"usage_limit", nullopt, "limit"}; }), owing, true, nullopt,
       late + 3600s, false},
      {"no claimed turns", limitedIdle, health("healthy", 0), true, nullopt, late, false},
      {"already nudged", limitedIdle, owing, true, limit, late, false},
      {"another message", limitedIdle, owing, true, RuntimeLimit{"usage_limit", reset, "other"}, late, true},
      {"another reset time", limitedIdle, owing, true, RuntimeLimit{"usage_limit", reset - 3600s, limit.message},
       late, true},
  };
  for (const auto& c : cases) {
    RuntimeSupervisorMemo memo;
    memo.nudgedLimit = c.nudged;
    EXPECT_EQ(Policy::shouldNudge(c.local, c.health, c.desiredRunning, memo, c.now), c.expected) << c.name;
  }
}

TEST(RuntimeSupervisorPolicy, LimitNudgeText) {
  auto entry = health("healthy", 2);
  EXPECT_EQ(Policy::limitNudge(entry), "[talvo] your usage limit has reset. answer any turns you still owe, oldest first.");
  // An empty list is treated like an absent one. Otherwise the text would announce waiting turns
  // and then name none.
  entry.claimedIDs = std::vector<std::string>{};
  EXPECT_EQ(Policy::limitNudge(entry), Policy::limitNudgeText);
  entry.claimedIDs = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(Policy::limitNudge(entry),
            "[talvo] your usage limit has reset. these turns are still waiting on you: a, b. answer those, oldest "
            "first, and ignore any others.");
}

TEST(RuntimeSupervisorPolicy, LimitNudgeDropsControlCharactersFromIDs) {
  auto entry = health("healthy", 2);
  // A line break would submit the text early; an escape would start a key sequence.
  entry.claimedIDs = std::vector<std::string>{"e1\r\n/clear\n", "\x1b[201~e2\x7f", "e\xc2\x9b" "3", "\xc3\xa9t\xc3\xa9"};
  // Control characters are dropped and the rest is kept: "e1\r\n/clear\n" becomes "e1/clear", and
  // the escape sequence loses only its escape. The bytes c2 9b form one control character and
  // vanish together, while c3 a9 is a letter and stays, so the filter must work on whole
  // characters and not on single bytes.
  EXPECT_EQ(Policy::limitNudge(entry),
            "[talvo] your usage limit has reset. these turns are still waiting on you: e1/clear, [201~e2, e3, "
            "\xc3\xa9t\xc3\xa9. answer those, oldest first, and ignore any others.");
}

}  // namespace
}  // namespace talvo::runtime
