#include "TalvoPlatform/CryptoLibrary.h"

#include <memory>

#include <openssl/opensslv.h>

#include "TalvoPlatform/LoadedLibrary.h"

#define TALVO_CRYPTO_STRINGIFY_EXPANDED(value) #value
#define TALVO_CRYPTO_STRINGIFY(value) TALVO_CRYPTO_STRINGIFY_EXPANDED(value)

namespace talvo::platform {

const CryptoLibrary* CryptoLibrary::get() {
  static const std::unique_ptr<CryptoLibrary> loaded = loadFunctions<CryptoLibrary>(
      "libcrypto.so." TALVO_CRYPTO_STRINGIFY(OPENSSL_SHLIB_VERSION), [](void* library, CryptoLibrary& f) {
        return resolveSymbol(library, "EVP_Digest", f.digest) &&
               resolveSymbol(library, "EVP_sha256", f.sha256) &&
               resolveSymbol(library, "EVP_EncodeBlock", f.encodeBlock) &&
               resolveSymbol(library, "ERR_peek_last_error", f.peekLastError) &&
               resolveSymbol(library, "ERR_clear_error", f.clearError) &&
               resolveSymbol(library, "ERR_reason_error_string", f.reasonErrorString) &&
               resolveSymbol(library, "X509_VERIFY_PARAM_set1_ip_asc", f.setIPAddress) &&
               resolveSymbol(library, "X509_verify_cert_error_string", f.verifyErrorString);
      });
  return loaded.get();
}

}  // namespace talvo::platform
