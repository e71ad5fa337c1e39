/*
 * Builds the sentences that tell a user why a transfer failed at the proxy or at the certificate
 * check. The functions keep no state: each makes its text from its arguments alone, and optional
 * arguments choose between a fuller and a shorter wording. isUntrustedChain tells the OpenSSL
 * verification errors about a missing trusted issuer from the others.
 */
#include "TalvoPlatform/TransferSentences.h"

#include <openssl/x509_vfy.h>

namespace talvo::platform::transfer {

std::string secondsText(std::chrono::milliseconds timeout) {
  // Rounds to the nearest tenth and leaves out a zero decimal: 1250 ms gives 13 tenths and "1.3
  // s", 2000 ms gives "2 s", 40 ms gives "0 s".
  const long long tenths = (timeout.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " s";
}

std::string proxyCredentialsSentence(const std::string& proxy, const std::string& variable, bool credentialsGiven) {
  if (!credentialsGiven) return "The proxy " + proxy + " asks for a user name and password: add them to " + variable + ".";
  return "The proxy " + proxy + " refused the user name and password in " + variable + ".";
}

std::string proxyRefusalSentence(const std::string& proxy, const std::string& host, std::optional<int> status) {
  // An empty status equals none of these numbers, so it falls through to the next test.
  if (status == 502 || status == 503 || status == 504) return "The proxy " + proxy + " could not reach " + host + ".";
  if (!status) return "The proxy " + proxy + " refused the connection to " + host + ".";
  return "The proxy " + proxy + " refused the connection to " + host + " (status " + std::to_string(*status) + ").";
}

std::string proxySilenceSentence(const std::string& proxy, std::chrono::milliseconds timeout) {
  return "The proxy " + proxy + " did not answer within " + secondsText(timeout) + ".";
}

std::string proxyUnreachableSentence(const std::string& proxy, const std::string& reason) {
  // No full stop is added after the reason, unlike in untrustedCertificateSentence.
  return "Cannot reach the proxy " + proxy + ": " + reason;
}

std::string untrustedCertificateSentence(const std::string& host, const std::string& reason,
                                         const std::optional<std::string>& issuer) {
  if (!issuer) return "The certificate of " + host + " is not trusted: " + reason + ".";
  return "The certificate of " + host + ", issued by “" + *issuer + "”, is not trusted: " + reason + ".";
}

bool isUntrustedChain(long verifyError) {
  switch (verifyError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    // Other failures, such as an expired certificate, do not turn on who issued it.
    default:
      return false;
  }
}

}  // namespace talvo::platform::transfer
