/*
 * Exercises the helpers that turn account data and API paths into outgoing requests, plus the
 * sessions that send them. Headers go from a trimmed map through a validity check onto a request,
 * while paths are encoded, joined to a base URL and, for localhost names, redirected to the
 * loopback address. Cases mostly sit in tables, and the failing input is streamed into the
 * assertion. One test runs a real HTTP exchange with a server on the loopback interface, so it
 * needs a running Qt application; the shared session is state that outlives a single test.
 */
#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/LoopbackDialingNetworkAccessManager.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {
namespace {

// A value that is blank after trimming counts as absent, so its header is left out instead of
// being sent empty. The two headers are judged independently: a blank user id with token "secret"
// still yields the token header.
TEST(TalvoBackend, BetaAuthHeadersTrimAndSkipEmptyValues) {
  struct Case {
    const char* userID;
    std::optional<std::string> token;
    HeaderMap expected;
  };
  const Case cases[] = {
      {"  user-1 \n", std::string("\tsecret \n"), {{"X-Talvo-User-Id", "user-1"}, {"X-Talvo-Auth-Token", "secret"}}},
      {"user-1", std::string(" \n\t"), {{"X-Talvo-User-Id", "user-1"}}},
      {"user-1", std::nullopt, {{"X-Talvo-User-Id", "user-1"}}},
      {" \n", std::string("secret"), {{"X-Talvo-Auth-Token", "secret"}}},
      {"", std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TalvoBackend::betaAuthHeaders(c.userID, c.token), c.expected) << c.userID;
}

TEST(TalvoBackend, ApplyReplacesEveryAccountHeaderAndKeepsOthers) {
  QNetworkRequest request(QUrl(QStringLiteral("https://example.test/")));
  request.setRawHeader("Authorization", "Bearer stale");
  // Stored in a different case from the name that apply writes. Header names ignore case, so the
  // old entry has to be replaced and not joined by a second one.
  request.setRawHeader("x-talvo-user-id", "old-user");
  request.setRawHeader("X-Talvo-Auth-Token", "old-token");
  request.setRawHeader("X-Other", "kept");

  // The map names just the user id, yet the old Authorization and token must go as well. Otherwise
  // the new user's id would travel with the previous account's credentials.
  TalvoBackend::apply({{"X-Talvo-User-Id", "new-user"}}, request);

  EXPECT_FALSE(request.hasRawHeader("Authorization"));
  EXPECT_FALSE(request.hasRawHeader("X-Talvo-Auth-Token"));
  EXPECT_EQ(request.rawHeader("X-Talvo-User-Id"), QByteArray("new-user"));
  EXPECT_EQ(request.rawHeaderList().count(QByteArray("X-Talvo-User-Id")), 1);
  EXPECT_EQ(request.rawHeader("X-Other"), QByteArray("kept"));
}

TEST(TalvoBackend, ParseISO8601ReadsWithAndWithoutFraction) {
  using namespace std::chrono;
  // The dereference relies on this whole-second text parsing; it is the reference instant for the
  // comparisons below.
  const auto base = *platform::parseIso8601WholeSeconds("2026-03-01T12:00:00Z");
  EXPECT_EQ(TalvoBackend::parseISO8601("2026-03-01T12:00:00.250Z"), base + milliseconds(250));
  EXPECT_EQ(TalvoBackend::parseISO8601("2026-03-01T12:00:00Z"), base);
  // An offset is subtracted to reach UTC: 14:00 at +02:00 is 12:00Z, the same instant as base.
  EXPECT_EQ(TalvoBackend::parseISO8601("2026-03-01T14:00:00+02:00"), base);
  // Refused in turn: a date without a time, a time without a zone, empty text, and a space in
  // place of the "T".
  for (const char* text : {"2026-03-01", "2026-03-01T12:00:00", "", "2026-03-01 12:00:00Z"}) {
    EXPECT_FALSE(TalvoBackend::parseISO8601(text)) << text;
  }
}

TEST(TalvoBackend, PathSegmentEncodesOneSegmentAndRefusesDotSegments) {
  EXPECT_EQ(TalvoBackend::pathSegment("work"), "work");
  EXPECT_EQ(TalvoBackend::pathSegment("6F9619FF-8b86-D011-B42D-00C04FC964FF"), "6F9619FF-8b86-D011-B42D-00C04FC964FF");
  // Slash, question mark, hash and percent are all escaped, so the value cannot start a new
  // segment, query or fragment. A percent sign becomes %25, which means callers must pass raw
  // text; an already encoded value would be encoded twice.
  EXPECT_EQ(TalvoBackend::pathSegment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(TalvoBackend::pathSegment("..."), "...");
  // "." and ".." are resolved away when a URL is normalised, and an empty segment vanishes into
  // its slashes, so each would address a different resource. Three dots are an ordinary name.
  for (const char* value : {"", ".", ".."}) EXPECT_THROW(TalvoBackend::pathSegment(value), TalvoBadURLError) << value;
}

TEST(TalvoBackend, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(TalvoBackend::isLoopbackHost(QString::fromLatin1(host))) << host;
  }
  for (const char* host : {"example.com", "10.0.0.1", "localhost.example.com", ""}) {
    EXPECT_FALSE(TalvoBackend::isLoopbackHost(QString::fromLatin1(host))) << host;
  }
}

TEST(TalvoBackend, DialedRequestSendsLocalhostNamesOverHttpToLoopback) {
  struct Case {
    const char* url;
    const char* dialed;
    const char* host;  // the Host header set, or null when the request is left alone
  };
  // The rewrite applies to plain http with the name localhost or a name below it. The Host header
  // keeps the original name, lowercased by QUrl, with its trailing dot, and carries a port just
  // when the URL has one. Address literals need no lookup, and https stays as it is, since
  // changing the host would change the name its certificate is checked against.
  const Case cases[] = {
      {"http://localhost:8080/api/v1/usage", "http://127.0.0.1:8080/api/v1/usage", "localhost:8080"},
      {"http://LOCALHOST./api", "http://127.0.0.1/api", "localhost."},
      {"http://foo.localhost:9/x?q=1", "http://127.0.0.1:9/x?q=1", "foo.localhost:9"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api", nullptr},
      {"http://[::1]:8080/api", "http://[::1]:8080/api", nullptr},
      {"http://notlocalhost/api", "http://notlocalhost/api", nullptr},
      {"http://localhost.example.org/api", "http://localhost.example.org/api", nullptr},
      {"https://localhost/api", "https://localhost/api", nullptr},
      {"https://example.org/api", "https://example.org/api", nullptr},
  };
  for (const Case& c : cases) {
    QNetworkRequest request(QUrl(QString::fromLatin1(c.url)));
    request.setRawHeader("X-Talvo-Auth-Token", "secret");
    const QNetworkRequest dialed = TalvoBackend::dialedRequest(request);
    EXPECT_EQ(dialed.url().toString(QUrl::FullyEncoded), QString::fromLatin1(c.dialed)) << c.url;
    // An unset raw header reads back as an empty byte array, which is what the null host cases
    // compare with.
    EXPECT_EQ(dialed.rawHeader("Host"), c.host ? QByteArray(c.host) : QByteArray()) << c.url;
    EXPECT_EQ(dialed.rawHeader("X-Talvo-Auth-Token"), QByteArray("secret")) << c.url;
    // A redirect does not pass through the rewrite, so it may only go back to the loopback address.
    const QVariant policy = dialed.attribute(QNetworkRequest::RedirectPolicyAttribute);
    if (c.host) {
      EXPECT_EQ(policy.toInt(), QNetworkRequest::SameOriginRedirectPolicy) << c.url;
    } else {
      EXPECT_FALSE(policy.isValid()) << c.url;
    }
  }
  // A redirect policy chosen by the caller survives the rewrite; same-origin is just the default
  // for a rewritten request.
  QNetworkRequest manual(QUrl(QStringLiteral("http://localhost/")));
  manual.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  EXPECT_EQ(TalvoBackend::dialedRequest(manual).attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
            QNetworkRequest::ManualRedirectPolicy);
}

TEST(TalvoBackend, LocalhostNamesReachTheLoopbackServerWithTheirHostHeader) {
  QTcpServer server;
  // No port is given, so the system picks a free one and the test cannot collide with another
  // listener.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const quint16 port = server.serverPort();
  QByteArray received;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* socket = server.nextPendingConnection();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
      received += socket->readAll();
      // The request may arrive in several pieces. The reply waits for the blank line that ends the
      // headers, so that the checks below see all of them.
      if (!received.contains("\r\n\r\n")) return;
      socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
    });
  });
  LoopbackDialingNetworkAccessManager session;
  // A name under localhost is one the system resolver does not know without the rewrite.
  for (const char* name : {"localhost", "backend.localhost"}) {
    // The server appends to this buffer, so it is emptied per name; otherwise the second pass
    // could match headers left by the first.
    received.clear();
    const QByteArray host = QByteArray(name) + ':' + QByteArray::number(port);
    QNetworkRequest request(QUrl(QStringLiteral("http://%1/api/v1/usage").arg(QString::fromLatin1(host))));
    request.setRawHeader("X-Talvo-Auth-Token", "secret");
    std::unique_ptr<QNetworkReply> reply(session.get(request));
    ASSERT_TRUE(testing::waitUntil([&] { return reply->isFinished(); })) << name;
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << name << " " << reply->errorString().toStdString();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204) << name;
    // Splitting at the line feed leaves the carriage return on each line, hence the '\r' in the
    // expected values.
    const QList<QByteArray> lines = received.split('\n');
    EXPECT_TRUE(lines.contains("Host: " + host + '\r')) << received.toStdString();
    EXPECT_EQ(lines.count("Host: " + host + '\r'), 1);
    EXPECT_TRUE(lines.contains("X-Talvo-Auth-Token: secret\r")) << received.toStdString();
  }
}

