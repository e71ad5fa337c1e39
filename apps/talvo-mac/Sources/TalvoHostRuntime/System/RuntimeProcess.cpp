/*
 * Builds quoted shell lines and starts child processes with posix_spawn, giving them an explicit
 * environment, descriptors 0 to 2 and default signal handling. On top of spawn, run adds a memory
 * file for the output, a deadline and a stop token. It checks for the child's exit in short waits,
 * and on a time-out or stop it ends the child's process group, reaps the child and throws.
 */
#include "TalvoHostRuntime/System/RuntimeProcess.h"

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
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TalvoHostRuntime/System/RuntimeChildStatus.h"
#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeOutputFile.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'. Empty text gives '', still
// one word to the shell.
std::string RuntimeCommand::quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string RuntimeCommand::shellLine(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    // quote never returns an empty string, so the line is empty only before the first word, even
    // if that word is.
    if (!line.empty()) line += ' ';
    line += quote(word);
  }
  return line;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto pollInterval = std::chrono::milliseconds(50);
constexpr auto terminateGrace = std::chrono::milliseconds(200);

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

using Descriptor = RuntimeDescriptor;

// Each object may be destroyed only after its init succeeded. The flags let a check that throws
// halfway free just what was set up.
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

// The posix_spawn functions return their error number instead of setting errno.
void check(int result, const char* what) {
  if (result != 0) throwErrno(result, what);
}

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
  // A negative time-out would make poll wait without limit, so nothing left means no wait.
  if (duration <= Clock::duration::zero()) return;
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    // Rounded up, so that 0.4 ms becomes 1 and not a zero wait that the calling loops would spin
    // on.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    ::poll(&entry, 1, static_cast<int>(ms));
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

pid_t RuntimeProcess::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                            const RuntimeStdio& stdio, RuntimeSpawnFlags flags, const std::string& directory) {
  if (argv.empty()) throw std::invalid_argument("spawn needs a program");
  std::vector<std::string> words(argv);
  std::vector<char*> arguments;
  for (auto& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  // The pointers are taken in a second loop, once entries has stopped growing: a reallocation
  // would move the strings and leave earlier pointers dangling.
  std::vector<char*> variables;
  for (auto& entry : entries) variables.push_back(entry.data());
  variables.push_back(nullptr);

  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions), "posix_spawn_file_actions_init");
  setup.actionsReady = true;
  check(posix_spawnattr_init(&setup.attributes), "posix_spawnattr_init");
  setup.attributesReady = true;

  // The child performs the file actions in the order they are added here. A negative descriptor
  // stands for /dev/null; a given one is copied by dup2, whose copy stays open in the new program
  // even if the original is close-on-exec.
  const auto stream = [&](int descriptor, int target, int openFlags) {
    if (descriptor < 0) {
      check(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", openFlags, 0),
            "posix_spawn_file_actions_addopen");
    } else {
      check(posix_spawn_file_actions_adddup2(&setup.actions, descriptor, target), "posix_spawn_file_actions_adddup2");
    }
  };
  stream(stdio.input, STDIN_FILENO, O_RDONLY);
  stream(stdio.output, STDOUT_FILENO, O_WRONLY);
  // A negative error descriptor follows standard output. This has to come after the output action,
  // so that it copies the child's new output and not ours.
  if (stdio.error < 0) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
  } else {
    stream(stdio.error, STDERR_FILENO, O_WRONLY);
  }
  // The child gets 0-2 only, whatever else this process holds open.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1),
        "posix_spawn_file_actions_addclosefrom_np");
  if (!directory.empty()) {
    // The program is started after this change, so a relative path to it is looked up from this
    // directory.
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str()), "posix_spawn_file_actions_addchdir_np");
  }

  // Ignored signals and the blocked mask would otherwise pass through exec to the child. SIGKILL
  // and SIGSTOP are left out because their action cannot be set.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "posix_spawnattr_setsigdefault");
  check(posix_spawnattr_setsigmask(&setup.attributes, &emptyMask), "posix_spawnattr_setsigmask");
  short attributeFlags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  const auto flagged = [&](RuntimeSpawnFlags flag) {
    return (static_cast<unsigned>(flags) & static_cast<unsigned>(flag)) != 0;
  };
  if (flagged(RuntimeSpawnFlags::newSession)) attributeFlags |= POSIX_SPAWN_SETSID;
  if (flagged(RuntimeSpawnFlags::ownGroup) || flagged(RuntimeSpawnFlags::foreground)) {
    // Group 0 makes the child leader of a new group whose ID is its own pid, which run relies on
    // when it signals -pid.
    check(posix_spawnattr_setpgroup(&setup.attributes, 0), "posix_spawnattr_setpgroup");
    attributeFlags |= POSIX_SPAWN_SETPGROUP;
  }
  // In the child, before its program runs: the job may read the terminal at once.
  if (flagged(RuntimeSpawnFlags::foreground))
    check(posix_spawn_file_actions_addtcsetpgrp_np(&setup.actions, STDIN_FILENO),
          "posix_spawn_file_actions_addtcsetpgrp_np");
  check(posix_spawnattr_setflags(&setup.attributes, attributeFlags), "posix_spawnattr_setflags");

  pid_t pid = 0;
  // There is no search of PATH: argv[0] must be a path to the program.
  const int spawned =
      posix_spawn(&pid, arguments[0], &setup.actions, &setup.attributes, arguments.data(), variables.data());
  if (spawned != 0) throwErrno(spawned, argv[0]);
  return pid;
}

