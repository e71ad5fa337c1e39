// Starting, adopting, stopping and clearing headless hosts, end to end with
// the channel stand-in.
#include <gtest/gtest.h>

#include "HostsTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime::hoststest {
namespace {

const std::string kRunning = "main is running and connected. Voice and colour are available in its context menu.";

/// The system's clock that tells the test when a start first waits, that is,
/// once it has decided whether to spawn a host or wait for one.
class FirstSleepClock final : public platform::Clock {
 public:
  explicit FirstSleepClock(std::function<void()> onFirstSleep) : onFirstSleep_(std::move(onFirstSleep)) {}
  platform::TimePoint now() const override { return system_.now(); }
  platform::MonotonicPoint monotonicNow() const override { return system_.monotonicNow(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    std::call_once(first_, onFirstSleep_);
    return system_.sleepFor(duration, stop);
  }

 private:
  std::function<void()> onFirstSleep_;
  std::once_flag first_;
  platform::SystemClock system_;
};

class HeadlessLifecycle : public ::testing::Test {
 protected:
  HostFixture fixture;
  RuntimeConnection& connection = fixture.connection;
  RuntimeContext context = fixture.headless("main");

  std::optional<RuntimeContext> stored() { return fixture.runtime().context("main"); }

  template <class Error>
  std::string failureOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const Error& error) {
      return error.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  std::string logOf() { return readFile(fixture.file(context, "headless.log")); }
};

TEST_F(HeadlessLifecycle, StartSpawnsTheLaunchAndWaitsUntilTheHostIsReady) {
  fixture.prepareLaunch(context);
  // Files of an earlier run must not end the wait early.
  writeFile(fixture.file(context, "channel-heartbeat"), R"({"ts":"2026-01-01T00:00:00Z","last_poll_ok":"old"})");
  writeFile(fixture.file(context, "progress.json"), R"({"state":"idle"})");

  EXPECT_EQ(operations(fixture.runtime()).startHeadless(context), kRunning) << logOf();
  EXPECT_TRUE(context.desiredRunning);
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->desiredRunning);
  ASSERT_EQ(fixture.launched().size(), 1u);
  const pid_t host = fixture.launched().front();
  EXPECT_EQ(HeadlessHost::pid(context, connection), host);
  EXPECT_TRUE(fixture.runtime().isRunning(context));

  // What the launch ran: the runtime's helper with the connection file and the name.
  const auto launch = platform::parseJson(readFile(fixture.file(context, "standin-launch.json")));
  EXPECT_EQ(launch["arguments"], (Json{connection.channel(), "headless"}));
  EXPECT_EQ(launch["directory"], context.workspace(connection));

  // A second start finds it ready, after the sign-in check.
  const int queries = fixture.runner.authQueries();
  EXPECT_EQ(operations(fixture.runtime()).startHeadless(context), "main is already running.");
  EXPECT_EQ(fixture.runner.authQueries(), queries + 1);
  EXPECT_EQ(fixture.launched().size(), 1u);

  fixture.runner.signedIn = false;
  EXPECT_FALSE(failureOf<RuntimeAuthenticationRequired>([&] { operations(fixture.runtime()).startHeadless(context); }).empty());
  EXPECT_TRUE(HeadlessHost::running(host));
}

TEST_F(HeadlessLifecycle, SignedOutStartDoesNotSpawnButLeavesFilesAndAReport) {
  fixture.runner.signedIn = false;
  fixture.prepareLaunch(context);
  EXPECT_EQ(failureOf<RuntimeAuthenticationRequired>([&] { operations(fixture.runtime()).startHeadless(context); }),
            "Sign in to Claude in Talvo Settings, then start your context.");
  EXPECT_TRUE(fixture.launched().empty());
  EXPECT_TRUE(std::filesystem::exists(context.workspace(connection)));
  EXPECT_TRUE(stored());
  const auto report = fixture.runtime().authReporter().saved(context);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Sign in to Claude in Talvo Settings, then start your context.");
}

TEST_F(HeadlessLifecycle, AHostThatAsksForSignInFailsTheStartAndKeepsRunning) {
  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_SCENARIO", "sign-in"}});
  EXPECT_THROW(operations(fixture.runtime()).startHeadless(context), RuntimeAuthenticationRequired);
  const auto report = fixture.runtime().authReporter().saved(context);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Claude needs you to sign in");
  ASSERT_EQ(fixture.launched().size(), 1u);
  EXPECT_TRUE(HeadlessHost::running(fixture.launched().front()));
  // The app still shows the sign-in request.
  const auto shown = fixture.runtime().headlessProgress("main");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->statusText({}), "Claude needs you to sign in");
}

