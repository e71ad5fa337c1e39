/*
 * Drives SetupModel through its setup steps (link, claude, agent, keep running, try it) with fakes
 * standing in for the host, Claude, defaults, services and session. A test sets plain fields on
 * the fakes, runs one of the model's coroutines to its end with runTask, then reads the model's
 * state and the JSON reports the fake host collected. Tests about overlapping work hold an answer
 * back with a promise, start the call without waiting, and use waitUntil to see how far it got.
 * Time comes from a manual clock, so a reply's age relative to the try-it step is exact.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPromise>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Setup/SetupClaude.h"
#include "TalvoMac/Setup/SetupHost.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Setup/SetupSession.h"
#include "TalvoMacTestSupport/Platform/FakeAgentService.h"
#include "TalvoMacTestSupport/Platform/FakeDefaults.h"
#include "TalvoMacTestSupport/Platform/FakeLoginItem.h"
#include "TalvoMacTestSupport/Setup/FakeSetupClaude.h"
#include "TalvoMacTestSupport/Setup/FakeSetupHost.h"
#include "TalvoMacTestSupport/Setup/FakeSetupSession.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using platform::Json;

// A logged-in account; together with a path to the claude binary this is enough for the claude
// step to count as ready, even without a version.
ClaudeAuthStatus pro() {
  ClaudeAuthStatus status;
  status.loggedIn = true;
  status.subscriptionType = "pro";
  return status;
}

// Only the id and creation time vary, because the try-it tests turn on whether a reply is older or
// newer than tryItSince.
kit::LedgerEvent reply(std::string id, platform::TimePoint createdAt) {
  return kit::LedgerEvent(std::move(id), "agent_response", "slow_agent", createdAt,
                          R"({"message":"Hello from your Mac.","agent":"slow","escalation_id":"esc-1"})", false,
                          std::nullopt, true);
}

class SetupModelTest : public testing::AppTest {
 protected:
  // The member fakes are already built when this body runs, so the options can share them. The
  // model sees later changes to host, claude and defaults, which is why tests may set them after
  // construction.
  SetupModelTest() {
    SetupModel::Options options;
    options.agent = agent;
    options.loginItem = loginItem;
    options.clock = clock;
    model = std::make_unique<SetupModel>(host, claude, defaults, options);
  }
  // The model goes first, then the event loop turns briefly so that work already queued runs while
  // the fakes still exist.
  void TearDown() override {
    model.reset();
    spinEventLoop(20ms);
  }

  /// Claude Code ready, the default context here, the agent and login item enabled.
  void everythingButTryIt() {
    claude.path = "/usr/local/bin/claude";
    claude.authStatus = pro();
    claude.claudeVersion = "2.1.0";
    host.localContexts = {"talvo"};
    agent->current = ServiceStatus::enabled;
    loginItem->current = ServiceStatus::enabled;
  }

  // Needs at least one report, since back() on an empty container is undefined. The reference
  // points into the last report, so read it before another refresh adds one.
  const Json& lastPayload() const { return host.reports.back()["payload"]; }

  /// A model whose agent service runs systemctl through `run`.
  std::unique_ptr<SetupModel> modelRunningSystemctl(runtime::RuntimeRunner run) {
    // Only the agent service differs from the fixture's own model. Host, claude and defaults are
    // the same objects, so reports from both models would land in the same list.
    SetupModel::Options options;
    options.agent = std::make_shared<SystemdAgentService>("/usr/lib/talvo/runtime/TalvoRuntime", std::move(run));
    options.loginItem = loginItem;
    options.clock = clock;
    return std::make_unique<SetupModel>(host, claude, defaults, options);
  }

  // Members are destroyed in reverse order, so model, declared last, goes before the fakes it
  // uses. Keep it last.
  FakeSetupHost host;
  FakeSetupClaude claude;
  FakeDefaults defaults;
  // Shared, so that the options and the test hold the same object and a test can change its status
  // while a model uses it.
  std::shared_ptr<FakeAgentService> agent = std::make_shared<FakeAgentService>();
  std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // Handed to each call rather than to the constructor; a null pointer means there is no session.
  FakeSetupSession session;
  std::unique_ptr<SetupModel> model;
};

TEST_F(SetupModelTest, FirstRefreshReportsOnceAndIdenticalRefreshesStayQuiet) {
  runTask(model->refresh(&session));
  ASSERT_EQ(host.reports.size(), 1u);
  const Json& body = host.reports[0];
  EXPECT_EQ(body["event_type"], "mac_setup_step");
  EXPECT_EQ(body["source"], "mac");
  EXPECT_TRUE(body["event_id"].get<std::string>().starts_with("mac-mac_setup_step-"));
  // The nulls are part of the contract: a payload that left those keys out would not compare
  // equal.
  const Json expected = {
      {"step", "claude"},
      {"state", {{"claude", "notInstalled"}, {"agent", "notStarted"}, {"keep_running", "off"}}},
      {"claude_version", nullptr},
      {"subscriptionType", nullptr},
      {"agentError", nullptr},
      {"app_version", AppIdentity::shortVersion().toStdString()},
  };
  EXPECT_EQ(body["payload"], expected);
  EXPECT_TRUE(model->facts().hasSession);
  EXPECT_EQ(claude.refreshes, 1);

  runTask(model->refresh(&session));
  EXPECT_EQ(host.reports.size(), 1u);

  // The hosted contexts alone count as a change, though the payload reads the same.
  host.localContexts = {"work"};
  // "work" is not the default context, so the agent step stays notStarted and the payload cannot
  // differ.
  runTask(model->refresh(&session));
  ASSERT_EQ(host.reports.size(), 2u);
  EXPECT_EQ(lastPayload(), expected);
}

TEST_F(SetupModelTest, WithoutSessionTheReportIsStillHandedOn) {
  // The live row must not show up in the facts, because this session is never passed to the
  // refresh.
  session.rows = {kit::SlowAgentContext{.name = "talvo", .live = true}};
  runTask(model->refresh(nullptr));
  EXPECT_FALSE(model->facts().hasSession);
  EXPECT_TRUE(model->facts().health.empty());
  ASSERT_TRUE(model->state());
  // Claude is not installed here either, yet link is the step shown: it comes before claude.
  EXPECT_EQ(model->state()->current(), SetupStep::link);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(lastPayload()["step"], "link");
}

TEST_F(SetupModelTest, EverythingDoneReportsComplete) {
  everythingButTryIt();
  // Without this flag the try-it step would still be open and the report would not read
  // "complete".
  defaults.setValue(SetupModel::firstReplySeenKey, true);
  runTask(model->refresh(&session));
  ASSERT_TRUE(model->state());
  // No current step means that each one is done; the report spells this as "complete".
  EXPECT_EQ(model->state()->current(), std::nullopt);
  const Json expected = {
      {"step", "complete"},
      {"state", {{"claude", "ready"}, {"agent", "runningHere"}, {"keep_running", "on"}}},
      {"claude_version", "2.1.0"},
      {"subscriptionType", "pro"},
      {"agentError", nullptr},
      {"app_version", AppIdentity::shortVersion().toStdString()},
  };
  EXPECT_EQ(lastPayload(), expected);
}

TEST_F(SetupModelTest, SignInInProgressUsesTheAccountAsItStands) {
  claude.signingIn = true;
  claude.path = "/usr/local/bin/claude";
  claude.authStatus = pro();
  runTask(model->refresh(&session));
  // While a sign-in runs, refresh does not ask Claude again and works from the path and account
  // already held.
  EXPECT_EQ(claude.refreshes, 0);
  EXPECT_EQ(model->state()->claude, ClaudeSetup::ready);
}

TEST_F(SetupModelTest, KeepRunningStatusFollowsModeAndSwitch) {
  agent->current = ServiceStatus::enabled;
  loginItem->current = ServiceStatus::enabled;
  EXPECT_EQ(runTask(model->keepRunningStatus()).setup, KeepRunningSetup::on);
  host.keepAlive = false;  // the agent reads as not registered
  // The service still says enabled, but the host's switch being off is enough to turn the step
  // off.
  EXPECT_EQ(runTask(model->keepRunningStatus()).setup, KeepRunningSetup::off);
  // No service manager: the agent cannot be registered, which the step says before a press.
  agent->current = ServiceStatus::notFound;
  // The second member is true where the agent cannot be registered.
  EXPECT_EQ(runTask(model->keepRunningStatus()), (SetupModel::KeepRunningStatus{KeepRunningSetup::off, true}));
  // Once pressed, what can be had is had: the switch and the login item.
  host.keepAlive = true;
  EXPECT_EQ(runTask(model->keepRunningStatus()), (SetupModel::KeepRunningStatus{KeepRunningSetup::on, true}));
  loginItem->current = ServiceStatus::notRegistered;
  EXPECT_EQ(runTask(model->keepRunningStatus()), (SetupModel::KeepRunningStatus{KeepRunningSetup::off, true}));
  loginItem->current = ServiceStatus::enabled;
  host.runMode = runtime::RuntimeMode::developer;  // the agent does not count
  // The service is still notFound, yet the second member is false: in developer mode the login
  // item alone decides.
  EXPECT_EQ(runTask(model->keepRunningStatus()), (SetupModel::KeepRunningStatus{KeepRunningSetup::on, false}));
}

TEST_F(SetupModelTest, ASlowSystemctlLeavesTheGuiThreadTurning) {
  everythingButTryIt();
  // A systemctl that answers only when the test lets it.
  struct SlowSystemctl {
    // A promise and an atomic cannot be copied, so the struct sits behind a shared_ptr that the
    // runner captures. This also keeps it alive for a runner call that outlasts the test body.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    // Atomic because the runner counts on another thread while the test polls on this one.
    std::atomic<int> asked = 0;
  };
  const auto slow = std::make_shared<SlowSystemctl>();
  const runtime::RuntimeRunner run = [slow](const runtime::RuntimeCommand& command, std::chrono::duration<double>) {
    ++slow->asked;
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"--user", "is-enabled", "io.talvo.mac.runtime.service"}));
    // Bounded, so that a GUI thread held in here fails the test instead of hanging it.
    if (slow->answered.wait_for(5s) != std::future_status::ready) return runtime::RuntimeResult{1, "disabled"};
    return runtime::RuntimeResult{0, "enabled"};
  };
  const std::unique_ptr<SetupModel> made = modelRunningSystemctl(run);
  SetupModel& setup = *made;

  kit::detach(&setup, [&] { return setup.refresh(&session); });
  // From here on the refresh is known to be waiting inside the runner.
  ASSERT_TRUE(waitUntil([&] { return slow->asked == 1; }));
  bool turned = false;
  // A zero timer fires only when this thread's event loop turns, so turned becoming true shows
  // that the runner is not holding the thread.
  QTimer::singleShot(0, &setup, [&] { turned = true; });
  ASSERT_TRUE(waitUntil([&] { return turned; }));
  EXPECT_FALSE(setup.state()) << "the refresh finished before systemctl answered";

  slow->answer.set_value();
  ASSERT_TRUE(waitUntil([&] { return setup.state().has_value(); }));
  // "enabled" with exit code 0, plus the enabled login item, gives on. The runner's timeout
  // answer, "disabled", would fail here.
  EXPECT_EQ(setup.state()->keepRunning, KeepRunningSetup::on);
}

TEST_F(SetupModelTest, AnOlderRefreshAnsweringLastNeitherAppliesNorReports) {
  everythingButTryIt();
  // The first systemctl answers "disabled" when the test lets it; later ones "enabled" at once.
  struct FirstSlowSystemctl {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> asked = 0;
    std::atomic<int> returned = 0;
  };
  const auto slow = std::make_shared<FirstSlowSystemctl>();
  const runtime::RuntimeRunner run = [slow](const runtime::RuntimeCommand&, std::chrono::duration<double>) {
    // The increment and the read are one atomic step, so exactly one call sees 1 even if two
    // arrive together.
    const bool first = ++slow->asked == 1;
    // The wait's result does not matter: the first call answers "disabled" either way.
    if (first) slow->answered.wait_for(5s);
    ++slow->returned;
    return first ? runtime::RuntimeResult{1, "disabled"} : runtime::RuntimeResult{0, "enabled"};
  };
  const std::unique_ptr<SetupModel> made = modelRunningSystemctl(run);
  SetupModel& setup = *made;

  kit::detach(&setup, [&] { return setup.refresh(&session); });
  ASSERT_TRUE(waitUntil([&] { return slow->asked == 1; }));
  // The newer refresh runs to its end while the older one is still stuck in its systemctl call.
  runTask(setup.refresh(&session));
  ASSERT_TRUE(setup.state().has_value());
  EXPECT_EQ(setup.state()->keepRunning, KeepRunningSetup::on);
  const std::size_t reports = host.reports.size();

  slow->answer.set_value();
  // Both runner calls are through, but the older result still has to travel back to this thread
  // before it could do harm.
  ASSERT_TRUE(waitUntil([&] { return slow->returned == 2; }));
  spinEventLoop(100ms);  // the older answer is back on this thread
  // Had the older refresh been applied, its "disabled" would turn this to off and, as a changed
  // payload, add a report.
  EXPECT_EQ(setup.state()->keepRunning, KeepRunningSetup::on);
  EXPECT_EQ(host.reports.size(), reports);
  EXPECT_EQ(lastPayload()["state"]["keep_running"], "on");
}

TEST_F(SetupModelTest, TheLinkStepFollowsTheSessionBeforeClaudeAnswers) {
  everythingButTryIt();
  runTask(model->refresh(&session));
  ASSERT_TRUE(model->state()->isDone(SetupStep::link));
  QPromise<void> claudeAnswers;
  // Started but not finished, so a refresh of the fake Claude stays suspended until finish()
  // below.
  claudeAnswers.start();
  claude.answered = claudeAnswers.future();

  // The session ends: the link step is open again while Claude's status is still being read.
  QCoro::Task<void> ended = model->refresh(nullptr);
  ASSERT_EQ(claude.refreshes, 2);
  EXPECT_EQ(model->state()->current(), SetupStep::link);
  EXPECT_EQ(lastPayload()["step"], "link");

  // A new session starts before that refresh ends, which then answers with no say.
  QCoro::Task<void> started = model->refresh(&session);
  EXPECT_TRUE(model->state()->isDone(SetupStep::link));
  claudeAnswers.finish();
  // The older refresh, which was given no session, is waited for first; hasSession must still be
  // true afterwards.
  runTask(std::move(ended));
  runTask(std::move(started));
  EXPECT_TRUE(model->facts().hasSession);
  EXPECT_EQ(model->state()->current(), SetupStep::tryIt);
  EXPECT_EQ(lastPayload()["step"], "tryIt");
}

TEST_F(SetupModelTest, AutoPresent) {
  // Skipping holds for the life of this model: autoPresent returns before it refreshes, reports or
  // presents.
  model->skip();
  runTask(model->autoPresent(&session));
  EXPECT_EQ(claude.refreshes, 0);
  EXPECT_FALSE(model->isPresented());
  EXPECT_TRUE(host.reports.empty());

  SetupModel::Options options;
  options.agent = agent;
  options.loginItem = loginItem;
  options.clock = clock;
  // A new model is needed because the first one stays skipped.
  SetupModel fresh(host, claude, defaults, options);
  fresh.setPresented(true);
  // Already on screen, so there is nothing to decide: no refresh runs and the state stays unset.
  runTask(fresh.autoPresent(&session));
  EXPECT_EQ(claude.refreshes, 0);
  EXPECT_FALSE(fresh.state());

  // Closing is not skipping, so the next autoPresent may show the setup again.
  fresh.close();
  runTask(fresh.autoPresent(&session));  // Claude Code missing
  EXPECT_EQ(claude.refreshes, 1);
  EXPECT_TRUE(fresh.isPresented());
  EXPECT_FALSE(fresh.skipped());
}

TEST_F(SetupModelTest, AutoPresentStaysHiddenOnceTheFirstThreeStepsAreDone) {
  everythingButTryIt();
  loginItem->current = ServiceStatus::notRegistered;  // keep running off
  runTask(model->autoPresent(&session));
  EXPECT_FALSE(model->isPresented());
  // The refresh that decides about presenting still reports, even though the setup stays hidden.
  EXPECT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(lastPayload()["step"], "keepRunning");
}

TEST_F(SetupModelTest, StartAgentStartsTheDefaultContextWithTrimmedCharter) {
  claude.path = "/usr/local/bin/claude";
  claude.authStatus = pro();
  // Spaces, tabs and newlines are cut from both ends; the blanks between the words stay.
  runTask(model->startAgent(" \n Keep answers short.\t\n", &session));
  ASSERT_EQ(host.starts.size(), 1u);
  ContextStartOptions expected;
  expected.name = "talvo";
  expected.charter = "Keep answers short.";
  EXPECT_EQ(host.starts[0], expected);
  EXPECT_EQ(session.refreshes, 1);
  EXPECT_EQ(model->state()->agent, AgentSetup::runningHere);
  EXPECT_FALSE(model->startingAgent());
  EXPECT_FALSE(model->agentError());

  // Already running: only a refresh.
  runTask(model->startAgent("other", &session));
  // The charter "other" is dropped, because a running default context is not started again.
  EXPECT_EQ(host.starts.size(), 1u);

  // With the default context gone the next call starts it again. A charter of blanks trims to the
  // empty string, and a missing session does not stop the start.
  host.localContexts.clear();
  runTask(model->startAgent("   ", nullptr));
  ASSERT_EQ(host.starts.size(), 2u);
  EXPECT_EQ(host.starts[1].charter, "");
}

TEST_F(SetupModelTest, FailedStartKeepsTheStepOpenWithItsReason) {
  struct Case {
    std::optional<std::string> hostError;
    std::string shown;
  };
  // The host's own reason is shown as it is; when the host gives none, the model supplies a
  // general one.
  const Case cases[] = {
      {"Install Claude Code from Talvo Settings first.", "Install Claude Code from Talvo Settings first."},
      {std::nullopt, "Talvo is finishing another command. Try again in a moment."},
  };
  for (const Case& c : cases) {
    // A host for each case, so that its report count begins at zero.
    FakeSetupHost failing;
    failing.startResult = false;
    failing.startFailure = c.hostError;
    SetupModel::Options options;
    options.agent = agent;
    options.loginItem = loginItem;
    options.clock = clock;
    SetupModel setup(failing, claude, defaults, options);
    runTask(setup.startAgent("", &session));
    EXPECT_EQ(setup.agentError(), c.shown);
    EXPECT_EQ(setup.state()->agent, AgentSetup::notStarted);
    // The first refresh and the one after the failure, which differs only by its error.
    ASSERT_EQ(failing.reports.size(), 2u);
    EXPECT_EQ(failing.reports[1]["payload"]["agentError"], c.shown);

    // The context running meanwhile does not hide the failure.
    failing.localContexts = {"talvo"};
    runTask(setup.refresh(&session));
    EXPECT_EQ(setup.state()->agent, AgentSetup::notStarted);
  }
}

TEST_F(SetupModelTest, AgentStepHeldAtNotStartedWhileTheStartRuns) {
  QPromise<bool> promise;
  promise.start();
  // The fake records the start and then waits on this future, so a non-empty starts list below
  // means the call is under way.
  host.gate = promise.future();
  kit::detach(model.get(), [this] { return model->startAgent("", &session); });
  ASSERT_TRUE(waitUntil([&] { return !host.starts.empty(); }));
  EXPECT_TRUE(model->startingAgent());

  host.localContexts = {"talvo"};  // already up while the start call is still out
  runTask(model->refresh(&session));
  EXPECT_EQ(model->state()->agent, AgentSetup::notStarted);

  // The result must be added before finish(), which lets the start call go on to its closing
  // refresh.
  promise.addResult(true);
  promise.finish();
  ASSERT_TRUE(waitUntil([&] { return model->state()->agent == AgentSetup::runningHere; }));
  EXPECT_FALSE(model->startingAgent());
}

TEST_F(SetupModelTest, TurnOnKeepRunning) {
  runTask(model->turnOnKeepRunning(&session));
  EXPECT_EQ(host.keepAliveWrites, std::vector<bool>{true});
  EXPECT_EQ(loginItem->calls, std::vector<std::string>{"register"});
  EXPECT_FALSE(model->keepRunningError());
  EXPECT_EQ(claude.refreshes, 1);

  // An enabled login item is not registered again.
  runTask(model->turnOnKeepRunning(&session));
  EXPECT_EQ(loginItem->calls.size(), 1u);
}

TEST_F(SetupModelTest, TurnOnKeepRunningInDeveloperModeOnlyAddsTheLoginItem) {
  host.runMode = runtime::RuntimeMode::developer;
  runTask(model->turnOnKeepRunning(&session));
  // The agent does not count in developer mode, so the switch is left untouched and the login item
  // alone turns the step on.
  EXPECT_TRUE(host.keepAliveWrites.empty());
  EXPECT_EQ(loginItem->calls, std::vector<std::string>{"register"});
  EXPECT_EQ(model->state()->keepRunning, KeepRunningSetup::on);
}

TEST_F(SetupModelTest, LoginItemFailureKeepsTheRest) {
  loginItem->failure = "The autostart folder is read-only.";
  runTask(model->turnOnKeepRunning(&session));
  // The system's reason is appended to a fixed sentence, and the failure stops neither the switch
  // nor the refresh.
  EXPECT_EQ(model->keepRunningError(),
            "The system didn't add Talvo to startup applications. The autostart folder is read-only.");
  EXPECT_EQ(host.keepAliveWrites, std::vector<bool>{true});
  EXPECT_EQ(claude.refreshes, 1);
  EXPECT_EQ(model->state()->keepRunning, KeepRunningSetup::off);

  runTask(model->turnOnKeepRunning(&session));
  // An error does not outlive the next attempt.
  EXPECT_FALSE(model->keepRunningError());
}

TEST_F(SetupModelTest, FirstReplyCompletesTryItOnlyAfterTheStepBegan) {
  everythingButTryIt();
  // One second before the step begins, so it must not complete the step although it is already in
  // the session.
  session.add(reply("early", clock->now() - 1s));
  runTask(model->refresh(&session));
  ASSERT_EQ(model->state()->current(), SetupStep::tryIt);
  // The step's clock starts when the refresh first finds try-it current. With that moment as 0 s,
  // "early" lies at -1 s and "late" at 5 s.
  EXPECT_EQ(model->tryItSince(), clock->now());
  EXPECT_FALSE(defaults.boolValue(SetupModel::firstReplySeenKey));

  clock->advance(5s);
  session.add(reply("late", clock->now()));
  const int refreshes = claude.refreshes;
  model->noteConversation(&session);
  // The flag is written before noteConversation returns; the state and report follow with the
  // later refresh.
  EXPECT_EQ(defaults.boolValue(SetupModel::firstReplySeenKey), true);
  EXPECT_EQ(claude.refreshes, refreshes);  // the refresh runs on a later turn
  ASSERT_TRUE(waitUntil([&] { return model->state()->current() == std::nullopt; }));
  EXPECT_EQ(lastPayload()["step"], "complete");

  // Seen already: nothing is examined or scheduled.
  const int after = claude.refreshes;
  model->noteConversation(&session);
  spinEventLoop(20ms);
  EXPECT_EQ(claude.refreshes, after);
}

TEST_F(SetupModelTest, TryAgainRestartsTheClockWithoutReport) {
  everythingButTryIt();
  runTask(model->refresh(&session));
  clock->advance(5s);
  session.add(reply("first", clock->now()));
  model->noteConversation(&session);
  ASSERT_TRUE(waitUntil([&] { return model->state()->current() == std::nullopt; }));
  const std::size_t reports = host.reports.size();

  clock->advance(5s);
  int changes = 0;
  QObject::connect(model.get(), &SetupModel::changed, [&] { ++changes; });
  // Works on the spot, without a refresh: one change signal, the flag cleared and the clock moved
  // to now.
  model->tryAgain();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(model->state()->current(), SetupStep::tryIt);
  EXPECT_EQ(defaults.boolValue(SetupModel::firstReplySeenKey), false);
  EXPECT_EQ(model->tryItSince(), clock->now());
  EXPECT_EQ(host.reports.size(), reports);

  // The old reply predates the new clock.
  runTask(model->refresh(&session));
  // Gives a refresh that was wrongly scheduled the chance to run before the checks that nothing
  // changed.
  spinEventLoop(20ms);
  EXPECT_EQ(defaults.boolValue(SetupModel::firstReplySeenKey), false);
  EXPECT_EQ(model->state()->current(), SetupStep::tryIt);
}

}  // namespace
}  // namespace talvo::mac
