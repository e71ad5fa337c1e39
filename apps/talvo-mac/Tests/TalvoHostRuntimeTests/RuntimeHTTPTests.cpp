#include "TalvoHostRuntime/System/RuntimeHTTP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "BackgroundProcess.h"
#include "TalvoHostRuntime/System/HTTPConnection.h"
#include "TalvoHostRuntime/System/HTTPKeepAliveSession.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TestAuthority.h"
#include "TestSupport.h"
#include "testing/FakeBackend.h"
#include "testing/OneReplyTLSServer.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

using test::ScopedEnvironment;
using testing::FakeBackend;
using testing::ScriptedAnswer;

TEST(RuntimeHTTP, SendsMethodHeadersAndBodyAndReturnsTheWholeReply) {
  FakeBackend backend;
  backend.answer("POST", "/api/v1/things", ScriptedAnswer{201, "{\"ok\":true}", "application/json", {{"X-Reply", "yes"}}});
  HTTPRequest request;
  request.method = "POST";
  request.url = backend.url() + "/api/v1/things";
  request.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  request.body = std::string(5000, 'x');  // past curl's threshold for waiting on 100-continue

  HTTPResponse response = sendHTTP(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_EQ(response.header("x-reply"), "yes");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response.header("X-Missing"), std::nullopt);

  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, request.body);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[0].header("User-Agent"), std::string("TalvoRuntime/") + TALVO_TEST_SHORT_VERSION);

  // A caller's own name stands.
  request.headers.emplace_back("User-Agent", "Probe/1");
  sendHTTP(request);
  EXPECT_EQ(backend.requests().back().header("User-Agent"), "Probe/1");
}

TEST(RuntimeHTTP, OtherMethodsAndStatusesComeBackAsTheyAre) {
  FakeBackend backend;
  struct Case {
    std::string method;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"GET", "", 404},
      {"DELETE", "", 503},
      {"PUT", "payload", 200},
      {"POST", "", 400},
  };
  for (const auto& c : cases) {
    backend.answer(c.method, "/thing", ScriptedAnswer{c.status, "body " + c.method, "text/plain", {}});
    HTTPResponse response = sendHTTP(HTTPRequest{c.method, backend.url() + "/thing", {}, c.body, 2000ms});
    EXPECT_EQ(response.status, c.status) << c.method;
    EXPECT_EQ(response.body, "body " + c.method);
    EXPECT_EQ(response.ok(), c.status == 200);
    ASSERT_FALSE(backend.requests().empty());
    EXPECT_EQ(backend.requests().back().method, c.method);
    EXPECT_EQ(backend.requests().back().body, c.body);
  }
}

TEST(RuntimeHTTP, RedirectsAreNotFollowed) {
  FakeBackend backend;
  backend.answer("GET", "/start", ScriptedAnswer{302, "", "text/plain", {{"Location", "/elsewhere"}}});
  backend.answer("GET", "/elsewhere", ScriptedAnswer{200, "followed", "text/plain", {}});
  HTTPResponse response =
      sendHTTP(HTTPRequest{"GET", backend.url() + "/start", {{"Authorization", "Bearer t"}}, "", 2000ms});
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("Location"), "/elsewhere");
  EXPECT_TRUE(backend.requests("GET", "/elsewhere").empty());
}

TEST(RuntimeHTTP, TimeOutAndRefusedConnectionAreTransportErrors) {
  std::string closedUrl;
  {
    FakeBackend backend;
    // Never answered while the request waits: only its own time-out can end it.
    ScriptedAnswer slow;
    slow.gate = std::make_shared<talvo::testing::AnswerGate>();
    backend.answer("GET", "/slow", slow);
    try {
      sendHTTP(HTTPRequest{"GET", backend.url() + "/slow", {}, "", 200ms});
      ADD_FAILURE() << "the request should time out";
    } catch (const RuntimeTransportError& error) {
      EXPECT_TRUE(error.timedOut()) << error.what();
    }
    slow.gate->open();
    closedUrl = backend.url() + "/";
  }
  try {
    sendHTTP(HTTPRequest{"GET", closedUrl, {}, "", 2000ms});
    FAIL() << "nothing listens there";
  } catch (const RuntimeTransportError& error) {
    EXPECT_FALSE(error.timedOut());
    EXPECT_STRNE(error.what(), "");
  }
}

