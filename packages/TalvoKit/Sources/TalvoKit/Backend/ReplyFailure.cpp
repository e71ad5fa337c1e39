#include "TalvoKit/Backend/ReplyFailure.h"

#include <chrono>
#include <optional>

#include <QHostAddress>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslError>

#include <openssl/x509_vfy.h>

#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoPlatform/CryptoLibrary.h"
#include "TalvoPlatform/Text.h"
#include "TalvoPlatform/TransferSentences.h"

namespace talvo::kit {

namespace {

namespace transfer = platform::transfer;

constexpr char kCertificateError[] = "talvoCertificateError";
constexpr char kCertificateIssuer[] = "talvoCertificateIssuer";
constexpr char kSecured[] = "talvoSecured";
/// Set on a reply ended at its head: the interim status, or 0 for a head without fields.
constexpr char kRefusedHead[] = "talvoRefusedHead";

/// Qt shows a head it dropped (more fields than it reads, say) as one without
/// any: the two cannot be told apart.
constexpr const char* kHeadWithoutFields = "The server's reply has no header fields, or more than Talvo can read.";

std::string interimReplySentence(int status) {
  return "The server sent an interim reply (HTTP " + std::to_string(status) + ") that Talvo cannot read past.";
}

/// OpenSSL's code for Qt's verification error, whose words the runtime uses.
std::optional<long> verifyCode(QSslError::SslError error, const QString& host) {
  switch (error) {
    case QSslError::UnableToGetIssuerCertificate: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    case QSslError::UnableToDecryptCertificateSignature: return X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE;
    case QSslError::UnableToDecodeIssuerPublicKey: return X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY;
    case QSslError::CertificateSignatureFailed: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case QSslError::CertificateNotYetValid: return X509_V_ERR_CERT_NOT_YET_VALID;
    case QSslError::CertificateExpired: return X509_V_ERR_CERT_HAS_EXPIRED;
    case QSslError::InvalidNotBeforeField: return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    case QSslError::InvalidNotAfterField: return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
    case QSslError::SelfSignedCertificate: return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
    case QSslError::SelfSignedCertificateInChain: return X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
    case QSslError::UnableToGetLocalIssuerCertificate: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case QSslError::UnableToVerifyFirstCertificate: return X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
    case QSslError::CertificateRevoked: return X509_V_ERR_CERT_REVOKED;
    case QSslError::InvalidCaCertificate: return X509_V_ERR_INVALID_CA;
    case QSslError::PathLengthExceeded: return X509_V_ERR_PATH_LENGTH_EXCEEDED;
    case QSslError::InvalidPurpose: return X509_V_ERR_INVALID_PURPOSE;
    case QSslError::CertificateUntrusted: return X509_V_ERR_CERT_UNTRUSTED;
    case QSslError::CertificateRejected: return X509_V_ERR_CERT_REJECTED;
    case QSslError::SubjectIssuerMismatch: return X509_V_ERR_SUBJECT_ISSUER_MISMATCH;
    case QSslError::AuthorityIssuerSerialNumberMismatch: return X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH;
    case QSslError::HostNameMismatch:
      return QHostAddress(host).isNull() ? X509_V_ERR_HOSTNAME_MISMATCH : X509_V_ERR_IP_ADDRESS_MISMATCH;
    default: return std::nullopt;
  }
}

std::optional<std::string> certificateFailure(const QNetworkReply& reply) {
  const QVariant error = reply.property(kCertificateError);
  if (!error.isValid()) return std::nullopt;
  const QString host = reply.url().host();
  const std::optional<long> code = verifyCode(static_cast<QSslError::SslError>(error.toInt()), host);
  const auto* crypto = platform::CryptoLibrary::get();
  if (!code || crypto == nullptr) return std::nullopt;
  std::optional<std::string> issuer;
  if (transfer::isUntrustedChain(*code)) {
    const QString name = reply.property(kCertificateIssuer).toString();
    if (!name.isEmpty()) issuer = name.toStdString();
  }
  return transfer::untrustedCertificateSentence(host.toStdString(), crypto->verifyErrorString(*code), issuer);
}

/// A failure before any answer on a route through `route`'s proxy. Qt reports
/// the proxy's answers to a tunnel request by texts of its own, which say
/// neither which proxy nor which variable.
std::optional<std::string> proxyFailure(const QNetworkReply& reply, const TalvoBackend::ProxyRoute& route) {
  const std::string& proxy = route.name;
  const std::string host = reply.url().host().toStdString();
  const bool tunnel = reply.url().scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0;
  const bool credentials = !route.proxy.user().isEmpty();
  const QString text = reply.errorString();
  const auto silence = [&] {
    return transfer::proxySilenceSentence(proxy, std::chrono::milliseconds(reply.request().transferTimeout()));
  };
  const bool secured = reply.property(kSecured).toBool();
  switch (reply.error()) {
    case QNetworkReply::ProxyAuthenticationRequiredError:
      return transfer::proxyCredentialsSentence(proxy, route.variable, credentials);
    case QNetworkReply::ProxyConnectionRefusedError:
      return transfer::proxyUnreachableSentence(proxy, "Connection refused.");
    case QNetworkReply::ProxyConnectionClosedError:
      return std::string(transfer::cutReplySentence);
    case QNetworkReply::ProxyTimeoutError:
      return silence();
    case QNetworkReply::OperationCanceledError:
      // Once TLS is up, the tunnel stands and the silence is the server's.
      if (tunnel && secured) return std::nullopt;
      return silence();
    case QNetworkReply::ConnectionRefusedError:
      // Through a tunnel, Qt's words for the proxy's 503.
      if (tunnel) return transfer::proxyRefusalSentence(proxy, host, 503);
      return transfer::proxyUnreachableSentence(proxy, "Connection refused.");
    case QNetworkReply::HostNotFoundError:
      // Qt names the request's host when the proxy's name is not found, and no
      // host for a proxy's 404 to a tunnel request.
      if (tunnel && !text.contains(reply.url().host())) return transfer::proxyRefusalSentence(proxy, host, 404);
      return transfer::proxyUnreachableSentence(proxy, "Name or service not known.");
    case QNetworkReply::RemoteHostClosedError:
      if (!tunnel) return std::string(transfer::cutReplySentence);
      return std::nullopt;
    case QNetworkReply::UnknownNetworkError:
      if (text == QLatin1String("Proxy connection refused")) {
        return transfer::proxyUnreachableSentence(proxy, "Connection refused.");
      }
      if (text == QLatin1String("Error parsing authentication request from proxy")) {
        return transfer::proxyCredentialsSentence(proxy, route.variable, credentials);
      }
      if (text == QLatin1String("Did not receive HTTP response from proxy")) {
        return std::string(transfer::notHTTPSentence);
      }
      // A status other than 200 and those above; Qt keeps no number.
      if (text == QLatin1String("Proxy denied connection") ||
          text == QLatin1String("Error communicating with HTTP proxy")) {
        return transfer::proxyRefusalSentence(proxy, host, std::nullopt);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> proxySilence(const QNetworkReply& reply, std::chrono::milliseconds waited) {
  if (reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return std::nullopt;
  const std::optional<TalvoBackend::ProxyRoute> route = TalvoBackend::proxyRoute(reply.url());
  if (!route || route->proxy.type() != QNetworkProxy::HttpProxy) return std::nullopt;
  // Once TLS is up, the tunnel stands and the silence is the server's.
  if (reply.property(kSecured).toBool()) return std::nullopt;
  return transfer::proxySilenceSentence(route->name, waited);
}

void watchReply(QNetworkReply* reply) {
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
    // The first is where verification stopped, as the runtime's TLS library reports it.
    if (errors.isEmpty() || reply->property(kCertificateError).isValid()) return;
    reply->setProperty(kCertificateError, static_cast<int>(errors.front().error()));
    reply->setProperty(kCertificateIssuer, errors.front().certificate().issuerDisplayName());
  });
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply] { reply->setProperty(kSecured, true); });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    // Over HTTP/1.x Qt skips only 100 Continue: any other interim reply (102,
    // 103) it takes for the answer and drops what the server sends after it.
    // Ending it also closes the connection, so the final reply never passes
    // for a later one. Over HTTP/2 the final head follows on the same stream.
    if (isInterim(*reply)) {
      if (reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) return;
      reply->setProperty(kRefusedHead, status.toInt());
      reply->abort();
      return;
    }
    // Qt drops a head past its bounds (100 fields, say) and reads on as if it
    // had none: what follows would pass for the body, or the reply would wait
    // for the time-out. A status with not one header field may be that head.
    if (!reply->rawHeaderList().isEmpty() || reply->isFinished()) return;
    reply->setProperty(kRefusedHead, 0);
    reply->abort();
  });
}

