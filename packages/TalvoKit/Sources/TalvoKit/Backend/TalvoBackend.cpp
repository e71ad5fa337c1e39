#include "TalvoKit/Backend/TalvoBackend.h"

#include <memory>

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QThread>

#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoKit/Backend/TalvoAPISupport.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit::TalvoBackend {

namespace {

using api::bytes;

/// The system's proxies, except for loopback hosts, which are reached directly.
class LoopbackBypassingProxyFactory : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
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
  // A null value removes the header (names match without regard to case).
  for (std::string_view field : authHeaderFields) request.setRawHeader(bytes(field), QByteArray());
  for (const auto& [name, value] : authHeaders) request.setRawHeader(bytes(name), bytes(value));
}

std::function<QCoro::Task<void>(QNetworkRequest&)> authorizing(HeaderMap authHeaders) {
  return [headers = std::move(authHeaders)](QNetworkRequest& request) -> QCoro::Task<void> {
    apply(headers, request);
    co_return;
  };
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

std::optional<platform::TimePoint> parseISO8601(std::string_view text) { return platform::parseIso8601(text); }

std::string pathSegment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") throw TalvoBadURLError();
  return platform::percentEncodePathSegment(value);
}

QNetworkAccessManager* sharedSession() {
  static QPointer<QNetworkAccessManager> session;
  if (!session) {
    Q_ASSERT(QCoreApplication::instance() != nullptr &&
             QThread::currentThread() == QCoreApplication::instance()->thread());
    session = new QNetworkAccessManager(QCoreApplication::instance());
    session->setProxyFactory(new LoopbackBypassingProxyFactory);
  }
  return session;
}

}  // namespace talvo::kit::TalvoBackend
