#pragma once
// The parts of a URL that the transport and the backend URL rules look at.
// One parser serves both, so what the rules call "the host" is the host that
// the request goes to.
#include <optional>
#include <string>
#include <string_view>

namespace talvo::runtime {

struct RuntimeURL {
  /// Lower-case.
  std::string scheme;
  /// What came before "@" in the authority, as written.
  std::optional<std::string> userInfo;
  /// Lower-case, IPv6 without brackets, IPv4 in dotted decimal.
  std::string host;
  std::optional<int> explicitPort;
  /// Path and query as sent in a request line, at least "/"; no fragment.
  std::string target;

  /// The explicit port, else 80 for http and 443 for https (0 for other schemes).
  int port() const;
  bool isIPv6() const { return host.find(':') != std::string::npos; }
  /// The host in brackets when it is IPv6.
  std::string hostForAuthority() const;
  /// Host, and ":port" when the port is explicit: what a Host header carries.
  std::string authority() const;

  /// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]";
  /// nullopt for anything else, or for a path with spaces or control characters.
  static std::optional<RuntimeURL> parse(std::string_view text);
  bool operator==(const RuntimeURL&) const = default;
};

}  // namespace talvo::runtime
