/*
 * Checks which context a ledger event belongs to and which events count as conversation. Events
 * are built from JSON payloads and resolved against a map of known events keyed by id. The order
 * the cases pin is the event's own valid target first, then a user turn's recorded context or a
 * reply's link to a known user turn, and last the default name.
 */
#include <gtest/gtest.h>

#include "LedgerEventTestSupport.h"
#include "TalvoKit/Backend/ContextConversation.h"

namespace talvo::kit {
namespace {

using platform::Json;
using testing::eventOf;
using Events = std::unordered_map<std::string, LedgerEvent>;

TEST(ContextConversation, NameValidation) {
  struct Case {
    Json value;
    std::string expected;  // the default name when the value is rejected
  };
  // Names are trimmed and lowercased before they are checked. They must start with a letter or
  // digit and may be at most 32 characters long, so 32 pass and 33 fall back.
  const Case cases[] = {
      {"  Research \n", "research"},
      {"a1_b-c", "a1_b-c"},
      {"9lives", "9lives"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), "talvo"},
      {"-lead", "talvo"},
      {"_lead", "talvo"},
      {"two words", "talvo"},
      {"caf\u00e9", "talvo"},
      {"cafe\u0301", "talvo"},
      {"", "talvo"},
      {"   ", "talvo"},
      {42, "talvo"},
      {true, "talvo"},
      {nullptr, "talvo"},
      {Json::object(), "talvo"},
  };
  for (const auto& c : cases) {
    // The event has no link and no recorded context, so a rejected target can only end at the
    // default name.
    auto event = eventOf("agent_response", {{"target_context", c.value}, {"message", "m"}});
    EXPECT_EQ(ContextConversation::context(event, {}), c.expected) << c.value.dump();
  }
}

TEST(ContextConversation, ContextOfEvents) {
  const auto turn = eventOf("user_turn", {{"context_at_record", "beta"}}, "turn-1");
  const auto otherReply = eventOf("agent_response", {{"target_context", "gamma"}}, "reply-0");
  const Events known{{"turn-1", turn}, {"reply-0", otherReply}};

  // Without a target of its own the reply takes the context recorded on turn-1.
  EXPECT_EQ(ContextConversation::context(eventOf("agent_response", {{"caused_by_event_id", "turn-1"}}), known),
            "beta");
  EXPECT_EQ(ContextConversation::context(
                eventOf("agent_response", {{"caused_by_event_id", "turn-1"}, {"target_context", "alpha"}}), known),
            "alpha");
  // An answer to another reply, or to a turn we do not know, goes to the default.
  EXPECT_EQ(ContextConversation::context(eventOf("agent_response", {{"caused_by_event_id", "reply-0"}}), known),
            "talvo");
  EXPECT_EQ(ContextConversation::context(eventOf("agent_response", {{"caused_by_event_id", "turn-x"}}), known),
            "talvo");
  EXPECT_EQ(ContextConversation::context(eventOf("agent_response", {{"caused_by_event_id", "turn-1"}}), {}),
            "talvo");

  // "Bad Name" fails validation because of its space, so it counts as absent and the recorded
  // context is used.
  EXPECT_EQ(ContextConversation::context(
                eventOf("user_turn", {{"target_context", "Bad Name"}, {"context_at_record", "delta"}}), known),
            "delta");
  // A user turn never follows its reply-to link.
  EXPECT_EQ(ContextConversation::context(eventOf("user_turn", {{"caused_by_event_id", "turn-1"}}), known),
            "talvo");
  // Only a user turn's own target or recorded context counts when a reply follows it.
  const auto targetedTurn = eventOf("user_turn", {{"target_context", "epsilon"}, {"context_at_record", "beta"}}, "t2");
  EXPECT_EQ(ContextConversation::context(eventOf("speech", {{"caused_by_event_id", "t2"}}), {{"t2", targetedTurn}}),
            "epsilon");
  // A payload that does not parse is treated as having no fields.
  EXPECT_EQ(ContextConversation::context(eventOf("agent_response", "not json"), known), "talvo");
}

TEST(ContextConversation, Membership) {
  EXPECT_EQ(ContextConversation::eventTypes[0], "user_turn");
  EXPECT_EQ(ContextConversation::eventTypes[1], "agent_response");
  // A user turn counts even with an empty payload, while a reply needs a message that is more than
  // whitespace.
  EXPECT_TRUE(ContextConversation::isConversational(eventOf("user_turn", Json::object())));
  EXPECT_TRUE(ContextConversation::isConversational(eventOf("agent_response", {{"message", "hi"}})));
  EXPECT_FALSE(ContextConversation::isConversational(eventOf("agent_response", {{"message", "  "}})));
  EXPECT_FALSE(ContextConversation::isConversational(eventOf("context_changed", {{"message", "hi"}})));
  EXPECT_FALSE(ContextConversation::isConversational(eventOf("speech", {{"transcript", "hi"}})));
}

}  // namespace
}  // namespace talvo::kit
