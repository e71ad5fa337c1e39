/*
 * Checks how a context's health is put together from its tmux pane, the progress record left by
 * hooks, and the transcript. The pane tells whether the session exists, is dead, works or asks;
 * the record adds state, session and limit; the transcripts give the last activity. Most tests use
 * sessions of a test tmux account, while a recording runner counts commands or stands in for
 * failing ones. The later tests take one listing of all panes first and pass it to localHealth,
 * which must give the same health as asking for each context separately. The pure helpers for
 * withdrawn prompts, screen splitting and listing lines are tested without tmux.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../Hosts/TmuxTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime {
namespace {

using namespace tmuxtest;

// Dereferences the parsed value unchecked, so it takes just literals known to parse.
platform::TimePoint at(const char* text) { return *platform::parseIso8601(text); }

// The record time is fixed at 10:00 and the last event is Stop. The prompt digest stays unset, so
// a busy record made here can never be taken for a withdrawn prompt.
RuntimeProgress progressRecord(const std::string& state, const std::string& transcript,
                               std::vector<std::string> agents = {}) {
  return RuntimeProgress{"s-1", transcript, state, at("2026-03-01T10:00:00Z"), std::move(agents), "Stop", std::nullopt};
}

// Writes raw lines, so that a test controls the exact spelling of each timestamp.
void writeTranscript(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  writeText(path, text);
}

TEST(LocalHealth, NoSessionIsAbsentAfterOneCommand) {
  TmuxAccount account;
  RecordingRunner runner;
  RuntimeContext context("alpha", 47001);
  // A record still saying busy must not make a context without a session look alive.
  account.writeProgress(context, progressRecord("busy", "/nowhere.jsonl"));

  EXPECT_EQ(account.runtime(platform::SystemClock::shared(), runner.runner()).localHealth(context), RuntimeLocalHealth{});
  ASSERT_EQ(runner.commands.size(), 1u);
  // The leading equals sign makes tmux match the session name exactly; without it a session whose
  // name merely starts the same could answer.
  EXPECT_EQ(runner.commands[0].arguments.back(), "=" + context.session(account.connection));
}

TEST(LocalHealth, DeadPaneIsDeadAndNothingElse) {
  TmuxAccount account;
  RecordingRunner runner;
  RuntimeContext context("alpha", 47002);
  account.deadSession(context);
  account.writeProgress(context, progressRecord("busy", "/nowhere.jsonl"));

  // Everything but these two flags keeps its default, so the comparison also proves that the busy
  // record left no trace in the health of a dead pane.
  RuntimeLocalHealth expected;
  expected.present = true;
  expected.dead = true;
  EXPECT_EQ(account.runtime(platform::SystemClock::shared(), runner.runner()).localHealth(context), expected);
  EXPECT_EQ(runner.commands.size(), 2u);
}

TEST(LocalHealth, ScreenAndRecordGiveTheFlags) {
  // The flags are not exclusive: an idle record with a running sub-agent, or with the working
  // marker on screen, is both busy and knownIdle.
  struct Case {
    std::string screen;
    std::optional<std::string> state;
    std::vector<std::string> agents;
    bool busy, waiting, knownIdle;
    bool signInRequired = false;
    bool resumesByItself = false;
  };
  // The first rows have no record, so the screen alone decides. "Esc to interrupt" means busy and
  // "Esc to cancel" means waiting, both in any letter case, while the question in lower case means
  // nothing by itself. The next rows show an empty prompt, so there the record decides.
  const Case cases[] = {
      {"> ", std::nullopt, {}, false, false, false},
      {"\u273B Working\u2026 (Esc to interrupt)", std::nullopt, {}, true, false, false},
      {"Do you want to proceed?\n Esc to cancel", std::nullopt, {}, false, true, false},
      {"do you want to proceed?", std::nullopt, {}, false, false, false},
      {"ESC TO CANCEL", std::nullopt, {}, false, true, false},
      {"> ", "busy", {}, true, false, false},
      {"> ", "waiting", {}, false, true, false},
      {"> ", "idle", {}, false, false, true},
      {"> ", "idle", {"agent-7"}, true, false, true},
      {"(esc to interrupt)", "idle", {}, true, false, true},
      // A refused sign-in recorded by the hooks.
      {"  \u23BF Login expired \u00B7 Please run /login", "auth_required", {}, false, false, false, true},
      {"  Usage limit reached \u00B7 set to continue automatically at 15:00", "idle", {}, false, false, true, false, true},
  };
  TmuxAccount account;
  int index = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.screen + " / " + item.state.value_or("no record"));
    // Each row gets a context of its own name, so no session or record of an earlier row can be
    // seen by a later one.
    RuntimeContext context("c" + std::to_string(index++), 47003);
    account.showScreen(context, item.screen + "\n");
    if (item.state) {
      // The transcript named here is never written, which is why no row has a last activity.
      account.writeProgress(context, progressRecord(*item.state, (account.root() / "none.jsonl").string(), item.agents));
    }
    const auto health = account.runtime().localHealth(context);
    EXPECT_TRUE(health.present);
    EXPECT_FALSE(health.dead);
    EXPECT_EQ(health.busy, item.busy);
    EXPECT_EQ(health.waiting, item.waiting);
    EXPECT_EQ(health.knownIdle, item.knownIdle);
    EXPECT_EQ(health.signInRequired, item.signInRequired);
    EXPECT_EQ(health.resumesByItself, item.resumesByItself);
    EXPECT_FALSE(health.limited);
    // The session comes from the record, so it is known exactly when a record was written.
    EXPECT_EQ(health.sessionID.has_value(), item.state.has_value());
    EXPECT_FALSE(health.lastActivity.has_value());
  }
}

// A busy record normally holds until a hook changes it, but taking a prompt back may leave it
// behind. promptWithdrawn may drop it when the submitted prompt stands in the input box again, no
// transcript entry came after the record, and the record is old enough. Any sign of work or of a
// question keeps it.
TEST(LocalHealth, ABusyPromptIsWithdrawnOnlyWhenScreenAndTranscriptContradictItForLongEnough) {
  const std::string rule(60, '-');
  // Four lines: a rule, the prompt behind its marker, a rule and the hint. Most rows vary this
  // screen in one point.
  const std::string restored = rule + "\n> build everything\n" + rule + "\n  ? for shortcuts";
  const auto recorded = at("2026-03-01T10:00:00Z");
  struct Case {
    std::string name;
    std::string screen;
    std::function<void(RuntimeProgress&)> change;
    std::chrono::milliseconds age;
    std::optional<platform::TimePoint> lastActivity;
    // The expected answer for a record made by a submitted prompt, after change has been applied
    // to it.
    bool withdrawn;
    /// Where the screen begins: the lines above are the pane's history.
    std::size_t screenLine = 0;
  };
  const auto none = [](RuntimeProgress&) {};
  // A prompt of 30 lines, and the lines "<word> <from>" to "<word> 30".
  std::string tall = "step 1";
  for (int line = 2; line <= 30; ++line) tall += "\nstep " + std::to_string(line);
  const auto lines = [](const std::string& word, int from) {
    std::string text;
    for (int line = from; line <= 30; ++line) text += "  " + word + " " + std::to_string(line) + "\n";
    return text;
  };
  // Sets both traces of the long prompt: the digest recognizes the whole text, the tails recognize
  // its last lines when the box shows no more than those.
  const auto tallPrompt = [&tall](RuntimeProgress& progress) {
    progress.promptDigest = RuntimeProgress::promptDigestOf(tall);
    progress.promptTails = RuntimeProgress::promptTailsOf(tall);
  };
  const std::string above = "--- \u2191 13 more " + rule + "\n";
  const std::string grown = rule + "\n> step 1\n" + lines("step", 2) + rule + "\n  ? for shortcuts";
  // Bounds first: 5000 ms is old enough and 4999 is not, and an entry at the record's own time
  // does not count as later. The prompt is matched without regard to white space, so "every" and
  // "thing" on two lines still match, but it must start on a line of its own and end the box. The
  // history may complete the box, yet a working marker or a whole box found there says nothing
  // about now.
  const Case cases[] = {
      {"prompt back in the box", restored, none, 5000ms, std::nullopt, true},
      {"long ago", restored, none, 3600000ms, std::nullopt, true},
      {"entries only before the record", restored, none, 5000ms, recorded - 1s, true},
      {"entry at the record", restored, none, 5000ms, recorded, true},
      {"too young", restored, none, 4999ms, std::nullopt, false},
      {"entry after the record", restored, none, 5000ms, recorded + 1ms, false},
      {"working", restored + "\n\u273B Working\u2026 (Esc to interrupt)", none, 5000ms, std::nullopt, false},
      {"asking", restored + "\n Esc to cancel", none, 5000ms, std::nullopt, false},
      {"approval", "Do you want to proceed?\n" + restored, none, 5000ms, std::nullopt, false},
      {"empty box", rule + "\n> \n" + rule, none, 5000ms, std::nullopt, false},
      {"no box", "> build everything", none, 5000ms, std::nullopt, false},
      // The agent hides its marker while the user types, also during the
      // prompt's hooks: a draft typed ahead is no prompt taken back.
      {"slow prompt hook, other text typed ahead", rule + "\n> build the docs too\n" + rule, none, 5000ms,
       std::nullopt, false},
      {"prompt back, wrapped and indented", rule + "\n\u276F build\n  every\n  thing  \n" + rule, none, 5000ms,
       std::nullopt, true},
      // Escape puts the prompt back on the lines under text typed ahead.
      {"prompt back under text typed ahead", rule + "\n> and docs\n  build everything\n" + rule, none, 5000ms,
       std::nullopt, true},
      {"prompt back, wrapped, under two typed lines", rule + "\n> and docs\n  and tests\n  build\n  everything\n" + rule,
       none, 5000ms, std::nullopt, true},
      {"typed text under the prompt", rule + "\n> build everything\n  and docs\n" + rule, none, 5000ms, std::nullopt,
       false},
      {"prompt's words ending a typed line", rule + "\n> and docs build everything\n" + rule, none, 5000ms,
       std::nullopt, false},
      {"only the prompt's last words on the last line", rule + "\n> build\n  and docs\n  everything\n" + rule, none,
       5000ms, std::nullopt, false},
      {"record without the prompt's digest", restored, [](RuntimeProgress& p) { p.promptDigest.reset(); }, 5000ms,
       std::nullopt, false},
      {"idle record", restored, [](RuntimeProgress& p) { p.state = "idle"; }, 5000ms, std::nullopt, false},
      {"waiting record", restored, [](RuntimeProgress& p) { p.state = "waiting"; }, 5000ms, std::nullopt, false},
      {"busy from a tool", restored, [](RuntimeProgress& p) { p.lastEvent = "PreToolUse"; }, 5000ms, std::nullopt, false},
      {"sub-agent running", restored, [](RuntimeProgress& p) { p.activeAgents = {"agent-1"}; }, 5000ms, std::nullopt,
       false},
      // A tall prompt comes back into the box's window: its last lines in
      // sight under a rule that counts those above.
      {"tall prompt's last lines in the window", above + lines("step", 14) + rule, tallPrompt, 5000ms, std::nullopt,
       true},
      {"window's top line the end of a wrapped line", above + "  ep 13\n" + lines("step", 14) + rule, tallPrompt,
       5000ms, std::nullopt, true},
      {"more above the last lines than the line before them", above + "  and step 13\n" + lines("step", 14) + rule,
       tallPrompt, 5000ms, std::nullopt, false},
      {"other text's last lines in the window", above + lines("stop", 14) + rule, tallPrompt, 5000ms, std::nullopt,
       false},
      {"other text ending with the prompt's last line", above + lines("stop", 14).substr(0, 16 * 10) + "  step 30\n" + rule,
       tallPrompt, 5000ms, std::nullopt, false},
      {"other text under the prompt's last lines", above + lines("step", 14) + "  and docs\n" + rule, tallPrompt,
       5000ms, std::nullopt, false},
      {"window that hides lines below too", above + lines("step", 14) + "--- \u2193 2 more " + rule, tallPrompt,
       5000ms, std::nullopt, false},
      {"the prompt's last lines, nothing out of sight", rule + "\n> step 14\n" + lines("step", 15) + rule, tallPrompt,
       5000ms, std::nullopt, false},
      {"record without the tall prompt's last lines", above + lines("step", 14) + rule,
       [&](RuntimeProgress& p) {
         // Sets both and then takes the tails away, so that the digest is all that is left. It
         // covers the whole prompt and cannot vouch for a window showing just its end.
         tallPrompt(p);
         p.promptTails.clear();
       },
       5000ms, std::nullopt, false},
      // A box grown past the pane: its top in the pane's history.
      {"tall prompt grown past the pane", grown, tallPrompt, 5000ms, std::nullopt, true, 12},
      {"working, the box grown past the pane", grown + "\n\u273B Working\u2026 (esc to interrupt)", tallPrompt,
       5000ms, std::nullopt, false, 12},
      {"marker in the history only", "\u273B Working\u2026 (esc to interrupt)\n" + restored, none, 5000ms,
       std::nullopt, true, 1},
      {"the box only in the history", restored + "\n\u25CF Done", none, 5000ms, std::nullopt, false, 4},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // The starting point of each row: busy since 10:00 through a submitted prompt, with no
    // sub-agents and the digest of "build everything".
    RuntimeProgress progress{"s-1", "/t.jsonl", "busy", recorded, {}, "UserPromptSubmit", std::nullopt,
                             RuntimeProgress::promptDigestOf("build everything")};
    item.change(progress);
    // The current time is passed in as the record's time plus the age, so no row has to wait and
    // the bound is tested to the millisecond.
    EXPECT_EQ(BundledRuntime::promptWithdrawn(progress, TmuxInputBox::Pane{item.screen, item.screenLine},
                                              item.lastActivity, recorded + item.age),
              item.withdrawn);
  }
}

TEST(LocalHealth, LastActivityIsTheNewestEntryOfTheTranscriptAndItsSubagents) {
  TmuxAccount account;
  RuntimeContext context("alpha", 47004);
  account.showScreen(context, "> \n");
  const fs::path transcript = account.root() / "projects" / "s-1.jsonl";
  // The newest usable entry is 10:05, although it is not the newest text: the 10:30 entry has a
  // space where the T belongs and is skipped, as is the summary without a timestamp.
  writeTranscript(transcript, {R"({"type":"user","timestamp":"2026-03-01T10:00:00.250Z"})",
                               R"({"type":"summary"})",
                               R"({"type":"assistant","timestamp":"2026-03-01 10:30:00Z"})",
                               R"({"type":"system","timestamp":"2026-03-01T10:05:00Z"})"});
  // Sub-agent transcripts lie in a directory named like the transcript without its extension.
  // agent-1 supplies the expected 10:07:30.5; agent-2 is later, at 11:00, but is no .jsonl file
  // and is not read.
  const fs::path subagents = account.root() / "projects" / "s-1" / "subagents";
  writeTranscript(subagents / "agent-1.jsonl", {R"({"type":"assistant","timestamp":"2026-03-01T10:07:30.5Z"})"});
  writeTranscript(subagents / "agent-2.txt", {R"({"type":"assistant","timestamp":"2026-03-01T11:00:00Z"})"});
  RuntimeProgress progress = progressRecord("idle", transcript.string());
  // The limit is not judged again here; it has to come out of the record unchanged.
  progress.limit = RuntimeLimit{"usage_limit", at("2026-03-01T15:00:00Z"), "You've hit your limit"};
  account.writeProgress(context, progress);

  const auto health = account.runtime().localHealth(context);

  EXPECT_EQ(health.lastActivity, at("2026-03-01T10:07:30.500Z"));
  EXPECT_EQ(health.sessionID, "s-1");
  EXPECT_EQ(health.limit, progress.limit);
  EXPECT_TRUE(health.knownIdle);
}

TEST(LocalHealth, AMissingTranscriptHasNoActivityYet) {
  TmuxAccount account;
  RuntimeContext context("alpha", 47005);
  account.showScreen(context, "> \n");
  // A record can name a transcript that does not exist yet. That counts as no activity so far, not
  // as a failure, and the idle state still stands.
  account.writeProgress(context, progressRecord("idle", (account.root() / "never-written.jsonl").string()));
  const auto health = account.runtime().localHealth(context);
  EXPECT_TRUE(health.knownIdle);
  EXPECT_FALSE(health.lastActivity.has_value());
}

TEST(LocalHealth, ATranscriptThatIsAPipeFailsAtOnce) {
  TmuxAccount account;
  RuntimeContext context("alpha", 47006);
  account.showScreen(context, "> \n");
  // Nobody writes the pipe: the supervision pass once waited on it for good, holding its lock.
  const fs::path pipe = account.root() / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  account.writeProgress(context, progressRecord("idle", pipe.string()));
  const auto started = std::chrono::steady_clock::now();
  // A pipe is refused with a system error, in contrast to the missing file above, which is
  // accepted.
  EXPECT_THROW(account.runtime().localHealth(context), std::system_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(LocalHealth, AnUninspectablePaneFails) {
  struct Case {
    int paneStatus;
    int captureStatus;
  };
  // One command fails in each round, first the query about the pane and then the capture of its
  // screen. Both must end in the same message, since a guess from half the answers could report a
  // working context as idle.
  for (const Case item : {Case{1, 0}, Case{0, 1}}) {
    TmuxAccount account;
    RecordingRunner runner;
    // The tmux command word is the fifth argument, after four that come before it in every call.
    // Other commands succeed, so the session seems to exist and the failure comes from the pane.
    runner.answer = [&](const RuntimeCommand& command) {
      const std::string& verb = command.arguments.at(4);
      if (verb == "display-message") return RuntimeResult{item.paneStatus, "0"};
      if (verb == "capture-pane") return RuntimeResult{item.captureStatus, "> "};
      return RuntimeResult{0, ""};
    };
    RuntimeContext context("alpha", 47006);
    try {
      account.runtime(platform::SystemClock::shared(), runner.runner()).localHealth(context);
      ADD_FAILURE() << "no failure";
    } catch (const RuntimeFailure& failure) {
      EXPECT_EQ(failure.message(), "Cannot inspect the context pane.");
    }
  }
}

TEST(LocalHealth, RunnerFailuresPassThrough) {
  TmuxAccount account;
  RecordingRunner runner;
  // The runner throws instead of returning a status. The exception has to reach the caller,
  // because turning it into an absent session would say something that nobody found out.
  runner.answer = [](const RuntimeCommand&) -> RuntimeResult {
    throw RuntimeFailure("tmux timed out. Try again or inspect the session.");
  };
  RuntimeContext context("alpha", 47007);
  EXPECT_THROW(account.runtime(platform::SystemClock::shared(), runner.runner()).localHealth(context), RuntimeFailure);
}

TEST(LocalHealth, HeadlessContextAsksNoTmux) {
  TmuxAccount account;
  RecordingRunner runner;
  RuntimeContext context("remote", 47008, "", "", "", RuntimeHostKind::headless);
  // Written as text and without a session or transcript, so the few fields given must be enough to
  // read the sign-in state.
  writeText(context.stateFile(account.connection),
            R"({"state":"auth_required","activeAgents":[],"updatedAt":800000000})");

  const auto health = account.runtime(platform::SystemClock::shared(), runner.runner()).localHealth(context);

  EXPECT_TRUE(runner.commands.empty());
  // No tmux session exists for a headless context, so present stays false while the record's flags
  // are still reported.
  EXPECT_FALSE(health.present);
  EXPECT_TRUE(health.signInRequired);
}

TEST(LocalHealth, OneListingOfEveryPaneGivesWhatEachContextsQueriesGive) {
  TmuxAccount account;
  // Before any session the server is not running: an empty listing, not a failure.
  EXPECT_EQ(account.runtime().tmuxPanes(), RuntimeTmuxPanes{});

  // One context for each kind of answer: no session, a dead pane, a working one, an idle one with
  // a transcript, and one without tmux.
  const RuntimeContext gone("gone", 47010), dead("dead", 47011), busy("busy", 47012), idle("idle", 47013),
      remote("remote", 47014, "", "", "", RuntimeHostKind::headless);
  account.deadSession(dead);
  account.showScreen(busy, "\u273B Working\u2026 (esc to interrupt)\n");
  account.showScreen(idle, "> \n");
  const fs::path transcript = account.root() / "idle.jsonl";
  writeTranscript(transcript, {R"({"type":"assistant","timestamp":"2026-03-01T10:05:00Z"})"});
  account.writeProgress(idle, progressRecord("idle", transcript.string()));
  // gone has a busy record but no session, so both ways of asking have to ignore the record.
  account.writeProgress(gone, progressRecord("busy", transcript.string()));

  RecordingRunner runner;
  // The runner records the commands of tmuxPanes, which are counted before the comparisons below
  // add their own.
  const BundledRuntime runtime = account.runtime(platform::SystemClock::shared(), runner.runner());
  const auto panes = runtime.tmuxPanes();
  ASSERT_TRUE(panes);
  // One listing and one capture of every live pane.
  EXPECT_EQ(runner.commands.size(), 2u);
  for (const auto* context : {&gone, &dead, &busy, &idle, &remote}) {
    SCOPED_TRACE(context->name);
    // The call without panes asks tmux for each context and serves as the measure for the call
    // that uses the listing.
    EXPECT_EQ(runtime.localHealth(*context, *panes), runtime.localHealth(*context));
  }
  EXPECT_TRUE(runtime.localHealth(idle, *panes).knownIdle);
  EXPECT_TRUE(runtime.localHealth(busy, *panes).busy);
  EXPECT_TRUE(runtime.localHealth(dead, *panes).dead);

  // With them, no context needs a tmux command of its own.
  RecordingRunner counted;
  // A fresh runner, since the first one also recorded the separate queries made for the
  // comparison.
  const BundledRuntime countedRuntime = account.runtime(platform::SystemClock::shared(), counted.runner());
  for (const auto* context : {&gone, &dead, &busy, &idle, &remote}) countedRuntime.localHealth(*context, *panes);
  EXPECT_TRUE(counted.commands.empty());
}

TEST(LocalHealth, ASessionEndingBetweenListingAndCaptureLeavesTheOthersCapturedOneByOne) {
  TmuxAccount account;
  const RuntimeContext leaving("leaving", 47016), staying("staying", 47017);
  account.showScreen(leaving, "> \n");
  account.showScreen(staying, "\u273B Working\u2026 (esc to interrupt)\n");
  RecordingRunner runner;
  // Runs the real commands, but ends one session just before the joint capture. That capture is
  // told from a capture of a single pane by having more than eight arguments, so the later single
  // ones run undisturbed.
  runner.answer = [&](const RuntimeCommand& command) {
    if (command.arguments.at(4) == "capture-pane" && command.arguments.size() > 8) {
      account.tmux({"kill-session", "-t", "=" + leaving.session(account.connection)});
    }
    return RuntimeProcess::run(command);
  };
  const BundledRuntime runtime = account.runtime(platform::SystemClock::shared(), runner.runner());
  const auto panes = runtime.tmuxPanes();
  ASSERT_TRUE(panes);
  // The listing was made while both sessions lived, so both are in it. The joint capture then
  // failed as a whole, and no screen is kept, not even that of the session that stayed.
  EXPECT_EQ(panes->deadBySession.size(), 2u);
  EXPECT_TRUE(panes->screens.empty());
  // Without a screen from the listing, localHealth asks tmux again: it finds this session gone
  // and, below, the other one still working.
  EXPECT_EQ(runtime.localHealth(leaving, *panes), RuntimeLocalHealth{});
  const auto health = runtime.localHealth(staying, *panes);
  EXPECT_TRUE(health.present);
  EXPECT_TRUE(health.busy);
}

// A screen can contain any text, including the separator, so just a line that consists of nothing
// else ends a screen. The number of screens must equal the number asked for; otherwise they could
// be assigned to the wrong sessions, and there is no result at all.
TEST(LocalHealth, CapturedScreensAreSplitOnlyAtTheSeparatorsOwnLines) {
  const std::string separator = "talvo-screen-end-X";
  struct Case {
    const char* name;
    std::string output;
    std::size_t count;
    std::optional<std::vector<std::string>> screens;
  };
  // White space at the end of a screen is dropped while the indentation of its lines stays. A
  // blank screen still yields an empty string, which keeps the following screens in their places.
  const Case cases[] = {
      {"two", "first\n  line \n" + separator + "\nsecond\n\n" + separator, 2,
       std::vector<std::string>{"first\n  line", "second"}},
      {"blank first screen", separator + "\nsecond\n" + separator, 2, std::vector<std::string>{"", "second"}},
      {"separator inside a line", "say " + separator + " here\n" + separator, 1,
       std::vector<std::string>{"say " + separator + " here"}},
      {"fewer than asked", "only\n" + separator, 2, std::nullopt},
      {"more than asked", "a\n" + separator + "\nb\n" + separator, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuntimeTmuxPanes::splitScreens(c.output, separator, c.count), c.screens);
  }
}

TEST(LocalHealth, ASessionThatEndedSinceTheListingIsAskedAboutAfresh) {
  TmuxAccount account;
  const RuntimeContext context("alpha", 47015);
  RuntimeTmuxPanes panes;
  // The listing claims a live pane but has no screen for it, and no such session exists. The fresh
  // query must win over the listing.
  panes.deadBySession[context.session(account.connection)] = false;
  EXPECT_EQ(account.runtime().localHealth(context, panes), RuntimeLocalHealth{});
}

TEST(LocalHealth, ListingNamesThePaneThatTheSessionTargetNames) {
  // Each line holds the session, two digits and the dead flag, separated by tabs. The first digit
  // marks the current window and the second the current pane in it, so 11 is the pane a session
  // target means. For talvo-a-two the line with 11 says dead and wins over the live pane beside
  // it.
  const auto panes = RuntimeTmuxPanes::parse(
      "talvo-a-one\t11\t0\n"
      "talvo-a-two\t10\t0\n"   // another pane of the current window
      "talvo-a-two\t11\t1\n"
      "talvo-a-three\t01\t1\n"  // a window in the background
      "talvo-a-three\t11\t0\n"
      "garbage line\n"
      "talvo-a-four\t10\t1");
  // talvo-a-four is absent because its one line has 10, and the line without tabs is skipped
  // without spoiling the rest.
  const std::map<std::string, bool> expected{{"talvo-a-one", false}, {"talvo-a-two", true}, {"talvo-a-three", false}};
  EXPECT_EQ(panes.deadBySession, expected);
}

}  // namespace
}  // namespace talvo::runtime
