#pragma once
// Which proxy a request goes through, from the usual environment variables:
// http_proxy (lower-case only), https_proxy or HTTPS_PROXY, then all_proxy or
// ALL_PROXY; no_proxy or NO_PROXY lists the hosts that go direct. Loopback
// hosts always go direct.
#include <functional>
#include <optional>
#include <string>

#include "TalvoHostRuntime/System/RuntimeURL.h"

namespace talvo::runtime {

struct HTTPProxy {
  std::string host;
  int port = 0;
  /// The "Proxy-Authorization" value, empty when the proxy URL names no user.
  std::string authorization;
  bool operator==(const HTTPProxy&) const = default;
};

/// An environment variable's value, nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
/// The process's own environment.
EnvironmentLookup processEnvironment();

/// The proxy for a request to `url`; nullopt to go direct. Throws
/// RuntimeTransportError when the variable names a proxy that cannot be used.
std::optional<HTTPProxy> proxyFor(const RuntimeURL& url, const EnvironmentLookup& environment);

}  // namespace talvo::runtime
