// The backend calls of the spoken-turn loop.
#include <algorithm>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoAPISupport.h"
#include "TalvoKit/Voice/VoiceCallErrors.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {

using platform::Json;

namespace {

using api::jsonBody;
using api::parseBody;

const QByteArray kCallsContentType = api::kJSONContentType;

/// Standard Base64 with padding and nothing else: no white space, no prefix.
std::optional<QByteArray> strictBase64(const std::string& text) {
  // Qt's decoder also accepts text without padding, so the length is checked here: "QUI=" decodes
  // to "AB", while "QUI" is refused. Empty text passes and gives an empty array.
  if (text.size() % 4 != 0) return std::nullopt;
  // Without the abort flag Qt skips characters outside the alphabet and decodes the rest, which
  // would turn damaged text into damaged audio.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::Base64Encoding |
                                                                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

QCoro::Task<void> TalvoAPI::sendVoiceTurn(VoiceTurn turn) const {
  // A coroutine keeps only a pointer to its object, so it copies the API into its own frame; the
  // caller's object may be gone when the request resumes it. The other calls here do the same.
  const TalvoAPI self = *this;
  const std::string boundary = platform::makeUuid();
  // The body and the Content-Type header below must carry the same boundary, or the server can't
  // split the parts.
  const QByteArray body = voiceTurnMultipartBody(turn, boundary);
  co_await self.request(
      "POST", "api/v1/events/turn",
      TalvoAPI::Options()
          .withBody(body, QByteArray("multipart/form-data; boundary=") + QByteArray::fromStdString(boundary))
          .withTimeout(std::chrono::seconds(120)));
}

QCoro::Task<void> TalvoAPI::postRecordingState(bool started, QUuid turnID, platform::TimePoint startedAt) const {
  const TalvoAPI self = *this;
  // "turn_id" is written by uuidText, as in the turn upload, so both requests name the turn with
  // identical text.
  const Json body{{"state", started ? "started" : "stopped"},
                  {"recorder", "mac"},
                  {"turn_id", uuidText(turnID)},
                  {"started_at", platform::formatIso8601(startedAt)}};
  co_await self.request("POST", "api/v1/events/recording_state", TalvoAPI::Options().withBody(jsonBody(body), kCallsContentType));
}

QCoro::Task<bool> TalvoAPI::fetchMessageHold() const {
  const TalvoAPI self = *this;
  const QByteArray answer = co_await self.request("GET", "api/v1/away_mode");
  const Json json = parseBody(answer);
  if (json.is_object()) {
    // A missing "enabled", or one such as 1 or "true", throws instead of counting as off, so the
    // caller can tell an unreadable answer from a hold that is not set.
    auto enabled = json.find("enabled");
    if (enabled != json.end() && enabled->is_boolean()) co_return enabled->get<bool>();
  }
  throw TalvoUnreadableAnswerError();
}

// Tries the sources from cheapest to dearest: audio inside the event needs no request, a stored
// blob needs a download, and only a reply with neither asks the backend for speech.
QCoro::Task<QByteArray> TalvoAPI::replyAudio(LedgerEvent event) const {
  const TalvoAPI self = *this;
  if (auto inline_ = event.inlineAudioData()) co_return *inline_;
  if (auto sha = event.audioBlobSHA()) {
    // The digest comes from the payload: only a real SHA-256 goes into the path.
    if (!TalvoBackend::isSha256Digest(*sha)) throw TalvoBadURLError();
    const QByteArray blob = co_await self.request("GET", "api/v1/blobs/" + TalvoBackend::pathSegment(*sha),
                                                  TalvoAPI::Options().withTimeout(std::chrono::seconds(60)));
    // A clip cut on the way would play cut and be reported played.
    api::checkBlobDigest(blob, *sha, TalvoBlobDigestMismatchError::replyAudio);
    co_return blob;
  }
  const std::string path = "api/v1/responses/" + TalvoBackend::pathSegment(event.id()) + "/tts";
  // No body and no type; request() states the empty length a bodyless POST needs.
  const QByteArray answer =
      co_await self.request("POST", path, TalvoAPI::Options().withTimeout(std::chrono::seconds(90)));
  const Json json = parseBody(answer);
  if (auto text = platform::lenient::string(json, "audio_base64")) {
    // Text that is not strict Base64 falls through to the same error as a missing field.
    if (auto audio = strictBase64(*text)) co_return *audio;
  }
  throw TalvoUndecodableAudioError();
}

QCoro::Task<void> TalvoAPI::postPlayback(LedgerEvent event, std::string deviceID, std::string outcome,
                                         bool headphones) const {
  const TalvoAPI self = *this;
  // Made anew in each call and used both as "play_id" and inside "event_id", so the two agree.
  // Calling this twice for one reply therefore posts two separate events.
  const std::string playID = platform::makeUuid();
  const Json payload{{"agent_response_event_id", event.id()},
                     {"agent", event.agentType().value_or("fast")},
                     {"device_class", "mac"},
                     {"device_id", deviceID},
                     {"source", "autoplay"},
                     {"outcome", outcome},
                     {"play_id", playID},
                     {"headphones_connected", headphones}};
  const Json envelope{{"event_id", "client-playback-" + playID},
                      {"event_type", "client_playback"},
                      {"source", "mac"},
                      {"payload", payload}};
  co_await self.request("POST", "api/v1/events", TalvoAPI::Options().withBody(jsonBody(envelope), kCallsContentType));
}

QCoro::Task<void> TalvoAPI::markDigestHeard(LedgerEvent event) const {
  const TalvoAPI self = *this;
  const Json* payload = event.payloadObject();
  // A reply that lacks a payload or either identifier is not a digest item to mark, so the call
  // ends without a request and without an error.
  if (payload == nullptr) co_return;
  const auto digest = platform::lenient::string(*payload, "digest_id");
  const auto item = platform::lenient::string(*payload, "item_id");
  if (!digest || !item) co_return;
  // Both identifiers come from the payload, so each is passed through pathSegment before it
  // becomes part of the path.
  const std::string path = "api/v1/digests/" + TalvoBackend::pathSegment(*digest) + "/items/" +
                           TalvoBackend::pathSegment(*item) + "/heard";
  co_await self.request("POST", path, TalvoAPI::Options().withBody(QByteArrayLiteral("{}"), kCallsContentType));
}

}  // namespace talvo::kit
