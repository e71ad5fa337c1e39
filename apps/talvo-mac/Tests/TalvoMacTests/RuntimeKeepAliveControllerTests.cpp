#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "FakePowerBus.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoMac/Host/RuntimeAgentRegistration.h"
#include "TalvoMac/Host/RuntimeKeepAliveController.h"
#include "TalvoMac/Platform/PlatformError.h"
#include "TalvoMacTestSupport/Platform/FakeAgentService.h"
#include "WorkSettled.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::spinEventLoop;
using runtime::RuntimeConnection;
using runtime::RuntimeContext;
using runtime::RuntimeKeepAliveCheck;
using runtime::RuntimeKeepAliveConfiguration;

using testing::FakePowerBus;

/// The default leaves room for a machine running several test suites at once.
bool waitUntilSettled(const std::function<bool()>& done) { return kit::testing::waitUntil(done); }

class RuntimeKeepAliveControllerTest : public testing::AppTest {
 protected:
  RuntimeKeepAliveControllerTest() {
    const fs::path tools = profile.root() / "tools";
    fs::create_directories(tools);
    for (const char* tool : {"TalvoRuntime", "talvo-channel", "tmux", "claude"}) {
      std::ofstream(tools / tool) << "#!/bin/sh\n";
      fs::permissions(tools / tool, fs::perms::owner_all);
    }
    connection = RuntimeConnection("https://talvo.example", "user-1", {{"X-Talvo-Auth-Token", "token"}}, tools.string(),
                                   (profile.home() / ".talvo/mac-runtime").string(), (tools / "claude").string(),
                                   runtime::RuntimePermission::automatic, profile.home().string());
    other = connection;
    other.userID = "user-2";
    agent->current = ServiceStatus::notRegistered;
  }

  RuntimeKeepAliveController::Options options() {
    // Jobs may outlive a test by a moment: they hold the shared state, never the fixture.
    RuntimeKeepAliveController::Options o;
    o.agent = [agent = agent](const std::string&) { return agent; };
    o.build = [s = shared](const std::string&) {
      ++s->builds;
      if (s->buildGate) s->buildGate->wait();
      return s->build;
    };
    o.clock = clock;
    o.powerBus = std::make_shared<FakePowerBus>();
    o.poll = [s = shared](const RuntimeConnection&, platform::TimePoint now, const RuntimeKeepAliveCheck&,
                          std::stop_token) {
      std::lock_guard lock(s->mutex);
      s->polls.push_back(now);
    };
    o.settle = [s = shared](const RuntimeConnection&) {
      std::lock_guard lock(s->mutex);
      ++s->settles;
    };
    o.pass = [s = shared](const RuntimeConnection&, platform::TimePoint now, const RuntimeKeepAliveCheck& isEnabled,
                          std::stop_token) {
      {
        std::lock_guard lock(s->mutex);
        s->passes.push_back(now);
      }
      if (s->blockPass) {
        s->passRunning = true;
        // Like a real pass: asks before every context until told to stop.
        for (int i = 0; i < 500 && isEnabled(); ++i) std::this_thread::sleep_for(10ms);
        s->passSawStop = !isEnabled();
      }
      const int recovery = s->accountRecovery;
      return recovery < 0 ? std::nullopt : std::optional<bool>(recovery == 1);
    };
    o.contexts = [s = shared](const RuntimeConnection&) {
      if (s->listingFails) throw std::runtime_error("unreadable context.json");
      RuntimeContext context("talvo", 4100);
      context.desiredRunning = true;
      return std::vector<RuntimeContext>{context};
    };
    return o;
  }

  void TearDown() override { drop(); }

  /// Lets the loop's and the registration's frames see the controller gone and end.
  void drop() {
    controller.reset();
    EXPECT_TRUE(testing::workSettled());
  }

  RuntimeKeepAliveController& make() {
    controller = std::make_unique<RuntimeKeepAliveController>(options());
    return *controller;
  }

  std::size_t pollCount() {
    std::lock_guard lock(s.mutex);
    return s.polls.size();
  }
  std::size_t passCount() {
    std::lock_guard lock(s.mutex);
    return s.passes.size();
  }
  /// The loop finished its cycle and sleeps.
  bool sleeping() {
    return waitUntilSettled([this] { return !clock->pendingDelays().empty(); });
  }
  void advanceCycle() {
    ASSERT_TRUE(sleeping());
    clock->advance(20s);
    ASSERT_TRUE(testing::workSettled());  // the cycle that woke
    ASSERT_TRUE(sleeping());
  }
  void settleRegistration() {
    ASSERT_TRUE(waitUntilSettled([this] { return !controller->isRegistering(); }));
  }

