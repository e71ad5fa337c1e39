#include "TalvoKit/Backend/TalvoBackend.h"

#include <memory>

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include "TalvoKit/Backend/LoopbackDialingNetworkAccessManager.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoPlatform/BackendAddress.h"
#include "TalvoPlatform/CryptoLibrary.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoKit/Backend/TalvoAPISupport.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit::TalvoBackend {

namespace {

using api::bytes;

ProxyChoice& installedProxyChoice() {
  static ProxyChoice choice;
  return choice;
}

/// The query's URL; a query made from parts (a plain socket's) gets one built.
QUrl queryURL(const QNetworkProxyQuery& query) {
  if (query.url().isValid() && !query.url().host().isEmpty()) return query.url();
  QUrl url;
  url.setScheme(query.protocolTag().isEmpty() ? QStringLiteral("https") : query.protocolTag());
  url.setHost(query.peerHostName());
  if (query.peerPort() > 0) url.setPort(query.peerPort());
  return url;
}

/// The program's proxy rule when one is installed; else the system's proxies,
/// except for loopback hosts, which are reached directly.
class ProxyRuleFactory : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    if (const std::optional<ProxyRoute> route = proxyRoute(queryURL(query))) {
      // Qt takes an empty list as "no proxy": a proxy it cannot use for any
      // request fails the request ("no suitable proxy") instead.
      if (route->refusal) return {QNetworkProxy(QNetworkProxy::FtpCachingProxy, QStringLiteral("refused.invalid"), 1)};
      return {route->proxy};
    }
    if (isLoopbackHost(query.peerHostName())) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return QNetworkProxyFactory::systemProxyForQuery(query);
  }
};

}  // namespace

HeaderMap betaAuthHeaders(std::string_view userID, const std::optional<std::string>& token) {
  HeaderMap headers;
  std::string trimmedID = platform::trimWhitespace(userID);
  if (!trimmedID.empty()) headers["X-Talvo-User-Id"] = std::move(trimmedID);
  if (token) {
    std::string trimmedToken = platform::trimWhitespace(*token);
    if (!trimmedToken.empty()) headers["X-Talvo-Auth-Token"] = std::move(trimmedToken);
  }
  return headers;
}

void apply(const HeaderMap& authHeaders, QNetworkRequest& request) {
  for (const auto& [name, value] : authHeaders) {
    if (!isValidHeader(name, value)) throw TalvoBadURLError();
  }
  // A null value removes the header (names match without regard to case).
  for (std::string_view field : authHeaderFields) request.setRawHeader(bytes(field), QByteArray());
  for (const auto& [name, value] : authHeaders) request.setRawHeader(bytes(name), bytes(value));
}

Authorize authorizing(HeaderMap authHeaders) {
  return [headers = std::move(authHeaders)](QNetworkRequest& request) { apply(headers, request); };
}

void setProxyChoice(ProxyChoice choice) { installedProxyChoice() = std::move(choice); }

std::optional<ProxyRoute> proxyRoute(const QUrl& url) {
  if (const ProxyChoice& choice = installedProxyChoice()) return choice(url);
  return std::nullopt;
}

bool isAcceptedBaseURL(const QUrl& baseURL) {
  if (!baseURL.isValid() || baseURL.host().isEmpty()) return false;
  // Only HTTPS, or plain HTTP to this machine, may carry the account's headers.
  const QString scheme = baseURL.scheme().toLower();
  if (scheme == QStringLiteral("https")) return true;
  if (scheme != QStringLiteral("http")) return false;
  // The runtime's rule on the same text: an address as its canonical spelling.
  const QString host = baseURL.host().toLower();
  const QHostAddress address(host);
  return platform::admitsPlainHTTP((address.isNull() ? host : address.toString()).toStdString());
}

QUrl joinURL(const QUrl& baseURL, std::string_view path) {
  if (!baseURL.isValid()) throw TalvoBadURLError();
  QUrl url = baseURL.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  QString basePath = url.path(QUrl::FullyEncoded);
  while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  QString relative = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
  while (relative.startsWith(QLatin1Char('/'))) relative.remove(0, 1);
  // Tolerant mode keeps the percent-encoded segments as they are and encodes
  // what a path cannot carry.
  url.setPath(basePath + QLatin1Char('/') + relative, QUrl::TolerantMode);
  if (!url.isValid()) throw TalvoBadURLError();
  return url;
}

bool isValidHeader(std::string_view name, std::string_view value) {
  const auto clean = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  return !name.empty() && clean(name) && clean(value);
}

