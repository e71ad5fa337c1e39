#include "TalvoPlatform/CryptoLibrary.h"

#include <dlfcn.h>

#include <memory>

#include <openssl/opensslv.h>

#include "TalvoPlatform/LoadedLibrary.h"

#define TALVO_CRYPTO_STRINGIFY_EXPANDED(value) #value
#define TALVO_CRYPTO_STRINGIFY(value) TALVO_CRYPTO_STRINGIFY_EXPANDED(value)

namespace talvo::platform {

const CryptoLibrary* CryptoLibrary::get() {
  static const std::unique_ptr<CryptoLibrary> loaded = []() -> std::unique_ptr<CryptoLibrary> {
    // Stays loaded for the life of the process.
    void* library = dlopen("libcrypto.so." TALVO_CRYPTO_STRINGIFY(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto functions = std::make_unique<CryptoLibrary>();
    const bool complete = resolveSymbol(library, "EVP_Digest", functions->digest) &&
                          resolveSymbol(library, "EVP_sha256", functions->sha256) &&
                          resolveSymbol(library, "EVP_EncodeBlock", functions->encodeBlock) &&
                          resolveSymbol(library, "ERR_peek_last_error", functions->peekLastError) &&
                          resolveSymbol(library, "ERR_clear_error", functions->clearError) &&
                          resolveSymbol(library, "ERR_reason_error_string", functions->reasonErrorString) &&
                          resolveSymbol(library, "X509_VERIFY_PARAM_set1_ip_asc", functions->setIPAddress) &&
                          resolveSymbol(library, "X509_verify_cert_error_string", functions->verifyErrorString);
    if (!complete) return nullptr;
    return functions;
  }();
  return loaded.get();
}

}  // namespace talvo::platform
