/*
 * Checks how the supervisor's saved state and the backend's health report are read from JSON, and
 * how the state is written back. The state tests go through toJson, save and load in a temporary
 * directory and expect a file that cannot be decoded in full to come back as an empty state. The
 * report tests hand text to RuntimeHealthReport::fromJson and expect the opposite policy: one
 * malformed member throws a JsonError.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Supervision/RuntimeHealth.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorState.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using platform::fromSecondsSinceReferenceDate;
using testing::TempDirectory;
using testing::writeFile;

unsigned permissionsOf(const std::string& path) {
  // Zero-filled so that a failed stat yields 0, which the 0600 checks then reject.
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // also fails the comparison.
  return info.st_mode & 07777;
}

TEST(RuntimeSupervisorState, EmptyValuesWriteOnlyTheirRequiredKeys) {
  // Unset optionals leave no key behind, while restarts and contexts are written even when empty
  // because the reader refuses JSON without them.
  EXPECT_EQ(RuntimeSupervisorMemo{}.toJson(), Json::parse(R"({"restarts":[]})"));
  EXPECT_EQ(RuntimeSupervisorState{}.toJson(), Json::parse(R"({"contexts":{}})"));
}

TEST(RuntimeSupervisorState, RoundTripKeepsFractionsAndLimits) {
  RuntimeSupervisorMemo memo;
  memo.problem = "wedged";
  // The fractions used here are sums of powers of two, which a double holds exactly at this size,
  // so the comparisons below need no tolerance.
  memo.badSince = fromSecondsSinceReferenceDate(800'000'000.25);
  memo.restarts = {fromSecondsSinceReferenceDate(799'999'000.5), fromSecondsSinceReferenceDate(799'999'500.125)};
  memo.gaveUpAt = fromSecondsSinceReferenceDate(799'000'000.75);
  memo.nudgedLimit = RuntimeLimit{"usage_limit", std::nullopt, "You've hit your limit"};
  RuntimeSupervisorState state;
  state.contexts = {{"alpha", memo}, {"beta", RuntimeSupervisorMemo{}}};
  state.lastRun = fromSecondsSinceReferenceDate(800'000'060.5);
  state.backendSickAt = fromSecondsSinceReferenceDate(800'000'001.0);

  TempDirectory directory;
  const auto path = directory.file("supervisor-state.json");
  state.save(path);
  EXPECT_EQ(RuntimeSupervisorState::load(path), state);
  const auto written = Json::parse(testing::readFile(path));
  EXPECT_EQ(written["contexts"]["alpha"]["badSince"], 800'000'000.25);
  // A limit without a reset time omits the key rather than writing null.
  EXPECT_FALSE(written["contexts"]["alpha"]["nudgedLimit"].contains("resetsAt"));
}

TEST(RuntimeSupervisorState, NullOptionalsReadAsAbsent) {
  // Unknown keys are ignored, and null means the same as a missing key for the optionals; restarts
  // still has to be an array.
  const auto state = RuntimeSupervisorState::fromJson(Json::parse(
      R"({"contexts":{"a":{"problem":null,"badSince":null,"restarts":[1.5],"gaveUpAt":null,"nudgedLimit":null}},
          "lastRun":null,"backendSickAt":null,"unknown":1})"));
  RuntimeSupervisorMemo expected;
  expected.restarts = {fromSecondsSinceReferenceDate(1.5)};
  EXPECT_EQ(state.contexts.at("a"), expected);
  EXPECT_FALSE(state.lastRun);
  EXPECT_FALSE(state.backendSickAt);
}

TEST(RuntimeSupervisorState, AnythingUnreadableLoadsAsEmpty) {
  TempDirectory directory;
  const auto path = directory.file("supervisor-state.json");
  EXPECT_EQ(RuntimeSupervisorState::load(path), RuntimeSupervisorState{});
  // Several cases carry a valid lastRun of 5 beside the broken part. Loading must still give an
  // empty state, so nothing is salvaged: context "b" without restarts also discards the good
  // context "a".
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"lastRun":5})",
      R"({"contexts":{"a":{"restarts":null}},"lastRun":5})",
      R"({"contexts":{"a":{"restarts":[]},"b":{}},"lastRun":5})",
      R"({"contexts":{"a":{"restarts":["x"]}}})",
      R"({"contexts":{"a":{"restarts":[],"nudgedLimit":{"kind":"usage_limit"}}}})",
      R"({"contexts":{},"lastRun":"yesterday"})",
  };
  for (const char* text : bad) {
    writeFile(path, text);
    EXPECT_EQ(RuntimeSupervisorState::load(path), RuntimeSupervisorState{}) << text;
  }
}

TEST(RuntimeSupervisorState, EveryTruncationLoadsWholeOrEmpty) {
  RuntimeSupervisorState state;
  RuntimeSupervisorMemo memo;
  memo.problem = "gone";
  memo.restarts = {fromSecondsSinceReferenceDate(10.5)};
  state.contexts["alpha"] = memo;
  state.lastRun = fromSecondsSinceReferenceDate(20.0);
  const std::string whole = platform::dumpJson(state.toJson());
  TempDirectory directory;
  const auto path = directory.file("supervisor-state.json");
  // Stops one short of the full length. A JSON object ends with its closing brace, so each proper
  // prefix, the zero-length one included, is invalid and must load as empty.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    writeFile(path, whole.substr(0, length));
    EXPECT_EQ(RuntimeSupervisorState::load(path), RuntimeSupervisorState{}) << length;
  }
}

TEST(RuntimeSupervisorState, SaveReplacesTheFileOwnerOnly) {
  TempDirectory directory;
  const auto path = directory.file("supervisor-state.json");
  RuntimeSupervisorState state;
  // The long name makes the first file longer than the second, so a save that overwrote without
  // truncating would leave a tail and fail the exact comparison below.
  state.contexts["a-rather-long-context-name"] = RuntimeSupervisorMemo{};
  state.save(path);
  EXPECT_EQ(permissionsOf(path), 0600u);
  const RuntimeSupervisorState empty;
  empty.save(path);
  EXPECT_EQ(testing::readFile(path), R"({"contexts":{}})");
  EXPECT_EQ(permissionsOf(path), 0600u);
}

// -- health report ----------------------------------------------------------------

TEST(RuntimeHealthReport, DecodesEntriesAndSettings) {
  // Covers the tolerated variations: extra keys, whole numbers for minutes, and claimed ids that
  // are listed, null or absent.
  const auto report = RuntimeHealthReport::fromJson(Json::parse(R"({
    "contexts": [
      {"name": "alpha", "state": "stuck", "claimed": 2, "poll_stale": false,
       "oldest_claim_at": "2026-03-01T10:00:00Z", "claimed_escalation_ids": ["e1", "e2"], "extra": true},
      {"name": "beta", "state": "offline", "claimed": 0, "poll_stale": true,
       "oldest_claim_at": null, "claimed_escalation_ids": null},
      {"name": "alpha", "state": "healthy", "claimed": 0, "poll_stale": false}
    ],
    "settings": {"enabled": true, "offline_restart_minutes": 5, "stuck_restart_minutes": 2.5,
                 "restart_backoff_minutes": 2, "max_restarts_per_hour": 3},
    "other": []
  })"));
  ASSERT_EQ(report.contexts.size(), 3u);
  EXPECT_EQ(report.contexts[0], (RuntimeHealth{"alpha", "stuck", 2, false, "2026-03-01T10:00:00Z",
                                               std::vector<std::string>{"e1", "e2"}}));
  EXPECT_EQ(report.contexts[1], (RuntimeHealth{"beta", "offline", 0, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(report.settings, (RuntimeSupervisorSettings{true, 5, 2.5, 2, 3}));
  // Comparing addresses shows that entry returns a pointer into the report, and that the first of
  // the two "alpha" entries wins. An unknown name gives a null pointer.
  EXPECT_EQ(report.entry("alpha"), &report.contexts[0]);
  EXPECT_EQ(report.entry("gamma"), nullptr);
}

TEST(RuntimeHealthReport, OneBadMemberFailsTheWholeReport) {
  const std::string settings =
      R"("settings":{"enabled":true,"offline_restart_minutes":5,"stuck_restart_minutes":5,)"
      R"("restart_backoff_minutes":2,"max_restarts_per_hour":3})";
  // A valid entry, so that in the last two cases only the settings can be at fault.
  const std::string entry = R"({"name":"a","state":"offline","claimed":0,"poll_stale":false})";
  const std::string bad[] = {
      "{" + settings + "}",
      R"({"contexts":[]})",
      R"({"contexts":null,)" + settings + "}",
      R"({"contexts":[{"name":"a","state":"offline","claimed":0}],)" + settings + "}",
      R"({"contexts":[{"name":"a","state":"offline","claimed":"1","poll_stale":false}],)" + settings + "}",
      R"({"contexts":[{"name":"a","state":"offline","claimed":1.5,"poll_stale":false}],)" + settings + "}",
      R"({"contexts":[{"name":"a","state":"offline","claimed":0,"poll_stale":false,"claimed_escalation_ids":[1]}],)" +
          settings + "}",
      R"({"contexts":[)" + entry + R"(],"settings":{"enabled":true}})",
      R"({"contexts":[)" + entry +
          R"(],"settings":{"enabled":"yes","offline_restart_minutes":5,"stuck_restart_minutes":5,"restart_backoff_minutes":2,"max_restarts_per_hour":3}})",
  };
  // The texts are all well-formed JSON, so the error has to come from decoding the report and not
  // from the parser.
  for (const auto& text : bad) {
    EXPECT_THROW(RuntimeHealthReport::fromJson(Json::parse(text)), platform::JsonError) << text;
  }
}

}  // namespace
}  // namespace talvo::runtime
