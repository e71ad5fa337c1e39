#pragma once
// The pairing screen's state and its pairing job: ask the backend for a pair
// code for this computer, poll it every 2 seconds until the user approves it
// on the phone or it expires, and hand the account link to the app model.
// The screen starts a job when it comes on display and stops it when it goes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/DesktopPairing.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoMac/App/Credentials.h"

class QNetworkAccessManager;

namespace talvo::mac {

class AppModel;

namespace DesktopLinkTexts {
inline constexpr const char* invalidBackendURL = "Enter a valid backend URL in Advanced sign-in.";
inline constexpr const char* waitingForConnection = "Waiting for the connection to return…";
inline constexpr const char* developmentVersion = "development";
}  // namespace DesktopLinkTexts

/// The seams of the pairing job; each one is live when left empty.
struct DesktopLinkEnvironment {
  /// The 2-second waits and "now" for the expiry; the system clock when null.
  std::shared_ptr<kit::AsyncClock> clock;
  /// This computer's name; ComputerName::current() when empty.
  std::function<QString()> hostname;
  /// The app's version; AppIdentity::shortVersion() when empty.
  std::function<QString()> appVersion;
  /// The backend client's session; the kit's shared one when null.
  QNetworkAccessManager* network = nullptr;
};

class DesktopLinkModel final : public QObject {
  Q_OBJECT

 public:
  using Environment = DesktopLinkEnvironment;

  /// Takes the computer's name as known now; each job waits for the looked-up
  /// one before it asks for a code. `app` must outlive the model.
  DesktopLinkModel(AppModel& app, Environment environment = {}, QObject* parent = nullptr);
  ~DesktopLinkModel() override;

  AppModel& app() const { return app_; }
  const QString& hostname() const { return hostname_; }

  // Published; changed() follows each change.
  /// The code on screen.
  const std::optional<kit::DesktopPairCode>& pair() const { return pair_; }
  /// The screen's own failure text.
  const std::optional<std::string>& error() const { return error_; }
  /// The code on screen expired or was refused as expired.
  bool expired() const { return expired_; }
  /// Approved credentials that could not be saved yet.
  const std::optional<Credentials>& receivedCredentials() const { return receivedCredentials_; }

  /// Starts a new pairing job with a new code; the running one is superseded.
  void start();
  /// Supersedes the running job: whatever it still learns is dropped.
  void stop();
  /// Hands the received credentials to the app model; on failure keeps them
  /// and shows the error. The keyring is written off the GUI thread.
  QCoro::Task<void> saveReceivedCredentials();

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<void> link(kit::Generation::Ticket ticket);

  AppModel& app_;
  std::shared_ptr<kit::AsyncClock> clock_;
  std::function<QString()> appVersion_;
  QNetworkAccessManager* network_;
  /// The name came from the environment: no lookup replaces it.
  bool ownHostname_;
  QString hostname_;
  kit::ModelState state_{[this] { Q_EMIT changed(); }};
  kit::Generation generation_;

  std::optional<kit::DesktopPairCode> pair_;
  std::optional<std::string> error_;
  bool expired_ = false;
  std::optional<Credentials> receivedCredentials_;
};

}  // namespace talvo::mac
