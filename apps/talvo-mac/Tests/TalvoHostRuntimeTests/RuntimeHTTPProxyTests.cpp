#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "NetworkRuleCases.h"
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


/// The route as the shared table writes it.
std::string routeOf(const RuntimeURL& url, const Environment& environment) {
  try {
    const auto proxy = proxyFor(url, ::talvo::testsupport::lookupIn(environment));
    if (!proxy) return "direct";
    return proxy->name() + (proxy->user.empty() ? "" : " " + proxy->user + ":" + proxy->password);
  } catch (const RuntimeTransportError&) {
    return "refused";
  }
}

TEST(RuntimeHTTPProxy, ChosenFromTheEnvironmentByTheSharedRule) {
  for (const auto& c : ::talvo::testsupport::proxyRouteCases()) {
    SCOPED_TRACE(c.name);
    const auto url = RuntimeURL::parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(routeOf(*url, c.environment), c.route);
  }
}

TEST(RuntimeHTTPProxy, NamesTheVariableItCameFromAndSendsItsCredentials) {
  const auto url = RuntimeURL::parse("https://api.example/");
  const auto proxy = proxyFor(*url, ::talvo::testsupport::lookupIn({{"ALL_PROXY", "http://user:p%40ss@[2001:db8::1]:3128"}}));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->variable, "ALL_PROXY");
  EXPECT_EQ(proxy->name(), "[2001:db8::1]:3128");
  EXPECT_EQ(proxy->authorization, "Basic dXNlcjpwQHNz");
  // A user without a password still sends the colon.
  EXPECT_EQ(proxyFor(*url, ::talvo::testsupport::lookupIn({{"https_proxy", "http://user@proxy.example:3128"}}))->authorization,
            "Basic dXNlcjo=");
}

TEST(RuntimeHTTPProxy, UnusableProxyIsAnErrorThatKeepsItsPasswordOut) {
  const auto url = RuntimeURL::parse("https://api.example/");
  for (const char* value : {"socks5://user:secret@proxy.example:1080", "http://user:secret@bad host:1"}) {
    SCOPED_TRACE(value);
    try {
      proxyFor(*url, ::talvo::testsupport::lookupIn({{"https_proxy", value}}));
      FAIL() << "the proxy cannot be used";
    } catch (const RuntimeTransportError& error) {
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace talvo::runtime