void setHeader(QNetworkRequest& request, std::string_view name, std::string_view value) {
  if (!isValidHeader(name, value)) throw TalvoBadURLError();
  request.setRawHeader(bytes(name), bytes(value));
}

bool isSha256Digest(std::string_view text) {
  // Digests from payloads come in either case; the platform's check is for lower case.
  return text.size() == 64 && platform::isSha256Hex(platform::toLower(text));
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

bool isLocalhostName(const QString& host) {
  QStringView name(host);
  if (name.endsWith(QLatin1Char('.'))) name.chop(1);
  const QLatin1StringView localhost("localhost");
  if (name.compare(localhost, Qt::CaseInsensitive) == 0) return true;
  return name.size() > localhost.size() + 1 && name.endsWith(localhost, Qt::CaseInsensitive) &&
         name[name.size() - localhost.size() - 1] == QLatin1Char('.');
}

QNetworkRequest dialedRequest(const QNetworkRequest& request) {
  const QUrl url = request.url();
  if (url.scheme().compare(QStringLiteral("http"), Qt::CaseInsensitive) != 0 || !isLocalhostName(url.host())) {
    return request;
  }
  // Qt would hand the name to the system resolver, which may answer with
  // another machine; the account's headers must stay on this one.
  QNetworkRequest dialed(request);
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  if (url.port() != -1) host += ':' + QByteArray::number(url.port());
  dialed.setRawHeader("Host", host);
  QUrl loopback(url);
  loopback.setHost(QStringLiteral("127.0.0.1"));
  dialed.setUrl(loopback);
  const QVariant policy = dialed.attribute(QNetworkRequest::RedirectPolicyAttribute);
  if (!policy.isValid() || policy.toInt() != QNetworkRequest::ManualRedirectPolicy) {
    dialed.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  }
  return dialed;
}

namespace {

/// The certificates OpenSSL's default verification would trust, when the
/// environment chooses them; kept while the choice stays the same.
std::optional<QList<QSslCertificate>> environmentTrust() {
  const auto locations = platform::trustedCertificateLocations();
  if (!locations || !locations->fromEnvironment) return std::nullopt;
  static std::string cachedKey;
  static QList<QSslCertificate> cached;
  std::string key = locations->file;
  for (const auto& directory : locations->directories) key += '\n' + directory;
  if (key == cachedKey) return cached;
  QList<QSslCertificate> certificates = QSslCertificate::fromPath(QString::fromStdString(locations->file), QSsl::Pem);
  // OpenSSL looks a certificate up in a directory by its subject hash only.
  static const QRegularExpression hashName(QStringLiteral("^[0-9a-f]{8}\\.[0-9]+$"));
  for (const auto& directory : locations->directories) {
    const QDir folder(QString::fromStdString(directory));
    for (const QString& name : folder.entryList(QDir::Files)) {
      if (hashName.match(name).hasMatch()) certificates += QSslCertificate::fromPath(folder.filePath(name), QSsl::Pem);
    }
  }
  cachedKey = std::move(key);
  cached = certificates;
  return certificates;
}

}  // namespace

QNetworkRequest trustedRequest(const QNetworkRequest& request) {
  if (request.url().scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) return request;
  const std::optional<QList<QSslCertificate>> certificates = environmentTrust();
  if (!certificates) return request;
  QNetworkRequest trusted(request);
  QSslConfiguration configuration = trusted.sslConfiguration();
  configuration.setCaCertificates(*certificates);
  trusted.setSslConfiguration(configuration);
  return trusted;
}

std::optional<platform::TimePoint> parseISO8601(std::string_view text) { return platform::parseIso8601(text); }

std::string pathSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") throw TalvoBadURLError();
  return platform::percentEncodePathSegment(value);
}

namespace {
QPointer<QNetworkAccessManager> theSharedSession;
}  // namespace

QNetworkAccessManager* makeSession(QObject* parent) {
  auto* session = new LoopbackDialingNetworkAccessManager(parent);
  session->setProxyFactory(new ProxyRuleFactory);
  return session;
}

QNetworkAccessManager* sharedSession() {
  if (!theSharedSession) {
    Q_ASSERT(QCoreApplication::instance() != nullptr &&
             QThread::currentThread() == QCoreApplication::instance()->thread());
    theSharedSession = makeSession(QCoreApplication::instance());
    // The application deletes its children only once it is no longer the application; its cleanup
    // routines run before that, while the network thread's end (closing TLS connections) can still use it.
    qAddPostRoutine(releaseSharedSession);
  }
  return theSharedSession;
}

void releaseSharedSession() { delete theSharedSession.data(); }

}  // namespace talvo::kit::TalvoBackend