TEST(RuntimeHTTP, LoopbackRequestsNeverGoThroughAProxy) {
  FakeBackend backend;
  FakeBackend proxy;
  backend.answer("GET", "/direct", ScriptedAnswer{200, "direct", "text/plain", {}});
  ScopedEnvironment httpProxy("http_proxy", proxy.url());
  ScopedEnvironment allProxy("ALL_PROXY", proxy.url());

  const std::string port = std::to_string(backend.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HTTPResponse response = sendHTTP(
        HTTPRequest{"GET", "http://" + host + ":" + port + "/direct", {{"Authorization", "Bearer t"}}, "", 2000ms});
    EXPECT_EQ(response.body, "direct") << host;
  }
  EXPECT_EQ(backend.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(RuntimeHTTP, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.255.3.4", true},   {"localhost", true},
      {"LocalHost", true},       {"localhost.", true},    {"[::1]", true},
      {"::1", true},             {"[::ffff:127.0.0.1]", true},
      {"128.0.0.1", false},      {"126.255.255.255", false}, {"10.0.0.1", false},
      {"example.com", false},    {"localhost.example.com", false}, {"127.0.0.1.example.com", false},
      {"[::2]", false},          {"[::ffff:10.0.0.1]", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(RuntimeHTTP, HeaderWithALineBreakIsRefusedBeforeSending) {
  FakeBackend backend;
  for (const HTTPHeaders& headers : {HTTPHeaders{{"X-Token", "a\r\nInjected: yes"}}, HTTPHeaders{{"X-Bad\n", "v"}},
                                     HTTPHeaders{{"", "v"}}}) {
    EXPECT_THROW(sendHTTP(HTTPRequest{"GET", backend.url() + "/", headers, "", 2000ms}), RuntimeTransportError);
  }
  EXPECT_TRUE(backend.requests().empty());
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(RuntimeHTTP, UntrustedCertificateIsRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("talvo-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto made = RuntimeProcess::run(RuntimeCommand{
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem",
       "-out", "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      dir.string(),
      {}});
  ASSERT_EQ(made.status, 0) << made.output;
  const int port = unusedPort();
  testsupport::BackgroundProcess tls({"openssl", "s_server", "-quiet", "-www", "-accept",
                                      "127.0.0.1:" + std::to_string(port), "-cert", (dir / "cert.pem").string(), "-key",
                                      (dir / "key.pem").string()});
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  std::optional<std::string> failure;
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      sendHTTP(HTTPRequest{"GET", url, {}, "", 2000ms});
      failure = "accepted";
      break;
    } catch (const RuntimeTransportError& error) {
      failure = error.what();
      if (failure->find("certificate") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);  // the server may still be starting
    }
  }
  fs::remove_all(dir);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("certificate"), std::string::npos) << *failure;
}

/// A listening socket on 127.0.0.1 at a free port, written to `port`.
int listenOnLoopback(int& port, const std::string& what) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    throw std::runtime_error(what + " cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

/// A stand-in proxy: answers every connection with one fixed reply and keeps
/// the request heads it received. With `tunnelPort`, it then carries bytes
/// both ways between the client and that port on 127.0.0.1, as a tunnel.
class StubProxy {
 public:
  explicit StubProxy(std::string reply, int tunnelPort = 0) : reply_(std::move(reply)), tunnelPort_(tunnelPort) {
    listener_ = listenOnLoopback(port_, "stub proxy");
    thread_ = std::thread([this] { serve(); });
  }
  ~StubProxy() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://user:pw@127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char byte = 0;
      while (!head.ends_with("\r\n\r\n") && ::recv(client, &byte, 1, 0) == 1) head += byte;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (tunnelPort_ != 0) relay(client);
      ::close(client);
    }
  }

  /// Until either end closes.
  void relay(int client) const {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(tunnelPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      std::array<char, 16 * 1024> buffer{};
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      bool open = true;
      while (open && ::poll(ends, 2, -1) > 0) {
        for (int from = 0; open && from < 2; ++from) {
          if (ends[from].revents == 0) continue;
          const ssize_t count = ::recv(ends[from].fd, buffer.data(), buffer.size(), 0);
          open = count > 0 && ::send(ends[1 - from].fd, buffer.data(), static_cast<std::size_t>(count),
                                     MSG_NOSIGNAL) == count;
        }
      }
    }
    ::close(server);
  }

  std::string reply_;
  int tunnelPort_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

TEST(RuntimeHTTP, OtherHostsGoThroughTheProxyOfTheEnvironment) {
  StubProxy proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  ScopedEnvironment httpProxy("http_proxy", proxy.url());
  HTTPResponse response =
      sendHTTP(HTTPRequest{"GET", "http://backend.example/api?x=1", {{"X-Token", "t"}}, "", 2000ms});
  EXPECT_EQ(response.body, "proxied");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  EXPECT_TRUE(head.starts_with("GET http://backend.example/api?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: backend.example\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << head;

  // Listed in no_proxy: straight to the host, which does not exist.
  ScopedEnvironment bypass("no_proxy", "example");
  EXPECT_THROW(sendHTTP(HTTPRequest{"GET", "http://backend.example/api", {}, "", 1000ms}), RuntimeTransportError);
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST(RuntimeHTTP, SecureRequestsTunnelThroughTheProxyAndKeepTheirHeadersInside) {
  StubProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ScopedEnvironment httpsProxy("https_proxy", proxy.url());
  try {
    sendHTTP(HTTPRequest{"POST", "https://backend.example/api", {{"Authorization", "Bearer secret"}}, "{}", 2000ms});
    FAIL() << "the proxy refused the tunnel";
  } catch (const RuntimeTransportError& error) {
    EXPECT_NE(std::string(error.what()).find("proxy"), std::string::npos) << error.what();
  }
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  EXPECT_TRUE(head.starts_with("CONNECT backend.example:443 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(head.find("secret"), std::string::npos) << head;
}

TEST(RuntimeHTTP, ASilentProxyIsNamedAsTheOneThatDidNotAnswer) {
  // Takes connections (the kernel does) and never answers.
  int port = 0;
  const int silent = listenOnLoopback(port, "silent proxy");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  ScopedEnvironment httpProxy("http_proxy", proxy);
  ScopedEnvironment httpsProxy("https_proxy", proxy);
  for (const std::string url : {"https://backend.test/", "http://backend.test/"}) {
    try {
      sendHTTP(HTTPRequest{"GET", url, {}, "", 300ms});
      ADD_FAILURE() << url << ": the proxy never answers";
    } catch (const RuntimeTransportError& error) {
      EXPECT_TRUE(error.timedOut()) << url;
      EXPECT_EQ(error.what(), "The proxy 127.0.0.1:" + std::to_string(port) + " did not answer within 0.3 s.") << url;
    }
  }
  ::close(silent);
}

TEST(RuntimeHTTP, AProxysRefusalSaysWhatHappenedAndNamesTheProxy) {
  struct RefusalCase {
    const char* name;
    std::string answer;
    bool credentials;
    std::string sentence;  // after "The proxy 127.0.0.1:<port> "
  };
  const RefusalCase cases[] = {
      {"no credentials", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", false,
       "asks for a user name and password: add them to https_proxy."},
      {"wrong credentials", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", true,
       "refused the user name and password in https_proxy."},
      {"backend out of reach", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", true,
       "could not reach backend.example."},
      {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false, "could not reach backend.example."},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false,
       "refused the connection to backend.example (status 403)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubProxy proxy(c.answer);
    const std::string address = c.credentials ? proxy.url() : "http://" + proxy.url().substr(proxy.url().find('@') + 1);
    ScopedEnvironment httpsProxy("https_proxy", address);
    try {
      sendHTTP(HTTPRequest{"POST", "https://backend.example/api", {{"Authorization", "Bearer secret"}}, "{}", 2000ms});
      ADD_FAILURE() << "the proxy refused";
    } catch (const RuntimeTransportError& error) {
      const std::string name = address.substr(address.rfind('@') == std::string::npos ? 7 : address.rfind('@') + 1);
      EXPECT_EQ(error.what(), "The proxy " + name + " " + c.sentence);
    }
  }
  // Plain http through a proxy: only a proxy answers 407.
  StubProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  ScopedEnvironment httpProxy("http_proxy", proxy.url());
  try {
    sendHTTP(HTTPRequest{"GET", "http://backend.example/api", {}, "", 2000ms});
    ADD_FAILURE() << "the proxy refused";
  } catch (const RuntimeTransportError& error) {
    EXPECT_EQ(error.what(), "The proxy " + proxy.url().substr(proxy.url().find('@') + 1) +
                                " refused the user name and password in http_proxy.");
  }
}

TEST(RuntimeHTTP, AProxyThatCannotBeReachedIsNamed) {
  const int port = unusedPort();
  ScopedEnvironment httpsProxy("https_proxy", "127.0.0.1:" + std::to_string(port));
  try {
    sendHTTP(HTTPRequest{"GET", "https://backend.example/", {}, "", 2000ms});
    FAIL() << "nothing listens there";
  } catch (const RuntimeTransportError& error) {
    EXPECT_EQ(error.what(), "Cannot reach the proxy 127.0.0.1:" + std::to_string(port) + ": Connection refused.");
  }
}

using test::TestAuthority;

/// Serves https on 127.0.0.1 with the certificate until the object ends: a
/// status page, or with `directory` its files ("GET /name" answers
/// "HTTP/1.0 200 ok" and the file until its end). With `serverName`, a client
/// naming another server (or none) is refused.
class TLSServer {
 public:
  TLSServer(const TestAuthority& authority, const std::string& name, const std::string& directory = {},
            const std::string& serverName = {})
      : port_(unusedPort()), process_(arguments(authority, name, directory, serverName)) {}
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  /// The reply, or the transport's failure text; retried while the server is
  /// still starting (or too busy to answer on a loaded machine).
  std::string fetch() const {
    std::string outcome;
    for (int attempt = 0; attempt < 100; ++attempt) {
      try {
        const HTTPResponse response = sendHTTP(HTTPRequest{"GET", url(), {}, "", 5000ms});
        return "status " + std::to_string(response.status);
      } catch (const RuntimeTransportError& error) {
        outcome = error.what();
        if (!outcome.starts_with("Cannot connect") && !error.timedOut()) return outcome;
        std::this_thread::sleep_for(50ms);
      }
    }
    return outcome;
  }
  /// A connection through which TLS is up, retried while the server is still starting.
  std::unique_ptr<HTTPConnection> connect(std::chrono::steady_clock::time_point deadline) const {
    for (int attempt = 0;; ++attempt) {
      try {
        auto connection = std::make_unique<HTTPConnection>("127.0.0.1", port_, deadline);
        connection->startTLS("127.0.0.1");
        return connection;
      } catch (const RuntimeTransportError& error) {
        if (attempt == 100 || std::string(error.what()).find("certificate") != std::string::npos) throw;
        std::this_thread::sleep_for(50ms);  // the server may still be starting
      }
    }
  }

 private:
  std::vector<std::string> arguments(const TestAuthority& authority, const std::string& name,
                                     const std::string& directory, const std::string& serverName) {
    const std::string certificate = RuntimeCommand::quote(authority.file(name + ".pem"));
    const std::string key = RuntimeCommand::quote(authority.file(name + ".key"));
    std::string line = "exec openssl s_server -quiet " + std::string(directory.empty() ? "-www" : "-WWW") +
                       " -accept 127.0.0.1:" + std::to_string(port_) + " -cert " + certificate + " -key " + key;
    if (!directory.empty()) line = "cd " + RuntimeCommand::quote(directory) + " && " + line;
    if (!serverName.empty()) {
      line += " -servername " + serverName + " -servername_fatal -cert2 " + certificate + " -key2 " + key;
    }
    return {"sh", "-c", line};
  }

  int port_;
  testsupport::BackgroundProcess process_;
};

TEST(RuntimeHTTP, SecureRequestsReachTheServerThroughTheProxysTunnel) {
  TestAuthority authority;
  authority.issue("named", "DNS:backend.test");
  const TLSServer server(authority, "named");
  ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));
  // Up once it answers at all; it names another host than 127.0.0.1.
  ASSERT_NE(server.fetch().find("certificate"), std::string::npos);
  // The proxy's whole answer arrives at once: an interim head, then its own,
  // and TLS must start right after its last byte.
  StubProxy proxy("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\nVia: stub\r\n\r\n",
                  server.port());
  ScopedEnvironment httpsProxy("https_proxy", proxy.url());
  const std::string authorityText = "backend.test:" + std::to_string(server.port());
  const HTTPResponse response = sendHTTP(HTTPRequest{"GET", "https://" + authorityText + "/", {}, "", 5000ms});
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_TRUE(proxy.heads()[0].starts_with("CONNECT " + authorityText + " HTTP/1.1\r\n")) << proxy.heads()[0];
}

TEST(RuntimeHTTP, CertificateMustChainToATrustedAuthorityAndNameTheHost) {
  TestAuthority authority;
  authority.issue("loopback", "IP:127.0.0.1");
  authority.issue("elsewhere", "DNS:wrong.example");
  const TLSServer right(authority, "loopback");
  const TLSServer wrong(authority, "elsewhere");
  // Loopback never goes through a proxy, for https as for http.
  StubProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  ScopedEnvironment httpsProxy("https_proxy", proxy.url());

  {
    ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));
    EXPECT_EQ(right.fetch(), "status 200");
    const std::string refused = wrong.fetch();
    EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
    EXPECT_NE(refused.find("mismatch"), std::string::npos) << refused;
  }
  // The system's store does not know this authority.
  ScopedEnvironment systemStore("SSL_CERT_FILE", std::nullopt);
  const std::string refused = right.fetch();
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  EXPECT_TRUE(proxy.heads().empty());
}

TEST(RuntimeHTTP, AKeptAliveSessionResumesItsTLSSessionOnTheConnectionItOpensAgain) {
  TestAuthority authority;
  authority.issue("loopback", "IP:127.0.0.1");
  authority.issue("elsewhere", "DNS:wrong.example");
  ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));
  // Its status page says whether the handshake resumed a session; it closes after each reply.
  const TLSServer server(authority, "loopback");
  ASSERT_EQ(server.fetch(), "status 200");
  const HTTPRequest page{"GET", server.url(), {}, "", 5000ms};

  HTTPKeepAliveSession session;
  const HTTPExchange exchange = session.exchange({page, page});
  ASSERT_EQ(exchange.answers.size(), 2u);
  EXPECT_NE(exchange.answers[0].body.find("New, TLS"), std::string::npos) << exchange.answers[0].body;
  EXPECT_NE(exchange.answers[1].body.find("Reused, TLS"), std::string::npos) << exchange.answers[1].body << exchange.answers[0].body;

  // A resumed session never stands in for a certificate check of another server.
  const TLSServer wrong(authority, "elsewhere");
  ASSERT_NE(wrong.fetch().find("certificate"), std::string::npos);
  const HTTPExchange refused = session.exchange({HTTPRequest{"GET", wrong.url(), {}, "", 5000ms}});
  EXPECT_TRUE(refused.answers.empty());
  ASSERT_TRUE(refused.failure);
  try {
    std::rethrow_exception(refused.failure);
  } catch (const RuntimeTransportError& error) {
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
}

/// A name lookup that answers every name with `address` at the asked port and
/// notes the names it was asked for.
struct StubLookup {
  std::string address;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  NameLookup lookup() const {
    return [address = address, asked = asked](const std::string& host, int port, auto) {
      asked->push_back(host);
      SocketAddress result;
      auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
      result.length = sizeof(sockaddr_in);
      return std::vector<SocketAddress>{result};
    };
  }
};

TEST(RuntimeHTTP, LocalhostNamesNeverReachTheResolver) {
  FakeBackend backend;
  backend.answer("GET", "/here", ScriptedAnswer{200, "here", "text/plain", {}});
  // 0.0.0.0 reaches this machine too, but is no loopback address: plain http
  // to a loopback host must never be sent there.
  const StubLookup lookup{"0.0.0.0"};
  const std::string port = std::to_string(backend.port());
  for (const std::string host : {"localhost", "LOCALHOST.", "api.localhost"}) {
    const HTTPResponse response = sendHTTP(
        HTTPRequest{"GET", "http://" + host + ":" + port + "/here", {{"X-Talvo-Auth-Token", "t"}}, "", 5000ms},
        lookup.lookup());
    EXPECT_EQ(response.body, "here") << host;
  }
  EXPECT_TRUE(lookup.asked->empty()) << lookup.asked->front();
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Host"), "localhost:" + port);
}

TEST(RuntimeHTTP, LoopbackOnlyConnectionsDialNothingElse) {
  FakeBackend backend;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  try {
    HTTPConnection connection("backend.test", backend.port(), deadline, StubLookup{"0.0.0.0"}.lookup(), true);
    FAIL() << "a non-loopback address was dialled";
  } catch (const RuntimeTransportError& error) {
    EXPECT_STREQ(error.what(), platform::insecureBackendSentence);
  }
  EXPECT_NO_THROW(HTTPConnection("backend.test", backend.port(), deadline, StubLookup{"127.0.0.1"}.lookup(), true));
  EXPECT_NO_THROW(HTTPConnection("backend.test", backend.port(), deadline, StubLookup{"0.0.0.0"}.lookup(), false));
}

/// Serves every connection with `start`, then `unit` again and again until the
/// peer goes away (or far past every bound the client has).
class StreamingServer {
 public:
  StreamingServer(std::string start, std::string unit) : start_(std::move(start)) {
    while (block_.size() < 64 * 1024) block_ += unit;
    listener_ = listenOnLoopback(port_, "streaming server");
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char byte = 0;
      while (!head.ends_with("\r\n\r\n") && ::recv(client, &byte, 1, 0) == 1) head += byte;
      bool open = ::send(client, start_.data(), start_.size(), MSG_NOSIGNAL) >= 0;
      for (std::size_t sent = 0; open && !stopping_ && sent < std::size_t{1} << 30; sent += block_.size()) {
        open = ::send(client, block_.data(), block_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(block_.size());
      }
      ::close(client);
    }
  }

  std::string start_;
  std::string block_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

TEST(RuntimeHTTP, EndlessRepliesEndAtTheirBound) {
  struct EndlessCase {
    const char* name;
    std::string start;
    std::string unit;
    std::string sentence;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One-byte chunks reach the body's bound only after 24 MiB, which a loaded machine does not
  // carry over loopback within any deadline: the parser's own tests feed them instead.
  const EndlessCase cases[] = {
      {"body", "HTTP/1.1 200 OK\r\n\r\n", "x", "The server's reply is larger than 4 MiB."},
      {"interim replies", "", "HTTP/1.1 102 Processing\r\n\r\n", "The server sent too many interim replies."},
      {"trailers", chunked + "0\r\n", "X-Trailer: t\r\n", "The server's reply trailers are too long."},
  };
  for (const auto& c : cases) {
    const StreamingServer server(c.start, c.unit);
    try {
      sendHTTP(HTTPRequest{"GET", server.url(), {}, "", 60000ms});
      ADD_FAILURE() << c.name << ": the endless reply was taken";
    } catch (const RuntimeTransportError& error) {
      EXPECT_EQ(error.what(), c.sentence) << c.name;
    }
  }
}

TEST(RuntimeHTTP, DeadlineEndsAConnectionWhoseBytesKeepArriving) {
  const StreamingServer server("HTTP/1.1 200 OK\r\n\r\n", "x");
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  HTTPConnection connection("127.0.0.1", server.port(), deadline);
  connection.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buffer[64];
  ASSERT_GT(connection.read(buffer, sizeof buffer), 0u);
  // The server never lets the socket run empty; the deadline must still end the reading.
  std::this_thread::sleep_until(deadline);
  try {
    while (connection.read(buffer, sizeof buffer) > 0) {
    }
    FAIL() << "the stream ended before the deadline did";
  } catch (const RuntimeTransportError& error) {
    EXPECT_TRUE(error.timedOut()) << error.what();
  }
}

TEST(RuntimeHTTP, LongProxyAnswerEndsAtTheHeadBound) {
  std::string answer = "HTTP/1.1 200 Connection established\r\n";
  while (answer.size() < 300 * 1024) answer += "X-Filler: " + std::string(100, 'f') + "\r\n";
  StubProxy proxy(answer);
  ScopedEnvironment httpsProxy("https_proxy", proxy.url());
  try {
    sendHTTP(HTTPRequest{"GET", "https://backend.example/", {}, "", 60000ms});
    FAIL() << "the endless proxy answer was taken";
  } catch (const RuntimeTransportError& error) {
    EXPECT_STREQ(error.what(), "The server's reply headers are too long.");
  }
}

TEST(RuntimeHTTP, SecureStreamsEndAtTheDeadlineAndTheBound) {
  TestAuthority authority;
  authority.issue("loopback", "IP:127.0.0.1");
  test::TemporaryDirectory files;
  std::filesystem::create_symlink("/dev/zero", files.path() / "endless");
  const TLSServer server(authority, "loopback", files.path().string());
  ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));

  {
    // Bytes that keep arriving do not hold a reader past the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 3000ms;
    const auto connection = server.connect(deadline);
    connection->write("GET /endless HTTP/1.0\r\n\r\n");
    char buffer[64];
    ASSERT_GT(connection->read(buffer, sizeof buffer), 0u);
    std::this_thread::sleep_until(deadline);
    try {
      while (connection->read(buffer, sizeof buffer) > 0) {
      }
      FAIL() << "the stream ended before the deadline did";
    } catch (const RuntimeTransportError& error) {
      EXPECT_TRUE(error.timedOut()) << error.what();
    }
  }  // closed, so that the server, which serves one connection at a time, takes the next

  // A whole request ends at the body's bound, long before its time-out.
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/endless";
  try {
    sendHTTP(HTTPRequest{"GET", url, {}, "", 60000ms});
    FAIL() << "the endless body was taken";
  } catch (const RuntimeTransportError& error) {
    EXPECT_STREQ(error.what(), "The server's reply is larger than 4 MiB.");
  }
}

/// Serves one TLS 1.3 connection on 127.0.0.1: takes a request, then answers
/// with session tickets only, until `floodUntil`. They are made ahead until
/// `burstUntil`, then sent as fast as the socket takes them, so the client
/// has tickets waiting on every read.
class TicketFloodServer {
 public:
  TicketFloodServer(const TestAuthority& authority, const std::string& name,
                    std::chrono::steady_clock::time_point burstUntil, std::chrono::steady_clock::time_point floodUntil)
      : burstUntil_(burstUntil), floodUntil_(floodUntil) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_file(context_, authority.file(name + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, authority.file(name + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(context_);
      throw std::runtime_error("ticket flood server cannot load its certificate");
    }
    listener_ = listenOnLoopback(port_, "ticket flood server");
    thread_ = std::thread([this] { serve(); });
  }
  ~TicketFloodServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (const int client = client_.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    client_ = client;
    SSL* tls = SSL_new(context_);
    std::array<char, 4096> request{};
    std::size_t received = 0;
    if (tls != nullptr && SSL_set_fd(tls, client) == 1 && SSL_accept(tls) == 1 &&
        SSL_read_ex(tls, request.data(), request.size(), &received) == 1) {
      // Records go to memory first; the reading side stays with the socket.
      BIO* made = BIO_new(BIO_s_mem());
      SSL_set0_wbio(tls, made);
      auto ticket = [&] { return SSL_new_session_ticket(tls) == 1 && SSL_do_handshake(tls) == 1; };
      bool open = true;
      while (open && !stopping_ && std::chrono::steady_clock::now() < burstUntil_) open = ticket();
      while (open && !stopping_ && std::chrono::steady_clock::now() < floodUntil_) {
        char* bytes = nullptr;
        const long size = BIO_get_mem_data(made, &bytes);
        for (long sent = 0; open && sent < size;) {
          const ssize_t count = ::send(client, bytes + sent, static_cast<std::size_t>(size - sent), MSG_NOSIGNAL);
          open = count > 0;
          sent += count;
        }
        (void)BIO_reset(made);
        for (int i = 0; open && i < 64; ++i) open = ticket();
      }
    }
    SSL_free(tls);
    client_ = -1;
    ::close(client);
  }

  std::chrono::steady_clock::time_point burstUntil_;
  std::chrono::steady_clock::time_point floodUntil_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> client_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

TEST(RuntimeHTTP, SessionTicketsWithoutEndDoNotHoldAReadPastTheDeadline) {
  TestAuthority authority;
  authority.issue("loopback", "IP:127.0.0.1");
  ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));
  // Tickets are made ahead for nearly the whole time: taking them in lasts well past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  const TicketFloodServer server(authority, "loopback", deadline - 300ms, deadline + 10s);
  HTTPConnection connection("127.0.0.1", server.port(), deadline);
  connection.startTLS("127.0.0.1");
  connection.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  char buffer[64];
  try {
    connection.read(buffer, sizeof buffer);
    FAIL() << "the server sends no data";
  } catch (const RuntimeTransportError& error) {
    EXPECT_TRUE(error.timedOut()) << error.what();
  }
  // The flood goes on 10 s past the deadline: a reader that kept taking tickets would be held for all of
  // it. The margin is wide so that a loaded machine, not the reader, cannot fail the check.
  EXPECT_LT(std::chrono::steady_clock::now() - deadline, 4s);
}

TEST(RuntimeHTTP, HostWithATrailingDotIsNamedWithoutItInTLS) {
  TestAuthority authority;
  authority.issue("named", "DNS:backend.test");
  test::TemporaryDirectory files;
  test::writeFile(files.path() / "hello", "hi");
  const TLSServer server(authority, "named", files.path().string(), "backend.test");
  ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));
  const StubLookup lookup{"127.0.0.1"};
  const std::string url = "https://backend.test.:" + std::to_string(server.port()) + "/hello";
  std::string outcome;
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      const HTTPResponse response = sendHTTP(HTTPRequest{"GET", url, {}, "", 5000ms}, lookup.lookup());
      outcome = "status " + std::to_string(response.status) + ": " + response.body;
      break;
    } catch (const RuntimeTransportError& error) {
      outcome = error.what();
      if (!outcome.starts_with("Cannot connect")) break;
      std::this_thread::sleep_for(50ms);  // the server may still be starting
    }
  }
  EXPECT_EQ(outcome, "status 200: hi");
}

