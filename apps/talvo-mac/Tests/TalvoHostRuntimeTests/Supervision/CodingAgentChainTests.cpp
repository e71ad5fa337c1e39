// The coding agent's hook chains end to end: the stand-in, in a real tmux
// session started through the real TalvoRuntime, fires its hooks through
// "TalvoRuntime hook", which records progress.json and posts to the fake
// backend; local health and a supervision pass then decide from what the
// hooks recorded and what the pane shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../Hosts/TmuxTestSupport.h"
#include "TalvoHostRuntime/Commands/RuntimeAuthReporter.h"
#include "TalvoHostRuntime/Commands/RuntimeCommands.h"
#include "TalvoHostRuntime/Commands/RuntimeSupervisionLoop.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisor.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorState.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using talvo::testing::ScriptedAnswer;
using tmuxtest::eventually;
using tmuxtest::LapseClock;
using tmuxtest::readText;
using tmuxtest::TmuxAccount;
using namespace std::chrono_literals;

class CodingAgentChainTest : public ::testing::Test {
 protected:
  CodingAgentChainTest() {
    for (const char* path : {"/api/v1/events", "/api/v1/context_supervisor/actions", "/api/v1/announce"})
      account.backend.answer("POST", path, ScriptedAnswer{});
    runtime = std::make_shared<BundledRuntime>(account.runtime());
  }

  RuntimeContext startIdle(const std::string& name, int port) { return startIdle(RuntimeContext(name, port)); }
  RuntimeContext startIdle(RuntimeContext context) {
    operations(*runtime).start(context);
    EXPECT_TRUE(settles(context, [](const RuntimeProgress& progress) { return progress.state == "idle"; }));
    // SessionStart's post follows its record.
    EXPECT_TRUE(eventually([&] { return !account.progressEvents().empty(); }));
    account.backend.clearRequests();
    return context;
  }

  bool settles(const RuntimeContext& context, const std::function<bool(const RuntimeProgress&)>& condition) {
    return eventually([&] {
      const auto progress = account.progress(context);
      return progress && condition(*progress);
    });
  }

  /// One supervision pass in which the backend lists the context with the
  /// given state; the offline grace is long, so the pass only marks an idle
  /// context's problem. Returns the context's memo afterwards.
  RuntimeSupervisorMemo pass(const RuntimeContext& context, platform::TimePoint now, const Json& entry) {
    const Json report{{"contexts", Json::array({entry})},
                      {"settings",
                       {{"enabled", true},
                        {"offline_restart_minutes", 10},
                        {"stuck_restart_minutes", 10},
                        {"restart_backoff_minutes", 2},
                        {"max_restarts_per_hour", 3}}}};
    ScriptedAnswer answer;
    answer.body = report.dump();
    account.backend.answer("GET", RuntimeSupervisor::healthPath, answer);
    EXPECT_TRUE(RuntimeSupervisor(runtime, liveHTTPSend()).tick(now));
    const auto state = RuntimeSupervisorState::load(account.connection.accountDirectory() + "/supervisor-state.json");
    const auto memo = state.contexts.find(context.name);
    return memo == state.contexts.end() ? RuntimeSupervisorMemo{} : memo->second;
  }

  static Json offline(const std::string& name) {
    return {{"name", name}, {"state", "offline"}, {"claimed", 0}, {"poll_stale", true}};
  }

  /// The progress events the hooks posted for this tool.
  std::vector<Json> toolEvents(const std::string& tool) const {
    std::vector<Json> events;
    for (const auto& event : account.progressEvents())
      if (event.value("tool_name", "") == tool) events.push_back(event);
    return events;
  }

  TmuxAccount account;
  std::shared_ptr<BundledRuntime> runtime;
};

// -- A turn that waits for the user's answer --------------------------------------------

struct DialogChain {
  std::string name;
  std::string prompt;
  std::string tool;
  /// The state the hooks leave while the dialog is up, and the last event
  /// (any, when empty: hooks that fire together finish in any order).
  std::string state;
  std::string lastEvent;
  std::string screenMarker;
  bool busy;
  std::vector<std::string> answerKeys;
  std::string answer;
  std::map<std::string, std::string> scenario = {};
};

