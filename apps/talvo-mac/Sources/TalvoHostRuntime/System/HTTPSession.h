#pragma once
// The seam of a client that keeps its connection from one request to the
// next and may send requests that wait back-to-back on it (the progress
// poster's). HTTPSend stays the seam of everything else.
#include <exception>
#include <memory>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeHTTP.h"

namespace talvo::runtime {

/// What came back for requests sent one after the other.
struct HTTPExchange {
  /// The answers to the first answers.size() requests, in their order.
  std::vector<HTTPResponse> answers;
  /// Why the requests after those got no answer: set whenever answers are
  /// fewer than the requests. Such a request may still have reached the
  /// server; the first of them did when the failure (a RuntimeTransportError)
  /// has an answeredStatus.
  std::exception_ptr failure;
};

class HTTPSession {
 public:
  virtual ~HTTPSession() = default;
  /// Sends the requests in order and reads their answers in order. Any status
  /// is an answer; a failure (a transport error, or RuntimeRequestError for a
  /// request that cannot be sent) ends the exchange and is returned, not thrown.
  virtual HTTPExchange exchange(const std::vector<HTTPRequest>& requests) = 0;

  /// One request at a time through `send`, each after the one before was
  /// answered: for callers and fakes that have only an HTTPSend.
  static std::unique_ptr<HTTPSession> over(HTTPSend send);
  /// The session that posts as `send` does: for the live transport one
  /// kept-alive connection (HTTPKeepAliveSession), whose every step has the
  /// request's time-out of its own, so a distant server's connect, handshake
  /// and answer do not share one; for anything else `over(send)`.
  static std::unique_ptr<HTTPSession> of(const HTTPSend& send);
};

}  // namespace talvo::runtime
