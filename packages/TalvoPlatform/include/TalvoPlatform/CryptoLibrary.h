#pragma once
// libcrypto, loaded when first needed: most runs hash or encode nothing, and
// linking it costs every start its loading and relocating.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace talvo::platform {

struct CryptoLibrary {
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_EncodeBlock) encodeBlock = nullptr;
  decltype(&ERR_peek_last_error) peekLastError = nullptr;
  decltype(&ERR_clear_error) clearError = nullptr;
  decltype(&ERR_reason_error_string) reasonErrorString = nullptr;
  decltype(&X509_VERIFY_PARAM_set1_ip_asc) setIPAddress = nullptr;
  decltype(&X509_verify_cert_error_string) verifyErrorString = nullptr;

  /// The library, loaded on the first call; null when it cannot be loaded.
  static const CryptoLibrary* get();
};

}  // namespace talvo::platform
