#include "testing/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace talvo::testing {
namespace {

sockaddr_in loopbackAt(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

LoopbackServer::LoopbackServer(Serve serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back.
  sockaddr_in address = loopbackAt(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("no loopback listener");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      threads_.emplace_back([this, client, number = accepted_++] { serve_(client, number); });
    }
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  if (std::exchange(stopped_, true)) return;
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
  // With the acceptor joined, no more connections are accepted. Shutting the sockets down wakes
  // blocked reads, and descriptors are closed after the threads using them have ended. The joins
  // happen without the lock because serve functions may need it, in hold() or close() for
  // instance.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  endingChanged_.notify_all();
  for (auto& thread : threads) thread.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(listener_);
}

std::size_t LoopbackServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int LoopbackServer::connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopbackAt(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::lock_guard lock(mutex_);
  sockets_.push_back(fd);
  // A socket that connects after stop() has shut down the others gets the same treatment here, and
  // stays listed so that it is closed with them.
  if (ending_) ::shutdown(fd, SHUT_RDWR);
  return ending_ ? -1 : fd;
}

void LoopbackServer::close(int fd) {
  std::lock_guard lock(mutex_);
  if (const auto found = std::find(sockets_.begin(), sockets_.end(), fd); found != sockets_.end()) {
    sockets_.erase(found);
    ::close(fd);
  }
}

bool LoopbackServer::hold(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // True when the whole time passed, false once stop() sets the flag: a hold of 5 s interrupted
  // after 1 s returns false after about 1 s.
  return !endingChanged_.wait_for(lock, time, [this] { return ending_; });
}

bool LoopbackServer::ending() const {
  std::lock_guard lock(mutex_);
  return ending_;
}

}  // namespace talvo::testing
