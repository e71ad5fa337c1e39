// The app's transfer failures against stand-in proxies and TLS servers, told
// in the runtime's sentences: both halves are asked the same and compared.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include "../TalvoHostRuntimeTests/ScopedEnvironment.h"
#include "KitTestSupport.h"
#include "TestAuthority.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "testing/Http2Server.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::talvo::testsupport::ScopedEnvironment;

using kit::testing::waitUntil;

/// An http proxy stand-in on 127.0.0.1: answers every head it is sent with
/// `answer` (nothing at all when empty), then hangs up when `close`.
class StandInProxy {
 public:
  explicit StandInProxy(QByteArray answer, bool close = true) : answer_(std::move(answer)), close_(close) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* client = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, buffer] {
          *buffer += client->readAll();
          for (qsizetype end = buffer->indexOf("\r\n\r\n"); end >= 0; end = buffer->indexOf("\r\n\r\n")) {
            heads_.push_back(buffer->left(end));
            buffer->remove(0, end + 4);
            if (!answer_.isEmpty()) client->write(answer_);
            if (close_) client->disconnectFromHost();
          }
        });
      }
    });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
  const QList<QByteArray>& heads() const { return heads_; }

 private:
  QTcpServer server_;
  QByteArray answer_;
  bool close_;
  QList<QByteArray> heads_;
};

/// Only `https_proxy` (or nothing) chooses the proxy.
struct ProxyEnvironment {
  explicit ProxyEnvironment(std::optional<std::string> httpsProxy, std::optional<std::string> allProxy = std::nullopt)
      : https("https_proxy", std::move(httpsProxy)), all("ALL_PROXY", std::move(allProxy)) {}
  ScopedEnvironment https;
  ScopedEnvironment httpsUpper{"HTTPS_PROXY", std::nullopt};
  ScopedEnvironment allLower{"all_proxy", std::nullopt};
  ScopedEnvironment all;
  ScopedEnvironment none{"no_proxy", std::nullopt};
  ScopedEnvironment noneUpper{"NO_PROXY", std::nullopt};
};

/// The runtime's failure for a GET of `url`, asked on a worker while this
/// thread's event loop serves the stand-ins.
std::string runtimeFailure(const std::string& url, std::chrono::milliseconds timeout) {
  QFuture<std::string> answer = QtConcurrent::run([url, timeout]() -> std::string {
    try {
      const auto response = runtime::sendHTTP(runtime::HTTPRequest{"GET", url, {}, "", timeout});
      return "status " + std::to_string(response.status);
    } catch (const std::exception& error) {
      return error.what();
    }
  });
  EXPECT_TRUE(waitUntil([&] { return answer.isFinished(); }));
  return answer.result();
}

/// The app's failure for a GET of `path` below `base` through the shared session.
std::string appFailure(const std::string& base, std::chrono::milliseconds timeout, const std::string& path = "ping") {
  const kit::TalvoAPI api(QUrl(QString::fromStdString(base)), kit::TalvoBackend::sharedSession());
  try {
    const QByteArray body = kit::testing::runTask(
        api.request("GET", path, kit::TalvoAPI::Options().withTimeout(timeout)));
    return "status 200: " + body.toStdString();
  } catch (const std::exception& error) {
    return error.what();
  }
}

/// The time-out of a request to a peer that answers at once: it only bounds a
/// hang, as a loaded machine may take seconds over a TLS handshake.
constexpr std::chrono::milliseconds kAnswerBound = 15s;

/// The app's sentence for a reply head without header fields.
const std::string kHeadWithoutFields = "The server's reply has no header fields, or more than Talvo can read.";

const QByteArray kAskForCredentials =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
    "Content-Length: 0\r\n\r\n";

QByteArray statusAnswer(int status) {
  return "HTTP/1.1 " + QByteArray::number(status) + " Stand-in\r\nContent-Length: 0\r\n\r\n";
}