  fs::path keepAliveFile() const { return RuntimeKeepAliveConfiguration::file(profile.home().string()); }
  RuntimeKeepAliveConfiguration keepAlive() const {
    return runtime::RuntimeFiles::read<RuntimeKeepAliveConfiguration>(keepAliveFile());
  }
  void writeKeepAlive(bool enabled, const std::string& connectionFile) {
    fs::create_directories(keepAliveFile().parent_path());
    runtime::RuntimeFiles::write(RuntimeKeepAliveConfiguration{enabled, connectionFile}, keepAliveFile());
    fs::last_write_time(keepAliveFile(), fs::file_time_type::clock::now() - 1h);
  }
  fs::file_time_type keepAliveTime() const { return fs::last_write_time(keepAliveFile()); }

  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  std::shared_ptr<FakeAgentService> agent = std::make_shared<FakeAgentService>();
  struct Shared {
    RuntimeAgentBuild build{"42", "digest", "/opt/talvo/lib/talvo/runtime/TalvoRuntime", ""};
    std::atomic<int> builds = 0;
    std::shared_ptr<std::shared_future<void>> buildGate;
    std::mutex mutex;
    std::vector<platform::TimePoint> polls;
    std::vector<platform::TimePoint> passes;
    int settles = 0;
    std::atomic<bool> listingFails = false;
    std::atomic<bool> blockPass = false;
    std::atomic<bool> passRunning = false;
    std::atomic<bool> passSawStop = false;
    /// The account's switch as the pass reads it: -1 no report, 0 off, 1 on.
    std::atomic<int> accountRecovery = 1;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Shared& s = *shared;
  RuntimeConnection connection;
  RuntimeConnection other;
  std::unique_ptr<RuntimeKeepAliveController> controller;
};

TEST_F(RuntimeKeepAliveControllerTest, ConfigureWritesTheSwitchAndTheSameCallAgainChangesNothing) {
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  EXPECT_EQ(this->keepAlive(), (RuntimeKeepAliveConfiguration{true, connection.file()}));
  EXPECT_EQ(fs::status(keepAliveFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(runtime::RuntimeFiles::read<RuntimeConnection>(connection.file()), connection);
  ASSERT_TRUE(waitUntilSettled([this] { return pollCount() == 1 && passCount() == 1; }));
  settleRegistration();
  ASSERT_TRUE(sleeping());

  fs::last_write_time(keepAliveFile(), fs::file_time_type::clock::now() - 1h);
  const auto written = keepAliveTime();
  keepAlive.configure(connection, true);
  ASSERT_TRUE(testing::workSettled());
  EXPECT_EQ(keepAliveTime(), written);
  EXPECT_EQ(pollCount(), 1u) << "the loop was restarted";
  EXPECT_EQ(s.builds, 1);
}

TEST_F(RuntimeKeepAliveControllerTest, KeepRunningOffDisablesTheSwitchButLeavesTheAgentRegistered) {
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  settleRegistration();
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery stays on after you quit Talvo.");

  keepAlive.configure(connection, false);
  EXPECT_EQ(this->keepAlive(), (RuntimeKeepAliveConfiguration{false, connection.file()}));
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery is off.");
  EXPECT_FALSE(keepAlive.requiresApproval());
  ASSERT_TRUE(testing::workSettled());
  EXPECT_EQ(agent->calls, std::vector<std::string>{"register"});
}

TEST_F(RuntimeKeepAliveControllerTest, StopDisablesOnlyAnEnabledSwitch) {
  auto& keepAlive = make();
  keepAlive.stop();
  EXPECT_FALSE(fs::exists(keepAliveFile()));
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery is off.");

  writeKeepAlive(false, connection.file());
  const auto written = keepAliveTime();
  keepAlive.stop();
  EXPECT_EQ(keepAliveTime(), written);

  writeKeepAlive(true, connection.file());
  keepAlive.stop();
  EXPECT_EQ(this->keepAlive(), (RuntimeKeepAliveConfiguration{false, connection.file()}));
}

TEST_F(RuntimeKeepAliveControllerTest, StandingByKeepsThisAccountsSwitchAndTheStatus) {
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  settleRegistration();
  ASSERT_TRUE(sleeping());
  ASSERT_TRUE(waitUntilSettled([&] { return keepAlive.isHoldingPower(); }));
  const auto written = keepAliveTime();

  keepAlive.standBy(connection);
  EXPECT_FALSE(keepAlive.isLooping());
  EXPECT_EQ(keepAliveTime(), written);
  EXPECT_TRUE(this->keepAlive().enabled);
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery stays on after you quit Talvo.");
  EXPECT_TRUE(waitUntilSettled([&] { return !keepAlive.isHoldingPower(); }));
  const std::size_t polled = pollCount();
  clock->advance(60s);
  ASSERT_TRUE(testing::workSettled());
  EXPECT_EQ(pollCount(), polled);

  // Another account's switch must not keep the agent working meanwhile.
  writeKeepAlive(true, other.file());
  keepAlive.standBy(connection);
  EXPECT_EQ(this->keepAlive(), (RuntimeKeepAliveConfiguration{false, other.file()}));
}

TEST_F(RuntimeKeepAliveControllerTest, LoopPollsEveryCycleAndPassesAtMostEveryMinute) {
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  ASSERT_TRUE(waitUntilSettled([this] { return pollCount() == 1 && passCount() == 1; }));
  EXPECT_TRUE(waitUntilSettled([&] { return keepAlive.isHoldingPower(); }));
  for (int cycle = 0; cycle < 6; ++cycle) advanceCycle();
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.polls.size(), 7u);
  EXPECT_EQ(s.settles, 7) << "a prompt taken back is settled within a cycle, not at the next pass";
  ASSERT_EQ(s.passes.size(), 3u);
  EXPECT_EQ(s.passes[0], s.polls[0]);
  for (std::size_t i = 1; i < s.passes.size(); ++i) EXPECT_GE(s.passes[i] - s.passes[i - 1], 60s);
  EXPECT_EQ(clock->pendingDelays(), std::vector<std::chrono::milliseconds>{20s});
}

TEST_F(RuntimeKeepAliveControllerTest, ItsFirstCyclePostsTheEventsAKilledPosterLeftQueued) {
  talvo::testing::FakeBackend backend;
  backend.answer("POST", runtime::RuntimeProgress::progressPath, {});
  RuntimeConnection live = connection;
  live.backendURL = backend.url();
  const RuntimeContext context("notes", 4100);
  runtime::RuntimeFiles::directory(context.directory(live));
  runtime::RuntimeFiles::write(context, context.contextFile(live));
  // The turn's Stop, left queued with no poster and no hook to come.
  platform::ManualClock queuedAt;
  runtime::RuntimeProgressQueue::append(context.directory(live), platform::Json{{"tool_name", "Stop"}}, live.file(),
                                        queuedAt);

  auto o = options();
  o.settle = nullptr;  // the runtime's own
  controller = std::make_unique<RuntimeKeepAliveController>(o);
  controller->configure(live, false);
  ASSERT_TRUE(sleeping());
  const auto posts = backend.requests("POST", runtime::RuntimeProgress::progressPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(platform::parseJson(posts[0].body), (platform::Json{{"tool_name", "Stop"}}));
  EXPECT_TRUE(runtime::RuntimeProgressQueue::entries(context.directory(live)).empty());
}

TEST_F(RuntimeKeepAliveControllerTest, KeepRunningOffPollsButNeverPassesOrHoldsPower) {
  auto& keepAlive = make();
  keepAlive.configure(connection, false);
  ASSERT_TRUE(waitUntilSettled([this] { return pollCount() == 1; }));
  for (int cycle = 0; cycle < 3; ++cycle) advanceCycle();
  EXPECT_EQ(pollCount(), 4u);
  EXPECT_EQ(passCount(), 0u);
  {
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.settles, 4) << "a record is no recovery";
  }
  EXPECT_FALSE(keepAlive.isHoldingPower());
  EXPECT_EQ(s.builds, 0);
}

TEST_F(RuntimeKeepAliveControllerTest, AFailingListingSkipsPowerAndPassForThatCycle) {
  auto& keepAlive = make();
  s.listingFails = true;
  keepAlive.configure(connection, true);
  ASSERT_TRUE(waitUntilSettled([this] { return pollCount() == 1; }));
  advanceCycle();
  EXPECT_EQ(pollCount(), 2u);
  EXPECT_EQ(passCount(), 0u);
  EXPECT_FALSE(keepAlive.isHoldingPower());

  s.listingFails = false;
  advanceCycle();
  EXPECT_EQ(passCount(), 1u);
  EXPECT_TRUE(waitUntilSettled([&] { return keepAlive.isHoldingPower(); }));

  // A cycle that cannot list leaves the inhibitor as it was.
  s.listingFails = true;
  advanceCycle();
  EXPECT_TRUE(keepAlive.isHoldingPower());
}

TEST_F(RuntimeKeepAliveControllerTest, StopEndsAPassInProgressAndEverythingAfter) {
  s.blockPass = true;
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  ASSERT_TRUE(waitUntilSettled([this] { return s.passRunning.load(); }));
  keepAlive.stop();
  EXPECT_FALSE(keepAlive.isLooping());
  // A pass never told to stop gives up on its own after five seconds, with passSawStop false.
  ASSERT_TRUE(waitUntilSettled([this] { return s.passSawStop.load(); })) << "the pass was not told to stop";
  EXPECT_TRUE(waitUntilSettled([&] { return !keepAlive.isHoldingPower(); }));
  ASSERT_TRUE(testing::workSettled());
  clock->advance(120s);
  ASSERT_TRUE(testing::workSettled());
  EXPECT_EQ(pollCount(), 1u);
  EXPECT_EQ(passCount(), 1u);
  EXPECT_FALSE(keepAlive.isHoldingPower());
}

TEST_F(RuntimeKeepAliveControllerTest, RegistrationOutcomesSetTheStatusLine) {
  const struct {
    ServiceStatus before;
    std::optional<std::string> failure;
    const char* status;
    bool approval;
  } cases[] = {
      {ServiceStatus::notRegistered, std::nullopt, "Automatic recovery stays on after you quit Talvo.", false},
      {ServiceStatus::requiresApproval, std::nullopt,
       "Automatic recovery is running while Talvo is open. Allow its background item to keep it running after quit.",
       true},
      {ServiceStatus::notFound, "systemd is not running for this user, so recovery stops when Talvo quits.",
       "Automatic recovery is running while Talvo is open. Background registration failed: systemd is not running "
       "for this user, so recovery stops when Talvo quits.",
       false},
  };
  for (const auto& c : cases) {
    agent->current = c.before;
    agent->failure = c.failure;
    if (c.before == ServiceStatus::requiresApproval) {
      // Registered for this build, waiting for the user.
      fs::create_directories(profile.home() / ".talvo/mac-runtime");
      runtime::RuntimeFiles::write(s.build, RuntimeAgentRegistration::recordFile(profile.home().string()));
    }
    auto& keepAlive = make();
    keepAlive.configure(connection, true);
    settleRegistration();
    EXPECT_EQ(keepAlive.status().toStdString(), c.status);
    EXPECT_EQ(keepAlive.requiresApproval(), c.approval);
    drop();
    fs::remove_all(profile.home() / ".talvo");
  }
}

// Recovery the account has switched off on the backend never reads as running.
TEST_F(RuntimeKeepAliveControllerTest, RecoverySwitchedOffForTheAccountSaysSo) {
  agent->current = ServiceStatus::notFound;
  agent->failure = "systemd is not running for this user, so recovery stops when Talvo quits.";
  s.accountRecovery = 0;
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  settleRegistration();
  const std::string offForAccount = "Automatic recovery is off. Your Talvo account has it switched off.";
  ASSERT_TRUE(waitUntilSettled([&] { return keepAlive.status().toStdString() == offForAccount; }))
      << keepAlive.status().toStdString();

  // A pass without a report leaves it; the switch turned on gives the registration's line back.
  s.accountRecovery = -1;
  for (int cycle = 0; cycle < 3; ++cycle) advanceCycle();
  ASSERT_EQ(passCount(), 2u);
  EXPECT_EQ(keepAlive.status().toStdString(), offForAccount);
  s.accountRecovery = 1;
  for (int cycle = 0; cycle < 3; ++cycle) advanceCycle();
  EXPECT_THAT(keepAlive.status().toStdString(), ::testing::StartsWith("Automatic recovery is running while Talvo is open."));

  // Off again, then keep running switched off here: the app's own line.
  s.accountRecovery = 0;
  for (int cycle = 0; cycle < 3; ++cycle) advanceCycle();
  EXPECT_EQ(keepAlive.status().toStdString(), offForAccount);
  keepAlive.configure(connection, false);
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery is off.");
}

// The real pass, on a profile where no context exists yet: the account's
// switch is read all the same, and a new link has its own read in the first
// cycle of its loop, not a pass interval later.
TEST_F(RuntimeKeepAliveControllerTest, AFreshProfileAndANewLinkReadTheAccountsSwitchAtOnce) {
  talvo::testing::FakeBackend backend;
  backend.answer("GET", "/api/v1/contexts/health",
                 talvo::testing::answer(200, R"({"contexts":[],"settings":{"enabled":false,"offline_restart_minutes":5,)"
                                             R"("stuck_restart_minutes":10,"restart_backoff_minutes":2,)"
                                             R"("max_restarts_per_hour":3}})"));
  connection.backendURL = backend.url();
  other.backendURL = backend.url();
  agent->current = ServiceStatus::notFound;
  agent->failure = "systemd is not running for this user, so recovery stops when Talvo quits.";
  RuntimeKeepAliveController::Options o = options();
  o.pass = nullptr;
  controller = std::make_unique<RuntimeKeepAliveController>(o);
  auto& keepAlive = *controller;
  const std::string offForAccount = "Automatic recovery is off. Your Talvo account has it switched off.";

  keepAlive.configure(connection, true);
  settleRegistration();
  ASSERT_TRUE(waitUntilSettled([&] { return keepAlive.status().toStdString() == offForAccount; }))
      << keepAlive.status().toStdString();
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].method, "GET");

