/*
 * Builds ledger events from received JSON or from local input, and gives them equality, hashing
 * and a shared decoded payload. Received entries pass through fromDict, which settles the payload
 * text first and then reads the client event ID out of it; local drafts and acknowledgments
 * compose their payload and go straight to the constructor. The payload text has no setter, which
 * lets an event and its copies share one lazily filled cache. Views elsewhere reach the decoded
 * object through payloadObject().
 */
#include "TalvoKit/Backend/LedgerEvent.h"

#include <algorithm>
#include <functional>

#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit {

using platform::Json;

// Only the text of the first call is parsed; later calls get the stored result whatever they pass.
// One cache must therefore serve one payload text. Since decoded_ is not assigned again after that
// first call, the returned pointer can be used after the lock is released.
const Json* LedgerPayloadCache::object(std::string_view payloadJSON) {
  std::lock_guard guard(lock_);
  if (!decodedOnce_) {
    decodedOnce_ = true;
    // A failed decode is remembered too, so a bad payload is parsed once.
    auto parsed = platform::tryParseJson(payloadJSON);
    if (parsed && parsed->is_object()) decoded_ = std::move(*parsed);
  }
  return decoded_ ? &*decoded_ : nullptr;
}

LedgerEvent::LedgerEvent(std::string id, std::string eventType, std::optional<std::string> source,
                         platform::TimePoint createdAt, std::string payloadJSON, bool isLocalDraft,
                         std::optional<std::string> clientEventID, bool createdAtIsExact)
    : id_(std::move(id)),
      eventType_(std::move(eventType)),
      source_(std::move(source)),
      createdAt_(createdAt),
      payloadJSON_(std::move(payloadJSON)),
      isLocalDraft_(isLocalDraft),
      clientEventID_(std::move(clientEventID)),
      createdAtIsExact_(createdAtIsExact),
      payloadCache_(std::make_shared<LedgerPayloadCache>()) {}

