// Whole supervision passes over real tmux sessions of the coding-agent
// stand-in, reporting to the fake backend over HTTP.
#include <gtest/gtest.h>

#include "../Hosts/TmuxTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisor.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorState.h"
#include "testing/FakeBackend.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;
using tmuxtest::eventually;
using tmuxtest::TmuxAccount;
using namespace std::chrono_literals;

// One context's entry in the health report. poll_stale is fixed at false, so these tests steer the
// supervisor through the state and the claimed count.
Json health(const std::string& name, const std::string& state, int claimed = 0) {
  return {{"name", name}, {"state", state}, {"claimed", claimed}, {"poll_stale", false}};
}

// Wraps the entries in a full report with its settings. With offlineMinutes at 0 an offline
// context is due at the first pass, so a test needs a single tick and no waiting.
Json report(const Json& entries, double offlineMinutes = 0) {
  return {{"contexts", entries},
          {"settings",
           {{"enabled", true},
            {"offline_restart_minutes", offlineMinutes},
            {"stuck_restart_minutes", 10},
            {"restart_backoff_minutes", 2},
            {"max_restarts_per_hour", 3}}}};
}

class RuntimeSupervisorTmuxTest : public ::testing::Test {
 protected:
  // The three POST paths get a default answer up front, so a test has to script nothing but the
  // health report.
  RuntimeSupervisorTmuxTest() {
    for (const char* path : {"/api/v1/events", "/api/v1/context_supervisor/actions", "/api/v1/announce"})
      backend.answer("POST", path, ScriptedAnswer{});
    runtime = std::make_shared<BundledRuntime>(account.runtime());
  }

  // Builds a new supervisor on each call. What one tick must remember for the next therefore can't
  // live in the supervisor object; it has to come from the account's files or the shared runtime.
  RuntimeSupervisor supervisor() { return RuntimeSupervisor(runtime, liveHTTPSend()); }

  // Scripts the body of the health GET that opens a pass. A test calls it again to change what the
  // next tick sees.
  void answerHealth(const Json& body) {
    ScriptedAnswer answer;
    answer.body = body.dump();
    backend.answer("GET", RuntimeSupervisor::healthPath, answer);
  }

  /// The runtime's calls, but for the hooks' progress events; the channel
  /// program's own polls and stops are its business.
  std::vector<std::string> posts() const {
    // Entries are "METHOD path" in the order the backend lists them, so the health GET appears
    // too, and comparing the whole vector checks order as well as content.
    std::vector<std::string> paths;
    for (const auto& request : backend.requests()) {
      if (request.path == "/api/v1/events/slow_agent_progress" || request.path.find("/channel/") != std::string::npos)
        continue;
      paths.push_back(request.method + " " + request.path);
    }
    return paths;
  }

  // Starts a context for real and waits until its progress reads idle. Progress can be absent at
  // first, hence the null check. A timeout is recorded as a failure but does not stop the test,
  // because EXPECT_TRUE carries on.
  RuntimeContext startIdle(const std::string& name, int port) {
    RuntimeContext context(name, port);
    operations(*runtime).start(context);
    EXPECT_TRUE(eventually([&] {
      const auto progress = account.progress(context);
      return progress && progress->state == "idle";
    }));
    return context;
  }

  // The order of these members matters: backend refers into account, and the constructor builds
  // runtime from account, so account must be constructed first and destroyed last.
  TmuxAccount account;
  FakeBackend& backend = account.backend;
  std::shared_ptr<BundledRuntime> runtime;
};

// A session killed behind the runtime's back is started again within one pass, and a second pass
// over the recovered context leaves it alone.
TEST_F(RuntimeSupervisorTmuxTest, GoneSessionIsRestartedAndReported) {
  const auto context = startIdle("alpha", 45101);
  // The "=" makes tmux match the whole session name; without it a name that is a mere prefix of
  // another could hit the wrong session.
  account.tmux({"kill-session", "-t", "=" + context.session(account.connection)});
  ASSERT_FALSE(account.hasSession(context));
  answerHealth(report(Json::array({health("alpha", "offline")})));
  // Drops the traffic of the start above, so that posts() and the count of events below cover the
  // tick alone.
  backend.clearRequests();

  // Kept in a variable so that the second tick can be placed exactly 60 seconds after the first.
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(supervisor().tick(now));

  EXPECT_TRUE(account.hasSession(context));
  // The order is part of the check: read health, report the start, report the supervisor's action,
  // then announce.
  EXPECT_EQ(posts(), (std::vector<std::string>{"GET /api/v1/contexts/health", "POST /api/v1/events",
                                               "POST /api/v1/context_supervisor/actions", "POST /api/v1/announce"}));
  const auto requests = backend.requests("POST", "/api/v1/events");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body)["payload"]["outcome"], "started");
  EXPECT_EQ(requests[0].header("X-Talvo-Auth-Token"), "token-tmux");
  // Read back from disk, which shows that the restart was saved and not just held by the
  // supervisor, a temporary that is already gone.
  const auto state = RuntimeSupervisorState::load(account.connection.accountDirectory() + "/supervisor-state.json");
  EXPECT_EQ(state.contexts.at("alpha").restarts.size(), 1u);

  // Back and idle: nothing more to do.
  ASSERT_TRUE(eventually([&] {
    const auto progress = account.progress(context);
    return progress && progress->state == "idle";
  }));
  answerHealth(report(Json::array({health("alpha", "healthy")})));
  backend.clearRequests();
  EXPECT_TRUE(supervisor().tick(now + 60s));
  // A healthy report costs one GET: no start, no action and no announcement.
  EXPECT_EQ(posts(), (std::vector<std::string>{"GET /api/v1/contexts/health"}));
}

