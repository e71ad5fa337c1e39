/*
 * Decides from a reply event's type, time, text and payload whether it may play by itself, whether
 * it passes a message hold, and which device it names.
 */
#include "TalvoKit/Voice/VoiceReplyRules.h"

#include "TalvoPlatform/Text.h"

namespace talvo::kit {

bool isFreshReply(const LedgerEvent& event, platform::TimePoint since, platform::TimePoint now) {
  if (event.eventType() != "agent_response") return false;
  if (!event.createdAtIsExact()) return false;
  if (event.createdAt() < since) return false;
  // A reply exactly 600 s old still passes.
  if (now - event.createdAt() > kFreshReplyWindow) return false;
  if (platform::trimWhitespace(event.bubbleText()).empty()) return false;
  const platform::Json* payload = event.payloadObject();
  // A payload without a textual "action" yields no value, which differs from "dismiss" and so
  // passes.
  return payload == nullptr || platform::lenient::string(*payload, "action") != "dismiss";
}

bool passesMessageHold(const LedgerEvent& event) {
  const platform::Json* payload = event.payloadObject();
  // No payload means no here, whereas isFreshReply accepts it.
  if (payload == nullptr) return false;
  auto found = payload->find("passes_hold");
  return found != payload->end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> playbackDeviceID(const LedgerEvent& event) {
  const platform::Json* payload = event.payloadObject();
  if (payload == nullptr) return std::nullopt;
  return platform::lenient::string(*payload, "playback_device_id");
}

}  // namespace talvo::kit
