#pragma once
// Where a request goes (straight, or through the proxy its environment names)
// and how it is asked and answered on a connection: what a request on a
// connection of its own and a kept-alive session share.
#include <memory>
#include <optional>
#include <string>

#include "TalvoHostRuntime/System/HTTPConnection.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoHostRuntime/System/RuntimeURL.h"

namespace talvo::runtime {

class HTTPResponseParser;

struct HTTPRoute {
  RuntimeURL url;
  std::optional<HTTPProxy> proxy;

  /// Checks the request (method, headers, URL) and finds its proxy in the
  /// process's environment. Throws RuntimeRequestError for a request that
  /// cannot be sent as it is, RuntimeTransportError for an unusable proxy.
  static HTTPRoute of(const HTTPRequest& request);

  bool secure() const { return url.scheme == "https"; }
  /// Requests whose routes have the same key may share a connection.
  std::string key() const;

  /// A connection ready for the request's bytes: to the host, or to the
  /// proxy (through its tunnel for https), with TLS verified end to end.
  /// Failures name the proxy where it is the one at fault. `deadline` ends
  /// every step, or with `stepDeadlines` only the connect: the tunnel and
  /// the handshake then have `timeout` each, as a distant server needs.
  std::unique_ptr<HTTPConnection> connect(std::chrono::milliseconds timeout, HTTPConnection::Deadline deadline,
                                          const NameLookup& lookup,
                                          HTTPConnection::TLSResumption* resumption = nullptr,
                                          bool stepDeadlines = false) const;
  /// The request's head and body as sent; without `keepAlive` the head asks
  /// the server to close once it has answered.
  std::string message(const HTTPRequest& request, bool keepAlive) const;
  /// Reads one response into `parser`, starting with the bytes in `carry`
  /// (what came after the previous response), and leaves in `carry` what
  /// came after this one. `received` tells whether any byte of it arrived.
  HTTPResponse receive(HTTPConnection& connection, HTTPResponseParser& parser, std::chrono::milliseconds timeout,
                       std::string& carry, bool& received) const;
};

}  // namespace talvo::runtime
