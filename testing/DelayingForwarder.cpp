/*
 * Relays bytes between each accepted client and a local port, late by the times of that
 * connection's link. forward serves one connection and starts a second thread, so that one pump
 * carries the requests and the other the answers. Each pump keeps its own queue of pieces with
 * their due times; the two share the server, whose hold and ending tell them when to give up.
 */
#include "testing/DelayingForwarder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>

namespace talvo::testing {

DelayingForwarder::DelayingForwarder(int upstreamPort, Links links)
    : upstream_(upstreamPort), links_(std::move(links)) {
  server_ = std::make_unique<LoopbackServer>([this](int client, std::size_t number) {
    Link link;
    {
      // The lock lets links_ run for one connection at a time, so it may keep state without a lock
      // of its own.
      std::lock_guard lock(linksMutex_);
      link = links_(number);
    }
    forward(client, link);
  });
}

DelayingForwarder::DelayingForwarder(int upstreamPort, std::chrono::milliseconds oneWay)
    : DelayingForwarder(upstreamPort, [oneWay](std::size_t) { return Link{{}, oneWay}; }) {}

DelayingForwarder::~DelayingForwarder() { server_->stop(); }

std::string DelayingForwarder::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void DelayingForwarder::forward(int client, Link link) {
  if (!server_->hold(link.setUp)) return;
  const int server = server_->connectTo(upstream_);
  if (server < 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  std::thread answers([this, server, client, link] { pump(server, client, link.oneWay); });
  pump(client, server, link.oneWay);
  // The thread uses both sockets, and a std::thread that is still joinable must not be destroyed.
  answers.join();
}

void DelayingForwarder::pump(int from, int to, std::chrono::milliseconds oneWay) {
  // A link delays every piece by its time from the moment it was sent, and
  // pieces sent one after the other travel together: a piece never waits
  // for the one before it to arrive first.
  struct Piece {
    std::chrono::steady_clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };
  std::deque<Piece> travelling;
  bool ended = false;
  char buffer[16 * 1024];
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    while (!travelling.empty() && travelling.front().due <= now) {
      const std::string& bytes = travelling.front().bytes;
      if (bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t written = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) return;
        sent += static_cast<std::size_t>(written);
      }
      travelling.pop_front();
    }
    // poll takes -1 as no time limit. Rounding up matters: 0.4 ms left becomes 1, while 0 would
    // make the loop spin until the piece is due.
    const auto untilDue = travelling.empty() ? std::chrono::milliseconds(-1)
                                             : std::chrono::ceil<std::chrono::milliseconds>(travelling.front().due - now);
    // After the end of the stream poll would report the socket readable at once, so only waiting
    // is left. The end piece is still queued here, so untilDue is not the -1 of an empty queue.
    if (ended) {
      if (!server_->hold(untilDue)) return;
      continue;
    }
    pollfd readable{from, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(untilDue.count()));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t count = ::recv(from, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    const auto due = std::chrono::steady_clock::now() + oneWay;
    if (count <= 0) {
      ended = true;
      travelling.push_back({due, {}});
    } else {
      travelling.push_back({due, std::string(buffer, static_cast<std::size_t>(count))});
    }
    if (server_->ending()) return;
  }
}

}  // namespace talvo::testing
