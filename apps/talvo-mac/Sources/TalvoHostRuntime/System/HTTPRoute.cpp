#include "TalvoHostRuntime/System/HTTPRoute.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "TalvoHostRuntime/System/HTTPResponseParser.h"
#include "TalvoPlatform/TransferSentences.h"

namespace talvo::runtime {

using namespace std::string_view_literals;

namespace {

bool routeNamesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// Methods are tokens: anything else would bend the request line.
bool isMethodToken(std::string_view text) {
  constexpr std::string_view special = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || special.find(c) != std::string_view::npos;
  });
}

bool routeHasHeader(const HTTPHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return routeNamesEqual(header.first, name); });
}

constexpr const char* kRouteCutReplySentence = platform::transfer::cutReplySentence;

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
      if (read == 0) throw RuntimeReplyError(kRouteCutReplySentence);
      taken += read;
    }
  }
  const int status = parser.response().status;
  if (status < 200 || status > 299) throw proxyRefusal(proxy, url.host, status);
}

/// The connection to the proxy, with failures that name it.
std::unique_ptr<HTTPConnection> connectToProxy(const HTTPProxy& proxy, std::chrono::milliseconds timeout,
                                               HTTPConnection::Deadline deadline, const NameLookup& lookup) {
  try {
    return std::make_unique<HTTPConnection>(proxy.host, proxy.port, deadline, lookup);
  } catch (const RuntimeTransportError& error) {
    if (error.timedOut()) throw proxySilence(proxy, timeout);
    std::string reason = error.what();
    // The connection's own words, "Cannot connect to <host> port <n>: <reason>."
    if (const auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    throw RuntimeTransportError(platform::transfer::proxyUnreachableSentence(proxy.name(), reason));
  }
}

}  // namespace

HTTPRoute HTTPRoute::of(const HTTPRequest& request) {
  for (const auto& [name, value] : request.headers) {
    // A line break would let a value smuggle further headers into the request.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n\0"sv) != std::string::npos) {
      throw RuntimeRequestError("The request has an invalid header.");
    }
  }
  if (!isMethodToken(request.method)) throw RuntimeRequestError("The request has an invalid method.");
  auto url = RuntimeURL::parse(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    throw RuntimeRequestError("The address is not a valid http or https URL.");
  }
  // Credentials in the URL would otherwise be dropped without a word.
  if (url->userInfo) throw RuntimeRequestError("The address must not contain a user name or password.");
  auto proxy = proxyFor(*url, processEnvironment());
  return {std::move(*url), std::move(proxy)};
}

std::string HTTPRoute::key() const {
  std::string key = url.scheme + "://" + url.hostForAuthority() + ":" + std::to_string(url.port());
  if (proxy) key += " via " + proxy->name() + " as " + proxy->authorization;
  return key;
}

std::unique_ptr<HTTPConnection> HTTPRoute::connect(std::chrono::milliseconds timeout,
                                                   HTTPConnection::Deadline deadline, const NameLookup& lookup,
                                                   HTTPConnection::TLSResumption* resumption,
                                                   bool stepDeadlines) const {
  // Plain http to a loopback host must not leave this machine: only a loopback
  // address is dialled. Whether plain http may go elsewhere is the caller's rule.
  const bool loopbackOnly = !secure() && !proxy && isLoopbackHost(url.host);
  std::unique_ptr<HTTPConnection> connection =
      proxy ? connectToProxy(*proxy, timeout, deadline, lookup)
            : std::make_unique<HTTPConnection>(url.host, url.port(), deadline, lookup, loopbackOnly);
  connection->nameRequestHost(url.host);
  const auto nextStep = [&] {
    if (stepDeadlines) connection->setDeadline(std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(1)));
  };
  if (secure()) {
    if (proxy) {
      nextStep();
      try {
        openTunnel(*connection, url, *proxy);
      } catch (const RuntimeTransportError& error) {
        if (error.timedOut()) throw proxySilence(*proxy, timeout);
        throw;
      }
    }
    nextStep();
    connection->startTLS(url.host, resumption);
  }
  return connection;
}

std::string HTTPRoute::message(const HTTPRequest& request, bool keepAlive) const {
  // Plain requests through a proxy name the whole URL; everything else names the path.
  const std::string target = proxy && !secure() ? url.scheme + "://" + url.authority() + url.target : url.target;
  std::string head = request.method + " " + target + " HTTP/1.1\r\n";
  if (!routeHasHeader(request.headers, "Host")) head += "Host: " + url.authority() + "\r\n";
  for (const auto& [name, value] : request.headers) {
    // The framing is ours alone.
    if (routeNamesEqual(name, "Content-Length") || routeNamesEqual(name, "Transfer-Encoding") ||
        routeNamesEqual(name, "Connection")) {
      continue;
    }
    head += name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
  }
  if (!routeHasHeader(request.headers, "Accept")) head += "Accept: */*\r\n";
  if (!routeHasHeader(request.headers, "User-Agent")) head += "User-Agent: " + std::string(userAgent) + "\r\n";
  if (proxy && !secure() && !proxy->authorization.empty()) {
    head += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  }
  const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                         request.method == "PATCH";
  if (sendsBody) head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head + request.body;
}

HTTPResponse HTTPRoute::receive(HTTPConnection& connection, HTTPResponseParser& parser,
                                std::chrono::milliseconds timeout, std::string& carry, bool& received) const {
  received = !carry.empty();
  try {
    bool complete = received && parser.feed(std::exchange(carry, {}));
    std::array<char, 16 * 1024> buffer{};
    while (!complete) {
      std::size_t count = 0;
      try {
        count = connection.read(buffer.data(), buffer.size());
      } catch (const RuntimeTransportError& error) {
        // Plain http through a proxy: the proxy is the peer that stayed silent.
        if (error.timedOut() && proxy && !secure() && !received) throw proxySilence(*proxy, timeout);
        throw;
      }
      if (count == 0) {
        // Only the close frames this body: a close without TLS's goodbye may be a cut.
        if (parser.bodyEndsWithStream() && !connection.endAnnounced()) throw RuntimeReplyError(kRouteCutReplySentence);
        parser.finish();
        break;
      }
      received = true;
      complete = parser.feed(std::string_view(buffer.data(), count));
    }
  } catch (const RuntimeTransportError& error) {
    // The failure says whether the server's status came first: then the
    // server has the request, though its reply cannot be used.
    if (parser.status() == 0 || error.answeredStatus() != 0) throw;
    if (dynamic_cast<const RuntimeReplyError*>(&error) != nullptr)
      throw RuntimeReplyError(error.what(), error.timedOut(), parser.status());
    throw RuntimeTransportError(error.what(), error.timedOut(), parser.status());
  }
  carry = parser.takeRest();
  HTTPResponse response = parser.take();
  // Only a proxy asks for proxy credentials.
  if (proxy && !secure() && response.status == 407) throw proxyRefusal(*proxy, url.host, 407);
  return response;
}

}  // namespace talvo::runtime
