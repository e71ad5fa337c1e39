#include "TalvoHostRuntime/System/RuntimeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <stop_token>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A private temporary directory that TMPDIR points at for the test, so the
/// runner's own temporary directories can be counted.
class RuntimeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("talvo-process-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "work");
    if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  RuntimeCommand shell(const std::string& script, std::map<std::string, std::string> environment = {}) const {
    return RuntimeCommand{"/bin/sh", {"-c", script}, (root_ / "work").string(), std::move(environment)};
  }
  bool runnerLeftNothing() const { return fs::is_empty(root_ / "tmp"); }

  /// A run on a thread of its own that only its stop ends.
  struct StoppableRun {
    std::stop_source stop;
    std::string outcome;
    std::thread thread;
    /// Asks the run to stop and waits for it: "ended" when it was cancelled.
    std::string end() {
      stop.request_stop();
      thread.join();
      return outcome;
    }
    ~StoppableRun() {
      if (thread.joinable()) end();
    }
  };
  /// Starts `script` in `run` and returns the first word it writes to the fifo "started" in its
  /// directory, which it does once it is ready to be stopped.
  std::string startStoppable(StoppableRun& run, const std::string& script) {
    const auto started = root_ / "work" / "started";
    EXPECT_EQ(::mkfifo(started.c_str(), 0600), 0);
    run.thread = std::thread([&run, command = shell(script, {{"PATH", "/usr/bin:/bin"}})] {
      try {
        RuntimeProcess::run(command, 60s, run.stop.get_token());
        run.outcome = "finished";
      } catch (const RuntimeCancellation&) {
        run.outcome = "ended";
      }
    });
    std::ifstream in(started);  // opens once the script writes
    std::string word;
    in >> word;
    return word;
  }

  fs::path root_;
  std::optional<std::string> oldTmpdir_;
};

TEST(RuntimeCommandQuote, QuotesEveryWordAndShellReadsItBack) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"two words", "'two words'"},
      {"line\nbreak", "'line\nbreak'"},
      {"$HOME `id` \\ \"x\" *", "'$HOME `id` \\ \"x\" *'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeCommand::quote(c.text), c.quoted) << c.text;
    // printf brackets the word so that trimming cannot hide a difference.
    auto result = RuntimeProcess::run(RuntimeCommand{"/bin/sh", {"-c", "printf '[%s]' " + c.quoted}, "/", {}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "[" + c.text + "]") << c.text;
  }
}

TEST_F(RuntimeProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  ::setenv("TALVO_LEAK_CHECK", "inherited", 1);
  auto result = RuntimeProcess::run(RuntimeCommand{"/usr/bin/env", {}, "/", {{"A", "1"}, {"B", "two words"}}});
  ::unsetenv("TALVO_LEAK_CHECK");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "A=1\nB=two words");

  auto empty = RuntimeProcess::run(RuntimeCommand{"/usr/bin/env", {}, "/", {}});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.output, "");
  EXPECT_TRUE(runnerLeftNothing());
}

TEST_F(RuntimeProcessTest, RunsInTheGivenDirectoryWithStandardInputEmpty) {
  auto result = RuntimeProcess::run(shell("pwd; cat; echo end"));
  EXPECT_EQ(result.output, (root_ / "work").string() + "\nend");
}

