/*
 * Opens a TCP connection to a host and port, can put TLS on top of it, and moves bytes both ways
 * under one deadline fixed at construction. The constructor looks up the host and races its
 * addresses for a non-blocking socket. startTLS shakes hands on that socket; once it has set tls_,
 * write and read go through OpenSSL, and without it straight to the socket. Whenever a call would
 * block, wait polls until the socket is ready or the deadline passes. Network and TLS failures are
 * thrown as RuntimeTransportError, with true as second argument when time ran out.
 */
#include "TalvoHostRuntime/HTTPConnection.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "TalvoHostRuntime/RuntimeHTTP.h"

namespace talvo::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How long one address may stay pending before the next one is tried too.
constexpr auto nextAddressDelay = 250ms;

// Rounds up, so 0.4 ms left gives 1 and not a zero timeout that would make the polling loops spin.
// A deadline already past gives 0, since poll takes a negative timeout as endless. The cap of one
// day keeps the value within int; callers loop, so waking early does no harm.
int millisecondsUntil(HTTPConnection::Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

struct AddressList {
  addrinfo* first = nullptr;
  ~AddressList() {
    if (first != nullptr) freeaddrinfo(first);
  }
};

/// A name lookup that runs on its own thread, so that a slow resolver cannot
/// hold the caller past its deadline; the thread owns its share of the state.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int status = 0;
  int systemError = 0;
  std::shared_ptr<AddressList> addresses = std::make_shared<AddressList>();
};

// Tries the host as a literal address first, which needs no resolver and no thread. A name goes to
// a detached thread that holds copies of its inputs and a share of Lookup, so it can finish safely
// after this call has timed out; the last owner then frees the addresses.
std::shared_ptr<AddressList> resolve(const std::string& host, int port, HTTPConnection::Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);

  auto numeric = std::make_shared<AddressList>();
  addrinfo numericHints = hints;
  numericHints.ai_flags |= AI_NUMERICHOST;
  if (getaddrinfo(host.c_str(), service.c_str(), &numericHints, &numeric->first) == 0) return numeric;

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service, hints] {
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::lock_guard lock(lookup->mutex);
    lookup->addresses->first = found;
    lookup->status = status;
    // errno belongs to each thread, so it is saved here for the caller, who needs it when the
    // status is EAI_SYSTEM.
    lookup->systemError = errno;
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The predicate is checked before waiting and again at the deadline, so a lookup that has
  // finished counts even when the time is up.
  if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
    throw RuntimeTransportError("Looking up " + host + " timed out.", true);
  }
  if (lookup->status != 0) {
    const std::string reason = lookup->status == EAI_SYSTEM ? std::strerror(lookup->systemError) : gai_strerror(lookup->status);
    throw RuntimeTransportError("Cannot find the server " + host + ": " + reason + ".");
  }
  return lookup->addresses;
}

/// Keeps SIGPIPE from this thread while a peer that closed early is written to
/// (OpenSSL writes with plain write(2)), and drops one raised meanwhile.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalBlock() {
    // The caller already had SIGPIPE blocked, so the mask needs no change, and a pending signal is
    // left for the caller.
    if (sigismember(&previous_, SIGPIPE) == 1) return;
    sigset_t pending;
    sigpending(&pending);
    // The pending signal must be taken before the mask is restored, or it would be delivered at
    // that moment. The zero timeout keeps this from waiting.
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

