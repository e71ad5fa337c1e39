#include <gtest/gtest.h>

#include <algorithm>

#include "TmuxTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::runtime {
namespace {

using namespace tmuxtest;

// Turns a thrown failure into its sentence for comparison. A call that returns gives "(no
// failure)", so a clear that wrongly succeeds shows up as a mismatch.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

/// Starts the context with the scenario and waits until the hooks recorded
/// its idle session; returns that session's identity.
std::string startIdle(TmuxAccount& account, RuntimeContext& context,
                      const std::map<std::string, std::string>& scenario = {}) {
  // Set before the start, so the scenario is in place when the context's program comes up.
  account.setScenario(scenario);
  operations(account.runtime()).start(context);
  std::string session;
  // An EXPECT, as gtest's ASSERT cannot be used in a function that returns a value. If the wait
  // fails, the identity returned is empty.
  EXPECT_TRUE(eventually([&] {
    const auto progress = account.progress(context);
    // The identity is taken only from an idle record; a record in another state, or one without an
    // identity, keeps the wait going.
    if (progress && progress->state == "idle") session = progress->sessionID;
    return !session.empty();
  }));
  return session;
}

// Waits until the hooks have recorded the running turn. Without it a clear right after a send
// could still read the idle record.
bool becomesBusy(const TmuxAccount& account, const RuntimeContext& context) {
  return eventually([&] {
    const auto progress = account.progress(context);
    return progress && progress->state == "busy";
  });
}

// Nothing is started and nothing recorded here. The missing record is what gets reported, not that
// the context is not running, and for both kinds of clear.
TEST(SafeClear, WithoutAProgressRecordNothingIsCleared) {
  TmuxAccount account;
  RuntimeContext context("alpha", 46001);
  const auto runtime = account.runtime(std::make_shared<platform::ManualClock>());
  for (bool now : {false, true})
    EXPECT_EQ(failureOf([&] { operations(runtime).clear(context, now); }), "No Claude session status is available. It was not cleared.");
}

TEST(SafeClear, AContextThatIsNotRunningAnswersAtOnce) {
  for (const bool deadPane : {false, true}) {
    SCOPED_TRACE(deadPane ? "dead pane" : "no session");
    TmuxAccount account;
    // An idle record alone must not be believed: it says the session is ready while there is no
    // session, or only a dead pane.
    RuntimeContext context("gamma", 46008);
    // The record an earlier run left behind.
    account.writeProgress(context, RuntimeProgress{"s-1", "/nowhere.jsonl", "idle", {}, {}, std::nullopt, std::nullopt});
    if (deadPane) account.deadSession(context);
    auto clock = std::make_shared<platform::ManualClock>();
    const auto began = clock->now();
    const auto runtime = account.runtime(clock);
    for (bool now : {false, true}) {
      EXPECT_EQ(failureOf([&] { operations(runtime).clear(context, now); }),
                "gamma is not running. It was not cleared.");
    }
    // A clear that waited would have moved this clock, as the time-out test below measures.
    // Unchanged, it shows the answer came without waiting.
    EXPECT_EQ(clock->now(), began);
  }
}

TEST(SafeClear, ReadyAgentIsClearedIntoANewSession) {
  TmuxAccount account;
  RuntimeContext context("alpha", 46002);
  const std::string session = startIdle(account, context);

  // The clear uses a runtime with another clock on the same account, so it finds the context
  // through the session and record left by the start.
  EXPECT_EQ(operations(account.runtime(std::make_shared<FastClock>(2))).clear(context, false),
            "Cleared alpha. Workspace notes are preserved.");

  const auto typed = account.typedLines();
  ASSERT_EQ(typed.size(), 2u);
  const std::string marker = "ready to clear: ";
  const auto at = typed[0].find(marker);
  ASSERT_NE(at, std::string::npos) << typed[0];
  // A UUID in text form has 36 characters: 32 digits and 4 hyphens. The search finds the second
  // mention of the token, as the first follows "defer clear: ".
  const std::string token = typed[0].substr(at + marker.size(), 36);
  EXPECT_TRUE(platform::isUuid(token));
  // The token is written in capitals; the wrap-up answer has to repeat it exactly.
  EXPECT_TRUE(std::none_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  // Building the text again from the token found checks the other mention too: both must carry the
  // same one.
  EXPECT_EQ(typed[0], BundledRuntime::wrapUpRequest(token));
  EXPECT_EQ(typed[1], "/clear");
  // The identity must have changed, which is how a finished clear shows in the record.
  EXPECT_NE(account.progress(context)->sessionID, session);
}

// A suite of its own: each case starts a context and types a long draft.
TEST(SafeClearTallDraft, IsClearedWholeAndNothingOfItSent) {
  // The pane shows 45 lines. The box's window shows the draft's last lines,
  // its prompt line out of sight; a box that grows instead scrolls its top
  // into the pane's history.
  const struct {
    // Both lengths used are taller than the pane, so no case shows the whole draft at once.
    int lines;
    bool grow;
    bool now;
  } cases[] = {{60, false, true}, {200, false, true}, {60, false, false},
               {60, true, true},  {200, true, true},  {200, true, false}};
  for (const auto& item : cases) {
    SCOPED_TRACE(std::to_string(item.lines) + " lines" + (item.grow ? ", growing box" : "") +
                 (item.now ? ", clear-now" : ", clear"));
    TmuxAccount account;
    RuntimeContext context("alpha", 46009);
    std::map<std::string, std::string> scenario;
    if (item.grow) scenario["CLAUDE_STANDIN_INPUT_BOX"] = "grow";
    const std::string session = startIdle(account, context, scenario);
    // The draft must be in the box before the clear begins, or there would be nothing to remove.
    ASSERT_TRUE(account.typeDraft(context, item.lines));

    EXPECT_EQ(operations(account.runtime(std::make_shared<FastClock>(2))).clear(context, item.now),
              "Cleared alpha. Workspace notes are preserved.");

    const auto typed = account.typedLines();
    // The draft must not appear as a typed line of its own: clear-now leaves just "/clear", a
    // plain clear the request before it.
    ASSERT_EQ(typed.size(), item.now ? 1u : 2u);
    if (!item.now) {
      // A remainder of the draft would stand in front of the request, so its start is checked.
      EXPECT_TRUE(typed[0].starts_with("[talvo clear] ")) << typed[0];
    }
    EXPECT_EQ(typed.back(), "/clear");
    EXPECT_NE(account.progress(context)->sessionID, session);
  }
}

// Pins the whole text, since the agent's answer depends on its exact words and the token has to
// follow both "defer clear: " and "ready to clear: ".
TEST(SafeClear, WrapUpRequestText) {
  EXPECT_EQ(BundledRuntime::wrapUpRequest("0F8FAD5B-D9CB-469F-A165-70867728950E"),
            "[talvo clear] The user requested a safe clear. Preserve your work and handoff in this workspace. Do not "
            "abandon work, stop sub-agents or start new tasks to satisfy this request. If work is in flight or cannot "
            "be preserved, finish with exactly: defer clear: 0F8FAD5B-D9CB-469F-A165-70867728950E. Otherwise finish "
            "your completed turn with exactly: ready to clear: 0F8FAD5B-D9CB-469F-A165-70867728950E.");
}

TEST(SafeClear, DeferringAgentKeepsItsConversation) {
  TmuxAccount account;
  RuntimeContext context("alpha", 46003);
  const std::string session = startIdle(account, context, {{"CLAUDE_STANDIN_WRAPUP", "defer"}});

  EXPECT_EQ(failureOf([&] { operations(account.runtime(std::make_shared<FastClock>())).clear(context, false); }),
            "alpha deferred clearing to preserve work.");
  // The one line is the wrap-up request: no "/clear" followed it, and the session stays the same.
  EXPECT_EQ(account.typedLines().size(), 1u);
  EXPECT_EQ(account.progress(context)->sessionID, session);
}

TEST(SafeClear, NoAnswerForThisRequestTimesOut) {
  // "stale" answers ready with the token of some other request.
  for (const std::string scenario : {"silent", "stale"}) {
    SCOPED_TRACE(scenario);
    TmuxAccount account;
    RuntimeContext context("alpha", 46004);
    startIdle(account, context, {{"CLAUDE_STANDIN_WRAPUP", scenario}});
    // Time passes only on this clock, so the wait of three minutes does not hold up the test.
    auto clock = std::make_shared<platform::ManualClock>();
    const auto began = clock->now();

    EXPECT_EQ(failureOf([&] { operations(account.runtime(clock)).clear(context, false); }),
              "Wrap-up timed out. alpha was not cleared.");
    // The agent gets the full 180 seconds; the 4 above that leave room for the steps around the
    // wait.
    EXPECT_GE(clock->now() - began, 180s);
    EXPECT_LE(clock->now() - began, 184s);
    EXPECT_TRUE(eventually([&] { return !account.typedLines().empty(); }));
    EXPECT_EQ(account.typedLines().size(), 1u);
  }
}

TEST(SafeClear, BusySessionThatStaysBusyGetsNothingTyped) {
  TmuxAccount account;
  RuntimeContext context("alpha", 46005);
  // A turn of 60 seconds keeps the session busy while both clears run through their waits on the
  // manual clock.
  startIdle(account, context, {{"CLAUDE_STANDIN_WORK_MS", "60000"}});
  const auto runtime = account.runtime(std::make_shared<platform::ManualClock>());
  operations(runtime).send("build everything", context);
  ASSERT_TRUE(becomesBusy(account, context));

  for (bool now : {false, true}) {
    EXPECT_EQ(failureOf([&] { operations(runtime).clear(context, now); }),
              "alpha is busy, waiting for permission, or changed sessions. It was not cleared.");
  }
  // Not even the wrap-up request may reach a busy session, where it would mix with the work under
  // way.
  EXPECT_EQ(account.typedLines(), std::vector<std::string>{"build everything"});
}

TEST(SafeClear, ClearNowWaitsForTheTurnThenTypesOnlyClear) {
  TmuxAccount account;
  RuntimeContext context("alpha", 46006);
  // Long enough for the busy state to be recorded, short enough to end while the clear is waiting.
  startIdle(account, context, {{"CLAUDE_STANDIN_WORK_MS", "1500"}});
  const auto runtime = account.runtime(std::make_shared<FastClock>(2));
  operations(runtime).send("short task", context);
  ASSERT_TRUE(becomesBusy(account, context));

  EXPECT_EQ(operations(runtime).clear(context, true), "Cleared alpha. Workspace notes are preserved.");
  // The clear typed nothing until the turn was over, and without a wrap-up request even then.
  EXPECT_EQ(account.typedLines(), (std::vector<std::string>{"short task", "/clear"}));
}

TEST(SafeClear, UnconfirmedNewSessionStillCountsAsSent) {
  TmuxAccount account;
  RuntimeContext context("alpha", 46007);
  startIdle(account, context);
  // Held only after the start, which itself needs the hooks to record the idle session. From here
  // on the record cannot show a new identity.
  account.holdHooks(true);

  // This is returned and not thrown: "/clear" has been typed and cannot be taken back, so
  // reporting a failure would invite a second one.
  EXPECT_EQ(operations(account.runtime(std::make_shared<FastClock>())).clear(context, true),
            "Clear was sent to alpha; Claude has not confirmed the new session yet.");
  EXPECT_TRUE(eventually([&] { return account.typedLines().size() == 1; }));
  EXPECT_EQ(account.typedLines(), std::vector<std::string>{"/clear"});
}

}  // namespace
}  // namespace talvo::runtime