bool headWasRefused(const QNetworkReply& reply) { return reply.property(kRefusedHead).isValid(); }

bool isInterim(const QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() && status.toInt() >= 100 && status.toInt() < 200;
}

std::string replyFailureSentence(const QNetworkReply& reply) {
  const QNetworkReply::NetworkError error = reply.error();
  if (error == QNetworkReply::OperationCanceledError && wasAbortedByCaller(reply)) return "The request was cancelled.";
  if (headWasRefused(reply)) {
    const int interim = reply.property(kRefusedHead).toInt();
    return interim != 0 ? interimReplySentence(interim) : kHeadWithoutFields;
  }
  const bool answered = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
  if (const std::optional<TalvoBackend::ProxyRoute> route = TalvoBackend::proxyRoute(reply.url())) {
    if (route->refusal && error == QNetworkReply::ProxyNotFoundError) return *route->refusal;
    if (!answered && route->proxy.type() == QNetworkProxy::HttpProxy) {
      if (auto sentence = proxyFailure(reply, *route)) return *sentence;
    }
  }
  if (error == QNetworkReply::SslHandshakeFailedError) {
    if (auto sentence = certificateFailure(reply)) return *sentence;
  }
  if (error == QNetworkReply::OperationCanceledError) {
    // Qt ends a transfer that stalls past its time-out by cancelling it.
    return "The request timed out.";
  }
  return platform::asSentence(reply.errorString().toStdString());
}

}  // namespace talvo::kit
