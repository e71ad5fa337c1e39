#include "TalvoKit/Backend/TalvoAPI.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>


#include "TalvoKit/Backend/TalvoAPISupport.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::kit {

namespace {

using api::bytes;
using api::jsonBody;
using api::parseBody;

const QByteArray kJson = QByteArrayLiteral("application/json");

[[noreturn]] void throwTransportError(const QNetworkReply& reply) {
  // Qt ends a transfer that stalls past its time-out by cancelling it; a reply
  // that we aborted ourselves (abortReply) was not timed out.
  if (reply.error() == QNetworkReply::OperationCanceledError) {
    if (!wasAbortedByCaller(reply)) throw TalvoNetworkError(QNetworkReply::TimeoutError, "The request timed out.");
    throw TalvoNetworkError(QNetworkReply::OperationCanceledError, "The request was cancelled.");
  }
  throw TalvoNetworkError(reply.error(), reply.errorString().toStdString());
}

}  // namespace

TalvoAPI::TalvoAPI(QUrl baseURL, QNetworkAccessManager* session, Authorize authorize)
    : baseURL_(std::move(baseURL)), session_(session), authorize_(std::move(authorize)) {}

QUrl TalvoAPI::requestURL(const std::string& path, const std::vector<QueryItem>& query) const {
  if (!TalvoBackend::isAcceptedBaseURL(baseURL_)) throw TalvoBadURLError();
  QUrl url = TalvoBackend::joinURL(baseURL_, path);

  if (!query.empty()) {
    QString text;
    for (const QueryItem& item : query) {
      if (!text.isEmpty()) text += QLatin1Char('&');
      text += QString::fromStdString(platform::percentEncodeQueryValue(item.name)) + QLatin1Char('=') +
              QString::fromStdString(platform::percentEncodeQueryValue(item.value));
    }
    url.setQuery(text, QUrl::TolerantMode);
  }
  if (!url.isValid()) throw TalvoBadURLError();
  return url;
}

QCoro::Task<QByteArray> TalvoAPI::request(QByteArray method, std::string path) const {
  return request(std::move(method), std::move(path), Options());
}

QCoro::Task<QByteArray> TalvoAPI::request(QByteArray method, std::string path, Options options) const {
  const TalvoAPI self = *this;
  QNetworkRequest request(self.requestURL(path, options.query));
  request.setTransferTimeout(static_cast<int>(options.timeout.count()));
  // Never follow a redirect to another origin: the account's headers would go with it.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  for (const auto& [name, value] : options.headers) TalvoBackend::setHeader(request, name, value);
  if (options.body) {
    TalvoBackend::setHeader(request, "Content-Type", options.contentType.toStdString());
  } else if (method != "GET" && method != "HEAD" && method != "DELETE") {
    // Servers refuse a bodyless POST or PUT without a length (411 or 400).
    request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
  }
  if (self.authorize_) self.authorize_(request);

  QNetworkAccessManager* session = self.session_.data();
  if (session == nullptr) {
    throw TalvoNetworkError(QNetworkReply::OperationCanceledError, "The network session has ended.");
  }
  QPointer<QNetworkReply> reply = options.body ? session->sendCustomRequest(request, method, *options.body)
                                               : session->sendCustomRequest(request, method);
  const auto release = qScopeGuard([reply] {
    if (reply) reply->deleteLater();
  });
  const bool ended = co_await awaitReply(reply.data());
  if (!ended || !reply) throw TalvoNetworkError(QNetworkReply::OperationCanceledError, "The request was cancelled.");

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    if (reply->error() != QNetworkReply::NoError) throwTransportError(*reply);
    throw TalvoHTTPError(0);
  }
  const std::int64_t code = status.toLongLong();
  if (code < 200 || code > 299) throw TalvoHTTPError(code);
  // A success status whose body did not arrive whole is a failed transfer.
  if (reply->error() != QNetworkReply::NoError) throwTransportError(*reply);
  co_return reply->readAll();
}

QCoro::Task<SlowAgentContextsResponse> TalvoAPI::fetchContexts() const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("GET", "api/v1/contexts");
  co_return SlowAgentContextsResponse::fromJson(parseBody(body));
}

