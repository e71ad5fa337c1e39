#pragma once
// The REST client of the hosted backend. Every call goes through request(),
// keeps no state and never retries.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "TalvoKit/Backend/DesktopPairing.h"
#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/LedgerPage.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Backend/SlowAgentContextsService.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Cards/AccountUsage.h"
#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoKit/Cards/PlanUsageWindow.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Voice/PlaybackRouting.h"
#include "TalvoKit/Voice/VoiceTurn.h"

class QNetworkAccessManager;

namespace talvo::kit {

struct QueryItem {
  std::string name;
  std::string value;
  bool operator==(const QueryItem&) const = default;
};

/// A client value: copies share the session. Every call takes its arguments
/// by value and copies the client before its first suspension, so neither the
/// caller's locals nor the TalvoAPI value need to outlive the call.
class TalvoAPI : public SlowAgentContextsService {
 public:
  /// Runs on every request just before it is sent (the session adds the
  /// account's headers here). Never runs when the request could not be formed.
  using Authorize = kit::Authorize;

  static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(15);

  /// What a request carries besides its method and path. Chain the setters
  /// (`Options().withBody(json, type)`) or fill it in its own statement: a
  /// braced list inside a co_await expression is miscompiled.
  struct Options {
    std::vector<QueryItem> query;
    HeaderMap headers;
    std::optional<QByteArray> body;
    QByteArray contentType;
    std::chrono::milliseconds timeout = defaultTimeout;

    Options withQuery(std::vector<QueryItem> items) && {
      query = std::move(items);
      return std::move(*this);
    }
    Options withHeaders(HeaderMap values) && {
      headers = std::move(values);
      return std::move(*this);
    }
    Options withBody(QByteArray bytes, QByteArray type) && {
      body = std::move(bytes);
      contentType = std::move(type);
      return std::move(*this);
    }
    Options withTimeout(std::chrono::milliseconds value) && {
      timeout = value;
      return std::move(*this);
    }
  };

  /// The session is not owned; it must outlive every call in flight.
  TalvoAPI(QUrl baseURL, QNetworkAccessManager* session, Authorize authorize = {});

  const QUrl& baseURL() const { return baseURL_; }
  QNetworkAccessManager* session() const { return session_; }
  const Authorize& authorize() const { return authorize_; }

  /// The one request recipe. `path` is relative to the base URL; every outside
  /// value in it must come from TalvoBackend::pathSegment. Returns the body of
  /// a 2xx answer. Throws TalvoBadURLError before sending anything when no URL
  /// can be formed or a header breaks the header rule, TalvoNetworkError when the transfer fails, TalvoHTTPError
  /// for any other status.
  QCoro::Task<QByteArray> request(QByteArray method, std::string path, Options options) const;
  QCoro::Task<QByteArray> request(QByteArray method, std::string path) const;

  /// The request URL for a path and query, or TalvoBadURLError.
  QUrl requestURL(const std::string& path, const std::vector<QueryItem>& query) const;

  // Contexts and voices.
  QCoro::Task<SlowAgentContextsResponse> fetchContexts() const override;
  QCoro::Task<SlowAgentContextsResponse> setActiveContext(std::string name) const override;
  QCoro::Task<void> clearContext(std::string name, bool skipWrapUp) const override;
  QCoro::Task<SlowAgentContextsResponse> deleteContext(std::string name) const override;
  QCoro::Task<SlowAgentContextsResponse> setContextVoice(std::string name,
                                                         std::optional<std::string> voice) const override;
  QCoro::Task<std::vector<TTSVoice>> fetchVoices() const override;