class DialogChainTest : public CodingAgentChainTest, public ::testing::WithParamInterface<DialogChain> {};

TEST_P(DialogChainTest, KeepsTheSupervisorAwayUntilAnswered) {
  const auto& chain = GetParam();
  account.setScenario(chain.scenario);
  const auto context = startIdle("alpha", 45201);
  const auto now = std::chrono::system_clock::now();
  operations(*runtime).send(chain.prompt, context);

  ASSERT_TRUE(settles(context, [&](const RuntimeProgress& progress) {
    return progress.state == chain.state && (chain.lastEvent.empty() || progress.lastEvent == chain.lastEvent);
  }));
  ASSERT_TRUE(eventually([&] { return account.screen(context).find(chain.screenMarker) != std::string::npos; }));
  const auto local = runtime->localHealth(context);
  EXPECT_TRUE(local.present);
  EXPECT_TRUE(local.waiting);
  EXPECT_EQ(local.busy, chain.busy);
  EXPECT_FALSE(local.knownIdle);
  // The backend calls it offline, but a context asking its user is left alone.
  EXPECT_EQ(pass(context, now, offline("alpha")).problem, std::nullopt);
  const auto before = toolEvents(chain.tool);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back()["phase"], "pre");

  account.press(context, chain.answerKeys);

  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.state == "idle" && progress.lastEvent == "Stop";
  }));
  const auto dialogs = account.standinRecords("dialogs.jsonl");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["choice"], chain.answer);
  EXPECT_EQ(toolEvents(chain.tool).size(), before.size() + 1) << "PostToolUse";
  // Answered and idle, the same report now counts against it.
  EXPECT_EQ(pass(context, now + 60s, offline("alpha")).problem, "offline");
}

INSTANTIATE_TEST_SUITE_P(
    Chains, DialogChainTest,
    ::testing::Values(
        // PreToolUse, then PermissionRequest; the prompt's Notification comes a while later.
        DialogChain{"PermissionPrompt", "permission: make deploy", "Bash", "waiting", "Notification",
                    "Do you want to proceed?", false, {"Enter"}, "Yes", {{"CLAUDE_STANDIN_PERMISSION_NOTIFY_MS", "300"}}},
        // PreToolUse of a question; only the pane's "Esc to cancel" says it waits.
        DialogChain{"QuestionToolCall", "ask: Deploy to production?", "AskUserQuestion", "busy", "PreToolUse",
                    "Esc to cancel", true, {"Down", "Enter"}, "No"}),
    [](const auto& info) { return info.param.name; });

// -- A turn the user stops ------------------------------------------------------------------

struct InterruptChain {
  std::string name;
  std::string prompt;
  /// How long the turn's first step works (CLAUDE_STANDIN_WORK_MS).
  std::string workMilliseconds;
  /// The state the turn is in when the user presses Escape.
  std::string state;
  std::string screenMarker;
  /// The line typed back into the input box, if any.
  std::string inputAfter;
  std::string dialogChoice;
};

class InterruptChainTest : public CodingAgentChainTest, public ::testing::WithParamInterface<InterruptChain> {};