TEST(RuntimeHTTP, ABodyThatOnlyTheCloseEndsNeedsTLSsGoodbye) {
  TestAuthority authority;
  authority.issue("loopback", "IP:127.0.0.1");
  ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));
  const std::string body(60, 'b');
  struct GoodbyeCase {
    const char* name;
    std::string reply;
    bool goodbye;
    std::string outcome;
  };
  const GoodbyeCase cases[] = {
      {"close-delimited, cut", "HTTP/1.1 200 OK\r\n\r\n" + body, false,
       "The connection closed before the whole reply arrived."},
      {"close-delimited, whole", "HTTP/1.1 200 OK\r\n\r\n" + body, true, "200: " + body},
      // Framed bodies tell their own end: servers that skip the goodbye are common.
      {"length, no goodbye", "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n" + body, false, "200: " + body},
      {"chunked, no goodbye", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n" + body + "\r\n0\r\n\r\n",
       false, "200: " + body},
      {"length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 153\r\n\r\n" + body, false,
       "The connection closed before the whole reply arrived."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::OneReplyTLSServer server(authority.file("loopback.pem"), authority.file("loopback.key"), c.reply,
                                             c.goodbye);
    std::string outcome;
    try {
      const HTTPResponse response = sendHTTP(HTTPRequest{"GET", server.url(), {}, "", 5000ms});
      outcome = std::to_string(response.status) + ": " + response.body;
    } catch (const RuntimeTransportError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace talvo::runtime
