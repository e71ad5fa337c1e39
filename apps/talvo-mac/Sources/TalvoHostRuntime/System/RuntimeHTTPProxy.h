#pragma once
// Which proxy a request goes through, from the usual environment variables:
// http_proxy (lower-case only) for http, https_proxy or HTTPS_PROXY for https,
// then all_proxy or ALL_PROXY for either. no_proxy or NO_PROXY is a comma
// list of hosts that go direct: "*", a name (also every name below it, with or
// without a leading "." or "*."), an address or network ("10.0.0.0/8",
// "[2001:db8::]/32"), each optionally with ":port" to match that port only.
// A proxy written without a port is at 1080, curl's default. Loopback hosts
// always go direct. The app's own requests follow the same rule.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TalvoHostRuntime/System/RuntimeURL.h"

namespace talvo::runtime {

struct HTTPProxy {
  std::string host;
  int port = 0;
  /// The "Proxy-Authorization" value, empty when the proxy URL names no user.
  std::string authorization;
  /// The variable it was read from, which a user edits to fix it.
  std::string variable;
  /// Decoded from the proxy URL; empty when it names no user.
  std::string user;
  std::string password;
  /// "host:port" as failures name it, an IPv6 host in brackets.
  std::string name() const;
  bool operator==(const HTTPProxy&) const = default;
};

/// The variables that choose a proxy.
inline constexpr std::array<std::string_view, 7> proxyVariables = {
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

/// What a child needs to reach the network the way this program does, which
/// every child process is given too: the proxy variables, and those that choose
/// the certificates TLS trusts (OpenSSL's, read by curl as well), where a
/// TLS-intercepting proxy's authority is often given.
inline constexpr std::array<std::string_view, 9> networkVariables = {
    "http_proxy", "https_proxy", "HTTPS_PROXY",  "all_proxy",   "ALL_PROXY",
    "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

/// An environment variable's value, nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
/// The process's own environment.
EnvironmentLookup processEnvironment();

/// The network variables that are set in `environment`, by name.
std::map<std::string, std::string> networkEnvironment(const EnvironmentLookup& environment);

/// The proxy for a request to `url`; nullopt to go direct. Throws
/// RuntimeTransportError when the variable names a proxy that cannot be used.
std::optional<HTTPProxy> proxyFor(const RuntimeURL& url, const EnvironmentLookup& environment);

}  // namespace talvo::runtime
