#pragma once
// How a failed transfer is told, one set of sentences for the runtime and the
// app: a proxy is named as "host:port" with the variable that set it, which is
// what a user edits to fix it.
#include <chrono>
#include <optional>
#include <string>

namespace talvo::platform::transfer {

inline constexpr const char* cutReplySentence = "The connection closed before the whole reply arrived.";
inline constexpr const char* headTooLongSentence = "The server's reply headers are too long.";
inline constexpr const char* notHTTPSentence = "The server's reply is not valid HTTP.";

/// "2 s", "0.3 s": a time-out as a user reads it.
std::string secondsText(std::chrono::milliseconds timeout);

/// A 407 answer: the proxy wants credentials, or refused the ones given.
std::string proxyCredentialsSentence(const std::string& proxy, const std::string& variable, bool credentialsGiven);
/// The proxy answered a tunnel request with `status` (none when it is not
/// known): 502, 503 and 504 say it could not reach the host.
std::string proxyRefusalSentence(const std::string& proxy, const std::string& host, std::optional<int> status);
std::string proxySilenceSentence(const std::string& proxy, std::chrono::milliseconds timeout);
/// No connection to the proxy; `reason` is a sentence ("Connection refused.").
std::string proxyUnreachableSentence(const std::string& proxy, const std::string& reason);

/// The certificate chain of `host` failed verification for `reason` (the TLS
/// library's words); `issuer` names who issued the chain's last certificate
/// when the chain does not lead to a trusted authority (a TLS-intercepting
/// proxy's own authority, say), so a user can tell which one to install.
std::string untrustedCertificateSentence(const std::string& host, const std::string& reason,
                                         const std::optional<std::string>& issuer);
/// Whether a verification failure (OpenSSL's X509_V_ERR_* code) is one of a
/// chain that leads to no trusted authority.
bool isUntrustedChain(long verifyError);

}  // namespace talvo::platform::transfer