TEST_P(InterruptChainTest, LeavesTheContextIdleForTheSupervisor) {
  const auto& chain = GetParam();
  account.setScenario({{"CLAUDE_STANDIN_WORK_MS", chain.workMilliseconds}});
  const auto context = startIdle("alpha", 45205);
  const auto now = std::chrono::system_clock::now();
  operations(*runtime).send(chain.prompt, context);
  ASSERT_TRUE(settles(context, [&](const RuntimeProgress& progress) { return progress.state == chain.state; }));
  ASSERT_TRUE(eventually([&] { return account.screen(context).find(chain.screenMarker) != std::string::npos; }));
  // The turn is under way once its prompt reached the transcript: an Escape
  // while the prompt's hook still runs would take the prompt back instead.
  ASSERT_TRUE(settles(context, [&](const RuntimeProgress& progress) {
    return readText(progress.transcript).find(chain.prompt) != std::string::npos;
  }));

  account.press(context, {"Escape"});

  // No Stop follows: only the interruption's own event ends the turn.
  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.state == "idle" && progress.lastEvent == "Interrupt";
  }));
  // Posts of earlier hooks may arrive after it.
  ASSERT_TRUE(eventually([&] {
    const auto events = account.progressEvents();
    return std::any_of(events.begin(), events.end(), [](const Json& event) { return event["phase"] == "post"; });
  }));
  const auto local = runtime->localHealth(context);
  EXPECT_TRUE(local.knownIdle);
  EXPECT_FALSE(local.busy);
  EXPECT_FALSE(local.waiting);
  EXPECT_EQ(pass(context, now, offline("alpha")).problem, "offline");
  if (!chain.inputAfter.empty()) {
    EXPECT_TRUE(eventually([&] { return account.screen(context).find("> " + chain.inputAfter) != std::string::npos; }));
  }
  const auto dialogs = account.standinRecords("dialogs.jsonl");
  EXPECT_EQ(dialogs.empty() ? "" : dialogs.back().value("choice", ""), chain.dialogChoice);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, InterruptChainTest,
    ::testing::Values(
        // The interrupted prompt goes back into the input box.
        InterruptChain{"EscapeWhileWorking", "build everything", "60000", "busy", "esc to interrupt", "build everything",
                       ""},
        InterruptChain{"DeclinedPermission", "permission: make deploy", "200", "waiting", "Do you want to proceed?", "",
                       "cancel"}),
    [](const auto& info) { return info.param.name; });

// -- A prompt taken back before its turn began ---------------------------------------------------

/// Who meets the "busy" that the prompt's hook left: a supervision pass, or a
/// clear-now, which waits for an idle session; what the user typed while
/// the hook ran, which the prompt comes back under; and a prompt of many
/// lines, which comes back into a box taller than its window (or, with
/// `grow`, taller than the pane).
struct WithdrawnPrompt {
  std::string name;
  bool clearNow;
  std::string typedAhead;
  int lines = 1;
  bool grow = false;
};

void PrintTo(const WithdrawnPrompt& item, std::ostream* out) { *out << item.name; }

class WithdrawnPromptTest : public CodingAgentChainTest, public ::testing::WithParamInterface<WithdrawnPrompt> {};