TEST(TransferFailure, ProxyFailuresAreTheRuntimesSentences) {
  struct Case {
    const char* name;
    QByteArray answer;
    bool close;
    /// The proxy variable's value; %s stands for the stand-in's address.
    std::string proxy;
    /// The app's sentence when Qt hides what the runtime can tell, else empty
    /// (the runtime's own).
    std::string appOnly;
  };
  const Case cases[] = {
      {"asks for credentials", kAskForCredentials, false, "%s", {}},
      {"refuses the credentials", kAskForCredentials, false, "http://corp%40user:p%3Ass@%s", {}},
      {"cannot reach the host", statusAnswer(503), true, "%s", {}},
      {"does not know the host", statusAnswer(404), true, "%s", {}},
      // Qt keeps no status for these.
      {"denies the tunnel", statusAnswer(403), true, "%s", "The proxy %s refused the connection to backend.invalid."},
      {"bad gateway", statusAnswer(502), true, "%s", "The proxy %s refused the connection to backend.invalid."},
      {"not http", "garbage\r\n\r\n", true, "%s", {}},
      {"closes without a word", "", true, "%s", {}},
      {"stays silent", "", false, "%s", {}},
      {"socks", "", false, "socks5://%s", {}},
      {"https", "", false, "https://%s", {}},
      {"no address", "", false, "http://bad host:1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proxy = std::make_unique<StandInProxy>(c.answer, c.close);
    const auto withAddress = [&](std::string text) {
      if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, proxy->address());
      return text;
    };
    const ProxyEnvironment environment(withAddress(c.proxy));
    // Only a proxy that says nothing (and those never reached) ends at the
    // time-out, whose sentence names it; every other answer comes at once, and
    // a loaded machine must not turn it into a time-out.
    const std::chrono::milliseconds timeout = c.answer.isEmpty() && !c.close ? 400ms : kAnswerBound;
    const std::string expected = runtimeFailure("https://backend.invalid/ping", timeout);
    if (!c.appOnly.empty()) {
      EXPECT_EQ(appFailure("https://backend.invalid", timeout), withAddress(c.appOnly)) << "runtime: " << expected;
    } else {
      EXPECT_EQ(appFailure("https://backend.invalid", timeout), expected);
    }
  }
}

TEST(TransferFailure, AProxyThatCannotBeReachedIsNamed) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const std::string address = "127.0.0.1:" + std::to_string(closed.serverPort());
  closed.close();
  const ProxyEnvironment environment(address);
  const std::string expected = "Cannot reach the proxy " + address + ": Connection refused.";
  EXPECT_EQ(runtimeFailure("https://backend.invalid/", 2s), expected);
  EXPECT_EQ(appFailure("https://backend.invalid", 2s), expected);
}

/// The first failure the stream reports, once it has.
std::shared_ptr<std::optional<QString>> firstFailure(kit::LedgerStreamClient& stream) {
  auto failure = std::make_shared<std::optional<QString>>();
  QObject::connect(&stream, &kit::LedgerStreamClient::connectionChanged, &stream,
                   [failure](bool connected, const QString& error) {
                     if (!connected && !error.isNull() && !*failure) *failure = error;
                   });
  return failure;
}

TEST(TransferFailure, TheStreamFollowsTheProxyRuleAndSaysWhyItFailed) {
  // Only ALL_PROXY, written without a scheme: the system's rule would go direct.
  StandInProxy proxy(kAskForCredentials, false);
  const ProxyEnvironment environment(std::nullopt, proxy.address());
  kit::LedgerStreamClient stream;
  const auto failure = firstFailure(stream);
  const QUuid lease = stream.retain([] { return QUrl(QStringLiteral("https://backend.invalid")); });
  ASSERT_TRUE(waitUntil([&] { return failure->has_value(); }));
  stream.release(lease);
  ASSERT_FALSE(proxy.heads().isEmpty());
  EXPECT_TRUE(proxy.heads().front().startsWith("CONNECT backend.invalid:443 HTTP/1.1")) << proxy.heads().front().toStdString();
  EXPECT_EQ((*failure)->toStdString(),
            "The proxy " + proxy.address() + " asks for a user name and password: add them to ALL_PROXY.");
}

TEST(TransferFailure, TheStreamNamesASilentProxy) {
  StandInProxy proxy(QByteArray(), false);
  const ProxyEnvironment environment(proxy.address());
  const auto clock = std::make_shared<kit::ManualAsyncClock>();
  kit::LedgerStreamClient stream(clock);
  const auto failure = firstFailure(stream);
  const QUuid lease = stream.retain([] { return QUrl(QStringLiteral("https://backend.invalid")); });
  ASSERT_TRUE(waitUntil([&] { return !proxy.heads().isEmpty(); }));
  clock->advance(kit::LedgerStreamClient::idleTimeout);
  ASSERT_TRUE(waitUntil([&] { return failure->has_value(); }));
  stream.release(lease);
  EXPECT_EQ((*failure)->toStdString(), "The proxy " + proxy.address() + " did not answer within 75 s.");
}

TEST(TransferFailure, AProxyThatCannotBeUsedFailsTheStreamToo) {
  const ProxyEnvironment environment("socks5://127.0.0.1:1080");
  kit::LedgerStreamClient stream;
  const auto failure = firstFailure(stream);
  const QUuid lease = stream.retain([] { return QUrl(QStringLiteral("https://backend.invalid")); });
  ASSERT_TRUE(waitUntil([&] { return failure->has_value(); }));
  stream.release(lease);
  EXPECT_EQ((*failure)->toStdString(), "The proxy set in https_proxy uses socks5; only http proxies are supported.");
}

