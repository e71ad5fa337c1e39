/*
 * Splits a URL into the parts a request needs and brings its host to one spelling, so that rules
 * and connection look at the same name. RuntimeURL::parse cuts the text from left to right into
 * scheme, authority and the rest, which requestTarget turns into path and query. A part that does
 * not fit makes the whole parse fail with nullopt. The port and authority accessors work from the
 * stored fields alone.
 */
#include "TalvoHostRuntime/System/RuntimeURL.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace talvo::runtime {

namespace {

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool isHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

std::string asciiLowered(std::string_view text) {
  std::string result(text);
  // The lambda takes unsigned char because tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Five digits at most keep the sum below 100000, so it cannot overflow an int. "00080" gives 80,
// while "0" and "65536" fail the range check.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

/// Path and query, with bytes outside ASCII percent-encoded; nullopt when the
/// text would break a request line.
std::optional<std::string> requestTarget(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  // A query may follow the host directly: "?x=1" becomes "/?x=1", and an empty rest becomes "/".
  std::string target = rest.empty() || rest.front() != '/' ? "/" : "";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
    // A two-byte "é" (C3 A9) becomes "%C3%A9". Escapes already in the text are ASCII and pass
    // through, so they are not encoded twice.
    if (byte >= 0x80) {
      target += '%';
      target += hex[byte >> 4];
      target += hex[byte & 0x0F];
    } else {
      target += c;
    }
  }
  return target;
}

}  // namespace

int RuntimeURL::port() const {
  if (explicitPort) return *explicitPort;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// Without brackets the address's own colons would run into the port: "::1" with port 8080 must
// read "[::1]:8080".
std::string RuntimeURL::hostForAuthority() const { return isIPv6() ? "[" + host + "]" : host; }

std::string RuntimeURL::authority() const {
  return explicitPort ? hostForAuthority() + ":" + std::to_string(*explicitPort) : hostForAuthority();
}

std::optional<RuntimeURL> RuntimeURL::parse(std::string_view text) {
  RuntimeURL url;
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  // front() has a character to read because an empty scheme was refused above.
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0 ||
      !std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) {
    return std::nullopt;
  }
  url.scheme = asciiLowered(scheme);

  std::string_view rest = text.substr(separator + 3);
  // Cutting here first keeps an "@" or ":" in the path or query from being read as user info or
  // port.
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // The last "@" divides, so "a@b@host" has the user info "a@b" and the host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return std::nullopt;
    // Going through the binary form leaves one spelling per address: "0:0:0:0:0:0:0:1" becomes
    // "::1".
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
    url.host = canonical;
  } else {
    // The first colon divides, so an IPv6 address without brackets fails: "::1" leaves an empty
    // host.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter)) return std::nullopt;
  }
  // Already set for IPv6, whose canonical form must not be replaced by the text as written.
  if (url.host.empty()) url.host = asciiLowered(host);
  // "http://host:/" means the default port.
  if (hasPort && !portText.empty()) {
    url.explicitPort = parsePort(portText);
    if (!url.explicitPort) return std::nullopt;
  }
  // Resolvers read "127.1" and "2130706433" as 127.0.0.1; name it the same way
  // here so that loopback and proxy rules see the address that is dialled.
  if (in_addr v4{}; !url.isIPv6() && inet_aton(url.host.c_str(), &v4) != 0) {
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, dotted, sizeof dotted);
    url.host = dotted;
  }

  auto target = requestTarget(rest);
  if (!target) return std::nullopt;
  url.target = std::move(*target);
  return url;
}

}  // namespace talvo::runtime
