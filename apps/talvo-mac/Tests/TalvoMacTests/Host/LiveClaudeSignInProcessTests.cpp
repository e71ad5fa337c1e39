#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMac/Host/ClaudeSignInProcess.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Host/HostTools.h"
#include "TalvoMac/Platform/ApplicationQuit.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoPlatform/Json.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
namespace fs = std::filesystem;

class LiveClaudeSignInProcessTest : public testing::AppTest {
 protected:
  fs::path standin = fs::path(TALVO_TESTING_BIN_DIR) / "claude-standin";
  fs::path scenarios = profile.home() / ".claude-standin";
  std::string transcript;
  std::optional<std::int32_t> exitStatus;

  void SetUp() override { fs::create_directories(scenarios); }
  // Sleeps of drivers that are gone end on a later turn: let them, or their frames leak.
  void TearDown() override {
    for (int i = 0; i < 3; ++i) kit::testing::spinEventLoop(0ms);
  }

  void scenario(const char* file, const std::string& line) { std::ofstream(scenarios / file) << line << "\n"; }

  std::string readFile(const char* file) const {
    std::ifstream stream(scenarios / file, std::ios::binary);
    std::stringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
  }

  HostEnvironment environment() const {
    const HostAccount account{"someone", profile.home().string(), "/bin/sh"};
    // Nothing of the app's own (its network variables are the host's tests').
    return HostTools::vendorEnvironment(standin.string(), account, HostEnvironment{});
  }

  std::shared_ptr<LiveClaudeSignInProcess> login(std::chrono::milliseconds grace = 5000ms) {
    return std::make_shared<LiveClaudeSignInProcess>(standin.string(), std::vector<std::string>{"auth", "login"},
                                                     environment(), profile.home().string(), grace);
  }

  void start(LiveClaudeSignInProcess& process) {
    process.start([this](std::string chunk) { transcript += chunk; },
                  [this](std::int32_t status) { exitStatus = status; });
  }

  QCoro::Task<std::optional<ClaudeAuthStatus>> liveStatus() {
    runtime::RuntimeCommand command;
    command.executable = standin.string();
    command.arguments = {"auth", "status", "--json"};
    command.directory = profile.home().string();
    command.environment = environment();
    const runtime::RuntimeResult result = runtime::RuntimeProcess::run(command);
    co_return ClaudeAuthStatus::parse(result.output);
  }
};

