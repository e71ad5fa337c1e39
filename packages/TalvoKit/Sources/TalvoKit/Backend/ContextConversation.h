#pragma once
// Which ledger events form the visible conversation, and to which context a
// turn or reply belongs.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TalvoKit/Backend/LedgerEvent.h"

namespace talvo::kit {

class ContextConversation {
 public:
  ContextConversation() = delete;

  /// The event types the conversation leases from the ledger stream.
  static constexpr std::array<std::string_view, 2> eventTypes{"user_turn", "agent_response"};
  static constexpr std::string_view defaultContextName = "talvo";
  static constexpr std::size_t maximumNameLength = 32;

  /// A turn or a reply that says something.
  static bool isConversational(const LedgerEvent& event);
  /// The context the event belongs to: its own "target_context", a user
  /// turn's "context_at_record", else the context of the user turn a reply
  /// answers (one step, looked up in `events` by ID), else the default.
  static std::string context(const LedgerEvent& event,
                             const std::unordered_map<std::string, LedgerEvent>& events);

 private:
  static std::optional<std::string> validName(const platform::Json* value);
  static std::optional<std::string> ownContext(const LedgerEvent& event);
};

}  // namespace talvo::kit
