#include "TalvoHostRuntime/System/RuntimeHTTP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "BackgroundProcess.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "testing/FakeBackend.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

/// Sets or clears an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

  const auto start = std::chrono::steady_clock::now();
  HTTPResponse response = sendHTTP(request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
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
    ScriptedAnswer slow;
    slow.delay = 800ms;
    backend.answer("GET", "/slow", slow);
    const auto start = std::chrono::steady_clock::now();
    try {
      sendHTTP(HTTPRequest{"GET", backend.url() + "/slow", {}, "", 200ms});
      FAIL() << "the request should time out";
    } catch (const RuntimeTransportError& error) {
      EXPECT_TRUE(error.timedOut()) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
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
  ScopedEnvironment noProxy("no_proxy", std::nullopt);
  ScopedEnvironment noProxyUpper("NO_PROXY", std::nullopt);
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

}  // namespace
}  // namespace talvo::runtime