TEST_P(WithdrawnPromptTest, IsSeenIdleOnceTheScreenContradictsTheRecord) {
  const WithdrawnPrompt& item = GetParam();
  account.lingeringPromptHook();
  if (item.grow) account.setScenario({{"CLAUDE_STANDIN_INPUT_BOX", "grow"}});
  const auto context = startIdle("alpha", 45207);
  std::string prompt = "build everything";
  if (item.lines == 1) {
    operations(*runtime).send(prompt, context);
  } else {
    ASSERT_TRUE(account.typeDraft(context, item.lines));
    account.press(context, {"Enter"});
    prompt = "draft line 1";
    for (int line = 2; line <= item.lines; ++line) prompt += "\ndraft line " + std::to_string(line);
  }
  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.state == "busy" && progress.lastEvent == "UserPromptSubmit";
  }));
  ASSERT_TRUE(eventually([&] { return account.screen(context).find("esc to interrupt") != std::string::npos; }));
  std::string restored = prompt;
  if (!item.typedAhead.empty()) {
    account.press(context, {"-l", item.typedAhead});
    ASSERT_TRUE(eventually([&] { return BundledRuntime::inputBoxText(account.screen(context)) == item.typedAhead; }))
        << account.screen(context);
    restored = item.typedAhead + "\n  " + restored;
  }

  // Escape while the hook still runs: the agent kills it, puts the prompt
  // back into the input box and fires nothing, so the hook's "busy" stays.
  // A tall prompt comes back with its last line in sight at the box's foot.
  account.press(context, {"Escape"});
  const auto restoredShows = [&] {
    const std::string screen = account.screen(context);
    if (item.lines == 1) return BundledRuntime::inputBoxText(screen) == restored;
    return screen.find("Working") == std::string::npos &&
           screen.find("  draft line " + std::to_string(item.lines) + "\n") != std::string::npos;
  };
  ASSERT_TRUE(eventually(restoredShows)) << account.screen(context);
  const auto left = account.progress(context);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, "busy");
  EXPECT_EQ(left->lastEvent, "UserPromptSubmit");
  EXPECT_EQ(readText(left->transcript).find("draft line"), std::string::npos);
  EXPECT_EQ(readText(left->transcript).find("build everything"), std::string::npos);

  // Pauses of half their length: a clear's wait for the new session needs the
  // real runtime's hooks to finish.
  auto clock = std::make_shared<LapseClock>(2);
  runtime = std::make_shared<BundledRuntime>(account.connection, nullptr, RuntimeProcess::liveRunner(), liveHTTPSend(),
                                             clock);
  if (!item.clearNow) {
    clock->advance(BundledRuntime::withdrawnPromptAge);
    const auto local = runtime->localHealth(context);
    EXPECT_TRUE(local.promptWithdrawn);
    EXPECT_TRUE(local.knownIdle);
    EXPECT_FALSE(local.busy);
    // Judged like any idle context, and the record and the backend hear of it.
    EXPECT_EQ(pass(context, clock->now(), offline("alpha")).problem, "offline");
    const auto settled = account.progress(context);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->state, "idle");
    EXPECT_EQ(settled->sessionID, left->sessionID);
    const auto events = account.progressEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["phase"], "post");
    EXPECT_TRUE(restoredShows()) << account.screen(context);
  } else {
    EXPECT_EQ(operations(*runtime).clear(context, true), "Cleared alpha. Workspace notes are preserved.");
    EXPECT_EQ(account.typedLines(), (std::vector<std::string>{prompt, "/clear"}));
  }
  // The agent never heard of the prompt again: no Interrupt, no Stop, no turn.
  const auto now = account.progress(context);
  ASSERT_TRUE(now);
  EXPECT_NE(now->lastEvent, "Interrupt");
  EXPECT_NE(now->lastEvent, "Stop");
}

INSTANTIATE_TEST_SUITE_P(Chains, WithdrawnPromptTest,
                         ::testing::Values(WithdrawnPrompt{"SupervisionPass", false, ""},
                                           WithdrawnPrompt{"ClearNow", true, ""},
                                           WithdrawnPrompt{"SupervisionPassUnderTypedText", false, "and the docs"},
                                           WithdrawnPrompt{"ClearNowUnderTypedText", true, "and the docs"},
                                           WithdrawnPrompt{"TallPromptSupervisionPass", false, "", 50},
                                           WithdrawnPrompt{"TallPromptClearNow", true, "", 50},
                                           WithdrawnPrompt{"TallPromptUnderTypedTextClearNow", true, "and the docs", 50},
                                           WithdrawnPrompt{"PromptPastThePaneSupervisionPass", false, "", 50, true},
                                           WithdrawnPrompt{"PromptPastThePaneClearNow", true, "", 50, true}),
                         [](const auto& info) { return info.param.name; });

/// Neither a power source nor an inhibitor: the loop's assertion stays off.
class NoPowerBus final : public RuntimePowerBus {
 public:
  std::optional<std::string> powerSourceType() override { return std::nullopt; }
  int inhibitIdleSleep(const std::string&, const std::string&) override { return -1; }
  std::unique_ptr<RuntimePowerHold> inhibitDesktopSuspend(const std::string&) override { return nullptr; }
  void watchPowerSource(const std::function<void()>&, std::stop_token) override {}
};