RuntimeResult RuntimeProcess::run(const RuntimeCommand& command, std::chrono::duration<double> timeout) {
  return run(command, timeout, std::stop_token());
}

RuntimeResult RuntimeProcess::run(const RuntimeCommand& command, std::chrono::duration<double> timeout,
                                  std::stop_token stop) {
  // A file with no name: a run in a process that dies leaves nothing behind.
  const RuntimeOutputFile output;

  std::vector<std::string> argv{command.executable};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  // Input is /dev/null, and errors share the output's file, so the result holds both in the order
  // they were written.
  const pid_t pid = spawn(argv, command.environment, RuntimeStdio{-1, output.descriptor(), -1},
                          RuntimeSpawnFlags::ownGroup, command.directory);

  // A pidfd is close-on-exec from the start; without one we fall back to sleeping.
  Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // Bounded so that an absurd time-out cannot overflow the clock's range.
  const auto limit = std::min(timeout, std::chrono::duration<double>(std::chrono::hours(24 * 365)));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  int waitStatus = 0;
  while (!reaped(pid, waitStatus)) {
    auto now = Clock::now();
    if (now > deadline || stop.stop_requested()) {
      // The whole group, so that nothing the child started outlives the run.
      // The child is reaped only afterwards, so its ID still names the group.
      ::kill(-pid, SIGTERM);
      const auto graceEnd = Clock::now() + terminateGrace;
      siginfo_t exited{};
      while (Clock::now() < graceEnd) {
        // With WNOHANG, waitid also returns 0 when nothing has exited, so the cleared si_pid tells
        // the two cases apart. WNOWAIT leaves the child unreaped.
        exited.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 && exited.si_pid == pid) {
          break;
        }
        pause(pidfd.get(), graceEnd - Clock::now());
      }
      ::kill(-pid, SIGKILL);
      // Collects the child whether it ended in the grace period or by SIGKILL; its status is not
      // used, since this path throws.
      reapBlocking(pid);
      std::string name = std::filesystem::path(command.executable).filename().string();
      // A stop request wins when the deadline has passed as well.
      if (stop.stop_requested()) throw RuntimeCancellation();
      throw RuntimeFailure(name + " timed out. Try again or inspect the session.");
    }
    // At most 50 ms, so that a stop request is noticed soon. The extra millisecond carries the
    // wait past the deadline, which the check above requires: with 10 ms left the pause is 11 ms.
    pause(pidfd.get(), std::min<Clock::duration>(pollInterval, deadline - now + std::chrono::milliseconds(1)));
  }

  // Our own file, written by the child we waited for: all of its output.
  std::string bytes = output.read(std::numeric_limits<std::size_t>::max());
  // A failing exit is not an exception here; its status goes back to the caller with the text.
  return RuntimeResult{terminationStatus(waitStatus), platform::trimWhitespace(platform::repairUtf8(bytes))};
}

// Uses the overload without a stop token, so these runs end by the child's exit or the time-out.
RuntimeRunner RuntimeProcess::liveRunner() {
  return [](const RuntimeCommand& command, std::chrono::duration<double> timeout) {
    return RuntimeProcess::run(command, timeout);
  };
}

}  // namespace talvo::runtime
