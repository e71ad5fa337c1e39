/*
 * The constructor loads the TLS context, listens on a free loopback port and starts one thread,
 * which accepts connections and answers them in turn. That thread and bodies() share only the
 * recorded bodies, guarded by the mutex. The destructor shuts the listener down to end the thread,
 * then frees what the thread used.
 */
#include "testing/OneReplyTLSServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <stdexcept>
#include <utility>

#include <openssl/ssl.h>

#include "testing/TLSContext.h"

namespace talvo::testing {

OneReplyTLSServer::OneReplyTLSServer(const std::string& certificateFile, const std::string& keyFile,
                                     std::string reply, bool goodbye)
    : reply_(std::move(reply)), goodbye_(goodbye) {
  context_ = serverContext(certificateFile, keyFile, "one-reply server");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    SSL_CTX_free(context_);
    throw std::runtime_error("one-reply server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the listener, the context and the reply at once.
  thread_ = std::thread([this] { serve(); });
}

OneReplyTLSServer::~OneReplyTLSServer() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
  // Joined before the listener is closed and the context freed: the thread may still be using
  // both.
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(context_);
}

std::string OneReplyTLSServer::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> OneReplyTLSServer::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

void OneReplyTLSServer::serve() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    serveOne(client);
  }
}

void OneReplyTLSServer::serveOne(int client) {
  SSL* tls = SSL_new(context_);
  std::string request;
  std::array<char, 4096> buffer{};
  std::size_t received = 0;
  if (tls != nullptr && SSL_set_fd(tls, client) == 1 && SSL_accept(tls) == 1) {
    // The head, then as much body as it says.
    std::size_t whole = std::string::npos;
    // Until the head is complete, whole is npos, so the size test holds and reading goes on. With
    // "POST / HTTP/1.1" and "Content-Length: 5", headEnd is 34 and whole becomes 34 + 4 + 5 = 43.
    while (request.size() < whole && SSL_read_ex(tls, buffer.data(), buffer.size(), &received) == 1) {
      request.append(buffer.data(), received);
      const auto headEnd = request.find("\r\n\r\n");
      if (whole != std::string::npos || headEnd == std::string::npos) continue;
      std::size_t length = 0;
      constexpr std::string_view field = "\r\nContent-Length: ";
      // A match past headEnd lies in the body and is not a header; without the field the length
      // stays 0.
      if (const auto at = request.find(field); at != std::string::npos && at < headEnd)
        length = std::strtoul(request.c_str() + at + field.size(), nullptr, 10);
      whole = headEnd + 4 + length;
    }
    if (whole != std::string::npos && request.size() >= whole) {
      // Recorded before the reply goes out, so a client that has its reply finds the body in
      // bodies().
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.substr(request.find("\r\n\r\n") + 4));
    }
    std::size_t written = 0;
    if (SSL_write_ex(tls, reply_.data(), reply_.size(), &written) == 1 && goodbye_) SSL_shutdown(tls);
  }
  SSL_free(tls);
  ::close(client);
}

}  // namespace talvo::testing
