#include "TalvoMac/Host/ClaudeSignInProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoMac/Host/HostTools.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

void closeDescriptor(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

std::int32_t terminationStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return waitStatus;
}

void retire(std::unique_ptr<QSocketNotifier>& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier.release()->deleteLater();
}

std::string launchFailure(const std::string& executable, int error) {
  return "Could not run " + executable + ": " + std::strerror(error) + ".";
}

/// Ends a child nobody waits for any more without blocking: SIGTERM now,
/// SIGKILL after the grace, reaped once it has ended. The app's quit kills
/// every child still running at once, also one taken after the quit began:
/// the process may end without running any destructor.
class SignInChildReaper final : public QObject {
 public:
  static void take(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    auto* reaper = new SignInChildReaper(pid, pidfd);
    if (!QCoreApplication::instance() || quitting()) {
      // Nothing would ever look again: kill now.
      delete reaper;
    } else if (reaper->reaped()) {
      reaper->deleteLater();
    } else {
      reaper->watch(grace);
    }
  }

  ~SignInChildReaper() override {
    kill();
    closeDescriptor(pidfd_);
  }

  /// Notes the quit's start; called before any child starts.
  static void watchForQuit() {
    static const bool watching = [] {
      if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, app, [] { quitting() = true; });
      }
      return true;
    }();
    (void)watching;
  }

 private:
  SignInChildReaper(pid_t pid, int pidfd) : QObject(QCoreApplication::instance()), pid_(pid), pidfd_(pidfd) {
    if (auto* app = QCoreApplication::instance()) {
      connect(app, &QCoreApplication::aboutToQuit, this, [this] { kill(); });
    }
  }

  static bool& quitting() {
    static bool begun = false;
    return begun;
  }

  void kill() {
    if (reaped()) return;
    ::kill(pid_, SIGKILL);
    // A killed child ends at once: reaped here, since nothing may be left to look again.
    int waitStatus = 0;
    pid_t result = -1;
    do {
      result = ::waitpid(pid_, &waitStatus, 0);
    } while (result < 0 && errno == EINTR);
    reaped_ = true;
  }

  void watch(std::chrono::milliseconds grace) {
    if (pidfd_ >= 0) {
      auto* notifier = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
      connect(notifier, &QSocketNotifier::activated, this, &SignInChildReaper::check);
    } else {
      auto* poller = new QTimer(this);
      connect(poller, &QTimer::timeout, this, &SignInChildReaper::check);
      poller->start(100);
    }
    QTimer::singleShot(grace, this, [this] {
      if (!reaped()) ::kill(pid_, SIGKILL);
    });
  }

  void check() {
    if (reaped()) deleteLater();
  }

  bool reaped() {
    if (reaped_) return true;
    int waitStatus = 0;
    pid_t result = -1;
    do {
      result = ::waitpid(pid_, &waitStatus, WNOHANG);
    } while (result < 0 && errno == EINTR);
    reaped_ = result == pid_ || result < 0;
    return reaped_;
  }

  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

}  // namespace

namespace {

/// The vendor environment and the desktop session: the program opens the
/// browser only when it sees a display.
HostEnvironment signInEnvironment(const std::string& claude) {
  HostEnvironment environment = HostTools::vendorEnvironment(claude);
  environment.merge(HostTools::desktopSession(HostTools::processEnvironment()));
  return environment;
}

}  // namespace

LiveClaudeSignInProcess::LiveClaudeSignInProcess(std::string claude)
    : LiveClaudeSignInProcess(claude, {"auth", "login"}, signInEnvironment(claude), HostAccount::homeDirectory(),
                              defaultKillGrace) {}

LiveClaudeSignInProcess::LiveClaudeSignInProcess(std::string executable, std::vector<std::string> arguments,
                                                 std::map<std::string, std::string> environment, std::string directory,
                                                 std::chrono::milliseconds killGrace)
    : executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      environment_(std::move(environment)),
      directory_(std::move(directory)),
      killGrace_(killGrace),
      killTimerContext_(std::make_unique<QObject>()) {}

LiveClaudeSignInProcess::~LiveClaudeSignInProcess() {
  outputNotifier_.reset();
  exitNotifier_.reset();
  if (running_) {
    // The reaper owns the pidfd from here on.
    SignInChildReaper::take(pid_, std::exchange(pidfd_, -1), killGrace_);
  }
  closeDescriptor(input_);
  closeDescriptor(output_);
  closeDescriptor(pidfd_);
}

