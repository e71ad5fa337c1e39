#pragma once
// An https front for a plain server on loopback, as a hosted backend's load
// balancer is: it takes TLS connections on 127.0.0.1 (sessions resumable, as
// OpenSSL's server offers by default), and forwards each one's bytes to the
// plain port and back. Link TalvoTestingTLS.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace talvo::testing {

class TLSTerminator {
 public:
  /// Serves with the PEM certificate and key in these files; throws when they cannot be used.
  TLSTerminator(int upstreamPort, const std::string& certificateFile, const std::string& keyFile);
  ~TLSTerminator();
  TLSTerminator(const TLSTerminator&) = delete;
  TLSTerminator& operator=(const TLSTerminator&) = delete;

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>"
  std::string url() const;

 private:
  void serve();
  void relay(int client);

  int upstream_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
};

}  // namespace talvo::testing