TEST_F(LiveClaudeSignInProcessTest, CodeFlowSignsInEndToEnd) {
  scenario("login", "code");
  scenario("auth", "signed-out");
  scenario("expected-code", "a#b");
  auto driver = ClaudeSignInDriver::create(
      login(), false, [this] { return liveStatus(); }, std::make_shared<kit::ManualAsyncClock>());
  int signedIn = 0;
  driver->setOnSignedIn([&] { ++signedIn; });
  driver->start();
  ASSERT_TRUE(waitUntil([&] { return driver->awaitingCode(); }));
  ASSERT_TRUE(driver->signInURL());
  EXPECT_EQ(driver->signInURL()->toString().toStdString(), "https://claude.example/oauth/authorize?client=standin&state=4f2a");
  // A code without its "#" part: the program says so and waits for another.
  driver->submit("ab");
  ASSERT_TRUE(waitUntil([&] { return !driver->codeRejection().empty(); }));
  EXPECT_EQ(driver->codeRejection(),
            "That doesn't look like the full code. Copy all of it, including the # in the middle.");
  EXPECT_TRUE(driver->isWaiting());
  driver->submit("  a#b \n");
  EXPECT_EQ(driver->codeRejection(), "");
  ASSERT_TRUE(waitUntil([&] { return !driver->isWaiting(); }));
  EXPECT_EQ(driver->phase(), ClaudeSignInDriver::Phase::signedIn());
  EXPECT_EQ(signedIn, 1);
  EXPECT_EQ(readFile("code"), "a#b\n");
  EXPECT_THAT(driver->transcript(), ::testing::HasSubstr("Login successful."));

  // Exactly the five variables of the vendor environment reached it.
  std::istringstream calls(readFile("calls.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(calls, line));
  const platform::Json call = platform::Json::parse(line);
  EXPECT_EQ(call["arguments"], platform::Json::array({"auth", "login"}));
  EXPECT_EQ(call["directory"], profile.home().string());
  std::map<std::string, std::string> seen = call["environment"];
  EXPECT_EQ(seen, environment());
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(LiveClaudeSignInProcessTest, ACodeTheServerRefusesFailsWithTheProgramsReason) {
  scenario("login", "code");
  scenario("auth", "signed-out");
  scenario("expected-code", "a#b");
  auto driver = ClaudeSignInDriver::create(
      login(), false, [this] { return liveStatus(); }, std::make_shared<kit::ManualAsyncClock>());
  driver->start();
  ASSERT_TRUE(waitUntil([&] { return driver->awaitingCode(); }));
  driver->submit("a#c");
  ASSERT_TRUE(waitUntil([&] { return !driver->isWaiting(); }));
  EXPECT_EQ(driver->phase(), ClaudeSignInDriver::Phase::failedWith(
                                 "Couldn't log in: That code wasn't accepted. It may be incomplete, expired, already "
                                 "used, or from an earlier sign-in attempt. Sign in again to get a new code."));
}

TEST_F(LiveClaudeSignInProcessTest, TheAppsSignInReachesTheDesktopSession) {
  // The program opens the browser only when it sees a display.
  const std::map<std::string, std::string> session{{"DISPLAY", ":7"},
                                                   {"WAYLAND_DISPLAY", "wayland-3"},
                                                   {"XDG_RUNTIME_DIR", (profile.root() / "run").string()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus"}};
  for (const auto& [name, value] : session) profile.setVariable(name.c_str(), value);
  profile.setVariable("TALVO_UNRELATED", "app's own");
  scenario("login", "exit-0");
  LiveClaudeSignInProcess process(standin.string());
  start(process);
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }));

  std::istringstream calls(readFile("calls.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(calls, line));
  std::map<std::string, std::string> expected = HostTools::vendorEnvironment(standin.string());
  expected.insert(session.begin(), session.end());
  const std::map<std::string, std::string> seen = platform::Json::parse(line)["environment"];
  EXPECT_EQ(seen, expected);
}

TEST(HostToolsDesktopSession, KeepsOnlyTheSessionVariablesThatAreSet) {
  EXPECT_EQ(HostTools::desktopSession({{"DISPLAY", ":0"}, {"HOME", "/h"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"},
                                       {"XAUTHORITY", "/h/.Xauthority"}}),
            (HostEnvironment{{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}}));
  EXPECT_EQ(HostTools::desktopSession({{"PATH", "/bin"}}), HostEnvironment{});
}

TEST_F(LiveClaudeSignInProcessTest, BrowserFlowFindsTheLinkAcrossWritesAndEndsOnTerminate) {
  scenario("login", "browser");
  auto process = login();
  start(*process);
  ASSERT_TRUE(waitUntil([&] { return transcript.find("Signed in.") != std::string::npos; }));
  EXPECT_EQ(ClaudeSignInDriver::firstURL(transcript)->toString().toStdString(),
            "https://claude.example/oauth/authorize?client=standin&state=4f2a");
  EXPECT_EQ(readFile("auth"), "signed-in\n");
  EXPECT_TRUE(process->isRunning());
  process->terminate();
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }));
  EXPECT_EQ(exitStatus, SIGTERM);
  EXPECT_FALSE(process->isRunning());
}

// A sign-in signs the program in to its account: signed in or out before it,
// the status after it names the account's email and plan (the demo's paid
// account stays on its plan).
TEST_F(LiveClaudeSignInProcessTest, ASignInKeepsTheAccountsPlan) {
  for (const char* before : {"signed-in", "signed-out"}) {
    SCOPED_TRACE(before);
    scenario("account", R"({"email":"demo@example.com","subscriptionType":"max"})");
    scenario("auth", before);
    scenario("login", "code");
    scenario("expected-code", "a#b");
    const auto earlier = kit::testing::runTask(liveStatus());
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->loggedIn, std::string(before) == "signed-in");
    auto driver = ClaudeSignInDriver::create(
        login(), false, [this] { return liveStatus(); }, std::make_shared<kit::ManualAsyncClock>());
    driver->start();
    ASSERT_TRUE(waitUntil([&] { return driver->awaitingCode(); }));
    driver->submit("a#b");
    ASSERT_TRUE(waitUntil([&] { return !driver->isWaiting(); }));
    ASSERT_EQ(driver->phase(), ClaudeSignInDriver::Phase::signedIn());
    const auto after = kit::testing::runTask(liveStatus());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->loggedIn);
    EXPECT_EQ(after->email, std::optional<std::string>("demo@example.com"));
    EXPECT_EQ(after->planName(), std::optional<std::string>("Max"));
    driver.reset();
  }
}

