/*
 * Turns a request URL into the route it takes: direct, through an HTTP proxy, or refused. routeFor
 * asks runtime::proxyFor and copies its answer into a ProxyRoute, which stays at its default when
 * there is no proxy to use. The callback that provideKitProxyChoice installs passes no
 * environment, so processEnvironment() is evaluated for each URL.
 */
#include "TalvoMac/Platform/ProxyChoice.h"

#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/System/RuntimeURL.h"

namespace talvo::mac {

kit::TalvoBackend::ProxyRoute routeFor(const QUrl& url, const runtime::EnvironmentLookup& environment) {
  // User info and fragment are dropped before the runtime parses the text, so neither can sway the
  // choice.
  const QUrl plain = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
  const auto parsed = runtime::RuntimeURL::parse(plain.toString(QUrl::FullyEncoded).toStdString());
  kit::TalvoBackend::ProxyRoute route;
  // Not http(s): nothing the rule speaks of, so nothing goes through a proxy.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return route;
  try {
    const auto proxy = runtime::proxyFor(*parsed, environment);
    if (!proxy) return route;
    route.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromStdString(proxy->host),
                                static_cast<quint16>(proxy->port), QString::fromStdString(proxy->user),
                                QString::fromStdString(proxy->password));
    route.name = proxy->name();
    route.variable = proxy->variable;
  } catch (const runtime::RuntimeTransportError& error) {
    route.refusal = error.what();
  }
  return route;
}

void provideKitProxyChoice() {
  kit::TalvoBackend::setProxyChoice([](const QUrl& url) { return routeFor(url); });
}

}  // namespace talvo::mac