// A restart that collides with a running command must fail at once with the reason, not start the
// session anyway.
TEST_F(RuntimeSupervisorTmuxTest, RestartDuringAUserActionFailsAndIsReported) {
  RuntimeContext context("beta", 45103);
  // Files are generated for a context that should run, but it is never started, so it has no
  // session when the tick begins.
  context.desiredRunning = true;
  context.generate(account.connection);
  answerHealth(report(Json::array({health("beta", "offline")})));
  // Held until the test ends, so the restart inside the tick finds the operation lock taken.
  const RuntimeLock userAction(account.connection.accountDirectory() + "/operation.lock");

  // The tick returns true although the restart failed: a failed restart is an outcome to report,
  // not a failed pass.
  EXPECT_TRUE(supervisor().tick(std::chrono::system_clock::now()));

  EXPECT_FALSE(account.hasSession(context));
  const std::string busy = "A context command is already in progress. Wait for it to finish.";
  const auto starts = backend.requests("POST", "/api/v1/events");
  ASSERT_EQ(starts.size(), 1u);
  // Compares the whole payload, so an extra field or a changed error text fails here.
  EXPECT_EQ(Json::parse(starts[0].body)["payload"],
            (Json{{"context", "beta"}, {"outcome", "failed"}, {"error", busy}}));
  const auto actions = backend.requests("POST", "/api/v1/context_supervisor/actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(Json::parse(actions[0].body)["outcome"], "failed");
  // A failed restart is reported as an event and an action but is not announced, unlike the
  // successful one for alpha.
  EXPECT_TRUE(backend.requests("POST", "/api/v1/announce").empty());
}

// A start whose channel stays silent counts as failed, even though the error text itself says that
// gamma started.
TEST_F(RuntimeSupervisorTmuxTest, RestartWhoseChannelNeverConnectsIsAFailure) {
  // Set before the start, so that the channel program never polls and the wait for it has to run
  // out.
  account.setScenario({{"TALVO_CHANNEL_STANDIN_POLL", "never"}});
  RuntimeContext context("gamma", 45104);
  context.desiredRunning = true;
  context.generate(account.connection);
  answerHealth(report(Json::array({health("gamma", "offline")})));
  // The start's minute-long wait for the channel passes in virtual time.
  auto slow = std::make_shared<BundledRuntime>(account.runtime(std::make_shared<platform::ManualClock>()));

  EXPECT_TRUE(RuntimeSupervisor(slow, liveHTTPSend()).tick(std::chrono::system_clock::now()));

  const auto starts = backend.requests("POST", "/api/v1/events");
  ASSERT_EQ(starts.size(), 1u);
  const Json payload = Json::parse(starts[0].body)["payload"];
  EXPECT_EQ(payload["outcome"], "failed");
  // Searches for the sentence instead of comparing the whole text, so the error may carry more
  // around it.
  EXPECT_NE(payload["error"].get<std::string>().find("gamma started, but its channel has not connected."),
            std::string::npos);
  const auto actions = backend.requests("POST", "/api/v1/context_supervisor/actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(Json::parse(actions[0].body)["outcome"], "failed");
  EXPECT_TRUE(backend.requests("POST", "/api/v1/announce").empty());
}

// An idle context that still owes an answer gets a line typed into its session once its usage
// limit has passed, instead of a restart.
TEST_F(RuntimeSupervisorTmuxTest, IdleSessionIsNudgedAfterItsLimitReset) {
  const auto context = startIdle("alpha", 45102);
  auto progress = *account.progress(context);
  const auto now = std::chrono::system_clock::now();
  // The limit's time lies two minutes before the now given to the tick, so it is already over in
  // this pass.
  progress.limit = RuntimeLimit{"usage_limit", now - 120s, "You've hit your limit"};
  // The hooks are held before the progress is written, so that an update of theirs can't replace
  // the limit set here.
  account.holdHooks(true);
  account.writeProgress(context, progress);
  auto owing = health("alpha", "healthy", 1);
  // The one id matches the claimed count of 1 and comes back in the expected text as "esc-1".
  owing["claimed_escalation_ids"] = {"esc-1"};
  answerHealth(report(Json::array({owing})));
  backend.clearRequests();

  EXPECT_TRUE(supervisor().tick(now));

  const std::string text =
      "[talvo] your usage limit has reset. these turns are still waiting on you: esc-1. answer those, oldest first, "
      "and ignore any others.";
  // Typed text reaches the session with a delay, so wait for a first line before comparing. The
  // comparison then requires exactly one line.
  EXPECT_TRUE(eventually([&] { return !account.typedLines().empty(); }));
  EXPECT_EQ(account.typedLines(), std::vector<std::string>{text});
  const auto actions = backend.requests("POST", "/api/v1/context_supervisor/actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(Json::parse(actions[0].body)["outcome"], "completed");
  // Neither an event nor an announcement is posted, since nothing was started.
  EXPECT_EQ(posts(), (std::vector<std::string>{"GET /api/v1/contexts/health", "POST /api/v1/context_supervisor/actions"}));
}

}  // namespace
}  // namespace talvo::runtime