TEST(TransferFailure, AReplyHeadPastTheBoundIsTooLong) {
  // 20,000 header lines: the runtime stops reading at its bound; Qt drops the
  // head and reads on as if it had none. Qt reads a head a byte at a time and
  // none of it counts against its transfer time-out, so the time-out here only
  // bounds a hang: the reply must end once the head is in.
  QByteArray head = "HTTP/1.1 200 OK\r\n";
  for (int line = 0; line < 20000; ++line) head += "X-Line-" + QByteArray::number(line) + ": v\r\n";
  head += "Content-Length: 2\r\n\r\n[]";
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "the server closes after the body" : "the server holds the connection");
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* client = server.nextPendingConnection()) {
        QObject::connect(client, &QTcpSocket::readyRead, client, [client, head, close] {
          if (!client->readAll().contains("\r\n\r\n")) return;
          client->write(head);
          if (close) client->disconnectFromHost();
        });
      }
    });
    const ProxyEnvironment direct(std::nullopt);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.serverPort());
    EXPECT_EQ(runtimeFailure(base + "/ping", 15s), "The server's reply headers are too long.");
    // Qt shows a head it dropped as one without fields, which the app cannot tell apart.
    EXPECT_EQ(appFailure(base, 15s), kHeadWithoutFields);
  }
}

TEST(TransferFailure, AReplyWithoutHeaderFieldsIsNotCalledTooLong) {
  // The runtime reads it, its body running to the close; the app cannot tell
  // it from a head Qt dropped, and says what it sees.
  StandInProxy origin("HTTP/1.1 200 OK\r\n\r\n[]", true);
  const ProxyEnvironment direct(std::nullopt);
  const std::string base = "http://" + origin.address();
  EXPECT_EQ(runtimeFailure(base + "/ping", kAnswerBound), "status 200");
  EXPECT_EQ(appFailure(base, kAnswerBound), kHeadWithoutFields);
}

// An interim reply comes before the answer over HTTP/1.1: the runtime reads
// past it; Qt takes it for the answer (and drops the real one), for the event
// stream too, so the app says so rather than report the interim status as the
// backend's.
TEST(TransferFailure, AnInterimReplyIsNeverTakenForTheAnswer) {
  const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";
  struct Case {
    const char* name;
    QByteArray interim;
    bool close;
    std::string sentence;
  };
  const Case cases[] = {
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", false,
       "The server sent an interim reply (HTTP 103) that Talvo cannot read past."},
      {"processing, then a close", "HTTP/1.1 102 Processing\r\n\r\n", true,
       "The server sent an interim reply (HTTP 102) that Talvo cannot read past."},
  };
  const ProxyEnvironment direct(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInProxy origin(c.interim + answer, c.close);
    const std::string base = "http://" + origin.address();
    EXPECT_EQ(runtimeFailure(base + "/ping", kAnswerBound), "status 200");
    EXPECT_EQ(appFailure(base, kAnswerBound), c.sentence);

    // The event stream, too: no "stream HTTP 103", and no connection counted as opened.
    kit::LedgerStreamClient stream;
    const auto failure = firstFailure(stream);
    bool opened = false;
    QObject::connect(&stream, &kit::LedgerStreamClient::connectionChanged, &stream,
                     [&opened](bool connected, const QString&) { opened = opened || connected; });
    const QUuid lease = stream.retain([base] { return QUrl(QString::fromStdString(base)); });
    ASSERT_TRUE(waitUntil([&] { return failure->has_value(); }));
    stream.release(lease);
    EXPECT_EQ((*failure)->toStdString(), c.sentence);
    EXPECT_FALSE(opened);
  }
}

/// A front end over HTTP/2 that sends 103 Early Hints before each answer, the
/// final head following on the same stream: REST requests are echoed, the
/// event stream sends one event and stays open.
class EarlyHintsFront {
 public:
  using Server = ::talvo::testing::Http2Server;
  static constexpr const char* kEvent =
      R"({"id":"e-1","event_type":"user_turn","created_at":"2024-05-01T10:00:00Z","payload":{"text":"hello"}})";

  explicit EarlyHintsFront(const testing::TestAuthority& authority)
      : server_(authority.path(QStringLiteral("leaf.pem")).toStdString(),
                authority.path(QStringLiteral("leaf.key")).toStdString(),
                {{103, {{"link", "</style.css>; rel=preload; as=style"}}}}, [](const Server::Request& request) {
                  if (request.path.starts_with("/api/v1/ledger/stream")) {
                    return Server::Answer{{200, {{"content-type", "text/event-stream"}}},
                                          std::string("id: 1\ndata: ") + kEvent + "\n\n", true};
                  }
                  const std::string body = request.method == "POST" ? request.body : "[]";
                  return Server::Answer{{200, {{"content-type", "application/json"}}}, body, false};
                }),
        trust_("SSL_CERT_FILE", authority.path(QStringLiteral("ca.pem")).toStdString()) {}
  std::string url() const { return server_.url(); }
  std::vector<Server::Request> requests() const { return server_.requests(); }

