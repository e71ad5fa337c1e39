#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TalvoHostRuntime/System/RuntimeHTTP.h"

namespace talvo::runtime {
namespace {

TEST(RuntimeURL, PartsOfAddresses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"https://API.Talvo.example", "api.talvo.example", 443, "/"},
      {"HTTP://localhost:8080/a/b?c=d#fragment", "localhost", 8080, "/a/b?c=d"},
      {"http://host?only=query", "host", 80, "/?only=query"},
      {"http://host:/path", "host", 80, "/path"},
      {"http://[::1]:9000/x", "::1", 9000, "/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "::1", 80, "/"},
      {"http://127.1/", "127.0.0.1", 80, "/"},
      {"http://2130706433/", "127.0.0.1", 80, "/"},
      {"http://127.0.0.1@evil.example/", "evil.example", 80, "/"},
      {"http://host/caf\xC3\xA9", "host", 80, "/caf%C3%A9"},
      {"http://host/a%20b", "host", 80, "/a%20b"},
      {"http://host/a b", nullptr, 0, nullptr},
      {"http://host/a\r\nX: y", nullptr, 0, nullptr},
      {"http://host:0/", nullptr, 0, nullptr},
      {"http://host:65536/", nullptr, 0, nullptr},
      {"http://host:8o/", nullptr, 0, nullptr},
      {"http://[::1/", nullptr, 0, nullptr},
      {"http://[127.0.0.1]/", nullptr, 0, nullptr},
      {"http://ho st/", nullptr, 0, nullptr},
      {"http:///path", nullptr, 0, nullptr},
      {"localhost:8080", nullptr, 0, nullptr},
      {"://host", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = RuntimeURL::parse(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(url) << url->host;
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookupIn(const Environment& environment) {
  return [environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

TEST(RuntimeHTTPProxy, ChosenFromTheEnvironmentAsCurlDoes) {
  struct Case {
    const char* name;
    Environment environment;
    const char* url;
    std::optional<HTTPProxy> proxy;
  };
  const HTTPProxy plain{"proxy.example", 3128, ""};
  const Case cases[] = {
      {"nothing set", {}, "https://api.example/", std::nullopt},
      {"https_proxy", {{"https_proxy", "http://proxy.example:3128"}}, "https://api.example/", plain},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "proxy.example:3128"}}, "https://api.example/", plain},
      {"lower case first", {{"https_proxy", "proxy.example:3128"}, {"HTTPS_PROXY", "other:1"}}, "https://api.example/",
       plain},
      {"http_proxy for http", {{"http_proxy", "proxy.example:3128"}}, "http://api.example/", plain},
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", "proxy.example:3128"}}, "http://api.example/", std::nullopt},
      {"http_proxy is not for https", {{"http_proxy", "proxy.example:3128"}}, "https://api.example/", std::nullopt},
      {"ALL_PROXY as the fallback", {{"ALL_PROXY", "proxy.example:3128"}}, "https://api.example/", plain},
      {"empty means none", {{"https_proxy", ""}, {"ALL_PROXY", "other:1"}}, "https://api.example/", std::nullopt},
      {"default port", {{"https_proxy", "proxy.example"}}, "https://api.example/",
       HTTPProxy{"proxy.example", 1080, ""}},
      {"credentials", {{"https_proxy", "http://user:p%40ss@proxy.example:3128"}}, "https://api.example/",
       HTTPProxy{"proxy.example", 3128, "Basic dXNlcjpwQHNz"}},
      {"loopback name", {{"https_proxy", "proxy.example:3128"}}, "https://localhost:8443/", std::nullopt},
      {"loopback address", {{"http_proxy", "proxy.example:3128"}}, "http://127.0.0.1:8080/", std::nullopt},
      {"loopback v6", {{"http_proxy", "proxy.example:3128"}}, "http://[::1]:8080/", std::nullopt},
      {"loopback spelled short", {{"http_proxy", "proxy.example:3128"}}, "http://127.1:8080/", std::nullopt},
      {"no_proxy star", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "*"}}, "https://api.example/",
       std::nullopt},
      {"no_proxy domain", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "other.test, example"}},
       "https://api.example/", std::nullopt},
      {"no_proxy leading dot", {{"https_proxy", "proxy.example:3128"}, {"NO_PROXY", ".example"}},
       "https://api.example/", std::nullopt},
      {"no_proxy exact", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "API.example."}}, "https://api.example/",
       std::nullopt},
      {"no_proxy is not a suffix match", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "ample"}},
       "https://api.example/", plain},
      {"no_proxy other host", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "api.example.org"}},
       "https://api.example/", plain},
      {"no_proxy address", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "203.0.113.9"}},
       "https://203.0.113.9/", std::nullopt},
      {"no_proxy network", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "10.0.0.0/8"}}, "https://10.2.3.4/",
       std::nullopt},
      {"outside the network", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "10.0.0.0/8"}}, "https://11.2.3.4/",
       plain},
      {"no_proxy v6 network", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "[2001:db8::]/32"}},
       "https://[2001:db8::5]/", std::nullopt},
      {"no_proxy name does not match an address", {{"https_proxy", "proxy.example:3128"}, {"no_proxy", "example"}},
       "https://203.0.113.9/", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = RuntimeURL::parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(proxyFor(*url, lookupIn(c.environment)), c.proxy);
  }
}

TEST(RuntimeHTTPProxy, UnusableProxyIsAnErrorThatKeepsItsPasswordOut) {
  const auto url = RuntimeURL::parse("https://api.example/");
  for (const char* value : {"socks5://user:secret@proxy.example:1080", "http://user:secret@bad host:1"}) {
    SCOPED_TRACE(value);
    try {
      proxyFor(*url, lookupIn({{"https_proxy", value}}));
      FAIL() << "the proxy cannot be used";
    } catch (const RuntimeTransportError& error) {
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace talvo::runtime
