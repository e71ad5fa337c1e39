#pragma once
// The live HTTPSession: one connection kept from one exchange to the next
// (its TLS session resumed when it must be opened again), with the transport
// of sendHTTP (proxies from the environment, never for loopback; no
// redirects; certificates verified). Requests that wait go back-to-back on
// a connection once the server has shown it keeps it open (and one at a time
// again after a server dropped them); each answer is bounded by its
// request's time-out and the parser's bounds, and so are the connect, the
// tunnel and the TLS handshake, each on its own.
#include <cstddef>
#include <memory>
#include <string>

#include "TalvoHostRuntime/System/HTTPConnection.h"
#include "TalvoHostRuntime/System/HTTPSession.h"

namespace talvo::runtime {

class HTTPKeepAliveSession final : public HTTPSession {
 public:
  explicit HTTPKeepAliveSession(NameLookup lookup = systemNameLookup());
  ~HTTPKeepAliveSession() override;
  HTTPKeepAliveSession(const HTTPKeepAliveSession&) = delete;
  HTTPKeepAliveSession& operator=(const HTTPKeepAliveSession&) = delete;

  HTTPExchange exchange(const std::vector<HTTPRequest>& requests) override;

  /// The most requests, and bytes of them, sent before the first of them is
  /// answered: small enough that the answers never fill the buffers while
  /// the requests are still being written.
  static constexpr std::size_t maxInFlight = 16;
  static constexpr std::size_t maxInFlightBytes = 32 * 1024;

 private:
  void close();

  NameLookup lookup_;
  /// Before the connection: it outlives every connection that uses it.
  /// Made anew for another route: a session is resumed only where it was made.
  std::unique_ptr<HTTPConnection::TLSResumption> resumption_;
  std::string resumptionKey_;
  std::unique_ptr<HTTPConnection> connection_;
  /// The route the connection serves.
  std::string routeKey_;
  /// The server answered on this connection without saying it closes.
  bool proven_ = false;
  /// Cleared once a server answered the first of requests sent back-to-back
  /// and not the next: some servers drop what came with a request. From
  /// then on each request waits for the answer before it.
  bool pipelines_ = true;
};

}  // namespace talvo::runtime
