#pragma once
// The app's model of the Claude Code program on this computer: installed or
// not, its sign-in status and plan, its version, its installation and the
// current browser sign-in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoMac/Host/ClaudeAccountHost.h"
#include "TalvoMac/Host/ClaudeAuthStatus.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMac/Host/ClaudeSignInProcess.h"

namespace talvo::mac {

class ClaudeAccountModel final : public QObject {
  Q_OBJECT

 public:
  /// Runs one command line and returns its output text; throws when it cannot
  /// run or runs past its time-out.
  using Run = std::function<QCoro::Task<std::string>(runtime::RuntimeCommand command)>;
  /// The sign-in child for a `claude` path.
  using MakeProcess = std::function<std::shared_ptr<ClaudeSignInProcess>(const std::string& claude)>;

  static inline const std::string installFailedSentence = "Claude Code didn't install.";

  /// Without `run`: RuntimeProcess::run on the runtime worker (15 s), its
  /// output, the exit status dropped. Without `makeProcess`: the live child.
  explicit ClaudeAccountModel(ClaudeAccountHost& host, Run run = {}, MakeProcess makeProcess = {},
                              std::shared_ptr<kit::AsyncClock> clock = {}, QObject* parent = nullptr);

  const std::optional<ClaudeAuthStatus>& status() const { return status_; }
  /// The latest attempt; it stays after it ends until the next replaces it.
  const std::shared_ptr<ClaudeSignInDriver>& signIn() const { return signIn_; }
  bool installing() const { return installing_; }
  const std::optional<std::string>& installError() const { return installError_; }
  const std::optional<std::string>& version() const { return version_; }
  /// The path whose version was last asked, whether or not that worked.
  const std::optional<std::string>& versionPath() const { return versionPath_; }
  ClaudeAccountHost& host() const { return host_; }

  /// The host's `claude`; Claude Code counts as installed exactly when present.
  std::optional<std::string> claudePath() const;
  bool isSigningIn() const;

  /// Tools, status and (once per path) version brought up to date. Of
  /// overlapping refreshes only the newest applies what it finds.
  QCoro::Task<void> refresh();
  /// The parsed status of that `claude`, or nothing.
  QCoro::Task<std::optional<ClaudeAuthStatus>> fetchStatus(std::string claude);
  /// Installs through the host, publishes the outcome and refreshes.
  QCoro::Task<void> install();
  /// A new browser sign-in, unless one is waiting or Claude Code is missing.
  void startSignIn();
  /// The browser sign-in waiting, or a new one of that `claude`.
  std::shared_ptr<ClaudeSignInDriver> signInFor(const std::string& claude);

  /// The command the model runs for a `claude` path: in the home directory,
  /// with only the vendor environment.
  static runtime::RuntimeCommand command(const std::string& claude, std::vector<std::string> arguments);
  static Run liveRun();
  /// The parsed status of that `claude` as `run` gets it, or nothing.
  static QCoro::Task<std::optional<ClaudeAuthStatus>> statusWith(Run run, std::string claude);

 Q_SIGNALS:
  void changed();

 private:
  /// command(), built on the runtime worker.
  static QCoro::Task<runtime::RuntimeCommand> commandOnWorker(std::string claude, std::vector<std::string> arguments);
  void beginSignIn(const std::string& claude);
  /// A status known better than any refresh under way.
  void showStatus(ClaudeAuthStatus status);

  ClaudeAccountHost& host_;
  Run run_;
  MakeProcess makeProcess_;
  std::shared_ptr<kit::AsyncClock> clock_;

  std::optional<ClaudeAuthStatus> status_;
  std::shared_ptr<ClaudeSignInDriver> signIn_;
  bool installing_ = false;
  std::optional<std::string> installError_;
  std::optional<std::string> version_;
  std::optional<std::string> versionPath_;
  kit::Generation refreshes_;
  kit::ModelState state_{[this] { Q_EMIT changed(); }};
};

}  // namespace talvo::mac