 private:
  const ProxyEnvironment direct_{std::nullopt};
  Server server_;
  const ScopedEnvironment trust_;
};

TEST(TransferFailure, EarlyHintsOverHTTP2AreReadPastByRESTRequests) {
  const testing::TestAuthority authority;
  const EarlyHintsFront front(authority);
  EXPECT_EQ(appFailure(front.url(), kAnswerBound), "status 200: []");

  const kit::TalvoAPI api(QUrl(QString::fromStdString(front.url())), kit::TalvoBackend::sharedSession());
  std::string answer;
  try {
    answer = kit::testing::runTask(api.request("POST", "api/v1/echo",
                                               kit::TalvoAPI::Options()
                                                   .withBody(R"({"text":"hi"})", "application/json")
                                                   .withTimeout(kAnswerBound)))
                 .toStdString();
  } catch (const std::exception& error) {
    answer = error.what();
  }
  EXPECT_EQ(answer, R"({"text":"hi"})");
  const auto requests = front.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"text":"hi"})");
}

TEST(TransferFailure, EarlyHintsOverHTTP2AreReadPastByTheEventStream) {
  const testing::TestAuthority authority;
  const EarlyHintsFront front(authority);
  kit::LedgerStreamClient stream;
  const auto failure = firstFailure(stream);
  bool opened = false;
  std::vector<std::string> events;
  QObject::connect(&stream, &kit::LedgerStreamClient::connectionChanged, &stream,
                   [&opened](bool connected, const QString&) { opened = opened || connected; });
  QObject::connect(&stream, &kit::LedgerStreamClient::eventReceived, &stream,
                   [&events](const kit::LedgerEvent& event) { events.push_back(event.id()); });
  const QUuid lease = stream.retain([base = front.url()] { return QUrl(QString::fromStdString(base)); });
  EXPECT_TRUE(waitUntil([&] { return !events.empty() || failure->has_value(); }));
  stream.release(lease);
  EXPECT_EQ(events, std::vector<std::string>{"e-1"});
  EXPECT_EQ(*failure, std::nullopt);
  EXPECT_TRUE(opened);
}

/// Serves https on 127.0.0.1 with the authority's certificate for 127.0.0.1
/// (not the authority's own): every request is answered "[]".
class TLSServer {
 public:
  explicit TLSServer(const testing::TestAuthority& authority) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate::fromPath(authority.path(QStringLiteral("leaf.pem"))).value(0));
    QFile key(authority.path(QStringLiteral("leaf.key")));
    EXPECT_TRUE(key.open(QIODevice::ReadOnly));
    configuration.setPrivateKey(QSslKey(&key, QSsl::Ec));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(configuration);
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] {
      while (auto* client = qobject_cast<QSslSocket*>(server_.nextPendingConnection())) {
        QObject::connect(client, &QSslSocket::readyRead, client, [client] {
          if (!client->readAll().contains("\r\n\r\n")) return;
          client->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
        });
      }
    });
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_.serverPort()); }

 private:
  QSslServer server_;
};

TEST(TransferFailure, BothHalvesNameTheIssuerOfAnUntrustedCertificateAndTrustTheSameCertificates) {
  const testing::TestAuthority authority;
  const TLSServer server(authority);
  const ProxyEnvironment direct(std::nullopt);
  {
    const ScopedEnvironment file("SSL_CERT_FILE", std::nullopt);
    const ScopedEnvironment directory("SSL_CERT_DIR", std::nullopt);
    const std::string refused = "The certificate of 127.0.0.1, issued by “Corp Intercept Authority”, is not trusted: "
                                "unable to get local issuer certificate.";
    EXPECT_EQ(runtimeFailure(server.url() + "/ping", kAnswerBound), refused);
    EXPECT_EQ(appFailure(server.url(), kAnswerBound), refused);
  }
  // The workaround of installing the authority for this program alone. (A
  // new server: a session keeps a host's connection settings while it holds
  // a connection to it.)
  const TLSServer another(authority);
  const ScopedEnvironment file("SSL_CERT_FILE", authority.path(QStringLiteral("ca.pem")).toStdString());
  EXPECT_EQ(runtimeFailure(another.url() + "/ping", kAnswerBound), "status 200");
  EXPECT_EQ(appFailure(another.url(), kAnswerBound), "status 200: []");
}

}  // namespace
}  // namespace talvo::mac