namespace {

// Turns a failed dump into an absent value so each caller picks its fallback: compactOrEmptyObject
// uses "{}", while the blob reference merge in fromDict keeps the text it had.
std::optional<std::string> compactJson(const Json& value) {
  try {
    return platform::dumpJson(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string compactOrEmptyObject(const Json& value) { return compactJson(value).value_or("{}"); }

// Upper-cases ASCII letters only and leaves other characters alone, without checking that the text
// is a UUID: "ab-1c" becomes "AB-1C".
std::string canonicalUuid(std::string_view uuid) {
  std::string text(uuid);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return text;
}

}  // namespace

std::optional<LedgerEvent> LedgerEvent::fromDict(const Json& entry) {
  namespace lenient = platform::lenient;
  auto id = lenient::string(entry, "id");
  auto eventType = lenient::string(entry, "event_type");
  auto createdAtText = lenient::string(entry, "created_at");
  if (!id || !eventType || !createdAtText) return std::nullopt;

  auto parsedTime = parseTimestamp(*createdAtText);
  auto source = lenient::string(entry, "source");

  // A string payload is taken as it stands, even if it is not JSON, and an object is dumped
  // compactly. A missing payload or one of another type, such as an array or null, stays "{}".
  std::string payloadText = "{}";
  if (auto it = entry.find("payload"); it != entry.end()) {
    if (it->is_string()) {
      payloadText = it->get<std::string>();
    } else if (it->is_object()) {
      payloadText = compactOrEmptyObject(*it);
    }
  }

  // The ledger may send blob references beside the payload; the views look
  // for them inside it.
  if (const Json* refs = payload::listOfObjects(entry, "blob_refs"); refs && !refs->empty()) {
    auto parsed = platform::tryParseJson(payloadText);
    // References already inside the payload win over those beside it. A payload that does not
    // parse as an object is left untouched.
    if (parsed && parsed->is_object() && !parsed->contains("blob_refs")) {
      (*parsed)["blob_refs"] = *refs;
      if (auto merged = compactJson(*parsed)) payloadText = std::move(*merged);
    }
  }

  std::optional<std::string> clientEventID;
  // Read from the final text, so string and object payloads are treated alike. This parse is
  // separate from the event's cache, which does not exist yet.
  if (auto parsed = platform::tryParseJson(payloadText); parsed && parsed->is_object()) {
    clientEventID = lenient::string(*parsed, "client_event_id");
  }

  // An unreadable timestamp does not drop the event: it gets the current time, and
  // createdAtIsExact is false so that readers can tell the difference.
  return LedgerEvent(std::move(*id), std::move(*eventType), std::move(source),
                     parsedTime.value_or(std::chrono::system_clock::now()), std::move(payloadText),
                     false, std::move(clientEventID), parsedTime.has_value());
}

// Tries the text as written first, then with blanks turned into "T", so "2024-05-01 10:00:00" is
// retried as "2024-05-01T10:00:00". Each round tries fractional seconds before whole ones.
std::optional<platform::TimePoint> LedgerEvent::parseTimestamp(std::string_view text) {
  if (auto t = platform::parseIso8601WithFraction(text)) return t;
  if (auto t = platform::parseIso8601WholeSeconds(text)) return t;
  std::string replaced(text);
  std::replace(replaced.begin(), replaced.end(), ' ', 'T');
  if (auto t = platform::parseIso8601WithFraction(replaced)) return t;
  return platform::parseIso8601WholeSeconds(replaced);
}

// The canonical UUID serves both as the suffix of the ID and as the client event ID, so
// stableIdentity() returns the bare UUID, not the "local-draft-" form. The payload itself carries
// no client_event_id.
LedgerEvent LedgerEvent::localDraft(std::string_view uuid, const std::string& text,
                                    const std::optional<std::string>& audioPath,
                                    bool isPlaceholder, platform::TimePoint createdAt) {
  const std::string canonical = canonicalUuid(uuid);
  Json payload = Json::object();
  payload["transcript"] = text;
  payload["source"] = "local_whisper";
  payload["is_placeholder"] = isPlaceholder;
  if (audioPath) payload["local_audio_path"] = *audioPath;
  return LedgerEvent("local-draft-" + canonical, "speech", "user_local", createdAt,
                     compactOrEmptyObject(payload), true, canonical, true);
}

// Not marked as a draft, although made locally. The client event ID is optional and, when given,
// goes into both the field and the payload so that the two agree.
LedgerEvent LedgerEvent::localAgentAcknowledgment(std::string_view uuid, const std::string& message,
                                                  platform::TimePoint createdAt,
                                                  const std::optional<std::string>& clientEventID) {
  Json payload = Json::object();
  payload["agent"] = "fast";
  payload["message"] = message;
  payload["local_tts_only"] = true;
  payload["offline_acknowledgment"] = true;
  payload["source"] = "local";
  if (clientEventID) payload["client_event_id"] = *clientEventID;
  return LedgerEvent("local-ack-" + canonicalUuid(uuid), "agent_response", "local", createdAt,
                     compactOrEmptyObject(payload), false, clientEventID, true);
}

const Json* LedgerEvent::payloadObject() const { return payloadCache_->object(payloadJSON_); }

std::optional<std::string> LedgerEvent::sentTurnID() const {
  if (eventType_ != "user_turn" || !clientEventID_) return std::nullopt;
  return platform::toLower(*clientEventID_);
}

std::string LedgerEvent::prettyPayload() const {
  // Parsed afresh because the cache keeps only objects, while arrays are printed here too. A bare
  // number or string is returned as its raw text.
  auto parsed = platform::tryParseJson(payloadJSON_);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return payloadJSON_;
  try {
    return platform::dumpPrettyJson(*parsed);
  } catch (const std::exception&) {
    return payloadJSON_;
  }
}

// The payload cache is left out: it is derived from payloadJSON_, and comparing it would make
// equal events differ by whether they share a cache. Any field added here needs a matching look at
// hash().
bool LedgerEvent::operator==(const LedgerEvent& other) const {
  return id_ == other.id_ && eventType_ == other.eventType_ && source_ == other.source_ &&
         createdAt_ == other.createdAt_ && payloadJSON_ == other.payloadJSON_ &&
         isLocalDraft_ == other.isLocalDraft_ && clientEventID_ == other.clientEventID_ &&
         createdAtIsExact_ == other.createdAtIsExact_;
}

namespace {

// The result depends on the order of the calls, so equal events must feed their fields in the same
// sequence.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void combineOptional(std::size_t& seed, const std::optional<std::string>& value) {
  // The presence flag goes in first, so an absent value and a present one take different paths
  // into the seed.
  combine(seed, value ? 1 : 0);
  if (value) combine(seed, std::hash<std::string>{}(*value));
}

}  // namespace

// Mixes the same eight fields that operator== compares, which keeps equal events on equal hashes.
// The setters change three of them, so an event used as a key in a hash container must not be
// modified there.
std::size_t LedgerEvent::hash() const {
  std::size_t seed = 0;
  combine(seed, std::hash<std::string>{}(id_));
  combine(seed, std::hash<std::string>{}(eventType_));
  combineOptional(seed, source_);
  combine(seed, std::hash<platform::TimePoint::rep>{}(createdAt_.time_since_epoch().count()));
  combine(seed, std::hash<std::string>{}(payloadJSON_));
  combine(seed, isLocalDraft_ ? 1 : 0);
  combineOptional(seed, clientEventID_);
  combine(seed, createdAtIsExact_ ? 1 : 0);
  return seed;
}

std::size_t qHash(const LedgerEvent& event, std::size_t seed) noexcept {
  return event.hash() ^ seed;
}

namespace payload {

// One element that is not an object rejects the whole list: [{}, 3] gives nullptr. An empty array
// is returned as a list, so callers that need entries must test for that themselves.
const Json* listOfObjects(const Json& object, std::string_view key) {
  const Json* list = platform::lenient::array(object, key);
  if (!list) return nullptr;
  for (const auto& element : *list) {
    if (!element.is_object()) return nullptr;
  }
  return list;
}

}  // namespace payload

}  // namespace talvo::kit
