/*
 * Fetches a JSON manifest, compares its version with the running one and publishes the result
 * through state_, which emits changed(). start() detaches loop(), which alternates between check()
 * and a sleep on the clock; check() can also be awaited directly. check() reports failures by
 * throwing, and loop() swallows them so that the rounds go on. Both coroutines can outlive the
 * checker, so they hold a QPointer and test it after waiting, before they touch a member.
 */
#include "TalvoMac/App/UpdateChecker.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>

#include "TalvoKit/Backend/ReplyFailure.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/App/MacVersion.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoPlatform/Json.h"

namespace talvo::mac {

namespace {

// A cancelled transfer is rethrown as TimeoutError; other errors keep their own code.
[[noreturn]] void throwTransportError(const QNetworkReply& reply) {
  // Qt ends a stalled transfer at its time-out by cancelling it. The answer is
  // read alone (the update intent's), so it names the update check.
  if (reply.error() == QNetworkReply::OperationCanceledError) {
    throw kit::TalvoNetworkError(QNetworkReply::TimeoutError, "The update check timed out.");
  }
  throw kit::TalvoNetworkError(reply.error(),
                               "The update check could not reach the Talvo site: " + kit::replyFailureSentence(reply));
}

/// The manifest's "version"; throws UpdateManifestError for anything else.
QString manifestVersion(const QByteArray& body) {
  // An object with version "1.4" yields 1.4; an array, a missing version or a numeric one throws,
  // as does text that is not JSON.
  platform::Json manifest;
  try {
    manifest = platform::parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  } catch (const platform::JsonError&) {
    throw UpdateManifestError();
  }
  if (!manifest.is_object()) throw UpdateManifestError();
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) throw UpdateManifestError();
  return QString::fromStdString(version->get<std::string>());
}

// Trailing slashes go first so that the join has just one: "/app//" becomes "/app" and then
// "/app/mac/latest.json", while "/" becomes empty. A query or fragment of the site is dropped.
QUrl withPath(const QUrl& site, QLatin1String path) {
  QUrl url = site;
  QString base = url.path();
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  url.setPath(base + path);
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

}  // namespace

UpdateChecker::UpdateChecker(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  current_ = options_.current;
  if (!options_.clock) options_.clock = BootClock::shared();
}

// The checker is a child of the application object, which must exist before the first call and
// deletes the checker with itself.
UpdateChecker& UpdateChecker::shared() {
  static UpdateChecker* checker = [] {
    Options options;
    // Read on every check, so a changed setting counts from the next one.
    auto defaults = std::make_shared<FileDefaults>();
    options.site = [defaults] { return siteFrom(*defaults); };
    const QString version = AppIdentity::shortVersion();
    // An empty version leaves current unset, so no update is offered.
    if (!version.isEmpty()) options.current = version;
    return new UpdateChecker(std::move(options), QCoreApplication::instance());
  }();
  return *checker;
}

QUrl UpdateChecker::siteFrom(const Defaults& defaults) {
  // The default replaces only a missing setting. A blank one is trimmed to nothing and fails the
  // checks below, as does a plain host name without a scheme.
  const QString text = defaults.stringValue(siteKey).value_or(defaultSite).trimmed();
  const QUrl site(text, QUrl::StrictMode);
  if (!site.isValid() || site.scheme() != QLatin1String("https") || site.host().isEmpty()) throw UpdateSiteError();
  return site;
}

QUrl UpdateChecker::manifestURL(const QUrl& site) { return withPath(site, manifestPath); }
QUrl UpdateChecker::downloadURL(const QUrl& site) { return withPath(site, downloadPath); }
QUrl UpdateChecker::downloadURL() const { return downloadURL(options_.site()); }

void UpdateChecker::start() {
  if (started_) return;
  started_ = true;
  detach(this, [this] { return loop(); });
}

QCoro::Task<void> UpdateChecker::loop() {
  const QPointer self(this);
  while (self) {
    try {
      co_await check();
    } catch (...) {
      // The next check comes with the next round.
    }
    if (!self) co_return;
    // The wait starts when the check ends: after a check of 40 seconds, the next one starts 6
    // hours and 40 seconds after this one did.
    co_await options_.clock->sleep(interval, this);
  }
}

QCoro::Task<std::optional<QString>> UpdateChecker::check() {
  const QPointer self(this);
  QNetworkRequest request(manifestURL(options_.site()));
  request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(timeout).count()));
  QNetworkAccessManager* network = options_.network ? options_.network : kit::TalvoBackend::sharedSession();
  // The reply may be deleted elsewhere, for instance with its manager, so it is watched by a
  // QPointer. The guard below releases it on every way out, throws included.
  QPointer<QNetworkReply> reply = network->get(request);
  const auto release = qScopeGuard([reply] {
    if (reply) reply->deleteLater();
  });
  const bool ended = co_await awaitReply(reply.data());
  if (!self) co_return std::nullopt;
  if (!ended || !reply) throw kit::TalvoNetworkError(QNetworkReply::OperationCanceledError, "The request was cancelled.");

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without an HTTP status no HTTP answer arrived. An answer such as 500 has one and goes on to be
  // parsed.
  if (!status.isValid()) throwTransportError(*reply);
  std::optional<QString> newer;
  // A 404 skips the parsing and leaves newer empty, which also withdraws a version published
  // earlier.
  if (status.toInt() != 404) {
    // Whatever the status, a body that is a manifest counts.
    const QString version = manifestVersion(reply->readAll());
    if (current_ && MacVersion::isNewer(version.toStdString(), current_->toStdString())) newer = version;
  }
  state_.assign(available_, newer);
  state_.publish();
  co_return newer;
}

}  // namespace talvo::mac