TEST_F(HeadlessLifecycle, AHostThatExitsAtOnceFailsWithItsLogTail) {
  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_SCENARIO", "exit"}});
  // The tail is shown: a proxy's password in it is not.
  writeFile(fixture.file(context, "headless.log"), "an earlier run through http://dave:p@ss!word@proxy.corp:3128\n");
  const auto text = failureOf<RuntimeFailure>([&] { operations(fixture.runtime()).startHeadless(context); });
  EXPECT_EQ(text,
            "main's session host exited during startup.\n"
            "an earlier run through http://dave:***@proxy.corp:3128\n"
            "talvo-channel: starting the session host\n"
            "talvo-channel: Claude could not be started\n"
            "talvo-channel: giving up");
  // A failed start undoes nothing.
  EXPECT_TRUE(stored()->desiredRunning);
}

TEST_F(HeadlessLifecycle, TimeOutTextsSayWhetherTheChannelConnected) {
  const struct {
    std::map<std::string, std::string> scenario;
    bool polls;
    const char* reason;
  } cases[] = {
      {{{"TALVO_CHANNEL_STANDIN_SCENARIO", "starting"}}, true, "Claude has not finished starting"},
      // Progress has left "starting", but the channel never polled.
      {{{"TALVO_CHANNEL_STANDIN_POLL", "never"}}, false, "its channel has not connected"},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<SteppingClock>(5ms);
    // The minute runs out only once the host has said what it is, written its
    // pid file and got as far as the case needs: polled, or left "starting".
    clock->holdUntil = [&] {
      if (logOf().find("session host for main") == std::string::npos || !HeadlessHost::pid(context, connection)) {
        return false;
      }
      if (c.polls) return HeadlessHost::pollSucceeded(context, connection);
      const auto progress = HeadlessProgress::read(context, connection);
      return progress && progress->state != "starting";
    };
    std::filesystem::remove(fixture.file(context, "headless.log"));
    fixture.prepareLaunch(context, c.scenario);
    const auto text = failureOf<RuntimeFailure>([&] { operations(fixture.runtime(clock)).startHeadless(context); });
    EXPECT_EQ(text, std::string("main started, but ") + c.reason + ". No extra permissions were approved.\n" +
                        "talvo-channel: session host for main on port " + std::to_string(context.port));
    EXPECT_GE(clock->sleeps, 240);
    // The host is left running.
    EXPECT_TRUE(HeadlessHost::pid(context, connection));
    operations(fixture.runtime()).stopHeadless(context);
  }
}

TEST_F(HeadlessLifecycle, AHostComingUpIsAdoptedNotSpawnedAgain) {
  // The host stays "starting" until the start has made its choice, however
  // slowly the start comes to it.
  const auto gate = fixture.directory.path() / "ready-gate";
  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_READY_FILE", gate.string()}});
  const pid_t host = fixture.launch(context);
  ASSERT_TRUE(eventually([&] { return HeadlessHost::pid(context, connection).has_value(); })) << logOf();
  const std::string contextFile = readFile(context.contextFile(connection));

  auto clock = std::make_shared<FirstSleepClock>([gate] { writeFile(gate, ""); });
  EXPECT_EQ(operations(fixture.runtime(clock)).startHeadless(context), kRunning) << logOf();
  EXPECT_EQ(fixture.launched(), std::vector<pid_t>{host});
  EXPECT_FALSE(context.desiredRunning);
  EXPECT_EQ(readFile(context.contextFile(connection)), contextFile);
}

