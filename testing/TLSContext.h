#pragma once
// What the TLS stand-ins share: a server context with a certificate and key
// from PEM files. Link TalvoTestingTLS.
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace talvo::testing {

/// A new server context; throws std::runtime_error("<who> cannot load its
/// certificate") when the files cannot be used.
SSL_CTX* serverContext(const std::string& certificateFile, const std::string& keyFile, const std::string& who);

}  // namespace talvo::testing
