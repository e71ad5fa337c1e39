/*
 * Drives ClaudeAccountModel with a scripted claude program, a fake host and a clock that moves
 * only when told to. The model gets the path from the host, runs the status and version commands
 * through answer, and gets its sign-in processes from makeProcess; the fixture records all of
 * these for the tests to check. Calls may finish on the event loop or on the runtime worker, so a
 * test must let them settle before it counts commands. The last test swaps the scripted answers
 * for a real child process.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMacTestSupport/Host/FakeClaudeAccountHost.h"
#include "TalvoMacTestSupport/Host/FakeClaudeSignInProcess.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kit::testing::runTask;
using Phase = ClaudeSignInDriver::Phase;

// A plain function, so that both pointers are copied into the coroutine's frame; a lambda's
// captures would go with the lambda. The mark is set once refresh has returned, whether or not its
// answer was applied.
QCoro::Task<void> refreshThenMark(ClaudeAccountModel* model, bool* done) {
  co_await model->refresh();
  *done = true;
}

const std::vector<std::string> statusArguments{"auth", "status", "--json"};
const std::vector<std::string> versionArguments{"--version"};

class ClaudeAccountModelTest : public testing::AppTest {
 protected:
  FakeClaudeAccountHost host;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // Every command in the order it was run, including those that then fail.
  std::vector<runtime::RuntimeCommand> commands;
  std::string statusOutput = R"({"loggedIn": false})";
  bool statusFails = false;
  // The next status answer waits until the clock passes a second.
  bool holdNextStatus = false;
  QObject holdScope;
  // The space and newline around the text show that the model trims it.
  std::string versionOutput = " 1.0.42 (Claude Code)\n";
  bool versionFails = false;
  std::vector<std::string> processPaths;
  std::vector<std::shared_ptr<FakeClaudeSignInProcess>> processes;
  // Declared last because its callbacks use the members above: they exist before it does and
  // outlive it.
  ClaudeAccountModel model{host, [this](runtime::RuntimeCommand command) { return answer(std::move(command)); },
                           [this](const std::string& claude) { return makeProcess(claude); }, clock};

  // Plays the claude program for both commands. The command is recorded before anything can throw,
  // so failed runs are counted as well; whatever isn't a version request is answered as a status
  // request.
  QCoro::Task<std::string> answer(runtime::RuntimeCommand command) {
    commands.push_back(command);
    if (command.arguments == versionArguments) {
      if (versionFails) throw HostError("Could not run it.");
      std::string output = versionOutput;
      co_return output;
    }
    if (statusFails) throw HostError("Timed out.");
    // A copy: co_return of a member would move out of it.
    std::string output = statusOutput;
    // The output was copied before the wait, so a held call answers with what statusOutput was
    // when it was asked. The flag drops before the sleep: only one call is held, and a test can
    // tell from the flag that the call has got this far.
    if (holdNextStatus) {
      holdNextStatus = false;
      co_await clock->sleep(1s, &holdScope);
    }
    co_return output;
  }

  // The fixture keeps its own pointer to each process, so a test can count them after the model
  // has moved on.
  std::shared_ptr<ClaudeSignInProcess> makeProcess(const std::string& claude) {
    processPaths.push_back(claude);
    processes.push_back(std::make_shared<FakeClaudeSignInProcess>());
    return processes.back();
  }

  std::vector<std::string> versionRuns() const {
    std::vector<std::string> paths;
    for (const auto& command : commands) {
      if (command.arguments == versionArguments) paths.push_back(command.executable);
    }
    return paths;
  }

  // Several turns of the event loop, because one resumed coroutine may queue the next. The manual
  // clock stands still meanwhile, and work on the runtime worker is not waited for: that takes
  // waitUntil or workSettled.
  static void settle() {
    for (int i = 0; i < 4; ++i) kit::testing::spinEventLoop(0ms);
  }

  // A waiting sign-in's sleeps end once it stops: let them, or their frames leak.
  void TearDown() override {
    if (model.signIn()) model.signIn()->cancel();
    settle();
  }
};

// The status output starts with a line that isn't JSON, which the parser has to get past. Both
// commands must run in the home directory with exactly the vendor environment, and the plan "pro"
// is shown as "Pro".
TEST_F(ClaudeAccountModelTest, RunsClaudeInHomeWithOnlyTheVendorEnvironment) {
  host.setClaudePath("/opt/claude/bin/claude");
  statusOutput = "update available\n{\"loggedIn\": true, \"subscriptionType\": \"pro\"}\n";
  runTask(model.refresh());
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].executable, "/opt/claude/bin/claude");
  EXPECT_EQ(commands[0].arguments, statusArguments);
  EXPECT_EQ(commands[1].arguments, versionArguments);
  for (const auto& command : commands) {
    EXPECT_EQ(command.directory, profile.home().string());
    EXPECT_EQ(command.environment, HostTools::vendorEnvironment("/opt/claude/bin/claude"));
  }
  ASSERT_TRUE(model.status());
  EXPECT_TRUE(model.status()->loggedIn);
  EXPECT_EQ(model.status()->planName(), "Pro");
  EXPECT_EQ(model.version(), "1.0.42 (Claude Code)");
  EXPECT_EQ(model.versionPath(), "/opt/claude/bin/claude");
}

// The five refreshes see /a, /a, /b, nothing and /b. The second reuses the answer for /a; losing
// the program forgets the version, so the last one asks /b again. That makes three version runs
// but five path lookups.
TEST_F(ClaudeAccountModelTest, AsksTheVersionOncePerPath) {
  host.setClaudePath("/a/claude");
  runTask(model.refresh());
  runTask(model.refresh());
  host.setClaudePath("/b/claude");
  runTask(model.refresh());
  host.setClaudePath(std::nullopt);
  runTask(model.refresh());
  EXPECT_EQ(model.version(), std::nullopt);
  EXPECT_EQ(model.versionPath(), std::nullopt);
  host.setClaudePath("/b/claude");
  runTask(model.refresh());
  EXPECT_THAT(versionRuns(), ElementsAre("/a/claude", "/b/claude", "/b/claude"));
  EXPECT_EQ(host.resolutions, 5);
}

// The path is remembered even though the version run failed, so the second refresh doesn't ask
// again, although it would get an answer by then.
TEST_F(ClaudeAccountModelTest, AFailedVersionStaysUnknownForThatPath) {
  host.setClaudePath("/a/claude");
  versionFails = true;
  runTask(model.refresh());
  versionFails = false;
  runTask(model.refresh());
  EXPECT_EQ(model.version(), std::nullopt);
  EXPECT_EQ(model.versionPath(), "/a/claude");
  EXPECT_THAT(versionRuns(), ElementsAre("/a/claude"));
}

// Both a command that throws and output without JSON clear the status. The earlier "logged in"
// must not stay on show once it can't be confirmed.
TEST_F(ClaudeAccountModelTest, StatusThatCannotBeReadIsAbsent) {
  host.setClaudePath("/a/claude");
  statusOutput = R"({"loggedIn": true})";
  runTask(model.refresh());
  ASSERT_TRUE(model.status());
  statusFails = true;
  runTask(model.refresh());
  EXPECT_EQ(model.status(), std::nullopt);
  statusFails = false;
  statusOutput = "Not logged in.";
  runTask(model.refresh());
  EXPECT_EQ(model.status(), std::nullopt);
}

// Two refreshes overlap and the one started first answers last. Its signed-out answer is out of
// date by then and must not overwrite the newer one.
TEST_F(ClaudeAccountModelTest, AnOlderRefreshAnsweringLastAppliesNothing) {
  host.setClaudePath("/a/claude");
  holdNextStatus = true;
  bool olderDone = false;
  // Started without waiting for it, since it can't finish until the clock moves.
  kit::detach(&model, [&] { return refreshThenMark(&model, &olderDone); });
  // Once the flag has dropped, the older call holds its copy of the signed-out text, so the change
  // to statusOutput below reaches only the newer refresh.
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !holdNextStatus; }));

  statusOutput = R"({"loggedIn": true, "email": "me@example.com"})";
  runTask(model.refresh());
  ASSERT_TRUE(model.status());
  EXPECT_TRUE(model.status()->loggedIn);

  clock->advance(1s);  // the older status, signed out, answers now
  ASSERT_TRUE(kit::testing::waitUntil([&] { return olderDone; }));
  ASSERT_TRUE(model.status());
  EXPECT_TRUE(model.status()->loggedIn);
  EXPECT_EQ(model.status()->email, "me@example.com");
  EXPECT_EQ(model.versionPath(), "/a/claude");
}

TEST_F(ClaudeAccountModelTest, WithoutClaudeNothingRuns) {
  host.setClaudePath("/a/claude");
  statusOutput = R"({"loggedIn": true})";
  runTask(model.refresh());
  const auto ran = commands.size();
  host.setClaudePath(std::nullopt);
  runTask(model.refresh());
  EXPECT_EQ(commands.size(), ran);
  EXPECT_EQ(model.status(), std::nullopt);
  // With no program known there is nothing to start: no sign-in object appears and no process is
  // made.
  model.startSignIn();
  EXPECT_EQ(model.signIn(), nullptr);
  EXPECT_THAT(processPaths, IsEmpty());
}

// What decides is whether claude is there afterwards. Without it, the host's message is shown, or
// a general one if the host gave none; with it, a message from the installer is dropped, as in the
// third row.
TEST_F(ClaudeAccountModelTest, InstallPublishesWhyNoClaudeWasFound) {
  struct Case {
    std::optional<std::string> installedPath;
    std::optional<std::string> hostError;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Claude Code didn't install."},
      {std::nullopt, "The installer could not be downloaded.", "The installer could not be downloaded."},
      {"/home/me/.local/bin/claude", "A warning the installer printed.", std::nullopt},
  };
  for (const Case& c : cases) {
    host.setClaudePath(std::nullopt);
    host.installedPath = c.installedPath;
    host.installError = c.hostError;
    commands.clear();
    // Records what installing() says at each change signal. The first must already say true, so a
    // view can show progress from the start.
    std::vector<bool> installingSeen;
    const auto connection =
        QObject::connect(&model, &ClaudeAccountModel::changed, [&] { installingSeen.push_back(model.installing()); });
    runTask(model.install());
    // The handler writes to a vector that ends with this round of the loop, so it must be cut off
    // before the next round makes the model emit again.
    QObject::disconnect(connection);
    EXPECT_EQ(model.installError(), c.expected) << c.expected.value_or("-");
    EXPECT_FALSE(model.installing());
    ASSERT_FALSE(installingSeen.empty());
    EXPECT_TRUE(installingSeen.front());
    // The refresh after it ran the status only when Claude Code is there.
    EXPECT_EQ(commands.empty(), !c.installedPath.has_value());
  }
}

// While an attempt runs, a second start changes nothing: same object, one process. A cancelled
// attempt remains readable and gives way only to the next start, which makes the second process.
TEST_F(ClaudeAccountModelTest, SignInGuardsAndReplacesEndedAttempts) {
  host.setClaudePath("/a/claude");
  runTask(model.refresh());
  model.startSignIn();
  settle();
  ASSERT_NE(model.signIn(), nullptr);
  EXPECT_TRUE(model.isSigningIn());
  EXPECT_FALSE(model.signIn()->alreadySignedIn());
  const auto first = model.signIn();
  model.startSignIn();
  EXPECT_EQ(model.signIn(), first);
  EXPECT_THAT(processPaths, ElementsAre("/a/claude"));

  first->cancel();
  EXPECT_FALSE(model.isSigningIn());
  EXPECT_EQ(model.signIn(), first);  // an ended attempt stays until the next
  model.startSignIn();
  EXPECT_NE(model.signIn(), first);
  EXPECT_EQ(processes.size(), 2u);
}

TEST_F(ClaudeAccountModelTest, ASuccessfulSignInRefreshesTheStatus) {
  host.setClaudePath("/a/claude");
  runTask(model.refresh());
  model.startSignIn();
  settle();
  statusOutput = R"({"loggedIn": true, "email": "me@example.com"})";
  int changes = 0;
  // TearDown cancels the sign-in, which still emits: the connection ends with this body.
  QObject bodyScope;
  QObject::connect(&model, &ClaudeAccountModel::changed, &bodyScope, [&] { ++changes; });
  // Far enough for the sign-in's poll to come due. It reads the new statusOutput, which ends the
  // sign-in and sets off a refresh.
  clock->advance(2s);
  // The poll and the refresh after it build their commands on the runtime worker.
  ASSERT_TRUE(kit::testing::waitUntil([&] { return model.status() && model.status()->email; }));
  EXPECT_EQ(model.signIn()->phase(), Phase::signedIn());
  ASSERT_TRUE(model.status());
  EXPECT_EQ(model.status()->email, "me@example.com");
  EXPECT_GT(changes, 0);

  // Signing in again an account that is signed in: no poll. The refresh after
  // the first sign-in runs its status on the worker first.
  ASSERT_TRUE(testing::workSettled());
  // Taken only once the worker is idle; otherwise the first sign-in's refresh could still add a
  // command and look like a poll.
  const auto statusRuns = commands.size();
  model.startSignIn();
  settle();
  EXPECT_TRUE(model.signIn()->alreadySignedIn());
  // Two seconds were enough for a poll in the first attempt, so ten would surely bring one if this
  // attempt polled.
  clock->advance(10s);
  ASSERT_TRUE(testing::workSettled());  // a poll would build its command on the runtime worker
  EXPECT_EQ(commands.size(), statusRuns);
}

// The refresh after a sign-in takes seconds with the real program: the
// status that proved the sign-in shows meanwhile, never "signed out".
TEST_F(ClaudeAccountModelTest, TheStatusThatProvedTheSignInShowsBeforeTheRefreshAnswers) {
  host.setClaudePath("/a/claude");
  runTask(model.refresh());
  ASSERT_FALSE(model.status()->loggedIn);
  model.startSignIn();
  settle();
  statusOutput = R"({"loggedIn": true, "email": "me@example.com"})";
  QObject bodyScope;
  // Runs inside the change signal, when the poll has been answered but the refresh has yet to ask.
  // Setting the flag there holds the refresh's status call and not the poll's.
  QObject::connect(&model, &ClaudeAccountModel::changed, &bodyScope, [&] {
    // The refresh the success starts is held until the clock moves again.
    if (model.signIn() && model.signIn()->phase() == Phase::signedIn()) holdNextStatus = true;
  });
  clock->advance(2s);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return model.signIn()->phase() == Phase::signedIn(); }));
  // The refresh is still held at this point, so this status can only be the one the poll brought.
  ASSERT_TRUE(model.status());
  EXPECT_TRUE(model.status()->loggedIn);
  EXPECT_EQ(model.status()->email, "me@example.com");

  // Cut off before the clock moves, or the change made by the finishing refresh would set the hold
  // again.
  QObject::disconnect(&model, nullptr, &bodyScope, nullptr);
  // Lets the held refresh answer. The account must still be signed in after it.
  clock->advance(1s);
  settle();
  ASSERT_TRUE(testing::workSettled());
  EXPECT_TRUE(model.status()->loggedIn);
}

// Starts a real program through liveRun instead of the scripted answers, and calls fetchStatus
// directly, so no refresh or version run is involved.
TEST_F(ClaudeAccountModelTest, LiveRunParsesTheStatusWhateverTheExit) {
  const std::filesystem::path standin = std::filesystem::path(TALVO_TESTING_BIN_DIR) / "claude-standin";
  const std::filesystem::path scenarios = profile.home() / ".claude-standin";
  std::filesystem::create_directories(scenarios);
  std::ofstream(scenarios / "auth") << "signed-in-status-1\n";
  // The vendor environment names the account's home; the stand-in reads its scenarios from ours.
  const std::string home = profile.home().string();
  // The command is taken by value, so only this run's HOME is changed. The path is captured as a
  // copy, and the variable is set before liveRun is called, as the child gets its environment when
  // it starts.
  ClaudeAccountModel live(host, [home](runtime::RuntimeCommand command) {
    command.environment["HOME"] = home;
    return ClaudeAccountModel::liveRun()(std::move(command));
  });
  const auto status = runTask(live.fetchStatus(standin.string()));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->loggedIn);
  EXPECT_EQ(status->email, "someone@example.com");
}

}  // namespace
}  // namespace talvo::mac