TEST_F(HeadlessLifecycle, AStaleHostIsStoppedAndReplaced) {
  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_READY_MS", "60000"}});
  const pid_t stale = fixture.launch(context);
  ASSERT_TRUE(eventually([&] { return HeadlessHost::pid(context, connection).has_value(); })) << logOf();
  ASSERT_TRUE(eventually([&] { return HeadlessHost::heartbeatAge(context, connection).has_value(); }));

  // 180 seconds on: the heartbeat written just now is at least that old. The
  // replacement must come up in real time, so only the offset is virtual.
  auto later = std::make_shared<OffsetClock>(180s);
  fixture.prepareLaunch(context);
  EXPECT_EQ(operations(fixture.runtime(later)).startHeadless(context), kRunning);
  ASSERT_EQ(fixture.launched().size(), 2u);
  EXPECT_FALSE(processExists(stale));
  EXPECT_EQ(HeadlessHost::pid(context, connection), fixture.launched().back());
  EXPECT_TRUE(context.desiredRunning);
}

TEST_F(HeadlessLifecycle, AnotherContextsHostInThePidFileIsNeitherAdoptedNorStopped) {
  auto other = fixture.headless("other");
  fixture.prepareLaunch(other);
  const pid_t otherHost = fixture.launch(other);
  ASSERT_TRUE(eventually([&] { return HeadlessHost::pid(other, connection).has_value(); }));

  RuntimeFiles::directory(context.directory(connection));
  writeFile(context.headlessPIDFile(connection), std::to_string(otherHost));
  operations(fixture.runtime()).stopHeadless(context);
  EXPECT_TRUE(HeadlessHost::running(otherHost));
  EXPECT_FALSE(std::filesystem::exists(context.headlessPIDFile(connection)));

  writeFile(context.headlessPIDFile(connection), std::to_string(otherHost));
  fixture.prepareLaunch(context);
  EXPECT_EQ(operations(fixture.runtime()).startHeadless(context), kRunning);
  EXPECT_EQ(fixture.launched().size(), 2u);
  EXPECT_TRUE(HeadlessHost::running(otherHost));
}

TEST_F(HeadlessLifecycle, StopEndsTheHostAndRemovesItsPidFile) {
  fixture.prepareLaunch(context);
  operations(fixture.runtime()).startHeadless(context);
  const pid_t host = *HeadlessHost::pid(context, connection);
  const auto started = std::chrono::steady_clock::now();
  operations(fixture.runtime()).stopHeadless(context);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(processExists(host));
  EXPECT_FALSE(std::filesystem::exists(context.headlessPIDFile(connection)));
  EXPECT_TRUE(std::filesystem::exists(context.heartbeatFile(connection)));
  EXPECT_FALSE(fixture.runtime().isRunning(context));
  // Stopping again, with nothing there, succeeds.
  operations(fixture.runtime()).stopHeadless(context);
}

TEST_F(HeadlessLifecycle, AHostThatIgnoresSIGTERMIsKilledWithItsGroupAfterTheGrace) {
  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_TERM", "ignore"}});
  operations(fixture.runtime()).startHeadless(context);
  const pid_t host = *HeadlessHost::pid(context, connection);
  auto clock = std::make_shared<SteppingClock>(2ms);
  const auto started = clock->now();
  operations(fixture.runtime(clock)).stopHeadless(context);
  EXPECT_GE(clock->now() - started, 5s);
  EXPECT_LE(clock->now() - started, 5s + 100ms + 20 * 50ms);
  EXPECT_TRUE(eventually([&] { return !processExists(host); }, 10s));
  EXPECT_FALSE(std::filesystem::exists(context.headlessPIDFile(connection)));
}

TEST_F(HeadlessLifecycle, ACancelledStopStillRemovesThePidFile) {
  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_TERM", "ignore"}});
  operations(fixture.runtime()).startHeadless(context);
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_THROW(operations(fixture.runtime()).stopHeadless(context, cancel.get_token()), RuntimeCancellation);
  EXPECT_FALSE(std::filesystem::exists(context.headlessPIDFile(connection)));
}

