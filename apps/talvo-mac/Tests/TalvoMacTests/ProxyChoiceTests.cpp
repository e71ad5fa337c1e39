/*
 * Checks that the app's network sessions choose a proxy by the same rule as the runtime, using
 * case tables shared with the runtime's tests. One test asks each session's proxy factory for a
 * route and compares it, as text, with the table; another does the same for accepted backend
 * addresses. The last sends a real request through the shared session to a local server posing as
 * the proxy. The proxy choice is set process-wide, so the test that replaces it ends by calling
 * provideKitProxyChoice().
 */
#include "TalvoMac/Platform/ProxyChoice.h"

#include <cstdlib>
#include <optional>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "../TalvoHostRuntimeTests/NetworkRuleCases.h"
#include "../TalvoHostRuntimeTests/ScopedEnvironment.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"

namespace talvo::mac {
namespace {

/// The route as the shared table writes it.
std::string qtRouteOf(const QList<QNetworkProxy>& proxies) {
  // The table expects exactly one route for a request, so an empty list or a list with fallbacks
  // gets a text that matches no proper route.
  if (proxies.size() != 1) return "several";
  const QNetworkProxy& proxy = proxies.front();
  if (proxy.type() == QNetworkProxy::NoProxy) return "direct";
  // A proxy Qt cannot use for any request fails it.
  if (proxy.type() == QNetworkProxy::FtpCachingProxy) return "refused";
  if (proxy.type() != QNetworkProxy::HttpProxy) return "not an http proxy";
  // A proxy at host "p", port 3128, with user "u" and password "s" becomes "p:3128 u:s"; without a
  // user the part after the space is left out.
  std::string route = proxy.hostName().toStdString() + ":" + std::to_string(proxy.port());
  if (!proxy.user().isEmpty()) route += " " + proxy.user().toStdString() + ":" + proxy.password().toStdString();
  return route;
}

// The sessions exist before the choice is replaced, and it changes again for each case. They pass
// only if their factories consult the current choice on each query instead of keeping the one they
// started with.
TEST(ProxyChoice, EverySessionRoutesEveryRequestAsTheRuntimeDoes) {
  kit::LedgerStreamClient stream;
  const std::pair<const char*, QNetworkAccessManager*> sessions[] = {
      {"shared session", kit::TalvoBackend::sharedSession()},
      {"ledger stream", stream.network()},
      {"new session", kit::TalvoBackend::makeSession(&stream)},
  };
  for (const auto& [name, session] : sessions) {
    SCOPED_TRACE(name);
    ASSERT_NE(session->proxyFactory(), nullptr);
    for (const auto& c : ::talvo::testsupport::proxyRouteCases()) {
      SCOPED_TRACE(c.name);
      const auto lookup = ::talvo::testsupport::lookupIn(c.environment);
      // `lookup` is captured by copy, because the installed choice outlives this pass of the loop.
      kit::TalvoBackend::setProxyChoice([lookup](const QUrl& url) { return routeFor(url, lookup); });
      const QNetworkProxyQuery query(QUrl(QString::fromUtf8(c.url)));
      EXPECT_EQ(qtRouteOf(session->proxyFactory()->queryProxy(query)), c.route);
    }
  }
  provideKitProxyChoice();
}

TEST(ProxyChoice, TheAppAdmitsTheBackendAddressesTheRuntimeAdmits) {
  for (const auto& c : ::talvo::testsupport::backendAddressCases()) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(kit::TalvoBackend::isAcceptedBaseURL(QUrl(QString::fromUtf8(c.url))), c.admitted);
  }
}

// Names under .invalid never resolve, so the request would fail without a proxy too. The exception
// alone therefore proves little; the line the local server received shows which way the request
// went.
TEST(ProxyChoice, TheSharedSessionFollowsTheRule) {
  // A proxy stand-in that keeps the first line it was sent and asks for credentials.
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost));
  QByteArray firstLine;
  QObject::connect(&proxy, &QTcpServer::newConnection, &proxy, [&] {
    QTcpSocket* client = proxy.nextPendingConnection();
    QObject::connect(client, &QTcpSocket::readyRead, client, [&, client] {
      // readyRead can fire before a whole line is there, and again for the headers after it, so
      // this waits for a full line and keeps the first.
      if (!firstLine.isEmpty() || !client->canReadLine()) return;
      firstLine = client->readLine().trimmed();
      client->write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      client->disconnectFromHost();
    });
  });
  // Only ALL_PROXY: the system's rule would go direct for https, the runtime's goes through it.
  const ::talvo::testsupport::ScopedEnvironment all("ALL_PROXY", "127.0.0.1:" + std::to_string(proxy.serverPort()));
  // Both spellings are cleared, so that settings on the machine running the test can neither pick
  // another proxy nor exempt the host.
  const ::talvo::testsupport::ScopedEnvironment https("https_proxy", std::nullopt);
  const ::talvo::testsupport::ScopedEnvironment httpsUpper("HTTPS_PROXY", std::nullopt);
  const ::talvo::testsupport::ScopedEnvironment none("no_proxy", std::nullopt);
  const ::talvo::testsupport::ScopedEnvironment noneUpper("NO_PROXY", std::nullopt);
  const kit::TalvoAPI api(QUrl(QStringLiteral("https://backend.invalid")), kit::TalvoBackend::sharedSession());
  EXPECT_THROW(kit::testing::runTask(api.fetchContexts()), kit::TalvoNetworkError);
  // An https request asks the proxy for a tunnel to the host by name, on the default port 443,
  // before any TLS starts.
  EXPECT_EQ(firstLine, "CONNECT backend.invalid:443 HTTP/1.1");
}

}  // namespace
}  // namespace talvo::mac
