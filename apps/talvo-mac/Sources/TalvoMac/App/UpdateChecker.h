#pragma once
// Learns about new releases: fetches the product site's release manifest at
// launch and every 6 hours after, and publishes its version when it is newer
// than the running app's. Nothing is downloaded or installed here: the
// download page opens in the browser.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QLatin1String>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoPlatform/UserFacingError.h"

class QNetworkAccessManager;

namespace talvo::mac {

class Defaults;

/// The update site setting names a site that is not HTTPS; nothing was sent.
class UpdateSiteError : public platform::UserFacingError {
 public:
  UpdateSiteError() : UserFacingError("Talvo checks for updates over HTTPS only.") {}
};

/// The manifest's answer was not a release manifest (an error page, say).
class UpdateManifestError : public platform::UserFacingError {
 public:
  UpdateManifestError() : UserFacingError("The update information from the Talvo site could not be read.") {}
};

class UpdateChecker final : public QObject {
  Q_OBJECT

 public:
  static constexpr QLatin1String siteKey{"talvo.update.site"};
  static constexpr QLatin1String defaultSite{"https://talvo.io"};
  static constexpr QLatin1String manifestPath{"/mac/latest.json"};
  static constexpr QLatin1String downloadPath{"/mac/download"};
  /// From the end of one check to the start of the next.
  static constexpr std::chrono::seconds interval{21'600};
  static constexpr std::chrono::seconds timeout{60};

  struct Options {
    /// The product site; may throw (UpdateSiteError) and then nothing is sent.
    std::function<QUrl()> site;
    /// The running version; nothing means no update is ever offered.
    std::optional<QString> current;
    /// The kit's shared session by default.
    QNetworkAccessManager* network = nullptr;
    /// Counts time asleep; the boot clock by default.
    std::shared_ptr<kit::AsyncClock> clock;
  };

  explicit UpdateChecker(Options options, QObject* parent = nullptr);

  /// The app's one checker, made on first use: the site from the user's
  /// settings, the running version from the app's identity.
  static UpdateChecker& shared();

  /// The site of the "talvo.update.site" setting (https://talvo.io unless
  /// set); throws UpdateSiteError for anything but an https address.
  static QUrl siteFrom(const Defaults& defaults);
  static QUrl manifestURL(const QUrl& site);
  static QUrl downloadURL(const QUrl& site);
  /// The download page of the current site; throws UpdateSiteError.
  QUrl downloadURL() const;

  const std::optional<QString>& current() const { return current_; }
  /// A newer version than the running one, from the last completed check.
  const std::optional<QString>& available() const { return available_; }

  /// Checks now, then again `interval` after each check ends; later calls do nothing.
  void start();
  bool isStarted() const { return started_; }
  /// One check; returns the new `available`. Throws the transfer's error or
  /// UpdateManifestError, leaving `available` as it was; a 404 means no update.
  QCoro::Task<std::optional<QString>> check();

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<void> loop();

  Options options_;
  std::optional<QString> current_;
  std::optional<QString> available_;
  bool started_ = false;
  kit::ModelState state_{[this] { Q_EMIT changed(); }};
};

}  // namespace talvo::mac
