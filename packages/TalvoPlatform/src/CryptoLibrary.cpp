/*
 * Reaches OpenSSL's libcrypto through function pointers resolved at run time, and uses them to
 * name a certificate's issuer and to find where trusted certificates are kept. CryptoLibrary::get
 * does the loading on its first call and keeps the outcome for the process, so callers must test
 * the result for null. The two lookups then go through those pointers instead of linked functions.
 */
#include "TalvoPlatform/CryptoLibrary.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/opensslv.h>

#include "TalvoPlatform/LoadedLibrary.h"

// Two steps are needed: the outer macro expands its argument before # quotes it. With one step the
// library name would hold the text OPENSSL_SHLIB_VERSION instead of its value.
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
               resolveSymbol(library, "X509_verify_cert_error_string", f.verifyErrorString) &&
               resolveSymbol(library, "X509_get_issuer_name", f.issuerName) &&
               resolveSymbol(library, "X509_NAME_get_index_by_NID", f.nameIndexByNID) &&
               resolveSymbol(library, "X509_NAME_get_entry", f.nameEntry) &&
               resolveSymbol(library, "X509_NAME_ENTRY_get_data", f.nameEntryData) &&
               resolveSymbol(library, "ASN1_STRING_to_UTF8", f.stringToUTF8) &&
               resolveSymbol(library, "CRYPTO_free", f.free) &&
               resolveSymbol(library, "X509_get_default_cert_file", f.defaultCertificateFile) &&
               resolveSymbol(library, "X509_get_default_cert_dir", f.defaultCertificateDirectory);
      });
  return loaded.get();
}

std::optional<std::string> CryptoLibrary::issuerDisplayName(const X509* certificate) const {
  const X509_NAME* name = certificate != nullptr ? issuerName(certificate) : nullptr;
  if (name == nullptr) return std::nullopt;
  // A field that is absent, cannot be converted or is empty falls through to the next, so the
  // common name wins whenever it has text.
  for (const int field : {NID_commonName, NID_organizationName, NID_organizationalUnitName}) {
    const int index = nameIndexByNID(name, field, -1);
    if (index < 0) continue;
    unsigned char* text = nullptr;
    const int length = stringToUTF8(&text, nameEntryData(nameEntry(name, index)));
    if (length < 0) continue;
    std::string value(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    // OpenSSL allocated the text, so its own allocator must free it; CRYPTO_free is the function
    // behind the OPENSSL_free macro and takes a file and line.
    free(text, OPENSSL_FILE, OPENSSL_LINE);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<TrustedCertificateLocations> trustedCertificateLocations() {
  const CryptoLibrary* crypto = CryptoLibrary::get();
  if (crypto == nullptr) return std::nullopt;
  TrustedCertificateLocations locations;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* directories = std::getenv("SSL_CERT_DIR");
  locations.fromEnvironment = file != nullptr || directories != nullptr;
  locations.file = file != nullptr ? file : crypto->defaultCertificateFile();
  std::string list = directories != nullptr ? directories : crypto->defaultCertificateDirectory();
  std::size_t start = 0;
  // The list "a::b" gives a and b: the empty piece at 2 is skipped, and after b start becomes 5,
  // past the size of 4, which ends the loop. An empty list ends after one round with nothing
  // added.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) locations.directories.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return locations;
}

}  // namespace talvo::platform
