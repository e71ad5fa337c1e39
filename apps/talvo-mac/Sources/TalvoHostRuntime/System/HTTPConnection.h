#pragma once
// One TCP connection, optionally secured with TLS, whose every step (name
// lookup, connect, handshake, each read and write) ends by a common deadline;
// a kept-alive connection sets a new one for each exchange. Failures throw
// RuntimeTransportError.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace talvo::runtime {

class HTTPConnection {
  /// libssl's functions, loaded with the first secure connection.
  struct TLSLibrary;

 public:
  using Deadline = std::chrono::steady_clock::time_point;

  /// What the secure connections to one server share, one after the other:
  /// the TLS settings and the last session, which the next connection resumes
  /// where the server allows it (one round trip less, no certificate sent).
  /// Outlives every connection that uses it.
  class TLSResumption {
   public:
    TLSResumption() = default;
    ~TLSResumption();
    TLSResumption(const TLSResumption&) = delete;
    TLSResumption& operator=(const TLSResumption&) = delete;

   private:
    friend class HTTPConnection;
    const TLSLibrary* ssl_ = nullptr;
    SSL_CTX* context_ = nullptr;
    SSL_SESSION* session_ = nullptr;
    /// The host the session was made for: no other may resume it.
    std::string host_;
  };

  /// Connects to host and port, trying each address of the name (a later
  /// address starts while an earlier one is still pending). Names go to
  /// `lookup`, except localhost names, which are 127.0.0.1 and ::1. With
  /// `loopbackOnly` only a loopback address is dialled, and the one connected
  /// is checked again.
  HTTPConnection(const std::string& host, int port, Deadline deadline, const NameLookup& lookup = systemNameLookup(),
                 bool loopbackOnly = false);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  /// Secures the connection: the certificate must chain to the system's CA
  /// store (or SSL_CERT_FILE / SSL_CERT_DIR) and name `host`. With
  /// `resumption`, resumes its session when it has one for `host`, and leaves
  /// this connection's session there when the connection ends.
  void startTLS(const std::string& host, TLSResumption* resumption = nullptr);
  /// Whether the handshake resumed an earlier session.
  bool resumedTLS() const;
  /// The deadline of every step from now on: a kept-alive connection's next exchange.
  void setDeadline(Deadline deadline) { deadline_ = deadline; }
  /// Whether the peer closed, or sent something unasked, while the connection
  /// was idle: then it cannot carry another request. Does not wait.
  bool closedWhileIdle();
  /// The host that failures name from now on: the one the request is for,
  /// also when the connection goes to its proxy.
  void nameRequestHost(const std::string& host) { host_ = host; }
  void write(std::string_view bytes);
  /// Reads what has arrived, waiting for something; 0 at the end of the stream.
  std::size_t read(char* buffer, std::size_t size);
  /// Whether the end of the stream that read reported was announced: always
  /// for plain TCP, only after the peer's close_notify for TLS (a close
  /// without it may be an attacker cutting the stream).
  bool endAnnounced() const;
  /// Like read, but leaves the bytes to be read again. Before startTLS only.
  std::size_t peek(char* buffer, std::size_t size);

 private:
  /// Waits until the socket is ready for `events`; throws once the deadline passed.
  void wait(short events);
  /// Throws once the deadline passed, however fast the peer sends.
  void checkDeadline() const;
  [[noreturn]] void fail(const std::string& what) const;
  /// The last TLS read failed only because the peer closed without a goodbye.
  bool endedWithoutGoodbye(int sslError) const;
  /// Who issued the last certificate the server sent (none when it sent none).
  std::optional<std::string> lastIssuer() const;
  /// Reads from the plain socket with recv's `flags`.
  std::size_t receive(char* buffer, std::size_t size, int flags);

  std::string host_;
  Deadline deadline_;
  RuntimeDescriptor socket_;
  const TLSLibrary* ssl_ = nullptr;
  SSL_CTX* context_ = nullptr;
  SSL* tls_ = nullptr;
  TLSResumption* resumption_ = nullptr;
  bool unannouncedEnd_ = false;
};

}  // namespace talvo::runtime
