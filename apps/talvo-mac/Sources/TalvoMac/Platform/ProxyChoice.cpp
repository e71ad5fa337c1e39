#include "TalvoMac/Platform/ProxyChoice.h"

#include <QUrl>

#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/System/RuntimeURL.h"
#include "TalvoKit/Backend/TalvoBackend.h"

namespace talvo::mac {

namespace {

/// The query's URL; a query made from parts (a plain socket's) gets one built.
QUrl queryURL(const QNetworkProxyQuery& query) {
  if (query.url().isValid() && !query.url().host().isEmpty()) return query.url();
  QUrl url;
  url.setScheme(query.protocolTag().isEmpty() ? QStringLiteral("https") : query.protocolTag());
  url.setHost(query.peerHostName());
  if (query.peerPort() > 0) url.setPort(query.peerPort());
  return url;
}

}  // namespace

QList<QNetworkProxy> proxiesFor(const QNetworkProxyQuery& query, const runtime::EnvironmentLookup& environment) {
  const QUrl url = queryURL(query).adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
  const auto parsed = runtime::RuntimeURL::parse(url.toString(QUrl::FullyEncoded).toStdString());
  // Not http(s): nothing the rule speaks of, so nothing goes through a proxy.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  try {
    const auto proxy = runtime::proxyFor(*parsed, environment);
    if (!proxy) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(proxy->host),
                          static_cast<quint16>(proxy->port), QString::fromStdString(proxy->user),
                          QString::fromStdString(proxy->password))};
  } catch (const runtime::RuntimeTransportError&) {
    return {};
  }
}

void provideKitProxyChoice() {
  kit::TalvoBackend::setProxyChoice([](const QNetworkProxyQuery& query) { return proxiesFor(query); });
}

}  // namespace talvo::mac