QCoro::Task<SlowAgentContextsResponse> TalvoAPI::setActiveContext(std::string name) const {
  const TalvoAPI self = *this;
  const QByteArray payload = jsonBody({{"context", name}});
  const QByteArray body =
      co_await self.request("PUT", "api/v1/contexts/active", TalvoAPI::Options().withBody(payload, kJson));
  co_return SlowAgentContextsResponse::fromJson(parseBody(body));
}

QCoro::Task<void> TalvoAPI::clearContext(std::string name, bool skipWrapUp) const {
  const TalvoAPI self = *this;
  std::vector<QueryItem> query;
  if (skipWrapUp) query.push_back({"skip_wrap_up", "true"});
  co_await self.request("POST", "api/v1/contexts/" + TalvoBackend::pathSegment(name) + "/clear",
                        TalvoAPI::Options().withQuery(std::move(query)));
}

QCoro::Task<SlowAgentContextsResponse> TalvoAPI::deleteContext(std::string name) const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("DELETE", "api/v1/contexts/" + TalvoBackend::pathSegment(name));
  co_return SlowAgentContextsResponse::fromJson(parseBody(body));
}

QCoro::Task<SlowAgentContextsResponse> TalvoAPI::setContextVoice(std::string name,
                                                                 std::optional<std::string> voice) const {
  const TalvoAPI self = *this;
  platform::Json payload = platform::Json::object();
  payload["voice"] = voice ? platform::Json(*voice) : platform::Json(nullptr);
  const std::string path = "api/v1/contexts/" + TalvoBackend::pathSegment(name) + "/voice";
  const QByteArray body = co_await self.request("PUT", path, TalvoAPI::Options().withBody(jsonBody(payload), kJson));
  co_return SlowAgentContextsResponse::fromJson(parseBody(body));
}

QCoro::Task<std::vector<TTSVoice>> TalvoAPI::fetchVoices() const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("GET", "api/v1/tts/voices");
  co_return TTSVoiceCatalog::fromJson(parseBody(body)).voices;
}

QCoro::Task<PermissionPrompt> TalvoAPI::permissionPrompt(std::string pendingID, std::optional<bool> allow) const {
  const TalvoAPI self = *this;
  if (!platform::isUuid(pendingID)) throw TalvoBadURLError();
  const std::string path = "api/v1/permission_prompt/" + TalvoBackend::pathSegment(pendingID);
  QByteArray body;
  if (allow) {
    const QByteArray payload = jsonBody({{"behavior", *allow ? "allow" : "deny"}});
    body = co_await self.request("POST", path + "/respond", TalvoAPI::Options().withBody(payload, kJson));
  } else {
    body = co_await self.request("GET", path);
  }
  co_return PermissionPrompt::fromJson(parseBody(body));
}

QCoro::Task<QByteArray> TalvoAPI::fetchBlob(std::string sha256) const {
  const TalvoAPI self = *this;
  if (!TalvoBackend::isSha256Digest(sha256)) throw TalvoBadURLError();
  co_return co_await self.request("GET", "api/v1/blobs/" + TalvoBackend::pathSegment(sha256),
                                  TalvoAPI::Options().withTimeout(std::chrono::seconds(30)));
}

QCoro::Task<std::vector<SlowAgentContext>> TalvoAPI::fetchContextHealth() const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("GET", "api/v1/contexts/health");
  const platform::Json json = parseBody(body);
  std::vector<SlowAgentContext> contexts;
  for (const platform::Json& entry : platform::strict::requiredArray(platform::strict::object(json), "contexts")) {
    contexts.push_back(SlowAgentContext::fromJson(entry));
  }
  co_return contexts;
}

QCoro::Task<AccountUsage> TalvoAPI::fetchAccountUsage() const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("GET", "api/v1/account/usage");
  co_return AccountUsage::fromJson(parseBody(body));
}

QCoro::Task<std::vector<PlanUsageWindow>> TalvoAPI::fetchPlanUsage() const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("GET", "api/v1/usage");
  co_return PlanUsageResponse::fromJson(parseBody(body)).usage;
}

}  // namespace talvo::kit