TEST_F(HeadlessLifecycle, ClearGoesThroughTheControlEndpoint) {
  EXPECT_EQ(failureOf<RuntimeFailure>([&] { operations(fixture.runtime()).clearHeadless(context, false); }),
            "main is not running. It was not cleared.");

  fixture.prepareLaunch(context);
  operations(fixture.runtime()).startHeadless(context);
  EXPECT_EQ(operations(fixture.runtime()).clearHeadless(context, false), "Cleared main. Workspace notes are preserved.");
  EXPECT_EQ(operations(fixture.runtime()).clearHeadless(context, true), "Cleared main without a wrap-up.");
  const auto requests = readFile(fixture.file(context, "control-requests.jsonl"));
  EXPECT_EQ(requests,
            R"({"action":"clear","authorized":true,"body":"{\"action\":\"clear\"}","contentType":"application/json"})"
            "\n"
            R"({"action":"clear-now","authorized":true,"body":"{\"action\":\"clear-now\"}","contentType":"application/json"})"
            "\n");
}

TEST_F(HeadlessLifecycle, ARefusedOrGarbledClearFails) {
  const struct {
    const char* control;
    const char* text;
  } cases[] = {
      {"fail", "main deferred clearing to preserve work."},
      {"garbage", "main's session host did not answer (HTTP 404)."},
  };
  for (const auto& c : cases) {
    fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_CONTROL", c.control}});
    operations(fixture.runtime()).startHeadless(context);
    EXPECT_EQ(failureOf<RuntimeFailure>([&] { operations(fixture.runtime()).clearHeadless(context, false); }), c.text);
    operations(fixture.runtime()).stopHeadless(context);
  }
}

TEST_F(HeadlessLifecycle, ASlowClearIsWaitedFor) {
  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_CONTROL", "slow"},
                                  {"TALVO_CHANNEL_STANDIN_CONTROL_MS", "1500"}});
  operations(fixture.runtime()).startHeadless(context);
  EXPECT_EQ(operations(fixture.runtime()).clearHeadless(context, true), "Cleared main without a wrap-up.");
}

TEST_F(HeadlessLifecycle, RecoveryGuardProtectsOnlyALiveHostThatIsNotIdle) {
  auto& runtime = fixture.runtime();
  runtime.requireHeadlessIdle(context);  // no host

  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_STATE", "idle"}, {"TALVO_CHANNEL_STANDIN_AGENTS", "a1"}});
  operations(runtime).startHeadless(context);
  EXPECT_EQ(failureOf<RuntimeFailure>([&] { runtime.requireHeadlessIdle(context); }),
            "main is busy or waiting for permission; recovery was cancelled.");
  // A stale host may be restarted whatever it says.
  auto later = std::make_shared<SteppingClock>(1ms, std::chrono::system_clock::now() + 181s);
  fixture.runtime(later).requireHeadlessIdle(context);

  writeFile(context.stateFile(connection), "{");
  EXPECT_EQ(failureOf<RuntimeFailure>([&] { runtime.requireHeadlessIdle(context); }),
            "Session state is unknown; recovery was cancelled.");
  writeFile(context.stateFile(connection), R"({"state":"idle","activeAgents":[]})");
  runtime.requireHeadlessIdle(context);
}

TEST_F(HeadlessLifecycle, HealthOfAHeadlessContext) {
  auto& runtime = fixture.runtime();
  RuntimeFiles::directory(context.directory(connection));
  EXPECT_EQ(runtime.headlessHealth(context), RuntimeLocalHealth{});

  fixture.prepareLaunch(context, {{"TALVO_CHANNEL_STANDIN_STATE", "busy"}});
  operations(runtime).startHeadless(context);
  const auto health = runtime.headlessHealth(context);
  EXPECT_TRUE(health.present);
  EXPECT_TRUE(health.busy);
  EXPECT_FALSE(health.dead);
  EXPECT_TRUE(health.lastActivity);
}

}  // namespace
}  // namespace talvo::runtime::hoststest
