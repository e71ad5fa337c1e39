/*
 * Decides whether an event belongs in the conversation and resolves its context name from payload
 * values. The lookup tries the event itself, then the user turn that caused it, then the default
 * name. Each candidate is validated first, so a malformed name counts as absent and the search
 * goes on.
 */
#include "TalvoKit/Backend/ContextConversation.h"

#include <algorithm>

#include "TalvoPlatform/Text.h"

namespace talvo::kit {

using platform::Json;

namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isNameChar(char c) { return isNameStart(c) || c == '_' || c == '-'; }

const Json* payloadValue(const LedgerEvent& event, const char* key) {
  const Json* object = event.payloadObject();
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

}  // namespace

bool ContextConversation::isConversational(const LedgerEvent& event) {
  const bool listed = std::find(eventTypes.begin(), eventTypes.end(), event.eventType()) != eventTypes.end();
  return listed && !event.isSilentAgentResponse();
}

// Returns the normalised spelling, not the original: " Work-2 " gives "work-2", while "_work"
// gives nothing because the first character must be a letter or digit.
std::optional<std::string> ContextConversation::validName(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string name = platform::toLower(platform::trimWhitespace(value->get_ref<const std::string&>()));
  // Only ASCII passes, so bytes and user-perceived characters count alike.
  if (name.empty() || !isNameStart(name.front())) return std::nullopt;
  if (name.size() > maximumNameLength) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), isNameChar)) return std::nullopt;
  return name;
}

std::optional<std::string> ContextConversation::ownContext(const LedgerEvent& event) {
  if (auto name = validName(payloadValue(event, "target_context"))) return name;
  // A reply's "context_at_record" is ignored; it is resolved through its cause instead.
  if (event.eventType() == "user_turn") return validName(payloadValue(event, "context_at_record"));
  return std::nullopt;
}

std::string ContextConversation::context(const LedgerEvent& event,
                                         const std::unordered_map<std::string, LedgerEvent>& events) {
  if (auto name = ownContext(event)) return *name;
  if (event.eventType() != "user_turn") {
    if (auto cause = event.causedByEventID()) {
      auto found = events.find(*cause);
      // A cause that is absent from the map or is not a user turn is not followed further, so
      // events that name each other cannot loop.
      if (found != events.end() && found->second.eventType() == "user_turn") {
        if (auto name = ownContext(found->second)) return *name;
      }
    }
  }
  return std::string(defaultContextName);
}

}  // namespace talvo::kit
