/*
 * Checks how RuntimeClear::check turns a session's transcript into waiting, ready or deferred.
 * Small builders make JSON entries at fixed offsets from one start time, and each test writes them
 * as transcript files in a temporary directory, then calls check with that start time and a token.
 * The parameterized suite covers what the entries say and when. The fixture tests cover what is
 * read from disk, and when a read failure must surface as an exception.
 */
#include <gtest/gtest.h>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

namespace talvo::runtime {
namespace {

using Decision = RuntimeClear::Decision;
using platform::Json;
using testing::iso;
using testing::TempDirectory;
using testing::writeTranscript;
using namespace std::chrono_literals;

// Upper-case hex letters matter here: TokenInOtherCase sends the same digits in lower case and
// expects waiting, so the match is case-sensitive.
const std::string token = "2F1C0A44-8E0B-4C61-9D5A-0E4A7B3C2D11";
// A fixed instant keeps the results independent of the clock. The request is at since + 1s and the
// usual reply at since + 20s, so both fall after the start.
const platform::TimePoint since = platform::fromSecondsSinceReferenceDate(790'000'000.0);
const platform::TimePoint replyAt = since + 20s;

Json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
Json toolUse() { return {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", Json::object()}}; }

Json userEntry(platform::TimePoint t, const std::string& words) {
  return {{"type", "user"}, {"timestamp", iso(t)}, {"message", {{"role", "user"}, {"content", words}}}};
}

// The content is passed through as given, so a case can supply a plain string instead of an array
// of parts. The default stop reason marks a finished turn; StoppedForToolUse overrides it.
Json assistantEntry(platform::TimePoint t, Json content, const std::string& stopReason = "end_turn") {
  return {{"type", "assistant"},
          {"timestamp", iso(t)},
          {"message", {{"role", "assistant"}, {"stop_reason", stopReason}, {"content", std::move(content)}}}};
}

// The verdict goes on the second line of the text part, so a match has to come from the last line
// and not from the whole text.
Json answered(const std::string& line, platform::TimePoint t = replyAt) {
  return assistantEntry(t, Json::array({text("Notes are in HANDOFF.md.\n" + line)}));
}

Json sidechain(Json entry) {
  entry["isSidechain"] = true;
  return entry;
}

// Carries no message, because sub-agent entries matter here only for their timestamp.
Json subagentEntry(platform::TimePoint t) { return {{"type", "assistant"}, {"timestamp", iso(t)}}; }

// An empty main still produces an empty transcript file, while an empty subagent list produces no
// sub-agent file at all.
struct ClearCase {
  const char* name;
  std::vector<Json> main;
  std::vector<Json> subagent;
  Decision expected;
};

class RuntimeClearCheck : public ::testing::TestWithParam<ClearCase> {};

TEST_P(RuntimeClearCheck, Decides) {
  const ClearCase& c = GetParam();
  TempDirectory dir;
  const std::string transcript = dir.file("session.jsonl");
  writeTranscript(transcript, c.main);
  // The sub-agent folder sits beside the transcript and is named after it without the extension:
  // session.jsonl goes with session/subagents.
  if (!c.subagent.empty()) writeTranscript(dir.file("session/subagents/agent-a.jsonl"), c.subagent);

  RuntimeProgress progress;
  progress.sessionID = "s1";
  progress.transcript = transcript;
  // Idle, with activeAgents left empty, is the state in which check goes on to read the
  // transcript; otherwise every case would end as waiting.
  progress.state = "idle";
  EXPECT_EQ(RuntimeClear::check(progress, since, token), c.expected);
}

const Json request = userEntry(since + 1s, "[talvo clear] The user requested a safe clear.");

// Most rows change one thing from Ready, so a failure points at one rule. The sub-agent rows fix
// the boundary: an entry at the reply time still gives ready, one 1ms later gives waiting, and one
// without a timestamp does not block. The case names become test names, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, RuntimeClearCheck,
    ::testing::Values(
        ClearCase{"OnlyTheRequest", {request}, {}, Decision::waiting},
        ClearCase{"NothingAtAll", {}, {}, Decision::waiting},
        ClearCase{"Ready", {request, answered("ready to clear: " + token)}, {}, Decision::ready},
        ClearCase{"ReadyWithFullStop", {request, answered("ready to clear: " + token + ".")}, {}, Decision::ready},
        ClearCase{"ReadyWithTwoFullStops", {request, answered("ready to clear: " + token + "..")}, {}, Decision::waiting},
        ClearCase{"ReadyInSecondPartWithTrailingBlankLine",
             {request, assistantEntry(replyAt, Json::array({text("Done."), text("ready to clear: " + token + "\n\n")}))},
             {},
             Decision::ready},
        ClearCase{"OtherToken", {request, answered("ready to clear: 00000000-0000-0000-0000-000000000000")}, {},
             Decision::waiting},
        ClearCase{"TokenInOtherCase", {request, answered("ready to clear: 2f1c0a44-8e0b-4c61-9d5a-0e4a7b3c2d11")}, {},
             Decision::waiting},
        ClearCase{"ReadyNotOnLastLine", {request, answered("ready to clear: " + token + "\nAnything else?")}, {},
             Decision::waiting},
        ClearCase{"Deferred", {request, answered("defer clear: " + token)}, {}, Decision::deferred},
        ClearCase{"DeferredWithFullStop", {request, answered("defer clear: " + token + ".")}, {}, Decision::deferred},
        ClearCase{"DeferredDespiteNewerSubagentEntry", {request, answered("defer clear: " + token)}, {subagentEntry(replyAt + 5s)},
             Decision::deferred},
        ClearCase{"StoppedForToolUse",
             {request, assistantEntry(replyAt, Json::array({text("ready to clear: " + token)}), "tool_use")},
             {},
             Decision::waiting},
        ClearCase{"EndTurnWithToolUsePart",
             {request, assistantEntry(replyAt, Json::array({text("ready to clear: " + token), toolUse()}))},
             {},
             Decision::waiting},
        ClearCase{"ContentNotAnArray", {request, assistantEntry(replyAt, "ready to clear: " + token)}, {}, Decision::waiting},
        ClearCase{"ReadyBeforeTheRequest", {answered("ready to clear: " + token, since - 1s), request}, {},
             Decision::waiting},
        ClearCase{"OnlyReadyBeforeSince", {answered("ready to clear: " + token, since - 1s)}, {}, Decision::waiting},
        ClearCase{"NewerSidechainEntryIgnored",
             {request, answered("ready to clear: " + token), sidechain(userEntry(replyAt + 5s, "sub-agent work"))},
             {},
             Decision::ready},
        ClearCase{"LaterUserTurn", {request, answered("ready to clear: " + token), userEntry(replyAt + 5s, "one more thing")},
             {},
             Decision::waiting},
        ClearCase{"OtherEntryTypesDoNotCount",
             {request, answered("ready to clear: " + token), Json{{"type", "system"}, {"timestamp", iso(replyAt + 5s)}}},
             {},
             Decision::ready},
        ClearCase{"ReplyWithoutTimestamp",
             {request, [] {
                // The ready line is valid, so the missing timestamp alone must turn the result
                // into waiting.
                auto e = answered("ready to clear: " + token);
                e.erase("timestamp");
                return e;
              }()},
             {},
             Decision::waiting},
        ClearCase{"SubagentWroteLater", {request, answered("ready to clear: " + token)}, {subagentEntry(replyAt + 1ms)},
             Decision::waiting},
        ClearCase{"SubagentWroteAtReplyTime", {request, answered("ready to clear: " + token)}, {subagentEntry(replyAt)},
             Decision::ready},
        ClearCase{"SubagentWroteEarlier",
             {request, answered("ready to clear: " + token)},
             {subagentEntry(replyAt - 5s), Json{{"type", "assistant"}}},
             Decision::ready}),
    [](const ::testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

// Sets up an idle session but writes no files, so each test decides what exists on disk.
// GoogleTest builds a new fixture, and so a new directory, for each test.
class RuntimeClearFiles : public ::testing::Test {
 protected:
  TempDirectory dir;
  RuntimeProgress progress;
  void SetUp() override {
    progress.sessionID = "s1";
    progress.transcript = dir.file("session.jsonl");
    progress.state = "idle";
  }
};

// The transcript path names a directory, so a waiting result shows that check returned before
// reading. The closing EXPECT_THROW proves the trap works once the state is idle and no agent is
// active.
TEST_F(RuntimeClearFiles, ReadsNothingUnlessIdleWithoutAgents) {
  progress.transcript = dir.path().string();  // reading it would throw
  progress.state = "busy";
  EXPECT_EQ(RuntimeClear::check(progress, since, token), Decision::waiting);
  progress.state = "idle";
  progress.activeAgents = {"agent-a"};
  EXPECT_EQ(RuntimeClear::check(progress, since, token), Decision::waiting);
  progress.activeAgents.clear();
  EXPECT_THROW(RuntimeClear::check(progress, since, token), std::exception);
}

// Here the file does not exist at all, unlike NothingAtAll, where it exists but is empty.
TEST_F(RuntimeClearFiles, TranscriptNotYetWrittenIsWaiting) {
  EXPECT_EQ(RuntimeClear::check(progress, since, token), Decision::waiting);
}

TEST_F(RuntimeClearFiles, OnlyJsonlSubagentFilesCount) {
  writeTranscript(progress.transcript, {request, answered("ready to clear: " + token)});
  // This entry is 5s newer than the reply and would hold the result at waiting if the .txt file
  // were read.
  writeTranscript(dir.file("session/subagents/notes.txt"), {subagentEntry(replyAt + 5s)});
  EXPECT_EQ(RuntimeClear::check(progress, since, token), Decision::ready);
}

// When sub-agent activity cannot be determined, check must throw and not report ready. Two layouts
// are tried: a directory where a .jsonl file is expected, and a plain file where the folder is
// expected.
TEST_F(RuntimeClearFiles, UnreadableSubagentsFailOnTheWayToReady) {
  writeTranscript(progress.transcript, {request, answered("ready to clear: " + token)});
  std::filesystem::create_directories(dir.file("session/subagents/agent-a.jsonl"));  // a directory: unreadable
  EXPECT_THROW(RuntimeClear::check(progress, since, token), std::exception);

  // The folder must go first, since a file cannot be written at a path that is still a directory.
  std::filesystem::remove_all(dir.file("session"));
  testing::writeFile(dir.file("session/subagents"), "not a directory");
  EXPECT_THROW(RuntimeClear::check(progress, since, token), std::exception);

  // A deferral never looks at the sub-agents.
  writeTranscript(progress.transcript, {request, answered("defer clear: " + token)});
  // The plain file at session/subagents is still there, so the layout that just threw now gives
  // deferred.
  EXPECT_EQ(RuntimeClear::check(progress, since, token), Decision::deferred);
}

}  // namespace
}  // namespace talvo::runtime
