#include "testing/DelayingForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>

namespace talvo::testing {
namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

DelayingForwarder::DelayingForwarder(int upstreamPort, Links links)
    : upstream_(upstreamPort), links_(std::move(links)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("no loopback listener for the forwarder");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

DelayingForwarder::DelayingForwarder(int upstreamPort, std::chrono::milliseconds oneWay)
    : DelayingForwarder(upstreamPort, [oneWay](std::size_t) { return Link{{}, oneWay}; }) {}

DelayingForwarder::~DelayingForwarder() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  closing_.notify_all();
  for (auto& thread : threads) thread.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(listener_);
}

std::string DelayingForwarder::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t DelayingForwarder::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void DelayingForwarder::serve() {
  while (true) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    const Link link = links_(accepted_++);
    sockets_.push_back(client);
    threads_.emplace_back([this, client, link] { forward(client, link); });
  }
}

void DelayingForwarder::forward(int client, Link link) {
  if (!hold(link.setUp)) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopbackAddress(upstream_);
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    sockets_.push_back(server);
    if (closed_) ::shutdown(server, SHUT_RDWR);
  }
  std::thread answers([this, server, client, link] { pump(server, client, link.oneWay); });
  pump(client, server, link.oneWay);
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
    const auto untilDue = travelling.empty() ? std::chrono::milliseconds(-1)
                                             : std::chrono::ceil<std::chrono::milliseconds>(travelling.front().due - now);
    if (ended) {
      if (!hold(untilDue)) return;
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
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
}

bool DelayingForwarder::hold(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !closing_.wait_for(lock, time, [this] { return closed_; });
}

}  // namespace talvo::testing