TEST_F(CodingAgentChainTest, TheSuperviseLoopSettlesAPromptTakenBackAtItsNextCycle) {
  account.lingeringPromptHook();
  const auto context = startIdle("alpha", 45210);
  operations(*runtime).send("build everything", context);
  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.state == "busy" && progress.lastEvent == "UserPromptSubmit";
  }));
  account.press(context, {"Escape"});
  ASSERT_TRUE(eventually([&] { return BundledRuntime::inputBoxText(account.screen(context)) == "build everything"; }))
      << account.screen(context);

  // The background agent's loop, its pass a recorder: the first cycle runs
  // it, and the next one comes a cycle later, well before the next pass.
  const std::string keepAlive = RuntimeKeepAliveConfiguration::file(account.connection.home);
  RuntimeFiles::directory(std::filesystem::path(keepAlive).parent_path().string());
  RuntimeFiles::write(RuntimeKeepAliveConfiguration{true, account.connection.file()}, keepAlive);
  auto clock = std::make_shared<LapseClock>(10);
  int passes = 0;
  RuntimeSupervisionLoop::Options options;
  options.home = account.connection.home;
  options.clock = clock;
  options.powerBus = std::make_shared<NoPowerBus>();
  options.poll = [](const RuntimeConnection&, platform::TimePoint, const RuntimeKeepAliveCheck&, std::stop_token) {};
  options.pass = [&passes](const RuntimeConnection&, platform::TimePoint, const RuntimeKeepAliveCheck&,
                           std::stop_token) {
    ++passes;
    return true;
  };
  RuntimeSupervisionLoop loop(options);
  loop.cycle();
  clock->advance(RuntimeCommands::interval);
  loop.cycle();

  EXPECT_EQ(passes, 1);
  const auto settled = account.progress(context);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->state, "idle");
  const auto events = account.progressEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "post");
}

// -- A prompt hook of the user's own that takes its time -----------------------------------------

TEST_F(CodingAgentChainTest, TextTypedAheadOfASlowPromptHookLeavesTheTurnBusy) {
  // The user's settings hold a prompt hook that runs until the test lets it
  // go; the context reads them.
  const auto release = account.root() / "release-prompt-hook";
  const Json hook{{"type", "command"},
                  {"command", "while [ ! -e " + RuntimeCommand::quote(release.string()) + " ]; do sleep 0.05; done"}};
  tmuxtest::writeText(std::filesystem::path(account.connection.home) / ".claude" / "settings.json",
                      Json{{"hooks", {{"UserPromptSubmit", Json::array({{{"hooks", Json::array({hook})}}})}}}}.dump());
  const auto context = startIdle(RuntimeContext("alpha", 45209, {}, {}, {}, RuntimeHostKind::tmux, true));
  operations(*runtime).send("build everything", context);
  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.state == "busy" && progress.lastEvent == "UserPromptSubmit";
  }));

  // The next request, typed while the prompt's hooks run: the working marker
  // goes as the box fills, and nothing reaches the transcript yet.
  account.press(context, {"-l", "and the docs"});
  ASSERT_TRUE(eventually([&] { return BundledRuntime::inputBoxText(account.screen(context)) == "and the docs"; }))
      << account.screen(context);
  EXPECT_EQ(account.screen(context).find("esc to interrupt"), std::string::npos);

  auto clock = std::make_shared<LapseClock>(10);
  runtime = std::make_shared<BundledRuntime>(account.connection, nullptr, RuntimeProcess::liveRunner(), liveHTTPSend(),
                                             clock);
  clock->advance(BundledRuntime::withdrawnPromptAge);
  const auto local = runtime->localHealth(context);
  EXPECT_FALSE(local.promptWithdrawn);
  EXPECT_TRUE(local.busy);
  pass(context, clock->now(), offline("alpha"));
  ASSERT_TRUE(account.progress(context));
  EXPECT_EQ(account.progress(context)->state, "busy");
  try {
    operations(*runtime).clear(context, true);
    ADD_FAILURE() << "cleared a working agent";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "alpha is busy, waiting for permission, or changed sessions. It was not cleared.");
  }
  EXPECT_EQ(BundledRuntime::inputBoxText(account.screen(context)), "and the docs");
  for (const auto& event : account.progressEvents()) EXPECT_EQ(event["phase"], "pre") << "idle before the turn ended";

  // The hook ends: the turn answers, and the draft is still there.
  tmuxtest::writeText(release, "");
  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.state == "idle" && progress.lastEvent == "Stop";
  }));
  EXPECT_NE(readText(account.progress(context)->transcript).find("Done: build everything"), std::string::npos);
  EXPECT_EQ(account.typedLines(), std::vector<std::string>{"build everything"});
  EXPECT_EQ(BundledRuntime::inputBoxText(account.screen(context)), "and the docs");
}

