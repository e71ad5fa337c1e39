#include "TalvoHostRuntime/System/RuntimeTerminal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>

#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"

namespace talvo::runtime {

namespace {

/// Device status report: a terminal answers it in order, after what came
/// before it was read and drawn.
constexpr std::string_view statusQuery = "\x1b[5n";
constexpr std::string_view statusAnswer = "\x1b[0n";

/// The running job, for the handler that passes signals on.
std::atomic<pid_t> job{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

/// The session's end (the hang-up the kernel sends this process as the
/// session's leader) and whatever else would end this process in the job's
/// place go to the job alone, as they did when it was the pane's program: it
/// ends its own children in order.
constexpr std::array passedOn{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCONT};

void passOn(int signal) {
  const int saved = errno;
  if (const pid_t pid = job.load(); pid > 0) ::kill(pid, signal);
  errno = saved;
}

void handle(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : passedOn) ::sigaction(signal, &action, nullptr);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

/// Reads until `expected` has come (what comes before it, keys typed
/// meanwhile, is passed over); false at the end of input or past `wait`.
bool receives(int fd, std::string_view expected, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string seen;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[256];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(count));
    if (seen.find(expected) != std::string::npos) return true;
    // Enough to find an answer split across reads.
    if (seen.size() >= expected.size()) seen.erase(0, seen.size() - (expected.size() - 1));
  }
}

}  // namespace

int RuntimeTerminal::runJob(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& environment) {
  const bool foreground = ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
  // Held until the job is known, so that none is lost on the way.
  sigset_t held, previous;
  sigemptyset(&held);
  for (const int signal : passedOn) sigaddset(&held, signal);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous);
  handle(passOn);
  // Taking the foreground back from the job must not stop this process.
  ::signal(SIGTTOU, SIG_IGN);
  pid_t pid = 0;
  try {
    pid = RuntimeProcess::spawn(argv, environment, RuntimeStdio{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
                                foreground ? RuntimeSpawnFlags::foreground : RuntimeSpawnFlags::none);
  } catch (...) {
    handle(SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  job = pid;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      const int error = errno;
      job = 0;
      throwSystemError("waitpid", error);
    }
  }
  job = 0;
  handle(SIG_DFL);
  if (foreground) ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
  return status;
}

bool RuntimeTerminal::awaitRead(std::chrono::milliseconds wait) {
  struct stat input {}, error {};
  if (!::isatty(STDERR_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp() || ::fstat(STDIN_FILENO, &input) != 0 ||
      ::fstat(STDERR_FILENO, &error) != 0 || input.st_rdev != error.st_rdev)
    return false;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  // The answer is taken as it comes, and not echoed onto the screen.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return false;
  const bool answered = writeAll(STDERR_FILENO, statusQuery) && receives(STDIN_FILENO, statusAnswer, wait);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return answered;
}

int RuntimeTerminal::endAs(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (!WIFSIGNALED(waitStatus)) return 1;
  const int signal = WTERMSIG(waitStatus);
  // The crash, if it was one, is the child's: no core of this process.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  return 128 + signal;
}

}  // namespace talvo::runtime