TEST_F(RuntimeProcessTest, OutputCasesAndStatus) {
  struct Case {
    std::string script;
    std::int32_t status;
    std::string output;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; echo out2; exit 3", 3, "out\nerr\nout2"},
      {"printf '  \\n\\t \\n'", 0, ""},
      {"printf '\\n  padded text \\n\\n'", 0, "padded text"},
      {"printf 'a\\377b\\300\\200c'", 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c"},
      {"printf 'caf\\303\\251'", 0, "caf\xC3\xA9"},
      // A child ended by a signal reports the signal number.
      {"kill -KILL $$", 0 + SIGKILL, ""},
      {"exit 255", 255, ""},
  };
  for (const auto& c : cases) {
    auto result = RuntimeProcess::run(shell(c.script));
    EXPECT_EQ(result.status, c.status) << c.script;
    EXPECT_EQ(result.output, c.output) << c.script;
  }
  EXPECT_TRUE(runnerLeftNothing());
}

TEST_F(RuntimeProcessTest, ChildInheritsOnlyStandardDescriptorsAndDefaultSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto oldHandler = ::signal(SIGUSR2, SIG_IGN);

  // No pipeline before the listing: the shell's own pipe ends would show up in it.
  auto result = RuntimeProcess::run(
      shell("ls /proc/$$/fd; echo --; grep -E '^Sig(Blk|Ign):' /proc/$$/status | cut -f2", {{"PATH", "/usr/bin:/bin"}}));

  ::signal(SIGUSR2, oldHandler);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  std::istringstream lines(result.output);
  std::string descriptors;
  std::string blockedMask;
  std::string ignoredMask;
  for (std::string line; std::getline(lines, line) && line != "--";) descriptors += line + " ";
  lines >> blockedMask >> ignoredMask;
  EXPECT_EQ(descriptors, "0 1 2 ");
  EXPECT_EQ(std::stoull(blockedMask, nullptr, 16), 0u);
  // glibc keeps its two internal real-time signals ignored; the classic ones must be default.
  EXPECT_EQ(std::stoull(ignoredMask, nullptr, 16) & 0x7fffffffu, 0u) << ignoredMask;
}

TEST_F(RuntimeProcessTest, ChildIgnoringTerminateIsKilledAfterTheGracePeriod) {
  StoppableRun run;
  // An ignored signal stays ignored across exec.
  const pid_t pid = std::atoi(startStoppable(run, "trap '' TERM; echo $$ > started; exec sleep 1000").c_str());
  ASSERT_GT(pid, 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(run.end(), "ended");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 0.2s) << "killed before the grace period ended";
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the child must be gone and reaped";
  EXPECT_TRUE(runnerLeftNothing());
}

TEST_F(RuntimeProcessTest, EndingARunEndsEverythingTheChildStarted) {
  StoppableRun run;
  // The grandchild writes once its TERM is ignored.
  const pid_t grandchild =
      std::atoi(startStoppable(run, "sh -c 'trap \"\" TERM; echo $$ > started; exec sleep 1000' & wait").c_str());
  ASSERT_GT(grandchild, 0);
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(handle, 0);
  EXPECT_EQ(run.end(), "ended");
  pollfd exited{handle, POLLIN, 0};
  const bool gone = ::poll(&exited, 1, 10'000) == 1;
  if (!gone) ::kill(grandchild, SIGKILL);
  ::close(handle);
  EXPECT_TRUE(gone) << "the grandchild outlived the run";
}

TEST_F(RuntimeProcessTest, ARunKeepsNothingOnDiskThatAProcessDyingMidwayWouldLeave) {
  StoppableRun run;
  startStoppable(run, "echo some output; echo go > started; exec sleep 1000");
  // A signal, a crash or a quit that leaves the job behind ends the process here.
  EXPECT_TRUE(runnerLeftNothing());
}

TEST_F(RuntimeProcessTest, ChildIsAskedToTerminateBeforeItIsKilled) {
  StoppableRun run;
  const pid_t child = std::atoi(startStoppable(run, "echo $$ > started; exec sleep 1000").c_str());
  ASSERT_GT(child, 0);
  // A process of ours joins the child's group. The kernel fixes a process's end at the first fatal
  // signal it is sent, so its wait status names that signal however late the process gets to run.
  const pid_t witness = ::fork();
  if (witness == 0) {
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) ::pause();
  }
  ASSERT_GT(witness, 0);
  ASSERT_EQ(::setpgid(witness, child), 0);
  EXPECT_EQ(run.end(), "ended");
  int status = 0;
  ASSERT_EQ(::waitpid(witness, &status, 0), witness);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the group was killed without being asked to terminate";
  EXPECT_TRUE(runnerLeftNothing());
}

TEST_F(RuntimeProcessTest, StartFailuresPassThePlatformErrorAndLeaveNothing) {
  try {
    RuntimeProcess::run(RuntimeCommand{(root_ / "missing").string(), {}, "/", {}});
    FAIL() << "a missing program cannot start";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  std::ofstream(root_ / "plain") << "not a program";
  EXPECT_THROW(RuntimeProcess::run(RuntimeCommand{(root_ / "plain").string(), {}, "/", {}}), std::system_error);
  EXPECT_THROW(RuntimeProcess::run(RuntimeCommand{"/bin/sh", {"-c", "true"}, (root_ / "nowhere").string(), {}}),
               std::system_error);
  EXPECT_TRUE(runnerLeftNothing());
}

TEST_F(RuntimeProcessTest, LiveRunnerPassesTheTimeOut) {
  auto runner = RuntimeProcess::liveRunner();
  EXPECT_EQ(runner(shell("echo hi"), 5s).output, "hi");
  try {
    runner(shell("exec sleep 10", {{"PATH", "/usr/bin:/bin"}}), 0.1s);
    FAIL() << "the run should time out";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "sh timed out. Try again or inspect the session.");
  }
}

}  // namespace
}  // namespace talvo::runtime