  /// Fetches the prompt without a decision; answers it with one. The
  /// identifier must be a UUID (either case), else TalvoBadURLError.
  QCoro::Task<PermissionPrompt> permissionPrompt(std::string pendingID, std::optional<bool> allow = std::nullopt) const;
  /// The blob's bytes; the digest must be 64 hexadecimal digits (either case),
  /// and bytes that do not hash to it are TalvoBlobDigestMismatchError.
  QCoro::Task<QByteArray> fetchBlob(std::string sha256) const;
  /// At most this much of a streamed blob is held at once.
  static constexpr qsizetype blobChunkBytes = 64 * 1024;
  /// Receives a streamed blob piece by piece; a throw ends the download. It
  /// answers with a future that finishes once it takes more: the transfer
  /// stops reading from the network meanwhile, and nobody waits for it.
  using BlobSink = std::function<QFuture<void>(QByteArrayView chunk)>;
  /// The blob's bytes handed to `sink` as they arrive, never more than
  /// blobChunkBytes at a time, so memory stays bounded whatever the size. A
  /// blob over `maxBytes` (announced or as it arrives) ends with
  /// TalvoBlobTooLargeError. Errors as for request(). Once `stop` stops
  /// being current the transfer is aborted: "The request was cancelled.".
  QCoro::Task<void> streamBlob(std::string sha256, std::int64_t maxBytes, BlobSink sink,
                               std::optional<Generation::Ticket> stop = std::nullopt) const;
  QCoro::Task<std::vector<SlowAgentContext>> fetchContextHealth() const;
  QCoro::Task<AccountUsage> fetchAccountUsage() const;
  QCoro::Task<std::vector<PlanUsageWindow>> fetchPlanUsage() const;

  // Typed turns and ledger pages.
  /// Posts a typed turn as a multipart form; `clientEventID` must be a UUID.
  QCoro::Task<void> sendTypedTurn(std::string text, std::string context, std::string clientEventID,
                                  platform::TimePoint submittedAt) const;
  /// The typed-turn form with the given boundary.
  static QByteArray typedTurnBody(const std::string& text, const std::string& context,
                                  const std::string& clientEventID, platform::TimePoint submittedAt,
                                  const std::string& boundary);
  /// One page of the ledger, newest first.
  QCoro::Task<LedgerPage> fetchLedger(std::int64_t limit, std::optional<std::string> before,
                                      std::vector<std::string> eventTypes) const;

  // Desktop pairing. The recipe refuses a backend that is neither https nor
  // http to this machine, so a poll answer's token never travels in the clear.
  QCoro::Task<DesktopPairCode> createDesktopPairCode(std::string hostname, std::string hostID,
                                                     std::string appVersion) const;
  QCoro::Task<DesktopPairPoll> pollDesktopPairCode(std::string secret) const;
  QCoro::Task<DesktopPairPreview> previewDesktopPairCode(std::string code) const;
  QCoro::Task<void> approveDesktopPairCode(std::string code) const;
  QCoro::Task<DesktopStatus> fetchDesktops() const;
  QCoro::Task<void> unlinkDesktop(std::string hostID) const;
  QCoro::Task<std::string> authenticatedUserID() const;

  // Voice loop and reply playback routing (defined under Voice/). Identifiers
  // from events go into paths as one segment each.
  /// One multipart POST with a fresh boundary; a resend of the same turn
  /// repeats every value.
  QCoro::Task<void> sendVoiceTurn(VoiceTurn turn) const;
  QCoro::Task<void> postRecordingState(bool started, QUuid turnID, platform::TimePoint startedAt) const;
  /// Whether messages are held.
  QCoro::Task<bool> fetchMessageHold() const;
  /// Inline audio without a request, else the audio blob (a digest that is not
  /// 64 hexadecimal digits is TalvoBadURLError; bytes that do not hash to it
  /// are TalvoBlobDigestMismatchError), else the speech endpoint.
  QCoro::Task<QByteArray> replyAudio(LedgerEvent event) const;
  QCoro::Task<void> postPlayback(LedgerEvent event, std::string deviceID, std::string outcome, bool headphones) const;
  /// Does nothing when the payload lacks text "digest_id" and "item_id".
  QCoro::Task<void> markDigestHeard(LedgerEvent event) const;
  QCoro::Task<void> postPlaybackPresence(std::string deviceID, bool headphones) const;
  QCoro::Task<PlaybackClaimAnswer> claimReplyPlayback(std::string eventID, std::string deviceID,
                                                      bool headphones) const;
  QCoro::Task<PlaybackLeaseAnswer> reportPlaybackLease(std::string eventID, std::string deviceID, bool playing,
                                                       std::optional<std::string> reason) const;

 private:
  /// The request recipe without sending: URL, time-out, headers, authorization.
  QNetworkRequest prepare(const QByteArray& method, const std::string& path, const Options& options) const;

  QUrl baseURL_;
  QPointer<QNetworkAccessManager> session_;
  Authorize authorize_;
};

}  // namespace talvo::kit