TEST(TalvoBackend, ProductionSessionsDialLoopbackForLocalhostNames) {
  EXPECT_NE(qobject_cast<LoopbackDialingNetworkAccessManager*>(TalvoBackend::sharedSession()), nullptr);
  // The client's session is found as a child QObject, so it has to be parented to the client for
  // this check to see it.
  LedgerStreamClient client;
  EXPECT_NE(client.findChild<LoopbackDialingNetworkAccessManager*>(), nullptr);
}

TEST(TalvoBackend, ReleasingTheSharedSessionDeletesItBeforeTheApplicationAndTheNextUseMakesAnother) {
  // QPointer turns null once its object is destroyed. No event loop runs between the release and
  // the check, so the session must be deleted at once and not through deleteLater.
  const QPointer<QNetworkAccessManager> first = TalvoBackend::sharedSession();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->parent(), QCoreApplication::instance());
  TalvoBackend::releaseSharedSession();
  EXPECT_EQ(first, nullptr);
  const QPointer<QNetworkAccessManager> second = TalvoBackend::sharedSession();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(TalvoBackend::sharedSession(), second);
  TalvoBackend::releaseSharedSession();
  // A second release finds no session and must do nothing.
  TalvoBackend::releaseSharedSession();
  EXPECT_EQ(second, nullptr);
}

