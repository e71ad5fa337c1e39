// A ledger entry as it arrives in a page or on the stream: decode it and read
// every view of the event, including the links of its bubble text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TalvoKit/Backend/ContextConversation.h"
#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/TextLinks.h"
#include "TalvoKit/Cards/ChatImageGallery.h"
#include "TalvoKit/Cards/PermissionPrompt.h"

using talvo::kit::LedgerEvent;

namespace {

void readViews(const LedgerEvent& event) {
  const auto now = event.createdAt();
  (void)event.prettyPayload();
  (void)event.blobRefs();
  (void)event.imageSHAs();
  for (const auto& image : event.imageAttachments()) (void)image.title(), (void)image.aspectRatio();
  for (const auto& video : event.videoAttachments()) (void)video.fileExtension();
  for (const auto& link : event.linkAttachments()) (void)link.title();
  for (const auto& value : event.copyableAttachments()) (void)value.linkURL();
  (void)talvo::kit::TextLinks::linkified(QString::fromStdString(event.bubbleText()));
  (void)event.isAwaitingTTS(now);
  (void)event.isTTSPendingStalled(now);
  (void)event.inlineAudioData();
  (void)event.reactionKind();
  (void)event.isTranscribing();
  (void)event.isVoiceSourced();
  (void)event.localTTSOnly();
  (void)event.ttsSplitHeadEventID();
  (void)event.transcriptionRetryID();
  (void)event.canRetryTranscription();
  (void)event.secondaryTranscript();
  (void)event.matchesCurrentPlayback(event.causedByEventID());
  (void)talvo::kit::ContextConversation::isConversational(event);
  (void)talvo::kit::ContextConversation::context(event, {{event.id(), event}});
  (void)talvo::kit::ChatImageGallery({event}, event, event.imageSHA().value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)LedgerEvent::parseTimestamp(text);

  // The bytes as a payload text, whatever they are.
  readViews(LedgerEvent("id", "agent_response", std::nullopt, {}, std::string(text), false, std::nullopt, true));
  readViews(LedgerEvent("id", "user_turn", std::nullopt, {}, std::string(text), false, std::nullopt, true));

  // The bytes as a whole ledger entry.
  if (auto entry = talvo::platform::tryParseJson(text)) {
    if (auto event = LedgerEvent::fromDict(*entry)) readViews(*event);
  }
  return 0;
}
