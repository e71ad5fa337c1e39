#pragma once
// An https front for a plain server on loopback, as a hosted backend's load
// balancer is: it takes TLS connections on 127.0.0.1 (sessions resumable, as
// OpenSSL's server offers by default), and forwards each one's bytes to the
// plain port and back. Link TalvoTestingTLS.
#include <memory>
#include <string>

#include "testing/LoopbackServer.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace talvo::testing {

class TLSTerminator {
 public:
  /// Serves with the PEM certificate and key in these files; throws when they cannot be used.
  TLSTerminator(int upstreamPort, const std::string& certificateFile, const std::string& keyFile);
  ~TLSTerminator();
  TLSTerminator(const TLSTerminator&) = delete;
  TLSTerminator& operator=(const TLSTerminator&) = delete;

  int port() const { return server_->port(); }
  /// "https://127.0.0.1:<port>"
  std::string url() const;

 private:
  void relay(int client);

  int upstream_;
  SSL_CTX* context_ = nullptr;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace talvo::testing
