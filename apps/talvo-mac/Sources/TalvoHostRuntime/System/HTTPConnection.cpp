/*
 * Opens a TCP connection, optionally puts TLS over it, and moves bytes under one deadline. The
 * constructor resolves the host and tries its addresses in a staggered race. For a secure
 * connection startTLS() has to come before write() and read(), which choose their path by whether
 * tls_ is set. The socket is non-blocking: operations are tried first and go to wait() when they
 * cannot proceed. libssl is called through a table of pointers loaded on demand. A TLSResumption
 * carries the context and last session to later connections, and must outlive the connections that
 * use it.
 */
#include "TalvoHostRuntime/System/HTTPConnection.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/opensslv.h>
#include <openssl/x509v3.h>

#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoPlatform/CryptoLibrary.h"
#include "TalvoPlatform/LoadedLibrary.h"
#include "TalvoPlatform/TransferSentences.h"

namespace talvo::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How long one address may stay pending before the next one is tried too.
constexpr auto nextAddressDelay = 250ms;

// Rounds up, so a deadline 0.3 ms away gives 1 and not a 0 that would make poll spin. A past
// deadline gives 0, never a negative number, which poll takes as no time limit. The cap of one day
// keeps the value within an int; callers loop, so a longer wait just takes more rounds.
int millisecondsUntil(HTTPConnection::Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

// Owns a list from getaddrinfo and frees it on every way out.
struct AddressList {
  addrinfo* first = nullptr;
  ~AddressList() {
    if (first != nullptr) freeaddrinfo(first);
  }
};

std::vector<SocketAddress> socketAddresses(const addrinfo* list) {
  std::vector<SocketAddress> result;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // An address longer than sockaddr_storage would overrun the copy below.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    result.push_back(address);
  }
  return result;
}

/// A name lookup that runs on its own thread; the thread owns its share of the state.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int status = 0;
  // errno belongs to the thread that ran the lookup, so it has to be carried over to the waiting
  // one.
  int systemError = 0;
  std::shared_ptr<AddressList> addresses = std::make_shared<AddressList>();
};

// getaddrinfo cannot be cancelled, so it runs on a detached thread and the caller waits only until
// the deadline. After a timeout the thread carries on alone, and its late result is freed with the
// last share of the Lookup.
std::vector<SocketAddress> systemLookup(const std::string& host, int port, HTTPConnection::Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  auto lookup = std::make_shared<Lookup>();
  // Captures copies, as the caller's strings may be gone before the lookup ends.
  std::thread([lookup, host, service, hints] {
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::lock_guard lock(lookup->mutex);
    lookup->addresses->first = found;
    lookup->status = status;
    lookup->systemError = errno;
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The predicate covers both a lookup that finished before the wait began and a spurious wake-up.
  if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
    throw RuntimeTransportError("Looking up " + host + " timed out.", true);
  }
  // EAI_SYSTEM only says that errno holds the reason; other codes have their own text.
  if (lookup->status != 0) {
    const std::string reason = lookup->status == EAI_SYSTEM ? std::strerror(lookup->systemError) : gai_strerror(lookup->status);
    throw RuntimeTransportError("Cannot find the server " + host + ": " + reason + ".");
  }
  return socketAddresses(lookup->addresses->first);
}

// Any family other than AF_INET gives the IPv6 loopback address.
SocketAddress loopbackAddress(int family, int port) {
  SocketAddress result;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    v6->sin6_addr = in6addr_loopback;
    result.length = sizeof(sockaddr_in6);
  }
  return result;
}

/// The addresses to try: an address as written, this machine for a localhost
/// name, else what the lookup answers.
std::vector<SocketAddress> addressesOf(const std::string& host, int port, HTTPConnection::Deadline deadline,
                                       const NameLookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  AddressList numeric;
  // AI_NUMERICHOST rules out a name lookup, so this cannot block on the network; failure just
  // means that the host is not a written address.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &numeric.first) == 0) {
    return socketAddresses(numeric.first);
  }
  // Localhost names never reach the resolver, whatever it would answer. IPv4 comes first and is
  // therefore tried first.
  if (isLocalhostName(host)) return {loopbackAddress(AF_INET, port), loopbackAddress(AF_INET6, port)};
  return lookup(host, port, deadline);
}

