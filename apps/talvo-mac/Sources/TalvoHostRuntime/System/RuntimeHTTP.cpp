/*
 * Classifies host names as local and runs one HTTP exchange from start to end. A send works out
 * the route, fixes a deadline, connects, writes the message and lets the route feed the reply to a
 * parser; the connection is owned here and ends with the call. The shorter overload only supplies
 * the system's name lookup.
 */
#include "TalvoHostRuntime/System/RuntimeHTTP.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

#include "TalvoHostRuntime/System/HTTPConnection.h"
#include "TalvoHostRuntime/System/HTTPResponseParser.h"
#include "TalvoHostRuntime/System/HTTPRoute.h"

namespace talvo::runtime {


namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can have,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

const char* const userAgent = "TalvoRuntime/" TALVO_SHORT_VERSION;

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (equalsIgnoringAsciiCase(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool isLocalhostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view name = "localhost";
  if (host.size() < name.size() || !equalsIgnoringAsciiCase(host.substr(host.size() - name.size()), name)) return false;
  // The dot must stand right before the suffix: "app.localhost" has it at index 3, while
  // "mylocalhost" has a "y" there and is refused.
  return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
}

std::optional<std::string> HTTPResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // When a header is repeated, the first one wins.
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

HTTPResponse sendHTTP(const HTTPRequest& request) { return sendHTTP(request, systemNameLookup()); }

HTTPResponse sendHTTP(const HTTPRequest& request, const NameLookup& lookup) {
  const HTTPRoute route = HTTPRoute::of(request);
  // A zero or negative time-out still gets a deadline one millisecond ahead.
  const auto deadline = std::chrono::steady_clock::now() + std::max(request.timeout, std::chrono::milliseconds(1));
  const std::unique_ptr<HTTPConnection> connection = route.connect(request.timeout, deadline, lookup);
  // One request, then the connection closes.
  connection->write(route.message(request, false));
  // A reply to HEAD has no body even when its headers announce a length, so the parser has to
  // know.
  HTTPResponseParser parser(request.method == "HEAD");
  std::string carry;
  bool received = false;
  return route.receive(*connection, parser, request.timeout, carry, received);
}

HTTPSend liveHTTPSend() { return LiveHTTPSend{}; }

}  // namespace talvo::runtime
