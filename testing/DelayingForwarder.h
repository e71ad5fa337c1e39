#pragma once
// A backend far away, on loopback: forwards each connection to a local port,
// holding the connection's set-up and every piece of its data for the times
// its link gives, so one request and its answer cost what a distant or
// uneven network would. As on a real link, pieces sent back-to-back arrive
// back-to-back, each its one-way time after it left.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "testing/LoopbackServer.h"

namespace talvo::testing {

class DelayingForwarder {
 public:
  struct Link {
    /// Before the forwarder connects to the backend: the request waits.
    std::chrono::milliseconds setUp{0};
    /// Each piece of data, in each direction.
    std::chrono::milliseconds oneWay{0};
  };
  /// The link of the n-th connection (from 0, in the order accepted).
  using Links = std::function<Link(std::size_t connection)>;

  DelayingForwarder(int upstreamPort, Links links);
  /// Every piece of data of every connection held `oneWay` each way.
  DelayingForwarder(int upstreamPort, std::chrono::milliseconds oneWay);
  ~DelayingForwarder();
  DelayingForwarder(const DelayingForwarder&) = delete;
  DelayingForwarder& operator=(const DelayingForwarder&) = delete;

  /// "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return server_->port(); }
  /// Connections accepted so far.
  std::size_t connections() const { return server_->accepted(); }

 private:
  void forward(int client, Link link);
  void pump(int from, int to, std::chrono::milliseconds oneWay);

  int upstream_;
  Links links_;
  std::mutex linksMutex_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace talvo::testing
