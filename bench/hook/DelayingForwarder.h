/*
 * Relays TCP connections between a loopback port and an upstream one, with a delay on the way. An
 * acceptor thread pairs each client with a fresh upstream socket and gives the pair two pump
 * threads, one per direction, that block on their source. Sockets and threads pile up in shared
 * lists until the destructor, which shuts the sockets down to unblock the threads, joins them and
 * only then closes the descriptors.
 */
#pragma once
// A backend far away, on loopback: forwards each connection to a local port
// and holds every piece of data for a fixed time in each direction, so one
// request and its answer cost a round trip of twice that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvo::bench {

class DelayingForwarder {
 public:
  DelayingForwarder(int upstreamPort, std::chrono::milliseconds oneWay) : upstream_(upstreamPort), oneWay_(oneWay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free port, and getsockname() then writes the chosen one back
    // into address.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback listener for the forwarder");
    port_ = ntohs(address.sin_port);
    // Started last, in the body, because serve() uses the listener and also members declared after
    // acceptor_.
    acceptor_ = std::thread([this] { serve(); });
  }
  ~DelayingForwarder() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    // Once the acceptor has ended, no further sockets or pumps can be added to the lists walked
    // below.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& pump : pumps_) pump.join();
    // Closing waits for the joins, since a closed descriptor's number could be reused while a pump
    // still held it.
    for (const int fd : sockets_) ::close(fd);
    ::close(listener_);
  }
  DelayingForwarder(const DelayingForwarder&) = delete;
  DelayingForwarder& operator=(const DelayingForwarder&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void serve() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(upstream_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      sockets_.insert(sockets_.end(), {client, server});
      pumps_.emplace_back([this, client, server] { pump(client, server); });
      pumps_.emplace_back([this, client, server] { pump(server, client); });
    }
  }

  /// Copies from one end to the other, each piece after the delay, until the source ends.
  void pump(int from, int to) const {
    char buffer[16 * 1024];
    for (ssize_t count; (count = ::recv(from, buffer, sizeof buffer, 0)) > 0;) {
      // The pause follows each recv(), so larger messages pay it repeatedly: 40 KiB takes at least
      // three reads of up to 16 KiB, or 450 ms at 150 ms each.
      std::this_thread::sleep_for(oneWay_);
      for (ssize_t sent = 0; sent < count;) {
        // send() may accept only part of the piece, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t written = ::send(to, buffer + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
        if (written <= 0) return;
        sent += written;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int upstream_;
  std::chrono::milliseconds oneWay_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

}  // namespace talvo::bench
