#pragma once
// The runtime's HTTP seam: one request in, status, headers and body out.
// Transport failures throw; any status (2xx or not) is returned.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TalvoPlatform/BackendAddress.h"

namespace talvo::runtime {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{10'000};
  bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;
  /// Case-insensitive header lookup.
  std::optional<std::string> header(const std::string& name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

using HTTPSend = std::function<HTTPResponse(const HTTPRequest&)>;

/// A transport failure (no connection, time-out, TLS); its text describes it.
class RuntimeTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  RuntimeTransportError(const std::string& description, bool timedOut, int answeredStatus = 0)
      : std::runtime_error(description), timedOut_(timedOut), answeredStatus_(answeredStatus) {}
  /// The request ran past its time-out.
  bool timedOut() const { return timedOut_; }
  /// The final status that arrived before the failure, 0 when none did: then
  /// the server has the request, and only what came after its status line
  /// was lost (a body cut, too large, or in a coding the runtime cannot read).
  int answeredStatus() const { return answeredStatus_; }

 private:
  bool timedOut_ = false;
  int answeredStatus_ = 0;
};

/// The peer answered, but not with a whole HTTP reply: cut short, or not HTTP.
/// What arrived must not be used as if it were the answer.
class RuntimeReplyError : public RuntimeTransportError {
 public:
  using RuntimeTransportError::RuntimeTransportError;
};

/// The request cannot be sent as it is (its URL, method or a header): it
/// never left this machine, and sending it again would fail the same way.
class RuntimeRequestError : public RuntimeTransportError {
 public:
  using RuntimeTransportError::RuntimeTransportError;
};

/// 127.0.0.0/8, ::1 (bracketed or not, also IPv4-mapped) and localhost.
bool isLoopbackHost(std::string_view host);
/// "localhost" and every name below it: this machine by definition, so never
/// a question for the resolver.
bool isLocalhostName(std::string_view host);
/// Where plain http went although the host is loopback by name.
inline constexpr const char* loopbackOnlySentence = platform::insecureBackendSentence;

/// What every request of the runtime names itself as, unless it names itself.
extern const char* const userAgent;

/// One address to connect to, port included.
struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};
/// The addresses of a host name, in the order to try them; throws
/// RuntimeTransportError when there are none or the deadline passes first.
using NameLookup = std::function<std::vector<SocketAddress>(
    const std::string& host, int port, std::chrono::steady_clock::time_point deadline)>;
/// The system's resolver, on a thread of its own so that a slow one cannot
/// hold the caller past its deadline.
NameLookup systemNameLookup();

/// The live transport: one connection per request, the time-out bounding the
/// whole exchange, no redirects followed, TLS verified against the system's CA
/// store, proxies from the environment (never for loopback). Throws
/// RuntimeTransportError on a transport failure.
HTTPResponse sendHTTP(const HTTPRequest& request);
/// The same, asking `lookup` for host names. Addresses and localhost names
/// never reach it; plain http that the loopback rule allows connects only to a
/// loopback address.
HTTPResponse sendHTTP(const HTTPRequest& request, const NameLookup& lookup);
/// sendHTTP as a function value; HTTPSession::of knows it by this type.
struct LiveHTTPSend {
  HTTPResponse operator()(const HTTPRequest& request) const { return sendHTTP(request); }
};
HTTPSend liveHTTPSend();

}  // namespace talvo::runtime