// -- A sign-in refused mid-session --------------------------------------------------------------

TEST_F(CodingAgentChainTest, ARefusedSignInIsReportedAndTheContextLeftAlone) {
  const auto context = startIdle("alpha", 45206);
  const auto now = std::chrono::system_clock::now();
  operations(*runtime).send("login-expired:", context);

  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.state == "auth_required" && progress.lastEvent == "StopFailure";
  }));
  const auto local = runtime->localHealth(context);
  EXPECT_TRUE(local.signInRequired);
  EXPECT_FALSE(local.busy);

  // Neither restarted nor judged: the user has to sign in.
  EXPECT_EQ(pass(context, now, offline("alpha")).problem, std::nullopt);
  const auto report = RuntimeAuthReporter(account.connection).saved(context);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->message, "Claude needs you to sign in");
  EXPECT_FALSE(report->clearing);

  // The user signs in again; the record keeps asking until a turn reaches the
  // agent, but the next pass asks Claude Code and withdraws the report.
  tmuxtest::writeText(std::filesystem::path(account.connection.home) / ".claude-standin" / "auth", "signed-in\n");
  EXPECT_EQ(account.progress(context)->state, "auth_required");
  EXPECT_EQ(pass(context, now + 60s, offline("alpha")).problem, std::nullopt);
  runtime->authReporter().flush();
  EXPECT_EQ(RuntimeAuthReporter(account.connection).saved(context), std::nullopt);
}

// -- Sub-agents ----------------------------------------------------------------------------

std::optional<platform::TimePoint> latestTimestamp(const std::vector<std::string>& files) {
  std::optional<platform::TimePoint> latest;
  for (const auto& file : files) {
    for (const auto& entry : RuntimeClear::entries(file)) {
      const auto time = RuntimeClear::timestamp(entry.value("timestamp", ""));
      if (time && (!latest || *time > *latest)) latest = time;
    }
  }
  return latest;
}

TEST_F(CodingAgentChainTest, ParallelSubagentsKeepTheContextBusyAndActive) {
  account.setScenario({{"CLAUDE_STANDIN_AGENT_MS", "2500"}});
  const auto context = startIdle("alpha", 45203);
  const auto now = std::chrono::system_clock::now();
  operations(*runtime).send("agents: scout, builder", context);

  // Both SubagentStart hooks ran at once; neither was lost to the other's lock.
  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) { return progress.activeAgents.size() == 2; }));
  const auto progress = *account.progress(context);
  auto agents = progress.activeAgents;
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"builder", "scout"}));

  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(RuntimeClear::subagentDirectory(progress.transcript) + "/agent-builder.jsonl") &&
           std::filesystem::exists(RuntimeClear::subagentDirectory(progress.transcript) + "/agent-scout.jsonl");
  }));
  const auto local = runtime->localHealth(context);
  EXPECT_TRUE(local.busy);
  // The sub-agents wrote after the session's own transcript: their entries are the last activity.
  const std::string folder = RuntimeClear::subagentDirectory(progress.transcript);
  const auto subagents = latestTimestamp({folder + "/agent-builder.jsonl", folder + "/agent-scout.jsonl"});
  ASSERT_TRUE(local.lastActivity && subagents);
  EXPECT_EQ(*local.lastActivity, *subagents);
  EXPECT_GT(*local.lastActivity, *latestTimestamp({progress.transcript}));
  EXPECT_EQ(pass(context, now, offline("alpha")).problem, std::nullopt);

  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return progress.lastEvent == "Stop" && progress.activeAgents.empty() && progress.state == "idle";
  }));
  // UserPromptSubmit, two each of PreToolUse, SubagentStart, SubagentStop and
  // PostToolUse, and Stop: every hook recorded and posted once.
  EXPECT_TRUE(eventually([&] { return account.progressEvents().size() >= 10; }));
  EXPECT_EQ(account.progressEvents().size(), 10u);
  EXPECT_EQ(toolEvents("Task").size(), 4u);
  EXPECT_EQ(pass(context, now + 60s, offline("alpha")).problem, "offline");
}