TEST(TalvoHTTPError, DescribesTheStatusCode) {
  EXPECT_STREQ(TalvoHTTPError(503).what(), "Talvo returned HTTP 503.");
  EXPECT_STREQ(TalvoHTTPError(0).what(), "Talvo returned HTTP 0.");
  EXPECT_EQ(TalvoHTTPError(401), TalvoHTTPError(401));
  EXPECT_FALSE(TalvoHTTPError(401) == TalvoHTTPError(403));
}

// Builds the URL without sending anything, so a null second constructor argument is enough. An
// exception from either the constructor or requestURL reaches the caller.
QString urlFor(const char* base, const std::string& path, const std::vector<QueryItem>& query = {}) {
  const TalvoAPI api(QUrl(QString::fromLatin1(base)), nullptr);
  return api.requestURL(path, query).toString(QUrl::FullyEncoded);
}

TEST(TalvoAPIRequestURL, AppendsThePathAfterTheBasePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  // Exactly one slash joins base and path, whether the base ends with one or the path starts with
  // one. Escapes already in the path stay as they are: %2F does not become %252F.
  const Case cases[] = {
      {"https://api.example.test", "api/v1/contexts", "https://api.example.test/api/v1/contexts"},
      {"https://api.example.test/", "api/v1/contexts", "https://api.example.test/api/v1/contexts"},
      {"https://api.example.test/prefix", "api/v1/contexts", "https://api.example.test/prefix/api/v1/contexts"},
      {"https://api.example.test/prefix/", "api/v1/contexts", "https://api.example.test/prefix/api/v1/contexts"},
      {"https://api.example.test:8443/p", "/api/v1/usage", "https://api.example.test:8443/p/api/v1/usage"},
      {"http://127.0.0.1:8080", "api/v1/contexts/a%2Fb%20c/clear", "http://127.0.0.1:8080/api/v1/contexts/a%2Fb%20c/clear"},
      {"http://localhost", "api/v1/tts/voices", "http://localhost/api/v1/tts/voices"},
      {"http://[::1]:9", "api/v1/usage", "http://[::1]:9/api/v1/usage"},
  };
  for (const Case& c : cases) EXPECT_EQ(urlFor(c.base, c.path), QString::fromLatin1(c.expected)) << c.base << " " << c.path;
}

TEST(TalvoAPIRequestURL, QueryItemsKeepTheirOrderAndAreEncoded) {
  // A repeated key is kept, not merged. The plus sign is sent as %2B because form decoding reads a
  // bare plus as a space.
  EXPECT_EQ(urlFor("https://a.test", "x", {{"b", "2"}, {"a", "1 & 2=3"}, {"b", "+"}}),
            QStringLiteral("https://a.test/x?b=2&a=1%20%26%202%3D3&b=%2B"));
}