bool isLoopbackAddress(const SocketAddress& address) {
  if (address.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(&address.address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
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
    // The thread had SIGPIPE blocked before, so there is no mask to restore, and a pending signal
    // is left for whoever blocked it.
    if (sigismember(&previous_, SIGPIPE) == 1) return;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      // Takes the pending signal with a zero timeout, so it never waits. This must precede the
      // unblocking, or the signal would be delivered at that moment and by default end the
      // process.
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
  // Saved first, because the calls below may change errno.
  const int systemError = errno;
  // Loaded with libssl, which reported the error.
  const auto* crypto = platform::CryptoLibrary::get();
  const unsigned long code = crypto != nullptr ? crypto->peekLastError() : 0;
  if (crypto != nullptr) crypto->clearError();
  // An empty error queue leaves errno as the only source, and errno means something only for
  // SSL_ERROR_SYSCALL.
  if (code == 0) {
    if (sslError == SSL_ERROR_SYSCALL && systemError != 0) return std::strerror(systemError);
    return "the connection was closed";
  }
  // crypto cannot be null here: without the library code is 0 and the function has returned.
  const char* reason = crypto->reasonErrorString(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// Two levels are needed so that the argument is expanded before it is quoted: a version macro
// defined as 3 becomes "3", whereas one level would quote the macro's name.
#define TALVO_STRINGIFY_EXPANDED(value) #value
#define TALVO_STRINGIFY(value) TALVO_STRINGIFY_EXPANDED(value)

// Tells startTLS() whether to match the certificate against an IP address or a host name. Sixteen
// bytes hold either kind of address.
bool isAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

/// A connected non-blocking socket to host and port.
int connectSocket(const std::string& host, int port, HTTPConnection::Deadline deadline, const NameLookup& lookup,
                  bool loopbackOnly) {
  auto addresses = addressesOf(host, port, deadline, lookup);
  if (loopbackOnly) {
    // Filters before any socket is opened, so a name that also resolves elsewhere is never
    // contacted there.
    std::erase_if(addresses, [](const SocketAddress& address) { return !isLoopbackAddress(address); });
    if (addresses.empty()) throw RuntimeTransportError(loopbackOnlySentence);
  }
  const std::string where = host + " port " + std::to_string(port);

  // Sockets whose connect is still under way. More than one can be open at once, and the first to
  // succeed wins.
  std::vector<int> pending;
  // Closes the attempts that lost the race, on success as well as on an exception.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{pending};
  // Takes a socket out of pending so that Closer leaves it alone; from then on the caller has to
  // close or return it.
  auto take = [&](int fd) {
    pending.erase(std::find(pending.begin(), pending.end(), fd));
    return fd;
  };

  // Reported when there was no address to try at all.
  int lastError = ECONNREFUSED;
  auto next = addresses.begin();
  const auto end = addresses.end();
  auto lastStart = Clock::now();
  while (true) {
    // Starts the next address at once when nothing is pending, else 250 ms after the last start.
    // Three silent addresses are thus begun at about 0, 250 and 500 ms, and the earlier ones stay
    // in the race.
    if (next != end && (pending.empty() || Clock::now() >= lastStart + nextAddressDelay)) {
      const SocketAddress& address = *next++;
      const int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      pending.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return take(fd);
      // On a non-blocking socket EINPROGRESS is the normal answer; anything else rules this
      // address out.
      if (errno != EINPROGRESS) {
        lastError = errno;
        ::close(take(fd));
        continue;
      }
      lastStart = Clock::now();
    }
    if (pending.empty()) {
      // The pending attempts have all failed, so the next address is tried without waiting out the
      // delay.
      if (next != end) continue;
      throw RuntimeTransportError("Cannot connect to " + where + ": " + std::strerror(lastError) + ".");
    }
    if (Clock::now() >= deadline) throw RuntimeTransportError("Connecting to " + where + " timed out.", true);

    auto wake = deadline;
    // Wakes early while addresses remain, so that one silent server does not hold up the next.
    if (next != end) wake = std::min(wake, lastStart + nextAddressDelay);
    std::vector<pollfd> polls;
    for (int fd : pending) polls.push_back({fd, POLLOUT, 0});
    if (::poll(polls.data(), polls.size(), millisecondsUntil(wake)) < 0 && errno != EINTR) {
      throw RuntimeTransportError(std::string("Cannot wait for the server: ") + std::strerror(errno) + ".");
    }
    // Walks the poll list, not pending, because take() erases from pending inside the loop.
    for (const auto& poll : polls) {
      if (poll.revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // poll reports a finished attempt whether it succeeded or failed; SO_ERROR tells which, with
      // 0 for connected.
      if (::getsockopt(poll.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) return take(poll.fd);
      lastError = error;
      ::close(take(poll.fd));
    }
  }
}

}  // namespace

// libssl, loaded with the first secure connection: requests to loopback (the
// hook's to a local backend, every control request) never need it, and loading
// it costs a short command more than its whole work.
struct HTTPConnection::TLSLibrary {
  // The types come from the OpenSSL headers, so calls through these pointers are checked like
  // direct ones, while decltype alone creates no link to the library.
  decltype(&TLS_client_method) clientMethod = nullptr;
  decltype(&SSL_CTX_new) contextNew = nullptr;
  decltype(&SSL_CTX_free) contextFree = nullptr;
  decltype(&SSL_CTX_ctrl) contextControl = nullptr;
  decltype(&SSL_CTX_set_verify) contextSetVerify = nullptr;
  decltype(&SSL_CTX_set_default_verify_paths) contextSetDefaultVerifyPaths = nullptr;
  decltype(&SSL_new) sslNew = nullptr;
  decltype(&SSL_free) sslFree = nullptr;
  decltype(&SSL_set_fd) setFd = nullptr;
  decltype(&SSL_get0_param) param = nullptr;
  decltype(&SSL_set_hostflags) setHostFlags = nullptr;
  decltype(&SSL_set1_host) setHost = nullptr;
  decltype(&SSL_ctrl) control = nullptr;
  decltype(&SSL_connect) connect = nullptr;
  decltype(&SSL_get_error) error = nullptr;
  decltype(&SSL_get_verify_result) verifyResult = nullptr;
  decltype(&SSL_write_ex) write = nullptr;
  decltype(&SSL_read_ex) read = nullptr;
  decltype(&SSL_get_peer_cert_chain) peerChain = nullptr;
  decltype(&OPENSSL_sk_num) stackSize = nullptr;
  decltype(&OPENSSL_sk_value) stackValue = nullptr;
  decltype(&SSL_get1_session) getSession = nullptr;
  decltype(&SSL_set_session) setSession = nullptr;
  decltype(&SSL_SESSION_free) sessionFree = nullptr;
  decltype(&SSL_SESSION_is_resumable) sessionResumable = nullptr;
  decltype(&SSL_session_reused) sessionReused = nullptr;
  decltype(&SSL_shutdown) shutdown = nullptr;
  decltype(&SSL_peek_ex) peek = nullptr;
  /// libcrypto, which libssl builds on.
  const platform::CryptoLibrary* crypto = nullptr;

  static const TLSLibrary* get();
};

const HTTPConnection::TLSLibrary* HTTPConnection::TLSLibrary::get() {
  using platform::resolveSymbol;
  // A static local: initialised once even when several threads arrive together, and shared by all
  // connections afterwards.
  static const std::unique_ptr<TLSLibrary> loaded = platform::loadFunctions<TLSLibrary>(
      "libssl.so." TALVO_STRINGIFY(OPENSSL_SHLIB_VERSION), [](void* library, TLSLibrary& f) {
        // libcrypto, which libssl builds on.
        f.crypto = platform::CryptoLibrary::get();
        // One missing symbol makes the whole result false, so a partly filled table never counts
        // as loaded. libcrypto is checked first because error reporting goes through it.
        return f.crypto != nullptr && resolveSymbol(library, "TLS_client_method", f.clientMethod) &&
               resolveSymbol(library, "SSL_CTX_new", f.contextNew) &&
               resolveSymbol(library, "SSL_CTX_free", f.contextFree) &&
               resolveSymbol(library, "SSL_CTX_ctrl", f.contextControl) &&
               resolveSymbol(library, "SSL_CTX_set_verify", f.contextSetVerify) &&
               resolveSymbol(library, "SSL_CTX_set_default_verify_paths", f.contextSetDefaultVerifyPaths) &&
               resolveSymbol(library, "SSL_new", f.sslNew) &&
               resolveSymbol(library, "SSL_free", f.sslFree) &&
               resolveSymbol(library, "SSL_set_fd", f.setFd) &&
               resolveSymbol(library, "SSL_get0_param", f.param) &&
               resolveSymbol(library, "SSL_set_hostflags", f.setHostFlags) &&
               resolveSymbol(library, "SSL_set1_host", f.setHost) &&
               resolveSymbol(library, "SSL_ctrl", f.control) &&
               resolveSymbol(library, "SSL_connect", f.connect) &&
               resolveSymbol(library, "SSL_get_error", f.error) &&
               resolveSymbol(library, "SSL_get_verify_result", f.verifyResult) &&
               resolveSymbol(library, "SSL_write_ex", f.write) &&
               resolveSymbol(library, "SSL_read_ex", f.read) &&
               resolveSymbol(library, "SSL_get_peer_cert_chain", f.peerChain) &&
               resolveSymbol(library, "OPENSSL_sk_num", f.stackSize) &&
               resolveSymbol(library, "OPENSSL_sk_value", f.stackValue) &&
               resolveSymbol(library, "SSL_get1_session", f.getSession) &&
               resolveSymbol(library, "SSL_set_session", f.setSession) &&
               resolveSymbol(library, "SSL_SESSION_free", f.sessionFree) &&
               resolveSymbol(library, "SSL_SESSION_is_resumable", f.sessionResumable) &&
               resolveSymbol(library, "SSL_session_reused", f.sessionReused) &&
               resolveSymbol(library, "SSL_shutdown", f.shutdown) &&
               resolveSymbol(library, "SSL_peek_ex", f.peek);
      });
  return loaded.get();
}

HTTPConnection::HTTPConnection(const std::string& host, int port, Deadline deadline, const NameLookup& lookup,
                               bool loopbackOnly)
    : host_(host), deadline_(deadline), socket_(connectSocket(host, port, deadline, lookup, loopbackOnly)) {
  if (!loopbackOnly) return;
  // The address actually connected, whatever led there.
  SocketAddress peer;
  // getpeername takes the size of the buffer here and replaces it with the length of the address.
  peer.length = sizeof peer.address;
  if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&peer.address), &peer.length) != 0 ||
      !isLoopbackAddress(peer)) {
    throw RuntimeTransportError(loopbackOnlySentence);
  }
}

NameLookup systemNameLookup() { return systemLookup; }

// With a resumption, says goodbye and hands the session on before the SSL object is freed, as both
// steps need it. Writes to the resumption, which must therefore still exist.
HTTPConnection::~HTTPConnection() {
  if (tls_ != nullptr) {
    if (resumption_ != nullptr) {
      // The goodbye, without waiting for the server's: libssl takes a session
      // closed without one for a cut, and never offers it again.
      {
        const PipeSignalBlock block;
        ssl_->crypto->clearError();
        (void)ssl_->shutdown(tls_);
        ssl_->crypto->clearError();
      }
      // Only a session the server may take back: a handshake or a stream
      // that failed leaves none.
      SSL_SESSION* session = ssl_->getSession(tls_);
      // getSession returns a reference of its own, so the session is either stored or freed on
      // each path.
      if (session != nullptr && ssl_->sessionResumable(session) == 1) {
        // The resumption keeps one session, so the reference to the older one is released first.
        if (resumption_->session_ != nullptr) ssl_->sessionFree(resumption_->session_);
        resumption_->session_ = session;
      } else if (session != nullptr) {
        ssl_->sessionFree(session);
      }
    }
    ssl_->sslFree(tls_);
  }
  // A context taken from or handed to a resumption belongs to it. One whose setup failed in
  // startTLS() was never handed over and is freed here.
  if (context_ != nullptr && resumption_ == nullptr) ssl_->contextFree(context_);
}

// ssl_ is set together with context_, and a session is only stored after that, so the table is
// there whenever either pointer is set.
HTTPConnection::TLSResumption::~TLSResumption() {
  if (session_ != nullptr) ssl_->sessionFree(session_);
  if (context_ != nullptr) ssl_->contextFree(context_);
}

// False on a plain connection, and also when a session was offered but the server chose a full
// handshake.
bool HTTPConnection::resumedTLS() const { return tls_ != nullptr && ssl_->sessionReused(tls_) == 1; }

bool HTTPConnection::closedWhileIdle() {
  pollfd poll{socket_.get(), POLLIN | POLLRDHUP, 0};
  // The zero timeout makes this a look without waiting; 0 means that nothing has arrived and the
  // connection is still open.
  if (::poll(&poll, 1, 0) == 0) return false;
  // On a plain connection any event ends its use, since bytes that arrive between requests belong
  // to no answer.
  if ((poll.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || tls_ == nullptr) return true;
  // A record that carries no data (a session ticket sent late) leaves the
  // connection as it was; data, a goodbye or an error nobody asked for do not.
  const PipeSignalBlock block;
  ssl_->crypto->clearError();
  char byte = 0;
  std::size_t count = 0;
  if (ssl_->peek(tls_, &byte, 1, &count) == 1) return true;
  // WANT_READ means that libssl used up what had arrived and found no data in it. The 0 passed
  // here is what the failed peek returned.
  const bool idle = ssl_->error(tls_, 0) == SSL_ERROR_WANT_READ;
  ssl_->crypto->clearError();
  return !idle;
}

void HTTPConnection::fail(const std::string& what) const {
  throw RuntimeTransportError(what);
}

// The second argument marks the error as a timeout, as in systemLookup() and connectSocket().
void HTTPConnection::checkDeadline() const {
  if (Clock::now() >= deadline_) throw RuntimeTransportError("The request to " + host_ + " timed out.", true);
}

// Returns on any event, a hang-up or socket error included; the caller's next attempt then finds
// out what happened. When poll runs out of time, the next round's checkDeadline() throws.
void HTTPConnection::wait(short events) {
  while (true) {
    checkDeadline();
    pollfd poll{socket_.get(), events, 0};
    const int ready = ::poll(&poll, 1, millisecondsUntil(deadline_));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) fail(std::string("Cannot wait for the server: ") + std::strerror(errno) + ".");
  }
}

// Prepares or reuses a context, offers a stored session, sets the name the certificate must carry
// and then drives the handshake. On failure it throws and leaves tls_ and context_ to the
// destructor.
void HTTPConnection::startTLS(const std::string& host, TLSResumption* resumption) {
  const PipeSignalBlock block;
  // "backend.test." is the same name written as absolute; certificates and
  // servers know it without the dot.
  std::string name = host;
  // Only one trailing dot is removed; error messages keep the host as it was given.
  if (!name.empty() && name.back() == '.') name.pop_back();
  ssl_ = TLSLibrary::get();
  if (ssl_ == nullptr) fail("Cannot start a secure connection: the TLS library cannot be loaded.");
  ssl_->crypto->clearError();
  // Reusing the context saves reading the system's certificates again, and its protocol and
  // verification settings still hold.
  if (resumption != nullptr && resumption->context_ != nullptr) {
    context_ = resumption->context_;
    resumption_ = resumption;
  } else {
    context_ = ssl_->contextNew(ssl_->clientMethod());
    if (context_ == nullptr) fail("Cannot start a secure connection: " + openSSLReason() + ".");
    // The OpenSSL setters for this and for the mode below are macros over SSL_CTX_ctrl, so there
    // is no symbol of their own to load.
    ssl_->contextControl(context_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // For a client this makes the handshake itself fail when the certificate does not verify, so
    // no request is sent over such a connection.
    ssl_->contextSetVerify(context_, SSL_VERIFY_PEER, nullptr);
    // A server that closes without a TLS goodbye is common: read() takes such a
    // close as the end and endAnnounced() tells it from a goodbye (with
    // SSL_OP_IGNORE_UNEXPECTED_EOF, libssl would fake the goodbye itself).
    // Without this, one SSL_read takes in every record that is not data (a server
    // may send session tickets without end) and never returns to look at the clock.
    ssl_->contextControl(context_, SSL_CTRL_CLEAR_MODE, SSL_MODE_AUTO_RETRY, nullptr);
    if (ssl_->contextSetDefaultVerifyPaths(context_) != 1) {
      fail("Cannot read the system's trusted certificates: " + openSSLReason() + ".");
    }
    // Only settings made whole are handed on; the resumption owns them from now on.
    if (resumption != nullptr) {
      resumption->ssl_ = ssl_;
      resumption->context_ = context_;
      resumption_ = resumption;
    }
  }
  tls_ = ssl_->sslNew(context_);
  if (tls_ == nullptr || ssl_->setFd(tls_, socket_.get()) != 1) {
    fail("Cannot start a secure connection: " + openSSLReason() + ".");
  }
  if (resumption != nullptr) {
    // A session belongs to the server it was made with, so it is dropped when the name changes;
    // the context is kept, as it depends on no host.
    if (resumption->host_ != name && resumption->session_ != nullptr) {
      ssl_->sessionFree(resumption->session_);
      resumption->session_ = nullptr;
    }
    resumption->host_ = name;
    // Not resumed is no failure: the full handshake follows.
    if (resumption->session_ != nullptr) (void)ssl_->setSession(tls_, resumption->session_);
  }
  // An address is matched against the certificate's IP entries and sent without a server name, as
  // that extension carries only DNS names.
  if (isAddress(name)) {
    if (ssl_->crypto->setIPAddress(ssl_->param(tls_), name.c_str()) != 1) {
      fail("Cannot start a secure connection: " + openSSLReason() + ".");
    }
  } else {
    // Lets *.example.test match but not f*.example.test. The flag has to be set before the
    // handshake, when the name is checked.
    ssl_->setHostFlags(tls_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SSL_set_tlsext_host_name, spelled out.
    const long named =
        ssl_->control(tls_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data());
    // Two different steps: the first tells the server which certificate to present, the second
    // makes verification demand that name. Without the second, a valid certificate for any other
    // host would pass.
    if (named != 1 || ssl_->setHost(tls_, name.c_str()) != 1) {
      fail("Cannot start a secure connection: " + openSSLReason() + ".");
    }
  }
  // Each round continues the same handshake. The error queue and errno are cleared first, so that
  // the error query sees only what this call left.
  while (true) {
    ssl_->crypto->clearError();
    errno = 0;
    const int result = ssl_->connect(tls_);
    if (result == 1) return;
    const int error = ssl_->error(tls_, result);
    if (error == SSL_ERROR_WANT_READ) {
      wait(POLLIN);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      wait(POLLOUT);
    } else {
      const long verification = ssl_->verifyResult(tls_);
      // Separates a refused certificate from other handshake failures, so that the message can
      // name the cause.
      if (verification != X509_V_OK) {
        std::optional<std::string> issuer;
        // The issuer is worked out only for a chain that leads to no trusted root; for other
        // verification errors it would not explain anything.
        if (platform::transfer::isUntrustedChain(verification)) issuer = lastIssuer();
        fail(platform::transfer::untrustedCertificateSentence(host, ssl_->crypto->verifyErrorString(verification),
                                                              issuer));
      }
      fail("The secure connection to " + host + " failed: " + openSSLReason(error) + ".");
    }
  }
}

std::optional<std::string> HTTPConnection::lastIssuer() const {
  // The last certificate the server sent is the one whose issuer is missing:
  // an intercepting proxy's own authority, say.
  const auto* chain = reinterpret_cast<const OPENSSL_STACK*>(ssl_->peerChain(tls_));
  // The chain still belongs to the SSL object, so nothing is freed here. It is null when the
  // server sent no certificate.
  const int count = chain != nullptr ? ssl_->stackSize(chain) : 0;
  if (count <= 0) return std::nullopt;
  return ssl_->crypto->issuerDisplayName(static_cast<const X509*>(ssl_->stackValue(chain, count - 1)));
}

// Returns only when all bytes have been handed over; otherwise it throws, and part of them may
// already have been sent.
void HTTPConnection::write(std::string_view bytes) {
  const PipeSignalBlock block;
  while (!bytes.empty()) {
    checkDeadline();
    if (tls_ != nullptr) {
      ssl_->crypto->clearError();
      errno = 0;
      std::size_t written = 0;
      // After WANT_READ or WANT_WRITE libssl expects the same write again, so bytes stays
      // unchanged until a call succeeds.
      if (ssl_->write(tls_, bytes.data(), bytes.size(), &written) == 1) {
        bytes.remove_prefix(written);
        continue;
      }
      const int error = ssl_->error(tls_, 0);
      // A TLS write may have to read a protocol record first, so the event to wait for comes from
      // libssl, not from the direction of the call.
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
      // The kernel may take only part: of 100 bytes with 60 accepted, the next round sends the
      // remaining 40.
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLOUT);
    } else if (errno != EINTR) {
      fail("Sending to " + host_ + " failed: " + std::strerror(errno) + ".");
    }
  }
}

// Returns as soon as some bytes are there, which may be fewer than size; 0 means the end of the
// stream.
std::size_t HTTPConnection::read(char* buffer, std::size_t size) {
  const PipeSignalBlock block;
  while (true) {
    checkDeadline();
    if (tls_ != nullptr) {
      ssl_->crypto->clearError();
      errno = 0;
      std::size_t count = 0;
      if (ssl_->read(tls_, buffer, size, &count) == 1) return count;
      const int error = ssl_->error(tls_, 0);
      // The server's TLS goodbye: a proper end, so unannouncedEnd_ is not set.
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (endedWithoutGoodbye(error)) {
        ssl_->crypto->clearError();
        // Returns 0 like a proper end but remembers the difference, so a caller whose data has no
        // length of its own can ask endAnnounced() whether it may have been cut.
        unannouncedEnd_ = true;
        return 0;
      }
      if (error == SSL_ERROR_WANT_READ) {
        wait(POLLIN);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT);
      } else {
        fail("Receiving from " + host_ + " failed: " + openSSLReason(error) + ".");
      }
      continue;
    }
    // A plain close also gives 0 but never sets unannouncedEnd_, as TCP has no goodbye of this
    // kind to miss.
    return receive(buffer, size, 0);
  }
}

bool HTTPConnection::endAnnounced() const { return !unannouncedEnd_; }

// Relies on read() having cleared the error queue and errno just before the call, and must run
// before anything else changes them.
bool HTTPConnection::endedWithoutGoodbye(int sslError) const {
  const unsigned long code = ssl_->crypto->peekLastError();
  if (sslError == SSL_ERROR_SSL) return ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  // How libssl reports it without the reason code: a system call error without one.
  return sslError == SSL_ERROR_SYSCALL && code == 0 && errno == 0;
}

// Plain connections only. MSG_PEEK leaves the bytes in the socket, so the next read() returns them
// again.
std::size_t HTTPConnection::peek(char* buffer, std::size_t size) {
  if (tls_ != nullptr) fail("Cannot look ahead on a secure connection.");
  return receive(buffer, size, MSG_PEEK);
}

// Shared by read() and peek(). Tries recv first and waits only when nothing is there, so data
// already received costs no poll.
std::size_t HTTPConnection::receive(char* buffer, std::size_t size, int flags) {
  while (true) {
    checkDeadline();
    const ssize_t count = ::recv(socket_.get(), buffer, size, flags);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN);
    } else if (errno != EINTR) {
      fail("Receiving from " + host_ + " failed: " + std::strerror(errno) + ".");
    }
  }
}

}  // namespace talvo::runtime