  keepAlive.standBy(other);
  keepAlive.configure(other, true);
  EXPECT_NE(keepAlive.status().toStdString(), offForAccount);
  ASSERT_TRUE(waitUntilSettled([&] { return keepAlive.status().toStdString() == offForAccount; }))
      << keepAlive.status().toStdString();
  EXPECT_EQ(backend.requests().size(), 2u);
}

TEST_F(RuntimeKeepAliveControllerTest, AFailureLineSurvivesRefreshUntilANewRegistration) {
  agent->failure = "Unit file io.talvo.mac.runtime.service is masked.";
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  settleRegistration();
  const std::string failed = keepAlive.status().toStdString();
  EXPECT_THAT(failed, ::testing::EndsWith("Background registration failed: Unit file io.talvo.mac.runtime.service is masked."));

  agent->current = ServiceStatus::enabled;
  runTask(keepAlive.refreshStatus());
  EXPECT_EQ(keepAlive.status().toStdString(), failed);

  keepAlive.configure(other, true);
  settleRegistration();
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery stays on after you quit Talvo.");
}

TEST_F(RuntimeKeepAliveControllerTest, RefreshFollowsTheUsersApproval) {
  agent->current = ServiceStatus::requiresApproval;
  fs::create_directories(profile.home() / ".talvo/mac-runtime");
  runtime::RuntimeFiles::write(s.build, RuntimeAgentRegistration::recordFile(profile.home().string()));
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  settleRegistration();
  ASSERT_TRUE(keepAlive.requiresApproval());

  agent->current = ServiceStatus::enabled;
  runTask(keepAlive.refreshStatus());
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery stays on after you quit Talvo.");
  EXPECT_FALSE(keepAlive.requiresApproval());
  EXPECT_TRUE(agent->calls.empty());
}

