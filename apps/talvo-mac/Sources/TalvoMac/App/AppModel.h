#pragma once
// The app's root model, one per process: it owns the host manager, the Claude
// Code account model, the setup model and the session of the linked account,
// holds the account link, and decides what happens when the link is
// validated, replaced, expires or is removed.
#include <memory>
#include <optional>
#include <string>

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoMac/App/AppEnvironment.h"
#include "TalvoMac/App/Credentials.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Host/ClaudeAccountHost.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Setup/SetupClaude.h"
#include "TalvoMac/Setup/SetupHost.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Setup/SetupSession.h"

namespace talvo::mac {

namespace AppModelTexts {
inline constexpr const char* expired =
    "Your session has expired or was unlinked. Link with your phone to sign in again.";
inline constexpr const char* checkFailed = "Could not check your session: ";
inline constexpr const char* anotherUser = "The backend answered for another user.";
}  // namespace AppModelTexts

class AppModel final : public QObject {
  Q_OBJECT

 public:
  /// Builds the host manager, the Claude Code account model and the setup
  /// model, starts (unless the environment starts later) and then the
  /// environment's update checker.
  explicit AppModel(AppEnvironment environment, QObject* parent = nullptr);
  ~AppModel() override;
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  HostManager& host() const { return *host_; }
  ClaudeAccountModel& claudeAccount() const { return *claudeAccount_; }
  SetupModel& setup() const { return *setup_; }

  /// Loads the credentials and starts the first session; only the first call does anything.
  /// A model that starts later reads them on the runtime worker: the window shows its checking
  /// screen meanwhile, and quitting cancels a keyring that hangs or waits on its unlock prompt.
  void start();

  // Published; changed() follows each change.
  /// The credentials have been loaded: until then no screen can be chosen.
  bool isStarted() const { return started_; }
  /// The account link as loaded at start-up or as last saved.
  const Credentials& credentials() const { return credentials_; }
  /// The current session; none until a validation succeeds.
  Session* session() const { return session_; }
  /// A validation of the credentials is in flight.
  bool checkingSession() const { return checkingSession_; }
  /// The saved link works or may: a session runs on it or it is being checked.
  /// A refused or unchecked link leaves the user to link again.
  bool linkInUse() const { return credentials_.isComplete() && (session_ || checkingSession_); }
  /// A save of the link or an unlink is in flight: one account change at a time, whichever
  /// sheet asks, since a save and an unlink would race for the keyring and the backend.
  bool changingAccount() const { return accountChangesRunning_ > 0; }
  /// The last account failure.
  const std::optional<std::string>& accountError() const { return accountError_; }
  /// The current session as the setup guide reads it; none without a session.
  SetupSession* setupSession() const { return setupSession_; }
  /// What holds the start-up work back until the window has painted; null when nothing does.
  LaunchGate* launchGate() const { return environment_.launch; }

  /// Stops the running session and, with complete credentials, validates
  /// them and builds a new one. A validation it supersedes publishes nothing.
  void startSession();
  /// Stores the credentials in the keyring, publishes them and starts over,
  /// also when they did not change. Throws the keyring's error (or a refusal
  /// to encode them) before anything changes. The keyring is written on the
  /// runtime worker; saves land and publish in the order they were started.
  QCoro::Task<void> update(Credentials credentials);
  /// Removes this computer from the account and keeps only the backend URL.
  /// A 401 counts as done; a 403 or any other failure is thrown and the link
  /// stays. Refused without a request for a backend URL that may not carry
  /// the token; a backend URL that does not parse changes nothing and
  /// returns normally. A save started meanwhile stays: only the link the
  /// unlink began with is cleared.
  QCoro::Task<void> unlink();

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<void> readLinkOnWorker();
  void linkLoaded(Credentials credentials);
  /// Counts an account change in flight until the returned guard ends.
  std::shared_ptr<void> accountChangeRunning();
  QCoro::Task<void> validate(Credentials credentials, kit::Generation::Ticket ticket);
  void dropSession();

  AppEnvironment environment_;
  kit::ModelState state_{[this] { Q_EMIT changed(); }};
  std::unique_ptr<HostManager> host_;
  std::unique_ptr<ClaudeAccountHost> claudeHost_;
  std::unique_ptr<ClaudeAccountModel> claudeAccount_;
  std::unique_ptr<SetupHost> setupHost_;
  std::unique_ptr<SetupClaude> setupClaude_;
  std::unique_ptr<SetupModel> setup_;

  bool started_ = false;
  bool reading_ = false;
  Credentials credentials_;
  QPointer<Session> session_;
  QPointer<SetupSession> setupSession_;
  bool checkingSession_ = false;
  std::optional<std::string> accountError_;
  kit::Generation validation_;
  /// Drawn by every save and unlink, so an unlink sees a save that followed it.
  kit::Generation accountChanges_;
  int accountChangesRunning_ = 0;
  /// The last save started; the next one waits for it.
  QFuture<void> lastSave_;
};

}  // namespace talvo::mac