/// What went wrong in the last OpenSSL call, which gave `sslError`.
std::string openSSLReason(int sslError = SSL_ERROR_SSL) {
  // Read first, because the OpenSSL calls below may change errno.
  const int systemError = errno;
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  // An empty error queue means OpenSSL has no reason of its own. The system's error is used if the
  // call failed there, otherwise the peer is taken to have closed.
  if (code == 0) {
    if (sslError == SSL_ERROR_SYSCALL && systemError != 0) return std::strerror(systemError);
    return "the connection was closed";
  }
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

bool isAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

/// A connected non-blocking socket to host and port.
int connectSocket(const std::string& host, int port, HTTPConnection::Deadline deadline) {
  const auto addresses = resolve(host, port, deadline);
  const std::string where = host + " port " + std::to_string(port);

  std::vector<int> pending;
  // Closes the sockets still pending on every way out, exceptions included. The winner escapes
  // this because take removes it from the list first.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{pending};
  auto take = [&](int fd) {
    pending.erase(std::find(pending.begin(), pending.end(), fd));
    return fd;
  };

  // Reported as it stands only if the address list is empty; each failed attempt overwrites it.
  int lastError = ECONNREFUSED;
  addrinfo* next = addresses->first;
  auto lastStart = Clock::now();
  while (true) {
    // Starts the next address at once when nothing is pending, otherwise 250 ms after the last
    // pending start. With two addresses and a silent first one, the second starts at about 250 ms
    // while the first may still win.
    if (next != nullptr && (pending.empty() || Clock::now() >= lastStart + nextAddressDelay)) {
      const addrinfo* address = next;
      next = next->ai_next;
      const int fd =
          ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      pending.push_back(fd);
      if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return take(fd);
      if (errno != EINPROGRESS) {
        lastError = errno;
        ::close(take(fd));
        continue;
      }
      lastStart = Clock::now();
    }
    if (pending.empty()) {
      if (next != nullptr) continue;
      throw RuntimeTransportError("Cannot connect to " + where + ": " + std::strerror(lastError) + ".");
    }
    if (Clock::now() >= deadline) throw RuntimeTransportError("Connecting to " + where + " timed out.", true);

    auto wake = deadline;
    // Wakes in time to start the next address; once none is left, only the deadline limits the
    // wait.
    if (next != nullptr) wake = std::min(wake, lastStart + nextAddressDelay);
    std::vector<pollfd> polls;
    for (int fd : pending) polls.push_back({fd, POLLOUT, 0});
    if (::poll(polls.data(), polls.size(), millisecondsUntil(wake)) < 0 && errno != EINTR) {
      throw RuntimeTransportError(std::string("Cannot wait for the server: ") + std::strerror(errno) + ".");
    }
    // After a timeout or an interrupted poll all revents are still 0, so this loop does nothing
    // and the outer one goes round again.
    for (const auto& poll : polls) {
      if (poll.revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // A socket also becomes ready when its connect fails, so SO_ERROR has to tell the two apart:
      // 0 means connected.
      if (::getsockopt(poll.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return take(poll.fd);
      lastError = error;
      ::close(take(poll.fd));
    }
  }
}

}  // namespace

HTTPConnection::HTTPConnection(const std::string& host, int port, Deadline deadline)
    : host_(host), deadline_(deadline), socket_(connectSocket(host, port, deadline)) {}

// SSL_free does not close the descriptor, because SSL_set_fd leaves it with the caller.
HTTPConnection::~HTTPConnection() {
  if (tls_ != nullptr) SSL_free(tls_);
  if (context_ != nullptr) SSL_CTX_free(context_);
}

void HTTPConnection::fail(const std::string& what) const {
  throw RuntimeTransportError(what);
}

void HTTPConnection::wait(short events) {
  while (true) {
    if (Clock::now() >= deadline_) throw RuntimeTransportError("The request to " + host_ + " timed out.", true);
    pollfd poll{socket_.get(), events, 0};
    const int ready = ::poll(&poll, 1, millisecondsUntil(deadline_));
    // Ready may also mean an error or hang-up; the caller's next socket or TLS call finds out
    // which.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) fail(std::string("Cannot wait for the server: ") + std::strerror(errno) + ".");
  }
}

// Verifies the server's certificate against the system's trust store and against the host, given
// as an address or a name. If a step throws, the destructor frees what tls_ and context_ already
// hold.
void HTTPConnection::startTLS(const std::string& host) {
  const PipeSignalBlock block;
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) fail("Cannot start a secure connection: " + openSSLReason() + ".");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // A server that closes without a TLS goodbye is common; framing still tells a cut body.
  SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(context_) != 1) {
    fail("Cannot read the system's trusted certificates: " + openSSLReason() + ".");
  }
  tls_ = SSL_new(context_);
  if (tls_ == nullptr || SSL_set_fd(tls_, socket_.get()) != 1) fail("Cannot start a secure connection: " + openSSLReason() + ".");
  // An address is matched against the certificate's IP entries and sent without a server name,
  // which TLS allows only for host names.
  if (isAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), host.c_str()) != 1) fail("Cannot start a secure connection: " + openSSLReason() + ".");
  } else {
    SSL_set_hostflags(tls_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SSL_set_tlsext_host_name, spelled out: the macro casts away const in C style.
    const long named = SSL_ctrl(tls_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                const_cast<char*>(host.c_str()));
    if (named != 1 || SSL_set1_host(tls_, host.c_str()) != 1) {
      fail("Cannot start a secure connection: " + openSSLReason() + ".");
    }
  }
  while (true) {
    // SSL_get_error looks at this thread's error queue, so leftovers from an earlier call would
    // distort its answer; a stale errno would likewise mislead openSSLReason.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(tls_);
    if (result == 1) return;
    const int error = SSL_get_error(tls_, result);
    if (error == SSL_ERROR_WANT_READ) {
      wait(POLLIN);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      wait(POLLOUT);
    } else {
      const long verification = SSL_get_verify_result(tls_);
      // A rejected certificate gets its own message, as the general handshake error would hide the
      // cause.
      if (verification != X509_V_OK) {
        fail("The certificate of " + host + " is not trusted: " + X509_verify_cert_error_string(verification) + ".");
      }
      fail("The secure connection to " + host + " failed: " + openSSLReason(error) + ".");
    }
  }
}

