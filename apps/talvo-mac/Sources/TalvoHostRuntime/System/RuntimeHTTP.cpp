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
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoHostRuntime/System/RuntimeURL.h"
#include "TalvoPlatform/TransferSentences.h"

namespace talvo::runtime {

using namespace std::string_view_literals;

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// Methods are tokens: anything else would bend the request line.
bool isToken(std::string_view text) {
  constexpr std::string_view special = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || special.find(c) != std::string_view::npos;
  });
}

bool hasHeader(const HTTPHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return equalsIgnoringAsciiCase(header.first, name); });
}

constexpr const char* kCutReplySentence = platform::transfer::cutReplySentence;

/// A proxy's refusal of a request for `host`, in words that say what to do.
RuntimeTransportError proxyRefusal(const HTTPProxy& proxy, const std::string& host, int status) {
  if (status == 407) {
    return RuntimeTransportError(
        platform::transfer::proxyCredentialsSentence(proxy.name(), proxy.variable, !proxy.authorization.empty()));
  }
  return RuntimeTransportError(platform::transfer::proxyRefusalSentence(proxy.name(), host, status));
}

RuntimeTransportError proxySilence(const HTTPProxy& proxy, std::chrono::milliseconds timeout) {
  return RuntimeTransportError(platform::transfer::proxySilenceSentence(proxy.name(), timeout), true);
}

/// Asks an http proxy for a tunnel to the URL's host, through which TLS then
/// runs end to end.
void openTunnel(HTTPConnection& connection, const RuntimeURL& url, const HTTPProxy& proxy) {
  const std::string authority = url.hostForAuthority() + ":" + std::to_string(url.port());
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) head += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  head += "\r\n";
  connection.write(head);
  HTTPResponseParser parser(true);
  // What follows the proxy's head belongs to TLS: look at what arrived, then
  // take only up to the head's end (one read per byte would cost a system
  // call per byte of a long head).
  std::array<char, 16 * 1024> buffer{};
  while (!parser.complete()) {
    const std::size_t count = connection.peek(buffer.data(), buffer.size());
    if (count == 0) {
      parser.finish();
      break;
    }
    std::size_t used = 0;
    while (used < count && !parser.feed(std::string_view(&buffer[used], 1))) ++used;
    if (used < count) ++used;  // the byte that completed the head
    for (std::size_t taken = 0; taken < used;) {
      const std::size_t read = connection.read(buffer.data(), used - taken);
      if (read == 0) throw RuntimeReplyError(kCutReplySentence);
      taken += read;
    }
  }
  const int status = parser.response().status;
  if (status < 200 || status > 299) throw proxyRefusal(proxy, url.host, status);
}

/// The connection to the proxy, with failures that name it.
std::unique_ptr<HTTPConnection> connectToProxy(const HTTPProxy& proxy, const HTTPRequest& request,
                                               HTTPConnection::Deadline deadline, const NameLookup& lookup) {
  try {
    return std::make_unique<HTTPConnection>(proxy.host, proxy.port, deadline, lookup);
  } catch (const RuntimeTransportError& error) {
    if (error.timedOut()) throw proxySilence(proxy, request.timeout);
    std::string reason = error.what();
    // The connection's own words, "Cannot connect to <host> port <n>: <reason>."
    if (const auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    throw RuntimeTransportError(platform::transfer::proxyUnreachableSentence(proxy.name(), reason));
  }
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
  return host.size() == name.size() || host[host.size() - name.size() - 1] == '.';
}

std::optional<std::string> HTTPResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

HTTPResponse sendHTTP(const HTTPRequest& request) { return sendHTTP(request, systemNameLookup()); }

HTTPResponse sendHTTP(const HTTPRequest& request, const NameLookup& lookup) {
  for (const auto& [name, value] : request.headers) {
    // A line break would let a value smuggle further headers into the request.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n\0"sv) != std::string::npos) {
      throw RuntimeTransportError("The request has an invalid header.");
    }
  }
  if (!isToken(request.method)) throw RuntimeTransportError("The request has an invalid method.");
  const auto url = RuntimeURL::parse(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    throw RuntimeTransportError("The address is not a valid http or https URL.");
  }
  // Credentials in the URL would otherwise be dropped without a word.
  if (url->userInfo) throw RuntimeTransportError("The address must not contain a user name or password.");

  const auto deadline = std::chrono::steady_clock::now() + std::max(request.timeout, std::chrono::milliseconds(1));
  const bool secure = url->scheme == "https";
  const auto proxy = proxyFor(*url, processEnvironment());

  // Plain http to a loopback host must not leave this machine: only a loopback
  // address is dialled. Whether plain http may go elsewhere is the caller's rule.
  const bool loopbackOnly = !secure && !proxy && isLoopbackHost(url->host);
  const std::unique_ptr<HTTPConnection> connected =
      proxy ? connectToProxy(*proxy, request, deadline, lookup)
            : std::make_unique<HTTPConnection>(url->host, url->port(), deadline, lookup, loopbackOnly);
  HTTPConnection& connection = *connected;
  connection.nameRequestHost(url->host);
  if (secure) {
    if (proxy) {
      try {
        openTunnel(connection, *url, *proxy);
      } catch (const RuntimeTransportError& error) {
        if (error.timedOut()) throw proxySilence(*proxy, request.timeout);
        throw;
      }
    }
    connection.startTLS(url->host);
  }

  // Plain requests through a proxy name the whole URL; everything else names the path.
  const std::string target =
      proxy && !secure ? url->scheme + "://" + url->authority() + url->target : url->target;
  std::string head = request.method + " " + target + " HTTP/1.1\r\n";
  if (!hasHeader(request.headers, "Host")) head += "Host: " + url->authority() + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // The framing is ours alone: one request, then the connection closes.
    if (equalsIgnoringAsciiCase(name, "Content-Length") || equalsIgnoringAsciiCase(name, "Transfer-Encoding") ||
        equalsIgnoringAsciiCase(name, "Connection")) {
      continue;
    }
    head += name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
  }
  if (!hasHeader(request.headers, "Accept")) head += "Accept: */*\r\n";
  if (!hasHeader(request.headers, "User-Agent")) head += "User-Agent: " + std::string(userAgent) + "\r\n";
  if (proxy && !secure && !proxy->authorization.empty()) head += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                         request.method == "PATCH";
  if (sendsBody) head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  connection.write(head + request.body);

  HTTPResponseParser parser(request.method == "HEAD");
  std::array<char, 16 * 1024> buffer{};
  bool answered = false;
  while (true) {
    std::size_t count = 0;
    try {
      count = connection.read(buffer.data(), buffer.size());
    } catch (const RuntimeTransportError& error) {
      // Plain http through a proxy: the proxy is the peer that stayed silent.
      if (error.timedOut() && proxy && !secure && !answered) throw proxySilence(*proxy, request.timeout);
      throw;
    }
    if (count == 0) {
      // Only the close frames this body: a close without TLS's goodbye may be a cut.
      if (parser.bodyEndsWithStream() && !connection.endAnnounced()) throw RuntimeReplyError(kCutReplySentence);
      parser.finish();
      break;
    }
    answered = true;
    if (parser.feed(std::string_view(buffer.data(), count))) break;
  }
  HTTPResponse response = parser.take();
  // Only a proxy asks for proxy credentials.
  if (proxy && !secure && response.status == 407) throw proxyRefusal(*proxy, url->host, 407);
  return response;
}

HTTPSend liveHTTPSend() {
  return [](const HTTPRequest& request) { return sendHTTP(request); };
}

}  // namespace talvo::runtime
