#pragma once
// The front of a hosted backend (its load balancer or reverse proxy), on
// loopback: takes HTTP/1.1 requests sent back-to-back on a connection, as
// every HTTP/1.1 server must, and hands them one at a time to the plain
// server behind it over a connection of its own, answering them in order.
// The fake backend's server drops requests that arrive behind another before
// it answered; this front takes them. Requests and answers framed by
// Content-Length go one by one; anything else is relayed as it comes until
// either side closes.
#include <memory>
#include <string>

#include "testing/LoopbackServer.h"

namespace talvo::testing {

class SequencingFront {
 public:
  explicit SequencingFront(int upstreamPort);
  ~SequencingFront();
  SequencingFront(const SequencingFront&) = delete;
  SequencingFront& operator=(const SequencingFront&) = delete;

  int port() const { return server_->port(); }
  /// "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  void sequence(int client);

  int upstream_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace talvo::testing
