#pragma once
// The `claude auth login` child of one browser sign-in, behind a small seam
// so tests can script it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <QObject>
#include <QPointer>

class QSocketNotifier;

namespace talvo::mac {

class ClaudeSignInProcess {
 public:
  /// Both are called on the GUI thread.
  using Output = std::function<void(std::string chunk)>;
  using Exit = std::function<void(std::int32_t status)>;

  virtual ~ClaudeSignInProcess() = default;
  virtual bool isRunning() const = 0;
  /// Starts the child; throws a user-facing error when it cannot be started.
  virtual void start(Output output, Exit exit) = 0;
  /// Writes to the child's standard input; dropped when it has ended or
  /// stopped reading.
  virtual void send(const std::string& text) = 0;
  /// Asks the child to end.
  virtual void terminate() = 0;
};

/// `claude auth login` on pipes: one into standard input, one for output and
/// errors together. Its whole environment is the vendor environment of the
/// path and the desktop session's variables, its directory the home directory.
class LiveClaudeSignInProcess final : public ClaudeSignInProcess {
 public:
  static constexpr std::chrono::milliseconds defaultKillGrace{5000};

  explicit LiveClaudeSignInProcess(std::string claude);
  /// For tests: another program, arguments, environment and grace.
  LiveClaudeSignInProcess(std::string executable, std::vector<std::string> arguments,
                          std::map<std::string, std::string> environment, std::string directory,
                          std::chrono::milliseconds killGrace);
  /// A child still running gets SIGTERM, then SIGKILL after the grace or at
  /// quit, whichever comes first: no sign-in outlives the app. Returns at once;
  /// the child is reaped once it has ended.
  ~LiveClaudeSignInProcess() override;

  bool isRunning() const override;
  void start(Output output, Exit exit) override;
  void send(const std::string& text) override;
  /// SIGTERM now, SIGKILL after the grace if it still runs.
  void terminate() override;

  pid_t processID() const { return pid_; }

 private:
  void readOutput();
  void childEnded();
  void reap(int waitStatus);

  std::string executable_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
  std::string directory_;
  std::chrono::milliseconds killGrace_;

  pid_t pid_ = -1;
  bool running_ = false;
  int input_ = -1;
  int output_ = -1;
  int pidfd_ = -1;
  std::unique_ptr<QSocketNotifier> outputNotifier_;
  std::unique_ptr<QSocketNotifier> exitNotifier_;
  std::unique_ptr<QObject> killTimerContext_;
  std::shared_ptr<char> life_ = std::make_shared<char>();
  Output onOutput_;
  Exit onExit_;
};

}  // namespace talvo::mac
