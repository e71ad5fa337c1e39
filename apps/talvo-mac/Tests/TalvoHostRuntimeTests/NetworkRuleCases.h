#pragma once
// The network rules that the runtime and the app's network session share,
// as tables both answer: which backend addresses are admitted, and which way
// a request goes for a given environment.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"

namespace talvo::testsupport {

/// A lookup that answers from `environment` alone.
inline runtime::EnvironmentLookup lookupIn(const std::map<std::string, std::string>& environment) {
  return [environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

struct BackendAddressCase {
  const char* url;
  bool admitted;
};

inline std::vector<BackendAddressCase> backendAddressCases() {
  return {
      {"https://api.talvo.example", true},
      {"https://203.0.113.9:8443/base", true},
      {"HTTPS://api.talvo.example", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost", true},
      {"http://LocalHost:3000/", true},
      {"http://[::1]", true},
      {"http://[::1]:9000", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://api.talvo.example", false},
      {"http://127.0.0.2", false},
      {"http://localhost.", false},
      {"http://app.localhost", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"ftp://localhost", false},
      {"ws://localhost", false},
      {"localhost:8080", false},
      {"not a url", false},
      {"", false},
  };
}

struct ProxyRouteCase {
  const char* name;
  std::map<std::string, std::string> environment;
  const char* url;
  /// "direct", "host:port", "host:port user:password", or "refused" for a proxy
  /// that cannot be used (the request fails rather than going direct).
  const char* route;
};

inline std::vector<ProxyRouteCase> proxyRouteCases() {
  const std::map<std::string, std::string> proxy{{"https_proxy", "http://proxy.example:3128"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(proxy.begin(), proxy.end());
    return more;
  };
  return {
      {"nothing set", {}, "https://api.example/", "direct"},
      {"https_proxy", proxy, "https://api.example/", "proxy.example:3128"},
      {"HTTPS_PROXY without a scheme", {{"HTTPS_PROXY", "proxy.example:3128"}}, "https://api.example/",
       "proxy.example:3128"},
      {"lower case first", {{"https_proxy", "proxy.example:3128"}, {"HTTPS_PROXY", "other.example:1"}},
       "https://api.example/", "proxy.example:3128"},
      {"http_proxy for http", {{"http_proxy", "proxy.example:3128"}}, "http://api.example/", "proxy.example:3128"},
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", "proxy.example:3128"}}, "http://api.example/", "direct"},
      {"http_proxy is not for https", {{"http_proxy", "proxy.example:3128"}}, "https://api.example/", "direct"},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", "proxy.example:3128"}}, "https://api.example/", "direct"},
      {"https_proxy is not for http", proxy, "http://api.example/", "direct"},
      {"ALL_PROXY as the fallback", {{"ALL_PROXY", "proxy.example:3128"}}, "https://api.example/",
       "proxy.example:3128"},
      {"all_proxy for http too", {{"all_proxy", "proxy.example:3128"}}, "http://api.example/", "proxy.example:3128"},
      {"the scheme's variable first", {{"all_proxy", "other.example:1"}, {"https_proxy", "proxy.example:3128"}},
       "https://api.example/", "proxy.example:3128"},
      {"empty means none", {{"https_proxy", ""}, {"ALL_PROXY", "other.example:1"}}, "https://api.example/", "direct"},
      {"no port is 1080", {{"https_proxy", "proxy.example"}}, "https://api.example/", "proxy.example:1080"},
      {"no port with a scheme", {{"https_proxy", "http://proxy.example/"}}, "https://api.example/",
       "proxy.example:1080"},
      {"credentials", {{"https_proxy", "http://user:p%40ss@proxy.example:3128"}}, "https://api.example/",
       "proxy.example:3128 user:p@ss"},
      {"socks is refused", {{"https_proxy", "socks5://proxy.example:1080"}}, "https://api.example/", "refused"},
      {"no address is refused", {{"https_proxy", "http://bad host:1"}}, "https://api.example/", "refused"},
      {"loopback name", proxy, "https://localhost:8443/", "direct"},
      {"loopback address", {{"http_proxy", "proxy.example:3128"}}, "http://127.0.0.1:8080/", "direct"},
      {"loopback v6", {{"http_proxy", "proxy.example:3128"}}, "http://[::1]:8080/", "direct"},
      {"other loopback address", {{"http_proxy", "proxy.example:3128"}}, "http://127.0.0.2:8080/", "direct"},
      {"no_proxy star", with({{"no_proxy", "*"}}), "https://api.example/", "direct"},
      {"no_proxy parent domain", with({{"no_proxy", "other.test, example"}}), "https://api.example/", "direct"},
      {"no_proxy leading dot", with({{"NO_PROXY", ".example"}}), "https://api.example/", "direct"},
      {"no_proxy star dot", with({{"no_proxy", "*.example"}}), "https://api.example/", "direct"},
      {"no_proxy exact", with({{"no_proxy", "API.example."}}), "https://api.example/", "direct"},
      {"no_proxy lower case first", with({{"no_proxy", "other.test"}, {"NO_PROXY", "example"}}),
       "https://api.example/", "proxy.example:3128"},
      {"no_proxy with the port", with({{"no_proxy", "api.example:443"}}), "https://api.example/", "direct"},
      {"no_proxy with another port", with({{"no_proxy", "api.example:8443"}}), "https://api.example/",
       "proxy.example:3128"},
      {"no_proxy is not a suffix match", with({{"no_proxy", "ample"}}), "https://api.example/", "proxy.example:3128"},
      {"no_proxy other host", with({{"no_proxy", "api.example.org"}}), "https://api.example/", "proxy.example:3128"},
      {"no_proxy address", with({{"no_proxy", "203.0.113.9"}}), "https://203.0.113.9/", "direct"},
      {"no_proxy address and port", with({{"no_proxy", "203.0.113.9:8443"}}), "https://203.0.113.9:8443/", "direct"},
      {"no_proxy network", with({{"no_proxy", "10.0.0.0/8"}}), "https://10.2.3.4/", "direct"},
      {"outside the network", with({{"no_proxy", "10.0.0.0/8"}}), "https://11.2.3.4/", "proxy.example:3128"},
      {"no_proxy v6 network", with({{"no_proxy", "[2001:db8::]/32"}}), "https://[2001:db8::5]/", "direct"},
      {"no_proxy v6 address and port", with({{"no_proxy", "[2001:db8::5]:443"}}), "https://[2001:db8::5]/",
       "direct"},
      {"no_proxy name does not match an address", with({{"no_proxy", "example"}}), "https://203.0.113.9/",
       "proxy.example:3128"},
  };
}

}  // namespace talvo::testsupport
