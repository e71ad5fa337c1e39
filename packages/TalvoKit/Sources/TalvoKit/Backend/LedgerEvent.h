#pragma once
// One event of the account's ledger, from a ledger page, the live stream or
// made locally, with the views the conversation, voice and card code read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QUrl>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {

struct PermissionPrompt;

/// Decode-once memo of an event's payload object, shared by an event and its
/// copies. The parse runs under the lock, so concurrent first readers wait
/// for one decode.
class LedgerPayloadCache {
 public:
  /// The payload parsed as a JSON object, or nullptr when it is not one. The
  /// pointer stays valid for as long as the cache lives.
  const platform::Json* object(std::string_view payloadJSON);

 private:
  std::mutex lock_;
  bool decodedOnce_ = false;
  std::optional<platform::Json> decoded_;
};

class LedgerEvent {
 public:
  struct BlobRef {
    std::optional<std::string> sha256;
    std::optional<std::string> role;

    /// None when the object has neither "sha256" nor "role" as text.
    static std::optional<BlobRef> fromDict(const platform::Json& dict);
    bool operator==(const BlobRef&) const = default;
  };

  struct ImageAttachment {
    std::string sha256;
    std::optional<std::string> contentType;
    std::optional<std::string> label;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;

    std::string fileExtension() const;
    std::optional<double> aspectRatio() const;
    std::string title() const;
    bool operator==(const ImageAttachment&) const = default;
  };

  struct VideoAttachment {
    std::string sha256;
    std::optional<std::string> contentType;
    std::optional<double> duration;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> posterSHA;
    std::optional<std::string> label;

    const std::string& id() const { return sha256; }
    std::string fileExtension() const;
    std::optional<double> aspectRatio() const;
    std::string title() const;
    bool operator==(const VideoAttachment&) const = default;

   private:
    friend class LedgerEvent;
    VideoAttachment() = default;
  };

  struct LinkAttachment {
    std::optional<std::string> label;
    QUrl url;

    /// A link into the user's shared documents ("shareddocuments:" scheme).
    bool isFilesLink() const;
    std::string title() const;
    bool operator==(const LinkAttachment&) const = default;
  };

  struct CopyableAttachment {
    std::optional<std::string> label;
    std::string text;
    bool sensitive = false;

    /// The web link the whole text is, never for a sensitive value.
    std::optional<QUrl> linkURL() const;
    bool operator==(const CopyableAttachment&) const = default;
  };

  enum class ReactionKind { thumbsUp, thumbsDown };
  static std::optional<ReactionKind> reactionKindFromString(std::string_view raw);
  static std::string_view toString(ReactionKind kind);
  static std::string_view emoji(ReactionKind kind);

  static constexpr std::chrono::seconds ttsPendingTimeout{45};

  LedgerEvent(std::string id, std::string eventType, std::optional<std::string> source,
              platform::TimePoint createdAt, std::string payloadJSON, bool isLocalDraft,
              std::optional<std::string> clientEventID, bool createdAtIsExact);

  /// A ledger entry (from a page or the stream) to an event; none when "id",
  /// "event_type" or "created_at" is not text.
  static std::optional<LedgerEvent> fromDict(const platform::Json& entry);
  /// ISO 8601 with or without fractional seconds, also with a blank for "T".
  static std::optional<platform::TimePoint> parseTimestamp(std::string_view text);

  /// uuid: a UUID text; it is written in its canonical upper-case form.
  static LedgerEvent localDraft(std::string_view uuid, const std::string& text,
                                const std::optional<std::string>& audioPath, bool isPlaceholder,
                                platform::TimePoint createdAt);
  static LedgerEvent localAgentAcknowledgment(std::string_view uuid, const std::string& message,
                                              platform::TimePoint createdAt,
                                              const std::optional<std::string>& clientEventID);

