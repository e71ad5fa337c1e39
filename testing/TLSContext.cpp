/*
 * Builds the OpenSSL server context that the TLS servers here present their certificate with; the
 * caller owns it and frees it with SSL_CTX_free.
 */
#include "testing/TLSContext.h"

#include <stdexcept>

#include <openssl/ssl.h>

namespace talvo::testing {

SSL_CTX* serverContext(const std::string& certificateFile, const std::string& keyFile, const std::string& who) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // The certificate goes first, so that OpenSSL checks the key against it and refuses a mismatched
  // pair.
  if (context == nullptr ||
      SSL_CTX_use_certificate_file(context, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error(who + " cannot load its certificate");
  }
  return context;
}

}  // namespace talvo::testing