// -- Usage limit ---------------------------------------------------------------------------

TEST_F(CodingAgentChainTest, UsageLimitStopIsNudgedOnceItHasReset) {
  const auto context = startIdle("alpha", 45204);
  const double reset =
      std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) + 3600;
  const auto resetsAt = platform::TimePoint(std::chrono::seconds(static_cast<long long>(reset)));
  const std::string prompt = "limit: " + std::to_string(static_cast<long long>(reset));
  operations(*runtime).send(prompt, context);

  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) { return progress.limit.has_value(); }));
  const auto progress = *account.progress(context);
  EXPECT_EQ(progress.state, "idle");
  EXPECT_EQ(progress.lastEvent, "StopFailure");
  EXPECT_EQ(progress.limit->kind, "usage_limit");
  EXPECT_EQ(progress.limit->resetsAt, resetsAt);
  EXPECT_EQ(progress.limit->message,
            "You've hit your usage limit \u00B7 resets " + platform::formatIso8601(resetsAt, false));
  // Posts of earlier hooks may arrive after it.
  const auto limitEvent = [&]() -> std::optional<Json> {
    for (const auto& event : account.progressEvents())
      if (event.contains("limit")) return event;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return limitEvent().has_value(); }));
  EXPECT_EQ((*limitEvent())["limit"]["resets_at"], platform::formatIso8601(resetsAt, false));

  const auto local = runtime->localHealth(context);
  EXPECT_TRUE(local.knownIdle);
  EXPECT_FALSE(local.busy);
  EXPECT_EQ(local.limit, progress.limit);

  Json owing{{"name", "alpha"}, {"state", "healthy"}, {"claimed", 1}, {"poll_stale", false}};
  owing["claimed_escalation_ids"] = {"esc-7"};
  EXPECT_EQ(pass(context, resetsAt + 61s, owing).nudgedLimit, progress.limit);

  const std::string nudge =
      "[talvo] your usage limit has reset. these turns are still waiting on you: esc-7. answer those, oldest first, "
      "and ignore any others.";
  EXPECT_TRUE(eventually([&] { return account.typedLines().size() == 2; }));
  EXPECT_EQ(account.typedLines(), (std::vector<std::string>{prompt, nudge}));
  const auto actions = account.backend.requests("POST", "/api/v1/context_supervisor/actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(Json::parse(actions[0].body)["outcome"], "completed");
  // The nudged turn clears the limit.
  EXPECT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return !progress.limit && progress.lastEvent == "Stop";
  }));
}

TEST_F(CodingAgentChainTest, AnAnnouncedResumeIsNotNudged) {
  // The program continues by itself a few seconds after the limit.
  account.setScenario({{"CLAUDE_STANDIN_LIMIT", "auto-resume"}, {"CLAUDE_STANDIN_RESUME_MS", "8000"}});
  const auto context = startIdle("alpha", 45207);
  const auto reset = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 120s;
  const std::string prompt = "limit: " + std::to_string(reset.time_since_epoch().count());
  operations(*runtime).send(prompt, context);

  ASSERT_TRUE(settles(context, [](const RuntimeProgress& progress) { return progress.limit.has_value(); }));
  ASSERT_TRUE(eventually([&] { return account.screen(context).find("set to continue automatically") != std::string::npos; }));
  EXPECT_TRUE(runtime->localHealth(context).resumesByItself);
  Json owing{{"name", "alpha"}, {"state", "healthy"}, {"claimed", 1}, {"poll_stale", false}};
  EXPECT_EQ(pass(context, std::chrono::system_clock::now(), owing).nudgedLimit, std::nullopt);

  // Its own continue prompt ends the limit; nothing was typed but the first prompt.
  EXPECT_TRUE(settles(context, [](const RuntimeProgress& progress) {
    return !progress.limit && progress.lastEvent == "Stop";
  }));
  EXPECT_EQ(account.typedLines(), std::vector<std::string>{prompt});
  EXPECT_TRUE(account.backend.requests("POST", "/api/v1/context_supervisor/actions").empty());
}

}  // namespace
}  // namespace talvo::runtime