  const std::string& id() const { return id_; }
  const std::string& eventType() const { return eventType_; }
  const std::optional<std::string>& source() const { return source_; }
  platform::TimePoint createdAt() const { return createdAt_; }
  const std::string& payloadJSON() const { return payloadJSON_; }
  bool isLocalDraft() const { return isLocalDraft_; }
  const std::optional<std::string>& clientEventID() const { return clientEventID_; }
  bool createdAtIsExact() const { return createdAtIsExact_; }
  void setIsLocalDraft(bool value) { isLocalDraft_ = value; }
  void setClientEventID(std::optional<std::string> value) { clientEventID_ = std::move(value); }
  void setCreatedAtIsExact(bool value) { createdAtIsExact_ = value; }

  /// The payload as a JSON object (decoded at most once for this event and
  /// its copies), or nullptr.
  const platform::Json* payloadObject() const;
  /// Pretty-printed with sorted keys, or the raw text when it is not JSON.
  std::string prettyPayload() const;
  const std::string& stableIdentity() const { return clientEventID_ ? *clientEventID_ : id_; }
  /// The client event ID of a user turn, lower-cased: how a sender finds the
  /// record of a turn it sent, whatever case the backend kept it in.
  std::optional<std::string> sentTurnID() const;

  bool operator==(const LedgerEvent& other) const;
  std::size_t hash() const;

  // Attachments.
  std::optional<std::vector<BlobRef>> blobRefs() const;
  std::optional<std::string> imageSHA() const;
  std::vector<std::string> imageSHAs() const;
  std::vector<ImageAttachment> imageAttachments() const;
  std::vector<VideoAttachment> videoAttachments() const;
  std::vector<LinkAttachment> linkAttachments() const;
  std::vector<CopyableAttachment> copyableAttachments() const;

  // Speech and reply views.
  std::string bubbleText() const;
  std::optional<std::string> agentType() const;
  std::optional<std::string> causedByEventID() const;
  std::optional<std::string> turnID() const;
  bool isSilentAgentResponse() const;
  std::optional<std::string> secondaryTranscript() const;
  bool ttsPending() const;
  bool ttsFailed() const;
  bool audioPendingOnDemand() const;
  bool localTTSOnly() const;
  std::optional<std::string> ttsSplitHeadEventID() const;
  bool isAwaitingTTS(platform::TimePoint now) const;
  bool isTTSPendingStalled(platform::TimePoint now) const;
  bool hasInlineAudio() const;
  std::optional<std::string> audioBlobSHA() const;
  std::optional<QByteArray> inlineAudioData() const;
  std::optional<ReactionKind> reactionKind() const;
  std::optional<std::string> linkedReactionMessageID() const;
  bool isTranscribing() const;
  bool transcriptionFailed() const;
  bool canRetryTranscription() const;
  std::string transcriptionRetryID() const;
  bool isVoiceSourced() const;
  bool matchesCurrentPlayback(const std::optional<std::string>& eventID) const;

  /// The tool-permission request an agent reply carries, when it decodes.
  std::optional<PermissionPrompt> permissionPrompt() const;

 private:
  /// The four speech-synthesis conditions shared by the awaiting and stalled tests.
  bool ttsOutstanding() const;
  std::optional<std::string> payloadString(std::string_view key) const;
  bool payloadFlag(std::string_view key) const;

  std::string id_;
  std::string eventType_;
  std::optional<std::string> source_;
  platform::TimePoint createdAt_;
  std::string payloadJSON_;
  bool isLocalDraft_ = false;
  std::optional<std::string> clientEventID_;
  bool createdAtIsExact_ = false;
  std::shared_ptr<LedgerPayloadCache> payloadCache_;
};

std::size_t qHash(const LedgerEvent& event, std::size_t seed = 0) noexcept;

namespace payload {
/// A JSON array whose every element is an object, else nullptr.
const platform::Json* listOfObjects(const platform::Json& object, std::string_view key);
}  // namespace payload

}  // namespace talvo::kit

template <>
struct std::hash<talvo::kit::LedgerEvent> {
  std::size_t operator()(const talvo::kit::LedgerEvent& event) const noexcept { return event.hash(); }
};