TEST_F(RuntimeKeepAliveControllerTest, NoSecondRegistrationWhileOneRuns) {
  std::promise<void> release;
  s.buildGate = std::make_shared<std::shared_future<void>>(release.get_future().share());
  auto& keepAlive = make();
  keepAlive.configure(connection, true);
  ASSERT_TRUE(waitUntilSettled([this] { return s.builds == 1; }));
  keepAlive.configure(connection, false);
  keepAlive.configure(other, true);
  spinEventLoop(30ms);
  EXPECT_EQ(s.builds, 1);
  release.set_value();
  settleRegistration();
  EXPECT_EQ(s.builds, 1);
  EXPECT_EQ(agent->calls, std::vector<std::string>{"register"});
  EXPECT_EQ(keepAlive.status().toStdString(), "Automatic recovery stays on after you quit Talvo.");
}

// ensureCurrent over the agent double: what it does for each state and record.
class RuntimeAgentRegistrationTest : public testing::AppTest {
 protected:
  std::string record = RuntimeAgentRegistration::recordFile(profile.home().string());
  RuntimeAgentBuild build{"42", "digest", "/usr/lib/talvo/runtime/TalvoRuntime", ""};
  std::shared_ptr<FakeAgentService> agent = std::make_shared<FakeAgentService>();
};