TEST(TalvoAPIRequestURL, RefusesBaseURLsThatCouldLeakTheAccountHeaders) {
  // Plain http is accepted for loopback hosts, as the table above shows, and refused elsewhere.
  // The last entry starts like a loopback address but is a DNS name.
  for (const char* base : {"http://api.example.test", "ftp://api.example.test", "file:///tmp", "", "not a url",
                           "https://", "http://127.0.0.1.example.test"}) {
    EXPECT_THROW(urlFor(base, "api/v1/contexts"), TalvoBadURLError) << base;
  }
}

TEST(TalvoBackendPolicy, JoinURLKeepsTheBasePathAsEncoded) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  // Surplus slashes at the seam collapse, so "b//" and "//x" give "b/x". The base's query and
  // fragment are dropped, and non-ASCII path text is escaped as its UTF-8 bytes.
  const Case cases[] = {
      // "%2F" is a slash inside one segment: it must not become a separator.
      {"https://h.test/team%2Fa/", "api/v1/ledger/stream", "https://h.test/team%2Fa/api/v1/ledger/stream"},
      {"https://h.test/a%20b//", "//x", "https://h.test/a%20b/x"},
      {"https://h.test/p?drop=1#frag", "x", "https://h.test/p/x"},
      {"https://h.test", "caf\xC3\xA9 x", "https://h.test/caf%C3%A9%20x"},
  };
  for (const Case& c : cases) {
    const QUrl joined = TalvoBackend::joinURL(QUrl(QString::fromUtf8(c.base)), c.path);
    EXPECT_EQ(joined.toString(QUrl::FullyEncoded), QString::fromUtf8(c.expected)) << c.base;
    // Round trip: the joined URL read back and re-encoded is the same request target.
    EXPECT_EQ(QUrl(joined.toString(QUrl::FullyEncoded)).path(QUrl::FullyEncoded), joined.path(QUrl::FullyEncoded));
  }
  EXPECT_THROW(TalvoBackend::joinURL(QUrl(), "x"), TalvoBadURLError);
}

TEST(TalvoBackendPolicy, HeaderRuleRefusesLineBreaksNulAndEmptyNames) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  // An empty value and an inner tab are allowed. The NUL case passes its length, 7, because a
  // plain C string would end at the NUL and look valid.
  const Case cases[] = {
      {"X-Talvo-User-Id", "user-1", true},
      {"X-Talvo-User-Id", "", true},
      {"X-Talvo-User-Id", "a\tb", true},
      {"X-Talvo-Auth-Token", "secret\r\nX-Injected: 1", false},
      {"X-Talvo-Auth-Token", "secret\n", false},
      {"X-Talvo-Auth-Token", "secret\r", false},
      {"X-Talvo-Auth-Token", std::string("se\0cret", 7), false},
      {"X-Bad\r\nName", "v", false},
      {"", "v", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TalvoBackend::isValidHeader(c.name, c.value), c.valid) << c.name << ": " << c.value;
    QNetworkRequest request;
    if (c.valid) {
      TalvoBackend::setHeader(request, c.name, c.value);
      EXPECT_EQ(request.rawHeader(QByteArray::fromStdString(c.name)), QByteArray::fromStdString(c.value));
    } else {
      EXPECT_THROW(TalvoBackend::setHeader(request, c.name, c.value), TalvoBadURLError) << c.name;
      EXPECT_TRUE(request.rawHeaderList().isEmpty());
    }
  }
}

// The user id is valid and the token is not, so the whole map has to be checked before the request
// is touched. Even Authorization, which a successful apply removes, must still be there after the
// exception.
TEST(TalvoBackendPolicy, ApplyRefusesAnInjectedHeaderAndChangesNothing) {
  QNetworkRequest request(QUrl(QStringLiteral("https://example.test/")));
  request.setRawHeader("Authorization", "Bearer stale");
  const auto authorize =
      TalvoBackend::authorizing({{"X-Talvo-User-Id", "user-1"}, {"X-Talvo-Auth-Token", "t\r\nX-Admin: yes"}});
  EXPECT_THROW(authorize(request), TalvoBadURLError);
  EXPECT_EQ(request.rawHeaderList(), QList<QByteArray>{"Authorization"});
}

TEST(TalvoBackendPolicy, DigestIsSixtyFourHexDigitsOfEitherCase) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(TalvoBackend::isSha256Digest(lower));
  EXPECT_TRUE(TalvoBackend::isSha256Digest("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  // The first two have 63 and 65 digits. The next two have the right length of 64, 61 + 3 and 63 +
  // 1, and fail on their characters alone.
  for (const std::string& bad : {lower.substr(1), lower + "0", lower.substr(3) + "../", std::string(63, 'a') + "g",
                                 std::string()}) {
    EXPECT_FALSE(TalvoBackend::isSha256Digest(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvo::kit
