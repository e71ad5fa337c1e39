#include "TalvoKit/Backend/TalvoAPI.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <QCoro/QCoroFuture>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>


#include "TalvoKit/Backend/ReplyFailure.h"
#include "TalvoKit/Backend/TalvoAPISupport.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::kit {

namespace {

using api::bytes;
using api::jsonBody;
using api::parseBody;

const QByteArray kJson = QByteArrayLiteral("application/json");

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1);
}

/// Hops a request with a body may take before it counts as lost.
constexpr int kMaxBodyRedirects = 10;

/// The reply's HTTP status, or nothing when no answer came.
std::optional<std::int64_t> httpStatus(const QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return std::nullopt;
  return status.toLongLong();
}

struct Redirect {
  std::int64_t status = 0;
  QUrl target;
};

/// The redirect an answer asks for, or nothing when it is no redirect.
std::optional<Redirect> redirectOf(const QNetworkReply& reply) {
  const std::int64_t status = httpStatus(reply).value_or(0);
  if (status < 300 || status > 308 || status == 304) return std::nullopt;
  const QUrl location = reply.attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
  if (location.isEmpty()) return std::nullopt;
  return Redirect{status, reply.url().resolved(location)};
}

[[noreturn]] void throwRefusedRedirect(std::int64_t status) {
  throw TalvoNetworkError(QNetworkReply::ProtocolFailure,
                          "The backend redirected the request (HTTP " + std::to_string(status) +
                              "), so it was not delivered.");
}

[[noreturn]] void throwTransportError(const QNetworkReply& reply) {
  // Qt ends a transfer that stalls past its time-out by cancelling it; a reply
  // that we or watchReply aborted was not timed out.
  QNetworkReply::NetworkError code = reply.error();
  if (headWasRefused(reply)) {
    code = QNetworkReply::ProtocolFailure;
  } else if (code == QNetworkReply::OperationCanceledError && !wasAbortedByCaller(reply)) {
    code = QNetworkReply::TimeoutError;
  }
  throw TalvoNetworkError(code, replyFailureSentence(reply));
}

TalvoNetworkError cancelledRequest() {
  return TalvoNetworkError(QNetworkReply::OperationCanceledError, "The request was cancelled.");
}

QNetworkAccessManager* liveSession(const QPointer<QNetworkAccessManager>& session) {
  if (session == nullptr) {
    throw TalvoNetworkError(QNetworkReply::OperationCanceledError, "The network session has ended.");
  }
  return session.data();
}

/// Every method but the safe ones may carry a body (a bodyless POST still means to post).
bool carriesBody(const QByteArray& method) { return method != "GET" && method != "HEAD"; }

bool hasSuccessStatus(const QNetworkReply& reply) {
  const std::optional<std::int64_t> status = httpStatus(reply);
  return status && *status >= 200 && *status <= 299;
}

/// Throws the error of an ended reply that did not bring a whole 2xx answer.
void throwUnlessSucceeded(const QNetworkReply& reply) {
  // Its status is not the answer's (an interim reply's, say).
  if (headWasRefused(reply)) throwTransportError(reply);
  const std::optional<std::int64_t> status = httpStatus(reply);
  if (!status) {
    if (reply.error() != QNetworkReply::NoError) throwTransportError(reply);
    throw TalvoHTTPError(0);
  }
  if (*status < 200 || *status > 299) throw TalvoHTTPError(*status);
  // A success status whose body did not arrive whole is a failed transfer.
  if (reply.error() != QNetworkReply::NoError) throwTransportError(reply);
}

/// What a streamed download shares with the reply's signal handlers.
struct BlobStream : std::enable_shared_from_this<BlobStream> {
  TalvoAPI::BlobSink sink;
  std::int64_t maxBytes = 0;
  std::int64_t received = 0;
  std::exception_ptr failure;
  /// Unfinished while the sink takes nothing more; the reply is not read meanwhile.
  std::optional<QFuture<void>> room;
  /// Counts the waits, so that only the first to hear of a wait's end reads on.
  std::uint64_t waits = 0;

  /// Hands on what has arrived, while the sink takes it; a failure aborts
  /// the reply and is kept.
  void drain(QNetworkReply& reply) {
    if (failure || room) return;
    try {
      const bool success = hasSuccessStatus(reply);
      const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
      if (success && announced.isValid() && announced.toLongLong() > maxBytes) throw TalvoBlobTooLargeError(maxBytes);
      while (reply.bytesAvailable() > 0) {
        const QByteArray chunk = reply.read(TalvoAPI::blobChunkBytes);
        if (chunk.isEmpty()) break;
        if (!success) continue;  // an error page is read and dropped
        received += chunk.size();
        if (received > maxBytes) throw TalvoBlobTooLargeError(maxBytes);
        QFuture<void> more = sink(QByteArrayView(chunk));
        if (!more.isFinished()) {
          waitForRoom(reply, std::move(more));
          return;
        }
      }
    } catch (...) {
      failure = std::current_exception();
      abortReply(&reply);
    }
  }

  /// Reads on once the sink has room; the watcher goes with the reply.
  void waitForRoom(QNetworkReply& reply, QFuture<void> more) {
    room = more;
    const std::uint64_t wait = ++waits;
    auto* watcher = new QFutureWatcher<void>(&reply);
    QObject::connect(watcher, &QFutureWatcherBase::finished, &reply,
                     [self = shared_from_this(), raw = &reply, watcher, wait] {
                       watcher->deleteLater();
                       self->readOn(*raw, wait);
                     });
    watcher->setFuture(std::move(more));
  }