TEST_F(RuntimeAgentRegistrationTest, RegistersAgainOnlyWhenNeeded) {
  const char* const kSameBuildRecord =
      R"({"bundleVersion":"42","runtimeSigningIdentifier":"digest","runtimePath":"/usr/lib/talvo/runtime/TalvoRuntime"})";
  const struct {
    const char* name;
    ServiceStatus status;
    std::optional<std::string> record;  // file content, none for no file
    std::vector<std::string> calls;
  } cases[] = {
      {"enabled, same build", ServiceStatus::enabled, kSameBuildRecord, {}},
      {"awaiting approval, same build", ServiceStatus::requiresApproval, kSameBuildRecord, {}},
      {"enabled, other version", ServiceStatus::enabled,
       R"({"bundleVersion":"41","runtimeSigningIdentifier":"digest",)"
       R"("runtimePath":"/usr/lib/talvo/runtime/TalvoRuntime"})",
       {"unregister", "register"}},
      // The same bytes in a build tree: the unit still runs that copy.
      {"enabled, same build elsewhere", ServiceStatus::enabled,
       R"({"bundleVersion":"42","runtimeSigningIdentifier":"digest",)"
       R"("runtimePath":"/home/me/talvo/build/release/bundle/lib/talvo/runtime/TalvoRuntime"})",
       {"unregister", "register"}},
      // The unit was written with other proxy variables.
      {"enabled, same build, other proxies", ServiceStatus::enabled,
       R"({"bundleVersion":"42","runtimeSigningIdentifier":"digest",)"
       R"("runtimePath":"/usr/lib/talvo/runtime/TalvoRuntime","serviceProxies":"0f1e"})",
       {"unregister", "register"}},
      {"enabled, record without a path", ServiceStatus::enabled,
       R"({"bundleVersion":"42","runtimeSigningIdentifier":"digest"})", {"unregister", "register"}},
      {"enabled, no record", ServiceStatus::enabled, std::nullopt, {"unregister", "register"}},
      {"enabled, broken record", ServiceStatus::enabled, "{not json", {"unregister", "register"}},
      {"not registered, same build", ServiceStatus::notRegistered, kSameBuildRecord, {"register"}},
      {"not found", ServiceStatus::notFound, std::nullopt, {"register"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile.home() / ".talvo");
    agent->calls.clear();
    agent->current = c.status;
    if (c.record) {
      fs::create_directories(fs::path(record).parent_path());
      std::ofstream(record) << *c.record;
      fs::last_write_time(record, fs::file_time_type::clock::now() - 1h);
    }
    const auto before = c.record ? std::optional(fs::last_write_time(record)) : std::nullopt;
    runTask(RuntimeAgentRegistration::ensureCurrent(agent, build, record));
    EXPECT_EQ(agent->calls, c.calls);
    EXPECT_EQ(runtime::RuntimeFiles::read<RuntimeAgentBuild>(record), build);
    if (c.calls.empty()) {
      EXPECT_EQ(fs::last_write_time(record), before);
    } else {
      EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(RuntimeAgentRegistrationTest, AFailureLeavesNoRecord) {
  for (const ServiceStatus status : {ServiceStatus::notRegistered, ServiceStatus::enabled}) {
    fs::create_directories(fs::path(record).parent_path());
    std::ofstream(record) << R"({"bundleVersion":"41","runtimeSigningIdentifier":"digest"})";
    agent->calls.clear();
    agent->current = status;
    agent->failure = "Unit file io.talvo.mac.runtime.service is masked.";
    EXPECT_THROW(runTask(RuntimeAgentRegistration::ensureCurrent(agent, build, record)), PlatformError);
    EXPECT_FALSE(fs::exists(record));
    // A failed unregister registers nothing.
    EXPECT_EQ(agent->calls.size(), 1u);
  }
}

}  // namespace
}  // namespace talvo::mac
