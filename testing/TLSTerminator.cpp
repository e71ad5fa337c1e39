/*
 * Each accepted client gets an upstream connection and a TLS handshake in relay(), which then
 * moves decrypted bytes one way and encrypts those going the other. One thread serves both
 * directions with poll(), so neither may block for long on the client. The context is shared by
 * all relays: it is made before the listener and freed after the last relay has ended.
 */
#include "testing/TLSTerminator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

#include "testing/TLSContext.h"

namespace talvo::testing {
namespace {

/// Sends all of `bytes` on a blocking socket; false once the peer is gone.
bool sendWhole(int fd, const char* bytes, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t written = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (written <= 0) return false;
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

TLSTerminator::TLSTerminator(int upstreamPort, const std::string& certificateFile, const std::string& keyFile)
    : upstream_(upstreamPort) {
  context_ = serverContext(certificateFile, keyFile, "TLS front");
  try {
    server_ = std::make_unique<LoopbackServer>([this](int client, std::size_t) { relay(client); });
  } catch (...) {
    // A constructor that throws gets no destructor call, so the context must be freed here.
    SSL_CTX_free(context_);
    throw;
  }
}

TLSTerminator::~TLSTerminator() {
  // Every relay ends before the context it uses.
  server_->stop();
  SSL_CTX_free(context_);
}

std::string TLSTerminator::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

void TLSTerminator::relay(int client) {
  const int server = server_->connectTo(upstream_);
  if (server < 0) return;
  SSL* tls = SSL_new(context_);
  // The handshake runs while the socket still blocks, so a single SSL_accept call is enough.
  if (tls == nullptr || SSL_set_fd(tls, client) != 1 || SSL_accept(tls) != 1) {
    SSL_free(tls);
    ::shutdown(server, SHUT_RDWR);
    return;
  }
  // Reads from the client never block: a record still coming must not hold
  // up the answers going the other way.
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  std::array<char, 16 * 1024> buffer{};
  bool open = true;
  while (open) {
    std::array<pollfd, 2> polls{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted are invisible to poll(), so waiting is skipped while
    // some are pending. After EINTR the revents are still zero, and the loop simply polls again.
    if (SSL_pending(tls) == 0 && ::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) break;
    if (SSL_pending(tls) > 0 || polls[0].revents != 0) {
      // Reads until OpenSSL wants more from the socket, since one wake-up can bring several
      // records. Any other error, the client's close_notify included, ends the relay.
      for (;;) {
        std::size_t count = 0;
        if (SSL_read_ex(tls, buffer.data(), buffer.size(), &count) == 1) {
          if (!sendWhole(server, buffer.data(), count)) open = false;
          continue;
        }
        if (SSL_get_error(tls, 0) != SSL_ERROR_WANT_READ) open = false;
        break;
      }
    }
    if (open && polls[1].revents != 0) {
      const ssize_t count = ::recv(server, buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      // The client socket is non-blocking: wait for room while writing.
      for (std::size_t sent = 0; open && sent < static_cast<std::size_t>(count);) {
        std::size_t written = 0;
        // OpenSSL requires an unfinished write to be repeated with the same data and size, so
        // `sent` moves only on success and the buffer is not refilled before then.
        if (SSL_write_ex(tls, buffer.data() + sent, static_cast<std::size_t>(count) - sent, &written) == 1) {
          sent += written;
          continue;
        }
        const int error = SSL_get_error(tls, 0);
        // A TLS write may need to read first, so the wait follows the direction OpenSSL asks for.
        // Ten seconds without progress end the relay.
        pollfd room{client, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if ((error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) || ::poll(&room, 1, 10'000) <= 0)
          open = false;
      }
    }
  }
  SSL_shutdown(tls);
  SSL_free(tls);
  ::shutdown(server, SHUT_RDWR);
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace talvo::testing