  void readOn(QNetworkReply& reply, std::uint64_t wait) {
    if (!room || wait != waits) return;
    room.reset();
    drain(reply);
  }
};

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

QNetworkRequest TalvoAPI::prepare(const QByteArray& method, const std::string& path, const Options& options) const {
  QNetworkRequest request(requestURL(path, options.query));
  request.setTransferTimeout(static_cast<int>(options.timeout.count()));
  // Never follow a redirect to another origin: the account's headers would go with it.
  // A request with a body follows its redirects itself (see request()).
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, carriesBody(method)
                                                                     ? QNetworkRequest::ManualRedirectPolicy
                                                                     : QNetworkRequest::SameOriginRedirectPolicy);
  for (const auto& [name, value] : options.headers) TalvoBackend::setHeader(request, name, value);
  if (options.body) {
    TalvoBackend::setHeader(request, "Content-Type", options.contentType.toStdString());
  } else if (method != "GET" && method != "HEAD" && method != "DELETE") {
    // Servers refuse a bodyless POST or PUT without a length (411 or 400).
    request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
  }
  if (authorize_) authorize_(request);
  return request;
}

QCoro::Task<QByteArray> TalvoAPI::request(QByteArray method, std::string path, Options options) const {
  const TalvoAPI self = *this;
  QNetworkRequest request = self.prepare(method, path, options);
  const QUrl origin = request.url();
  for (int hop = 0;; ++hop) {
    QNetworkAccessManager* session = liveSession(self.session_);
    QPointer<QNetworkReply> reply = options.body ? session->sendCustomRequest(request, method, *options.body)
                                                 : session->sendCustomRequest(request, method);
    const auto release = qScopeGuard([reply] {
      if (reply) reply->deleteLater();
    });
    const bool ended = co_await awaitReply(reply.data());
    if (!ended || !reply) throw TalvoNetworkError(QNetworkReply::OperationCanceledError, "The request was cancelled.");
    // A request with a body goes on only where it keeps its method and body
    // (307, 308) within the origin: after 301, 302 or 303 it would become a GET,
    // and the body would never arrive while the call reported success. Each hop
    // is sent afresh, body and all, rather than left to Qt's own following,
    // which can end a delivered request in an unknown error.
    if (carriesBody(method) && reply->error() == QNetworkReply::NoError) {
      if (const std::optional<Redirect> redirect = redirectOf(*reply)) {
        if ((redirect->status != 307 && redirect->status != 308) || !sameOrigin(redirect->target, origin)) {
          throwRefusedRedirect(redirect->status);
        }
        if (hop >= kMaxBodyRedirects) {
          throw TalvoNetworkError(QNetworkReply::TooManyRedirectsError,
                                  "The backend redirected the request too many times, so it was not delivered.");
        }
        request.setUrl(redirect->target);
        continue;
      }
    }
    throwUnlessSucceeded(*reply);
    co_return reply->readAll();
  }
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
  const QByteArray blob = co_await self.request("GET", "api/v1/blobs/" + TalvoBackend::pathSegment(sha256),
                                                TalvoAPI::Options().withTimeout(std::chrono::seconds(30)));
  api::checkBlobDigest(blob, sha256, TalvoBlobDigestMismatchError::attachment);
  co_return blob;
}

QCoro::Task<void> TalvoAPI::streamBlob(std::string sha256, std::int64_t maxBytes, BlobSink sink,
                                       std::optional<Generation::Ticket> stop) const {
  const TalvoAPI self = *this;
  if (!TalvoBackend::isSha256Digest(sha256)) throw TalvoBadURLError();
  if (stop && !stop->isCurrent()) throw cancelledRequest();
  const QNetworkRequest request =
      self.prepare("GET", "api/v1/blobs/" + TalvoBackend::pathSegment(sha256),
                   TalvoAPI::Options().withTimeout(std::chrono::seconds(30)));
  QNetworkAccessManager* session = liveSession(self.session_);
  QPointer<QNetworkReply> reply = session->get(request);
  // The reply stops reading from the network while a chunk waits here.
  reply->setReadBufferSize(blobChunkBytes);
  auto stream = std::make_shared<BlobStream>();
  stream->sink = std::move(sink);
  stream->maxBytes = maxBytes;
  QNetworkReply* raw = reply.data();
  const auto onData = [stream, raw] { stream->drain(*raw); };
  const QMetaObject::Connection onMetaData = QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, onData);
  const QMetaObject::Connection onReadyRead = QObject::connect(raw, &QNetworkReply::readyRead, raw, onData);
  const auto release = qScopeGuard([reply, onMetaData, onReadyRead] {
    QObject::disconnect(onMetaData);
    QObject::disconnect(onReadyRead);
    if (reply) reply->deleteLater();
  });
  Generation::Watch stopping;
  if (stop) stopping = stop->onEnd([reply] { abortReply(reply.data()); });
  const bool ended = co_await awaitReply(reply.data());
  if (ended && reply) stream->drain(*reply);
  // The last bytes may have arrived while the sink was full.
  while (ended && reply && !stream->failure && stream->room) {
    const std::uint64_t wait = stream->waits;
    co_await QFuture<void>(*stream->room);
    if (!reply) break;
    stream->readOn(*reply, wait);
  }
  if (stream->failure) std::rethrow_exception(stream->failure);
  if (!ended || !reply) throw cancelledRequest();
  throwUnlessSucceeded(*reply);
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
