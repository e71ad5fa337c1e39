#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMac/Host/HostProcess.h"

namespace talvo::mac {
namespace {

using kit::testing::runTask;
using namespace std::chrono_literals;

HostCommand shell(const std::string& script, const std::string& directory = "/") {
  return HostCommand{"/bin/sh", {"-c", script}, directory};
}

const HostEnvironment plainEnvironment{{"PATH", "/usr/bin:/bin"}};

class HostProcessTest : public testing::AppTest {};

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A killed orphan may linger briefly as a zombie until init reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST_F(HostProcessTest, ReportsStatusAndBothOutputsTrimmed) {
  const std::string directory = profile.home().string();
  const auto result =
      runTask(HostProcess::run(shell("echo; pwd; printf '  warn \\n\\n' >&2; exit 3", directory), plainEnvironment));
  EXPECT_EQ(result, (HostProcessResult{3, directory, "warn"}));
  EXPECT_EQ(result.output(), directory + "\nwarn");
}

TEST(HostProcessResultOutput, JoinsWhatIsThere) {
  EXPECT_EQ((HostProcessResult{0, "", ""}).output(), "");
  EXPECT_EQ((HostProcessResult{1, "", "boom"}).output(), "boom");
  EXPECT_EQ((HostProcessResult{0, "ok", ""}).output(), "ok");
  EXPECT_EQ((HostProcessResult{0, "ok", "boom"}).output(), "ok\nboom");
}

TEST_F(HostProcessTest, ReplacesInvalidUtf8) {
  const auto result = HostProcess::runBlocking(shell("printf 'caf\\351 \\342\\202\\254'"), plainEnvironment,
                                               std::nullopt, {});
  EXPECT_EQ(result.stdout, "caf\xEF\xBF\xBD \xE2\x82\xAC");
}

TEST_F(HostProcessTest, TheChildGetsExactlyTheEnvironmentGiven) {
  const auto result = HostProcess::runBlocking(HostCommand{"/usr/bin/env", {}, "/"},
                                               {{"A", "1"}, {"B", "two words"}}, std::nullopt, {});
  EXPECT_EQ(result.stdout, "A=1\nB=two words");
}

TEST_F(HostProcessTest, TheChildGetsOnlyTheStandardStreamsAndDefaultSignals) {
  // Neither an inherited descriptor nor the app's ignored SIGPIPE may reach it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // The shell's descriptors are read by what it execs once it has no pipeline of its own to set
  // up: ls then holds exactly what the shell was given, plus its handle on the folder it lists (3).
  const auto result = HostProcess::runBlocking(shell("grep SigIgn /proc/$$/status; exec ls /proc/self/fd"),
                                               plainEnvironment, std::nullopt, {});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  const std::string prefix = "SigIgn:\t";
  const std::string descriptors = "\n0\n1\n2\n3";
  ASSERT_EQ(result.stdout.substr(0, prefix.size()), prefix);
  const auto lineEnd = result.stdout.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << result.stdout;
  EXPECT_EQ(result.stdout.substr(lineEnd), descriptors) << result.stdout;
  // Signals 1-31; the C library keeps its own real-time ones to itself.
  EXPECT_EQ(std::stoull(result.stdout.substr(prefix.size()), nullptr, 16) & 0x7FFFFFFFu, 0u) << result.stdout;
}

TEST_F(HostProcessTest, AChildEndedByASignalReportsItsNumber) {
  const auto result = HostProcess::runBlocking(shell("kill -KILL $$"), plainEnvironment, std::nullopt, {});
  EXPECT_EQ(result.status, SIGKILL);
}

TEST_F(HostProcessTest, ALaunchFailureThrowsAndLeavesNoDirectory) {
  const auto temporary = profile.root() / "tmp";
  std::filesystem::create_directory(temporary);
  const std::vector<std::pair<const char*, const char*>> variables{{"TMPDIR", temporary.c_str()}};
  const kit::testing::ScopedLocaleEnvironment tmpdir(variables);
  EXPECT_THROW(runTask(HostProcess::run(HostCommand{"/nonexistent/tool", {}, "/"}, plainEnvironment)), HostError);
  EXPECT_THROW(HostProcess::runBlocking(shell("true", "/nonexistent"), plainEnvironment, std::nullopt, {}), HostError);
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
  // A successful run cleans up as well.
  HostProcess::runBlocking(shell("true"), plainEnvironment, std::nullopt, {});
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(HostProcessTest, ARunKeepsNothingOnDiskThatAProcessDyingMidwayWouldLeave) {
  const auto temporary = profile.root() / "tmp";
  std::filesystem::create_directory(temporary);
  const std::vector<std::pair<const char*, const char*>> variables{{"TMPDIR", temporary.c_str()}};
  const kit::testing::ScopedLocaleEnvironment tmpdir(variables);
  const auto started = profile.root() / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  std::stop_source stop;
  std::future<void> running = std::async(std::launch::async, [&] {
    try {
      HostProcess::runBlocking(shell("echo out; echo err >&2; echo go > '" + started.string() + "'; exec sleep 1000"),
                               plainEnvironment, std::nullopt, stop.get_token());
    } catch (const runtime::RuntimeCancellation&) {
    }
  });
  {
    std::ifstream in(started);  // opens once the child has written both outputs
    std::string word;
    in >> word;
  }
  // A signal, a crash or a quit that leaves the job behind ends the app here.
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
  stop.request_stop();
  running.get();
}

TEST_F(HostProcessTest, ATimeOutEndsTheChildAndItsGrandchildEvenWhenTheyIgnoreTerm) {
  const auto pidFile = profile.root() / "grandchild.pid";
  const auto script = "trap '' TERM; sleep 30 & echo $! > '" + pidFile.string() + "'; wait; wait";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(HostProcess::runBlocking(shell(script), plainEnvironment, 0.3s, {}), HostProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the time-out, not the child's 30 s
  std::ifstream file(pidFile);
  pid_t grandchild = 0;
  ASSERT_TRUE(file >> grandchild);
  EXPECT_TRUE(kit::testing::waitUntil([&] { return !alive(grandchild); }, 2000ms));
}

TEST_F(HostProcessTest, StoppingTheJobEndsTheChild) {
  std::stop_source stop;
  auto running = std::async(std::launch::async, [token = stop.get_token()] {
    return HostProcess::runBlocking(shell("trap '' TERM; sleep 30"), plainEnvironment, std::nullopt, token);
  });
  std::this_thread::sleep_for(100ms);
  const auto requested = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_THROW(running.get(), runtime::RuntimeCancellation);
  // Ended by the stop, not by its own 30 s, on however loaded a machine.
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 20s);
}

}  // namespace
}  // namespace talvo::mac
