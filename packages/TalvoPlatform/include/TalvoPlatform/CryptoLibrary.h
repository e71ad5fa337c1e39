#pragma once
// libcrypto, loaded when first needed: most runs hash or encode nothing, and
// linking it costs every start its loading and relocating.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <vector>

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
  decltype(&X509_get_issuer_name) issuerName = nullptr;
  decltype(&X509_NAME_get_index_by_NID) nameIndexByNID = nullptr;
  decltype(&X509_NAME_get_entry) nameEntry = nullptr;
  decltype(&X509_NAME_ENTRY_get_data) nameEntryData = nullptr;
  decltype(&ASN1_STRING_to_UTF8) stringToUTF8 = nullptr;
  decltype(&CRYPTO_free) free = nullptr;
  decltype(&X509_get_default_cert_file) defaultCertificateFile = nullptr;
  decltype(&X509_get_default_cert_dir) defaultCertificateDirectory = nullptr;

  /// Who issued the certificate, as a user would name it: the issuer's common
  /// name, else its organisation, else its organisational unit.
  std::optional<std::string> issuerDisplayName(const X509* certificate) const;

  /// The library, loaded on the first call; null when it cannot be loaded.
  static const CryptoLibrary* get();
};

/// Where OpenSSL's default verification looks for trusted certificates:
/// SSL_CERT_FILE, else the library's default file; SSL_CERT_DIR (a colon
/// list), else its default directory, whose files are named by subject hash.
struct TrustedCertificateLocations {
  std::string file;
  std::vector<std::string> directories;
  /// Whether SSL_CERT_FILE or SSL_CERT_DIR chose them.
  bool fromEnvironment = false;
};
/// Nullopt when libcrypto cannot be loaded.
std::optional<TrustedCertificateLocations> trustedCertificateLocations();

}  // namespace talvo::platform
