// Speech and reply views of a ledger event: bubble text, agent, routing
// links, speech-synthesis state, reply audio, reactions and transcription.
#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoKit/Voice/PrerenderedAckAudio.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit {

using platform::Json;
namespace lenient = platform::lenient;

namespace {

// bubbleText uses this for both a failed user_turn and a failed speech event, so the two read
// alike.
const std::string kMissedAudio = "I missed that audio.";

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

/// Strict standard Base64: padded to a multiple of four, nothing outside the
/// alphabet (white space included).
std::optional<QByteArray> decodeBase64(std::string_view text) {
  // Qt's decoder accepts missing padding, so this length check is what enforces it: "QUI" is
  // refused here, while "QUI=" goes on to decode. Empty text passes and gives empty data, not
  // nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  auto result = QByteArray::fromBase64Encoding(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())),
      QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return *result;
}

/// The text after a data-URL prefix: the last of at most two comma-separated
/// pieces, empty pieces dropped, or the whole text when none is left.
std::string_view withoutDataPrefix(std::string_view text) {
  // "data:audio/wav;base64,QUJD" splits into the prefix and "QUJD", and the last piece is
  // returned. Text without a comma comes back unchanged as the only piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t index = 0;
  for (; index < text.size(); ++index) {
    if (text[index] != ',') continue;
    if (index > start) pieces.push_back(text.substr(start, index - start));
    start = index + 1;
    // Stop after the first non-empty piece so the rest stays whole: "a,b,c" yields "b,c", and the
    // comma left in it then makes decodeBase64 refuse the text.
    if (pieces.size() == 1) break;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces.empty() ? text : pieces.back();
}

}  // namespace

// The match is exact and case-sensitive. An unknown name gives nullopt, which reactionKind passes
// on as no reaction.
std::optional<LedgerEvent::ReactionKind> LedgerEvent::reactionKindFromString(std::string_view raw) {
  if (raw == "thumbs_up") return ReactionKind::thumbsUp;
  if (raw == "thumbs_down") return ReactionKind::thumbsDown;
  return std::nullopt;
}

std::string_view LedgerEvent::toString(ReactionKind kind) {
  return kind == ReactionKind::thumbsUp ? "thumbs_up" : "thumbs_down";
}

std::string_view LedgerEvent::emoji(ReactionKind kind) {
  return kind == ReactionKind::thumbsUp ? "\U0001F44D" : "\U0001F44E";
}

std::optional<std::string> LedgerEvent::payloadString(std::string_view key) const {
  const Json* object = payloadObject();
  return object ? lenient::string(*object, key) : std::nullopt;
}

// A payload that is not an object, or a flag that is absent, reads as false.
bool LedgerEvent::payloadFlag(std::string_view key) const {
  const Json* object = payloadObject();
  return object && lenient::flag(*object, key).value_or(false);
}

// The branches go from the most specific text to the most general. A user_turn that matches
// nothing in its own branch falls through to the shared tail, and a payload that is not an object
// is shown raw.
std::string LedgerEvent::bubbleText() const {
  const Json* object = payloadObject();
  if (!object) return payloadJSON_;
  const auto text = lenient::string(*object, "text");
  const auto transcript = lenient::string(*object, "transcript");
  const auto status = lenient::string(*object, "transcription_status");

  if (eventType_ == "image_message") {
    auto description = lenient::string(*object, "description");
    return nonEmpty(description) ? *description : "(image)";
  }
  if (eventType_ == "user_turn") {
    // Typed text wins even when the transcription failed, because the message can still be read
    // without its audio.
    if (nonEmpty(text)) return *text;
    // The status is tested before the transcript, so a transcript left in a failed turn is not
    // shown.
    if (status == "failed") return kMissedAudio;
    if (nonEmpty(transcript)) return *transcript;
    if (lenient::string(*object, "image_blob_sha256") || lenient::string(*object, "image_sha256")) {
      return "(image)";
    }
    if (!videoAttachments().empty()) return "(video)";
  } else if (eventType_ == "speech" && status == "failed") {
    return kMissedAudio;
  }
  // A user_turn that gets this far has neither text nor transcript, so only its message can still
  // match here.
  if (nonEmpty(transcript)) return *transcript;
  if (auto message = lenient::string(*object, "message"); nonEmpty(message)) return *message;
  if (nonEmpty(text)) return *text;
  // A reply without words gives an empty bubble, for example when it carries only attachments;
  // other event types fall back to their raw JSON.
  if (eventType_ == "agent_response") return {};
  return payloadJSON_;
}

std::optional<std::string> LedgerEvent::agentType() const {
  if (auto agent = payloadString("agent")) return agent;
  return payloadString("agent_type");
}

std::optional<std::string> LedgerEvent::causedByEventID() const {
  return payloadString("caused_by_event_id");
}

std::optional<std::string> LedgerEvent::turnID() const { return payloadString("turn_id"); }

// Blank means empty after trimming, so a message of spaces alone is still silent. One attachment
// of the four kinds, or a permission prompt that parses, is enough to make the reply visible.
bool LedgerEvent::isSilentAgentResponse() const {
  if (eventType_ != "agent_response") return false;
  if (!platform::trimWhitespace(payloadString("message").value_or("")).empty()) return false;
  if (!copyableAttachments().empty() || !linkAttachments().empty() ||
      !imageAttachments().empty() || !videoAttachments().empty()) {
    return false;
  }
  return !permissionPrompt().has_value();
}

// bubbleText shows the typed text when both are present, so this returns the transcript that would
// otherwise stay unseen. With only one of them there is nothing secondary.
std::optional<std::string> LedgerEvent::secondaryTranscript() const {
  if (eventType_ != "user_turn") return std::nullopt;
  auto text = payloadString("text");
  auto transcript = payloadString("transcript");
  if (nonEmpty(text) && nonEmpty(transcript)) return transcript;
  return std::nullopt;
}

bool LedgerEvent::ttsPending() const {
  return eventType_ == "agent_response" && payloadFlag("tts_pending");
}

bool LedgerEvent::ttsFailed() const {
  return eventType_ == "agent_response" && payloadFlag("tts_failed");
}

bool LedgerEvent::audioPendingOnDemand() const {
  return eventType_ == "agent_response" && payloadFlag("audio_pending_on_demand");
}

// A readable local_tts_only decides alone, even when false: with local_tts_only=false and
// text_only=true the result is false. text_only counts only when the first flag cannot be read.
bool LedgerEvent::localTTSOnly() const {
  if (eventType_ != "agent_response") return false;
  const Json* object = payloadObject();
  if (!object) return false;
  if (auto flag = lenient::flag(*object, "local_tts_only")) return *flag;
  return lenient::flag(*object, "text_only").value_or(false);
}

std::optional<std::string> LedgerEvent::ttsSplitHeadEventID() const {
  if (eventType_ != "agent_response") return std::nullopt;
  const Json* object = payloadObject();
  if (!object) return std::nullopt;
  const Json* split = lenient::object(*object, "tts_split");
  return split ? lenient::string(*split, "head_event_id") : std::nullopt;
}

// The pending flag may still be set after audio has arrived, so a failure, inline audio or a blob
// digest each ends the wait. isAwaitingTTS and isTTSPendingStalled both build on this and split it
// by age.
bool LedgerEvent::ttsOutstanding() const {
  return ttsPending() && !ttsFailed() && !hasInlineAudio() && !audioBlobSHA();
}

bool LedgerEvent::isAwaitingTTS(platform::TimePoint now) const {
  return ttsOutstanding() && now - createdAt_ < ttsPendingTimeout;
}

// The comparison is the exact complement of the one in isAwaitingTTS: at precisely
// ttsPendingTimeout the reply counts as stalled, and for one value of now both cannot be true.
bool LedgerEvent::isTTSPendingStalled(platform::TimePoint now) const {
  return ttsOutstanding() && now - createdAt_ >= ttsPendingTimeout;
}

// Checks only that audio is named, without decoding it. It can therefore be true while
// inlineAudioData returns nullopt for malformed Base64.
bool LedgerEvent::hasInlineAudio() const {
  const Json* object = payloadObject();
  if (!object) return false;
  if (lenient::string(*object, "audio_base64")) return true;
  return PrerenderedAckAudio::url(lenient::string(*object, "prerendered_audio_id")).has_value();
}

// Returns the first digest found, searching blob_ref, the two flat fields, attachments and then
// blob_refs. A blob_ref without a digest does not stop the search.
std::optional<std::string> LedgerEvent::audioBlobSHA() const {
  const Json* object = payloadObject();
  if (!object) return std::nullopt;
  if (const Json* ref = lenient::object(*object, "blob_ref")) {
    if (auto sha = lenient::string(*ref, "sha256")) return sha;
  }
  if (auto sha = lenient::string(*object, "audio_sha256")) return sha;
  if (auto sha = lenient::string(*object, "audio_blob_sha256")) return sha;
  if (const Json* list = payload::listOfObjects(*object, "attachments")) {
    for (const auto& element : *list) {
      // An attachment without a kind is skipped too, since an empty optional differs from "audio".
      if (lenient::string(element, "kind") != "audio") continue;
      if (auto sha = lenient::string(element, "blob_sha256")) return sha;
    }
  }
  if (const Json* list = payload::listOfObjects(*object, "blob_refs")) {
    for (const auto& element : *list) {
      // Roles match by substring in lower case, so "Reply_Audio" qualifies, whereas an
      // attachment's kind must be exactly "audio".
      const auto role = platform::toLower(lenient::string(element, "role").value_or(""));
      if (role.find("audio") == std::string::npos) continue;
      if (auto sha = lenient::string(element, "sha256")) return sha;
    }
  }
  return std::nullopt;
}

std::optional<QByteArray> LedgerEvent::inlineAudioData() const {
  const Json* object = payloadObject();
  if (!object) return std::nullopt;
  if (auto base64 = lenient::string(*object, "audio_base64")) {
    // A failed decode does not fall back to the prerendered clip.
    return decodeBase64(withoutDataPrefix(*base64));
  }
  return PrerenderedAckAudio::dataFor(lenient::string(*object, "prerendered_audio_id"));
}

std::optional<LedgerEvent::ReactionKind> LedgerEvent::reactionKind() const {
  if (eventType_ != "user_reaction") return std::nullopt;
  auto raw = payloadString("reaction_kind");
  return raw ? reactionKindFromString(*raw) : std::nullopt;
}

std::optional<std::string> LedgerEvent::linkedReactionMessageID() const {
  if (eventType_ != "user_reaction") return std::nullopt;
  return payloadString("linked_message_event_id");
}

bool LedgerEvent::transcriptionFailed() const {
  return (eventType_ == "speech" || eventType_ == "user_turn") &&
         payloadString("transcription_status") == "failed";
}

bool LedgerEvent::canRetryTranscription() const {
  return transcriptionFailed() && payloadFlag("retranscription_available");
}

// Tries the client's own ID, then the turn ID, and ends with the event ID so that there is a value
// to return in each case.
std::string LedgerEvent::transcriptionRetryID() const {
  if (clientEventID_) return *clientEventID_;
  if (auto turn = turnID()) return *turn;
  return id_;
}

// A user_turn may be purely typed, so it must carry an audio digest key before it can count as
// transcribing; a speech event needs no such proof.
bool LedgerEvent::isTranscribing() const {
  if (eventType_ == "user_turn") {
    const Json* object = payloadObject();
    if (!object || !(object->contains("audio_blob_sha256") || object->contains("audio_sha256"))) {
      return false;
    }
  } else if (eventType_ != "speech") {
    return false;
  }
  if (isLocalDraft_ && payloadFlag("is_placeholder")) return true;
  // This depends on the exact placeholder texts that bubbleText passes through, so a change to its
  // wording or order can change the result. A failed transcription shows kMissedAudio and does not
  // match.
  const auto shown = platform::trimWhitespace(bubbleText());
  return shown == "\u2026" || shown == "..." || shown == "(audio pending transcription)";
}

// A local draft counts as voice without a digest; other events need one that audioBlobSHA can
// find.
bool LedgerEvent::isVoiceSourced() const {
  return (eventType_ == "speech" || eventType_ == "user_turn") &&
         (isLocalDraft_ || audioBlobSHA().has_value());
}

std::optional<PermissionPrompt> LedgerEvent::permissionPrompt() const {
  if (eventType_ != "agent_response") return std::nullopt;
  const Json* object = payloadObject();
  if (!object) return std::nullopt;
  const Json* prompt = lenient::object(*object, "permission_prompt");
  return prompt ? PermissionPrompt::tryFromJson(*prompt) : std::nullopt;
}

// Playback may be keyed by the event that caused a reply: a reply "r1" caused by "u1" matches both
// "r1" and "u1". Several replies to one event all match its ID.
bool LedgerEvent::matchesCurrentPlayback(const std::optional<std::string>& eventID) const {
  if (!eventID || eventID->empty()) return false;
  if (*eventID == id_) return true;
  return eventType_ == "agent_response" && causedByEventID() == *eventID;
}

}  // namespace talvo::kit
