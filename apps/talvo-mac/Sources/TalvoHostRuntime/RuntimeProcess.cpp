/*
 * Runs one child process to its end and returns its status and output. run() sends the child's
 * output to a file in a temporary directory, so the child cannot block on a full pipe while the
 * parent only waits. It then alternates between reaped() and pause() until the child exits, the
 * deadline passes or a stop is requested; the last two end the child and throw. The child is
 * reaped on each of these paths, and destructors release the directory, descriptors and spawn
 * objects.
 */
#include "TalvoHostRuntime/RuntimeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "TalvoHostRuntime/RuntimeDescriptor.h"
#include "TalvoHostRuntime/RuntimeFailure.h"
#include "TalvoHostRuntime/RuntimeFiles.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {

std::string RuntimeCommand::quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

namespace {

using Clock = std::chrono::steady_clock;
// Also bounds how late a stop request is noticed, since nothing wakes pause() for one.
constexpr auto pollInterval = std::chrono::milliseconds(50);
constexpr auto terminateGrace = std::chrono::milliseconds(200);

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

/// Removes the run's temporary directory on every way out; failures are ignored.
struct TemporaryDirectory {
  std::filesystem::path path;
  ~TemporaryDirectory() {
    // The overload with an error code does not report failures by throwing, which matters in a
    // destructor that may run while an exception unwinds.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

using Descriptor = RuntimeDescriptor;

// Each flag is set only after its init call succeeded, so a check() that throws halfway leaves the
// destructor to destroy just what was initialised.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actionsReady = false;
  bool attributesReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

// The posix_spawn functions return their error number instead of setting errno, so the result
// itself is thrown.
void check(int result, const char* what) {
  if (result != 0) throwErrno(result, what);
}

std::int32_t terminationStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // The bare signal number, without the 128 a shell would add: death by SIGKILL gives 9.
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return waitStatus;
}

/// Non-blocking reap; true once the child has exited (status stored).
bool reaped(pid_t pid, int& waitStatus) {
  for (;;) {
    pid_t result = ::waitpid(pid, &waitStatus, WNOHANG);
    if (result == pid) return true;
    if (result == 0) return false;
    if (errno == EINTR) continue;
    throwErrno(errno, "waitpid");
  }
}

// Used after SIGKILL, when the child's end is certain and only has to be collected.
int reapBlocking(pid_t pid) {
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) throwErrno(errno, "waitpid");
  }
  return waitStatus;
}

/// Waits up to `duration` for the child to change state: on its pidfd when the
/// kernel offers one (wakes at once), otherwise by sleeping.
void pause(int pidfd, Clock::duration duration) {
  // A negative time-out would make poll wait without limit.
  if (duration <= Clock::duration::zero()) return;
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make the caller's loop spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    ::poll(&entry, 1, static_cast<int>(ms));
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

RuntimeResult RuntimeProcess::run(const RuntimeCommand& command, std::chrono::duration<double> timeout) {
  // A default stop token has no stop state, so it never requests a stop.
  return run(command, timeout, std::stop_token());
}

RuntimeResult RuntimeProcess::run(const RuntimeCommand& command, std::chrono::duration<double> timeout,
                                  std::stop_token stop) {
  TemporaryDirectory temporary{std::filesystem::temp_directory_path() / platform::makeUuid()};
  RuntimeFiles::directory(temporary.path.string());
  const std::string outputPath = (temporary.path / "output").string();
  // The file must exist before the open below, which does not pass O_CREAT.
  RuntimeFiles::data("", outputPath);
  Descriptor output(::open(outputPath.c_str(), O_WRONLY | O_CLOEXEC));
  if (output.get() < 0) throwErrno(errno, outputPath);

  std::vector<std::string> argumentStrings;
  argumentStrings.reserve(command.arguments.size() + 1);
  argumentStrings.push_back(command.executable);
  argumentStrings.insert(argumentStrings.end(), command.arguments.begin(), command.arguments.end());
  // argv holds pointers into argumentStrings, which must therefore be complete by now and stay
  // unchanged until the spawn. The same goes for envp and environmentStrings.
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environmentStrings;
  for (const auto& [key, value] : command.environment) environmentStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions), "posix_spawn_file_actions_init");
  setup.actionsReady = true;
  // The actions run in the order they are added: output has to be duplicated onto 1 and 2 before
  // everything from 3 up, its own descriptor included, is closed.
  check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "posix_spawn_file_actions_addopen");
  check(posix_spawn_file_actions_adddup2(&setup.actions, output.get(), STDOUT_FILENO), "posix_spawn_file_actions_adddup2");
  check(posix_spawn_file_actions_adddup2(&setup.actions, output.get(), STDERR_FILENO), "posix_spawn_file_actions_adddup2");
  // The child gets 0-2 only, whatever the rest of the process has open.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "posix_spawn_file_actions_addclosefrom_np");
  if (!command.directory.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, command.directory.c_str()),
          "posix_spawn_file_actions_addchdir_np");
  }
  check(posix_spawnattr_init(&setup.attributes), "posix_spawnattr_init");
  setup.attributesReady = true;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored and blocked signals survive exec. Without this reset a child could inherit an ignored
  // or blocked SIGTERM and would end only by SIGKILL. The flags set below make both attributes
  // take effect.
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all), "posix_spawnattr_setsigdefault");
  check(posix_spawnattr_setsigmask(&setup.attributes, &none), "posix_spawnattr_setsigmask");
  check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "posix_spawnattr_setflags");

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, command.executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                            envp.data());
  if (spawned != 0) throwErrno(spawned, command.executable);

  // A pidfd is close-on-exec from the start; without one we fall back to sleeping.
  Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Bounded so that an absurd time-out cannot overflow the clock's range.
  const auto limit = std::min(timeout, std::chrono::duration<double>(std::chrono::hours(24 * 365)));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  int waitStatus = 0;
  // Reaping comes before the deadline test, so a child that finished just in time still counts as
  // a success.
  while (!reaped(pid, waitStatus)) {
    auto now = Clock::now();
    if (now > deadline || stop.stop_requested()) {
      ::kill(pid, SIGTERM);
      auto graceEnd = Clock::now() + terminateGrace;
      bool gone = false;
      while (!(gone = reaped(pid, waitStatus)) && Clock::now() < graceEnd) {
        pause(pidfd.get(), graceEnd - Clock::now());
      }
      // Once reaped, the pid may belong to another process, so SIGKILL goes only to a child not
      // yet collected.
      if (!gone) {
        ::kill(pid, SIGKILL);
        reapBlocking(pid);
      }
      std::string name = std::filesystem::path(command.executable).filename().string();
      // A stop request takes precedence when the time-out has passed as well.
      if (stop.stop_requested()) throw RuntimeCancellation();
      throw RuntimeFailure(name + " timed out. Try again or inspect the session.");
    }
    // The extra millisecond carries the wake-up past the deadline, which the test above needs to
    // be exceeded: with 10 ms left this waits at most 11 ms.
    pause(pidfd.get(), std::min<Clock::duration>(pollInterval, deadline - now + std::chrono::milliseconds(1)));
  }

  std::string bytes = RuntimeFiles::readData(outputPath);
  return RuntimeResult{terminationStatus(waitStatus), platform::trimWhitespace(platform::repairUtf8(bytes))};
}

RuntimeRunner RuntimeProcess::liveRunner() {
  // Callers of this runner have no stop token to pass, so their runs end early only by time-out.
  return [](const RuntimeCommand& command, std::chrono::duration<double> timeout) {
    return RuntimeProcess::run(command, timeout);
  };
}

}  // namespace talvo::runtime
