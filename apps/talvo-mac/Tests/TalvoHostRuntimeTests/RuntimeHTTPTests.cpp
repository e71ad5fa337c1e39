#include "TalvoHostRuntime/RuntimeHTTP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "BackgroundProcess.h"
#include "TalvoHostRuntime/RuntimeProcess.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

/// A loopback HTTP server on its own thread that records what reached it.
class Server {
 public:
  Server() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& routes() { return server_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<httplib::Request> requests_;
};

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

TEST(RuntimeHTTP, SendsMethodHeadersAndBodyAndReturnsTheWholeReply) {
  Server server;
  server.routes().Post("/api/v1/things", [&](const httplib::Request& request, httplib::Response& response) {
    server.record(request);
    response.status = 201;
    response.set_header("X-Reply", "yes");
    response.set_content("{\"ok\":true}", "application/json");
  });
  HTTPRequest request;
  request.method = "POST";
  request.url = server.url("/api/v1/things");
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

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, request.body);
  EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has_header("Expect"));
}

TEST(RuntimeHTTP, OtherMethodsAndStatusesComeBackAsTheyAre) {
  Server server;
  auto reply = [&](int status) {
    return [&server, status](const httplib::Request& request, httplib::Response& response) {
      server.record(request);
      response.status = status;
      response.set_content("body " + request.method, "text/plain");
    };
  };
  server.routes().Get("/missing", reply(404));
  server.routes().Delete("/gone", reply(503));
  server.routes().Put("/put", reply(200));

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/missing", "", 404},
      {"DELETE", "/gone", "", 503},
      {"PUT", "/put", "payload", 200},
  };
  for (const auto& c : cases) {
    HTTPRequest request{c.method, server.url(c.path), {}, c.body, 2000ms};
    HTTPResponse response = sendHTTP(request);
    EXPECT_EQ(response.status, c.status) << c.method;
    EXPECT_EQ(response.body, "body " + c.method);
    EXPECT_EQ(response.ok(), c.status == 200);
    EXPECT_EQ(server.requests().back().body, c.body);
  }
}

TEST(RuntimeHTTP, RedirectsAreNotFollowed) {
  Server server;
  std::atomic<int> followed{0};
  server.routes().Get("/start", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/elsewhere", 302);
  });
  server.routes().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& response) {
    ++followed;
    response.set_content("followed", "text/plain");
  });
  HTTPResponse response = sendHTTP(HTTPRequest{"GET", server.url("/start"), {{"Authorization", "Bearer t"}}, "", 2000ms});
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("Location"), "/elsewhere");
  EXPECT_EQ(followed, 0);
}

TEST(RuntimeHTTP, TimeOutAndRefusedConnectionAreTransportErrors) {
  Server server;
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(800ms);
    response.set_content("late", "text/plain");
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    sendHTTP(HTTPRequest{"GET", server.url("/slow"), {}, "", 200ms});
    FAIL() << "the request should time out";
  } catch (const RuntimeTransportError& error) {
    EXPECT_TRUE(error.timedOut()) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);

  std::string closedUrl;
  {
    Server gone;
    closedUrl = gone.url("/");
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
  Server backend;
  Server proxy;
  backend.routes().Get("/direct", [&](const httplib::Request& request, httplib::Response& response) {
    backend.record(request);
    response.set_content("direct", "text/plain");
  });
  proxy.routes().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    proxy.record(request);
    response.set_content("proxied", "text/plain");
  });
  ScopedEnvironment noProxy("no_proxy", std::nullopt);
  ScopedEnvironment noProxyUpper("NO_PROXY", std::nullopt);
  ScopedEnvironment httpProxy("http_proxy", proxy.url(""));
  ScopedEnvironment allProxy("ALL_PROXY", proxy.url(""));

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HTTPResponse response =
        sendHTTP(HTTPRequest{"GET", backend.url("/direct", host), {{"Authorization", "Bearer t"}}, "", 2000ms});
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
  Server server;
  server.routes().Get("/", [&](const httplib::Request& request, httplib::Response&) { server.record(request); });
  for (const HTTPHeaders& headers : {HTTPHeaders{{"X-Token", "a\r\nInjected: yes"}}, HTTPHeaders{{"X-Bad\n", "v"}},
                                     HTTPHeaders{{"", "v"}}}) {
    EXPECT_THROW(sendHTTP(HTTPRequest{"GET", server.url("/"), headers, "", 2000ms}), RuntimeTransportError);
  }
  EXPECT_TRUE(server.requests().empty());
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
