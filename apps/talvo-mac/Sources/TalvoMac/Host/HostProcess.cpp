/*
 * Runs one child process to its end and turns its status and output into a result. run hands
 * runBlocking to the runtime worker; runBlocking spawns the child with its streams on two unnamed
 * files, then loops between checking on it and sleeping in waitForChange. A stop request or a
 * passed deadline goes through endGroup, which also reaps the child, before the exception leaves.
 * The files are read only once the child has been reaped.
 */
#include "TalvoMac/Host/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeChildStatus.h"
#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeOutputFile.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::reaped;
using runtime::RuntimeDescriptor;
using runtime::terminationStatus;
constexpr auto terminateGrace = std::chrono::milliseconds(200);
/// How often the wait looks again when the kernel offers no pidfd.
constexpr auto fallbackInterval = std::chrono::milliseconds(50);

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + ".";
}

// Files with no name: a run in a process that dies leaves nothing behind.
runtime::RuntimeOutputFile createOutputFile() {
  try {
    return runtime::RuntimeOutputFile();
  } catch (const std::system_error& error) {
    throw HostError(failure("Could not create the output file", error.code().value()));
  }
}

// A signal that interrupts waitpid must not leave a zombie, so EINTR tries again; any other error
// ends the wait.
void reapBlocking(pid_t pid) {
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
}

/// Ends the child's process group: SIGTERM, then SIGKILL after the grace. The
/// child is reaped only afterwards, so its ID still names the group.
void endGroup(pid_t pid) {
  ::kill(-pid, SIGTERM);
  // The full grace passes even if the group ends at once, as nothing watches for its exit here.
  std::this_thread::sleep_for(terminateGrace);
  ::kill(-pid, SIGKILL);
  reapBlocking(pid);
}

/// Sleeps until the child may have exited, `stop` was requested, or `limit`
/// passed (none: no limit).
void waitForChange(int pidfd, int wake, std::optional<Clock::duration> limit) {
  // To poll, -1 means no time limit.
  int ms = -1;
  // Rounded up, so 0.4 ms left sleeps for 1 ms instead of spinning on a zero wait. A limit beyond
  // the range of int is cut, and the caller's loop then simply sleeps again.
  if (limit) ms = static_cast<int>(std::clamp<long long>(
                 std::chrono::ceil<std::chrono::milliseconds>(*limit).count(), 0, std::numeric_limits<int>::max()));
  // Without both descriptors an event could go unnoticed, so the sleep is capped: no limit gives
  // 50 ms, 3000 ms left gives 50 and 20 ms left gives 20.
  if (pidfd < 0 || wake < 0) ms = ms < 0 ? static_cast<int>(fallbackInterval.count())
                             : std::min(ms, static_cast<int>(fallbackInterval.count()));
  // wake comes first so that a count of 1 leaves out a missing pidfd. The result of poll is not
  // needed, since the caller checks the child, the stop and the deadline again after every return.
  pollfd entries[2] = {{wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
  ::poll(entries, pidfd < 0 ? 1 : 2, ms);
}

std::string readOutput(const runtime::RuntimeOutputFile& file) {
  std::string bytes;
  try {
    bytes = file.read(std::numeric_limits<std::size_t>::max());
  } catch (const std::system_error& error) {
    throw HostError(failure("Could not read the output file", error.code().value()));
  }
  return platform::trimWhitespace(platform::repairUtf8(bytes));
}

}  // namespace

std::string HostProcessResult::output() const {
  if (stdout.empty()) return stderr;
  if (stderr.empty()) return stdout;
  return stdout + "\n" + stderr;
}

HostProcessResult HostProcess::runBlocking(const HostCommand& command, const HostEnvironment& environment,
                                           std::optional<Duration> timeout, std::stop_token stop) {
  // A run stopped before it began creates neither files nor a child.
  if (stop.stop_requested()) throw runtime::RuntimeCancellation();
  const runtime::RuntimeOutputFile output = createOutputFile();
  const runtime::RuntimeOutputFile errors = createOutputFile();
  pid_t pid = 0;
  {
    std::vector<std::string> argv{command.executable};
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    try {
      // The new session makes the child the leader of a process group whose ID is its pid, which
      // the kill(-pid) in endGroup relies on.
      pid = runtime::RuntimeProcess::spawn(
          argv, environment, runtime::RuntimeStdio{-1, output.descriptor(), errors.descriptor()},
          runtime::RuntimeSpawnFlags::newSession, command.directory);
    } catch (const std::system_error& launch) {
      throw HostError(failure("Could not run " + command.executable, launch.code().value()));
    }
  }

  // Both close-on-exec; a pidfd wakes the wait the moment the child exits.
  const RuntimeDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const RuntimeDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after wake and so destroyed before it: the callback can't write to a closed
  // descriptor. Nothing reads the counter, so a stop requested just before the sleep still makes
  // poll return at once.
  const std::stop_callback onStop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  });

  std::optional<Clock::time_point> deadline;
  if (timeout) {
    // The cap of 8760 hours keeps a huge time-out from overflowing the clock's integer ticks.
    const auto limit = std::min(*timeout, Duration(std::chrono::hours(24 * 365)));
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  }
  int waitStatus = 0;
  // The order of the checks decides ties: a child that has already exited counts as finished even
  // past its deadline, and a stop wins over a time-out.
  while (!reaped(pid, waitStatus)) {
    const auto now = Clock::now();
    if (stop.stop_requested()) {
      endGroup(pid);
      throw runtime::RuntimeCancellation();
    }
    if (deadline && now >= *deadline) {
      endGroup(pid);
      throw HostProcessTimeout(std::filesystem::path(command.executable).filename().string() + " timed out.");
    }
    std::optional<Clock::duration> left;
    if (deadline) left = *deadline - now;
    waitForChange(pidfd.get(), wake.get(), left);
  }

  return HostProcessResult{terminationStatus(waitStatus), readOutput(output), readOutput(errors)};
}

QCoro::Task<HostProcessResult> HostProcess::run(HostCommand command, HostEnvironment environment,
                                                std::optional<Duration> timeout) {
  // The job owns the command and the environment, so it needs nothing of the caller's while it
  // runs.
  auto job = [command = std::move(command), environment = std::move(environment), timeout](std::stop_token stop) {
    return runBlocking(command, environment, timeout, std::move(stop));
  };
  co_return co_await onRuntimeWorker(std::move(job));
}

}  // namespace talvo::mac