TEST_F(LiveClaudeSignInProcessTest, OutputBeforeTheExitArrivesFirst) {
  scenario("login", "fail");
  auto process = login();
  std::string atExit;
  process->start([&](std::string chunk) { transcript += chunk; },
                 [&](std::int32_t status) {
                   exitStatus = status;
                   atExit = transcript;
                 });
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }));
  EXPECT_EQ(exitStatus, 1);
  EXPECT_EQ(atExit, "Login failed: the sign-in service is unavailable.\n");
}

TEST_F(LiveClaudeSignInProcessTest, AChildIgnoringTerminateIsKilledAfterTheGrace) {
  scenario("login", "ignore-term");
  auto process = login(300ms);
  start(*process);
  ASSERT_TRUE(waitUntil([&] { return !transcript.empty(); }));
  process->terminate();
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }));
  // Asked first, outlived the ask, then killed.
  EXPECT_EQ(readFile("signals"), "TERM\n");
  EXPECT_EQ(exitStatus, SIGKILL);
}

TEST_F(LiveClaudeSignInProcessTest, DestroyingARunningSignInEndsTheChildWithoutWaitingForIt) {
  scenario("login", "ignore-term");
  pid_t pid = -1;
  {
    auto process = login(200ms);
    start(*process);
    ASSERT_TRUE(waitUntil([&] { return !transcript.empty(); }));
    pid = process->processID();
  }
  // Gone at once, while the child that ignores SIGTERM still runs.
  EXPECT_EQ(::kill(pid, 0), 0);
  // Killed after the grace and reaped: no such process any more.
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) == -1; }));
}

TEST_F(LiveClaudeSignInProcessTest, QuittingKillsEverySignInChildBeforeTheProcessEndsWithoutDestructors) {
  // Its own process: the quit ends the application for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  scenario("login", "ignore-term");
  const auto quitAndEndAtOnce = [this] {
    pid_t left = -1;
    {
      auto process = login(60s);
      start(*process);
      if (!waitUntil([&] { return !transcript.empty(); })) std::_Exit(2);
      left = process->processID();
    }
    transcript.clear();
    auto running = login(60s);
    start(*running);
    if (!waitUntil([&] { return !transcript.empty(); })) std::_Exit(2);
    const pid_t still = running->processID();
    QTimer::singleShot(0, [] { quitApplication(); });
    QApplication::exec();
    // The app's models go after the loop.
    running.reset();
    // The quick exit: no destructor runs from here on.
    std::_Exit(::kill(left, 0) == -1 && ::kill(still, 0) == -1 ? 0 : 1);
  };
  EXPECT_EXIT(quitAndEndAtOnce(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LiveClaudeSignInProcessTest, ACodeSentAfterTheChildClosedItsInputIsDropped) {
  // As in the app, a write to a closed pipe fails instead of raising SIGPIPE.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  scenario("login", "close-input");
  auto process = login();
  start(*process);
  ASSERT_TRUE(waitUntil([&] { return transcript.find("Paste code here") != std::string::npos; }));
  process->send("abc\n");
  kit::testing::spinEventLoop(50ms);
  EXPECT_TRUE(process->isRunning());
  process->terminate();
  ASSERT_TRUE(waitUntil([&] { return exitStatus.has_value(); }));
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(LiveClaudeSignInProcessTest, AProgramThatCannotStartFailsTheAttempt) {
  auto process = std::make_shared<LiveClaudeSignInProcess>((profile.home() / "missing").string(),
                                                           std::vector<std::string>{"auth", "login"}, environment(),
                                                           profile.home().string(), 100ms);
  auto driver = ClaudeSignInDriver::create(
      process, false, [this] { return liveStatus(); }, std::make_shared<kit::ManualAsyncClock>());
  driver->start();
  EXPECT_EQ(driver->phase(), ClaudeSignInDriver::Phase::failedWith(
                                 "Claude Code's sign-in didn't start. Could not run " +
                                 (profile.home() / "missing").string() + ": No such file or directory."));
}

}  // namespace
}  // namespace talvo::mac