// Returns once all bytes are handed over, or throws, possibly after part was sent. If send takes 4
// of 10 bytes, the next round offers the remaining 6.
void HTTPConnection::write(std::string_view bytes) {
  const PipeSignalBlock block;
  while (!bytes.empty()) {
    if (tls_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      std::size_t written = 0;
      if (SSL_write_ex(tls_, bytes.data(), bytes.size(), &written) == 1) {
        bytes.remove_prefix(written);
        continue;
      }
      const int error = SSL_get_error(tls_, 0);
      // TLS may have to read before it can go on writing. The retry passes the same pointer and
      // length, as OpenSSL requires, because bytes has not moved.
      if (error == SSL_ERROR_WANT_READ) {
        wait(POLLIN);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT);
      } else {
        fail("Sending to " + host_ + " failed: " + openSSLReason(error) + ".");
      }
      continue;
    }
    const ssize_t written = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLOUT);
    } else if (errno != EINTR) {
      fail("Sending to " + host_ + " failed: " + std::strerror(errno) + ".");
    }
  }
}

// Waits until some data arrives and returns its count, which may be less than size; 0 means the
// peer has ended the stream.
std::size_t HTTPConnection::read(char* buffer, std::size_t size) {
  const PipeSignalBlock block;
  while (true) {
    if (tls_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      std::size_t count = 0;
      if (SSL_read_ex(tls_, buffer, size, &count) == 1) return count;
      const int error = SSL_get_error(tls_, 0);
      // Also reached when the peer closes without a TLS goodbye, because of the option set in
      // startTLS.
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_READ) {
        wait(POLLIN);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT);
      } else {
        fail("Receiving from " + host_ + " failed: " + openSSLReason(error) + ".");
      }
      continue;
    }
    const ssize_t count = ::recv(socket_.get(), buffer, size, 0);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN);
    } else if (errno != EINTR) {
      fail("Receiving from " + host_ + " failed: " + std::strerror(errno) + ".");
    }
  }
}

}  // namespace talvo::runtime
