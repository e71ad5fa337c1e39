#include "TalvoHostRuntime/System/RuntimeLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TestSupport.h"

extern char** environ;

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
constexpr const char* kHeld = "A context command is already in progress. Wait for it to finish.";

pid_t spawn(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Its own process group, so the holder and the command it runs stop together.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Holds the lock from another process (util-linux flock) until stopped.
class OtherHolder {
 public:
  OtherHolder(const std::string& path, const std::string& seconds = "30") {
    pid_ = spawn({"flock", "-x", path, "sleep", seconds});
    // Wait until the other process really holds it (its start can take
    // seconds on a loaded machine).
    for (int i = 0; i < 3000; ++i) {
      if (spawnAndWait({"flock", "-n", path, "true"}) != 0) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~OtherHolder() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      waitFor(pid_);
      pid_ = -1;
    }
  }
  static int spawnAndWait(std::vector<std::string> words) { return waitFor(spawn(std::move(words))); }

 private:
  pid_t pid_ = -1;
};

std::string lockFailureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const RuntimeFailure& failure) {
    return failure.what();
  }
  return "";
}

TEST(RuntimeLock, CreatesTheFileOwnerOnlyAndKeepsItAfterRelease) {
  test::TemporaryDirectory dir;
  { RuntimeLock lock(dir / "operation.lock"); }
  EXPECT_TRUE(std::filesystem::exists(dir / "operation.lock"));
  EXPECT_EQ(test::modeOf(dir / "operation.lock"), 0600u);
}

TEST(RuntimeLock, HeldByAnotherProcessFailsAtOnceWithoutWaiting) {
  test::TemporaryDirectory dir;
  OtherHolder holder(dir / "operation.lock");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lockFailureOf([&] { RuntimeLock lock(dir / "operation.lock"); }), kHeld);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(RuntimeLock, WaitingTakeFailsAtTheDeadlineOrSucceedsOnceReleased) {
  test::TemporaryDirectory dir;
  {
    OtherHolder holder(dir / "supervisor.lock");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lockFailureOf([&] { RuntimeLock lock(dir / "supervisor.lock", 0.3s); }), kHeld);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 20s);  // the deadline ended it (its exact length: VirtualWaitRetriesUntilTheDeadline)
  }
  // Let go once an attempt found it held: the next attempt takes it. Held
  // through a descriptor of this process, so that letting go is done when
  // the call returns.
  // Another file: the holder process above may linger a moment after its stop.
  auto holder = std::make_unique<RuntimeLock>(dir / "operation.lock");
  class ReleasingClock final : public platform::Clock {
   public:
    explicit ReleasingClock(std::unique_ptr<RuntimeLock>& holder) : holder_(holder) {}
    platform::TimePoint now() const override { return manual_.now(); }
    platform::MonotonicPoint monotonicNow() const override { return manual_.monotonicNow(); }
    bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) override {
      ++sleeps;
      holder_.reset();
      return manual_.sleepFor(duration, std::move(stop));
    }
    int sleeps = 0;

   private:
    std::unique_ptr<RuntimeLock>& holder_;
    platform::ManualClock manual_;
  } releasing(holder);
  EXPECT_NO_THROW(RuntimeLock lock(dir / "operation.lock", 5s, releasing));
  EXPECT_EQ(releasing.sleeps, 1);
}

/// How many processes wait in the kernel for a lock on the file (/proc/locks
/// lists each waiter under its holder, marked "->").
int kernelWaiters(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  int waiters = 0;
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++waiters;
  return waiters;
}

TEST(RuntimeLock, AWaitInTheKernelTakesTheLockWhenItIsLetGoAndFailsAtItsDeadline) {
  test::TemporaryDirectory dir;
  const auto file = dir / "progress.lock";
  // Held here, through a descriptor of its own: certainly held from the start.
  auto holder = std::make_unique<RuntimeLock>(file);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lockFailureOf([&] { RuntimeLock lock(file, start + 300ms); }), kHeld);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 20s);

  std::thread release([&] {
    // Let go once the waiter is queued in the kernel, not at a guess.
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (kernelWaiters(file) == 0 && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(5ms);
    EXPECT_GT(kernelWaiters(file), 0) << "the waiter was not queued in the kernel";
    holder.reset();
  });
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(RuntimeLock lock(file, waiting + 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, 20s);  // handed over, not the deadline
  release.join();
}

TEST(RuntimeLock, ZeroWaitMakesOneAttemptAndTwoObjectsInOneProcessConflict) {
  test::TemporaryDirectory dir;
  RuntimeLock first(dir / "progress.lock");
  platform::ManualClock clock;
  auto before = clock.monotonicNow();
  EXPECT_EQ(lockFailureOf([&] { RuntimeLock second(dir / "progress.lock", 0s, clock); }), kHeld);
  EXPECT_EQ(clock.monotonicNow(), before);
}

TEST(RuntimeLock, VirtualWaitRetriesUntilTheDeadline) {
  test::TemporaryDirectory dir;
  RuntimeLock first(dir / "progress.lock");
  platform::ManualClock clock;
  auto before = clock.monotonicNow();
  EXPECT_EQ(lockFailureOf([&] { RuntimeLock second(dir / "progress.lock", 2s, clock); }), kHeld);
  EXPECT_EQ(clock.monotonicNow() - before, 2s);
}

TEST(RuntimeLock, AStopRequestEndsTheWaitAtOnce) {
  test::TemporaryDirectory dir;
  RuntimeLock first(dir / "supervisor.lock");
  std::stop_source stop;
  platform::ManualClock virtualClock;
  stop.request_stop();
  EXPECT_THROW(RuntimeLock(dir / "supervisor.lock", 2s, virtualClock, stop.get_token()), RuntimeCancellation);

  std::stop_source later;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    later.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(RuntimeLock(dir / "supervisor.lock", 30s, *platform::SystemClock::shared(), later.get_token()),
               RuntimeCancellation);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the stop, not the 30 s deadline
  stopper.join();
}

TEST(RuntimeLock, MissingDirectoryCannotBeOpened) {
  test::TemporaryDirectory dir;
  EXPECT_EQ(lockFailureOf([&] { RuntimeLock lock(dir / "nowhere/operation.lock"); }), "Cannot open the context lock.");
}

TEST(RuntimeLock, ReleaseLetsTheNextTakeSucceed) {
  test::TemporaryDirectory dir;
  { RuntimeLock lock(dir / "operation.lock"); }
  EXPECT_NO_THROW(RuntimeLock again(dir / "operation.lock"));
}

TEST(RuntimeLock, DescriptorIsNotInheritedByAChild) {
  test::TemporaryDirectory dir;
  RuntimeLock lock(dir / "operation.lock");
  EXPECT_TRUE(::fcntl(lock.descriptor(), F_GETFD) & FD_CLOEXEC);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(lock.descriptor());
  EXPECT_NE(OtherHolder::spawnAndWait({"sh", "-c", probe}), 0);
}

}  // namespace
}  // namespace talvo::runtime