bool LiveClaudeSignInProcess::isRunning() const { return running_; }

void LiveClaudeSignInProcess::start(Output output, Exit exit) {
  if (pid_ >= 0) throw HostError("The sign-in already started.");
  int inputPipe[2] = {-1, -1};
  int outputPipe[2] = {-1, -1};
  if (::pipe2(inputPipe, O_CLOEXEC) != 0) throw HostError(launchFailure(executable_, errno));
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    closeDescriptor(inputPipe[0]);
    closeDescriptor(inputPipe[1]);
    throw HostError(launchFailure(executable_, error));
  }
  SignInChildReaper::watchForQuit();
  std::vector<std::string> argv{executable_};
  argv.insert(argv.end(), arguments_.begin(), arguments_.end());
  try {
    runtime::RuntimeStdio stdio;
    stdio.input = inputPipe[0];
    stdio.output = outputPipe[1];
    pid_ = runtime::RuntimeProcess::spawn(argv, environment_, stdio, runtime::RuntimeSpawnFlags::none, directory_);
  } catch (const std::system_error& error) {
    for (int* end : {&inputPipe[0], &inputPipe[1], &outputPipe[0], &outputPipe[1]}) closeDescriptor(*end);
    throw HostError(launchFailure(executable_, error.code().value()));
  }
  // Only the child keeps its ends.
  closeDescriptor(inputPipe[0]);
  closeDescriptor(outputPipe[1]);
  input_ = inputPipe[1];
  output_ = outputPipe[0];
  // Neither a full pipe nor a silent child may block the GUI thread.
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
  running_ = true;
  onOutput_ = std::move(output);
  onExit_ = std::move(exit);

  outputNotifier_ = std::make_unique<QSocketNotifier>(output_, QSocketNotifier::Read);
  QObject::connect(outputNotifier_.get(), &QSocketNotifier::activated, killTimerContext_.get(),
                   [this] { readOutput(); });
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ >= 0) {
    exitNotifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
    QObject::connect(exitNotifier_.get(), &QSocketNotifier::activated, killTimerContext_.get(),
                     [this] { childEnded(); });
  } else {
    // Kernels without pidfds: look for the exit now and then.
    auto* poller = new QTimer(killTimerContext_.get());
    QObject::connect(poller, &QTimer::timeout, killTimerContext_.get(), [this] { childEnded(); });
    poller->start(100);
  }
}

void LiveClaudeSignInProcess::readOutput() {
  if (output_ < 0) return;
  std::string bytes;
  char buffer[4096];
  bool ended = false;
  for (;;) {
    const ssize_t count = ::read(output_, buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    ended = count == 0 || errno != EAGAIN;
    break;
  }
  if (ended) {
    // This may run inside the notifier's own signal: let it go later.
    retire(outputNotifier_);
    closeDescriptor(output_);
  }
  if (!bytes.empty() && onOutput_) {
    // The callback may end this object; it is the last thing done here.
    const Output deliver = onOutput_;
    deliver(platform::repairUtf8(bytes));
  }
}

void LiveClaudeSignInProcess::childEnded() {
  if (!running_) return;
  int waitStatus = 0;
  pid_t result = -1;
  do {
    result = ::waitpid(pid_, &waitStatus, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return;
  reap(waitStatus);
}

void LiveClaudeSignInProcess::reap(int waitStatus) {
  running_ = false;
  retire(exitNotifier_);
  for (QTimer* poller : killTimerContext_->findChildren<QTimer*>()) poller->stop();
  closeDescriptor(input_);
  // What the child wrote before it ended goes out before its exit.
  const std::weak_ptr<char> life = life_;
  readOutput();
  if (life.expired()) return;
  if (onExit_) {
    const Exit deliver = onExit_;
    deliver(terminationStatus(waitStatus));
  }
}

void LiveClaudeSignInProcess::send(const std::string& text) {
  if (!running_ || input_ < 0) return;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(input_, text.data() + written, text.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // EPIPE once the child closed its input (SIGPIPE is ignored), or a full pipe
    }
  }
}

void LiveClaudeSignInProcess::terminate() {
  if (!running_) return;
  ::kill(pid_, SIGTERM);
  const pid_t pid = pid_;
  QTimer::singleShot(killGrace_, killTimerContext_.get(), [this, pid] {
    if (running_ && pid_ == pid) ::kill(pid_, SIGKILL);
  });
}

}  // namespace talvo::mac
