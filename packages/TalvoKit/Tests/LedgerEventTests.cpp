/*
 * Checks the LedgerEvent value itself: decoding from a server entry, timestamp parsing, the cached
 * payload decode, equality and hashing, and the factories for local events. Most tests build an
 * entry, pass it to fromDict and compare the stored text or the decoded object. The payload text
 * is the stored form, and the object is parsed from it on demand and shared between copies, so
 * several tests watch for the text being rewritten or parsed twice. Local events are created with
 * a given ID and time and must come out with predictable IDs and payloads.
 */
#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {
namespace {

using platform::Json;
using namespace std::chrono_literals;

Json entry(Json payload, std::string createdAt = "2026-03-01T12:00:00.250Z") {
  Json e = {{"id", "evt-1"}, {"event_type", "agent_response"}, {"created_at", createdAt}};
  // A discarded value stands for "no payload key at all", which differs from a JSON null and lets
  // one helper build both kinds of entry.
  if (!payload.is_discarded()) e["payload"] = std::move(payload);
  return e;
}

TEST(LedgerEventDecoding, AgentResponseWithObjectPayload) {
  auto event = LedgerEvent::fromDict(entry(Json{{"message", "Hi"}, {"agent", "fast"}}));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id(), "evt-1");
  EXPECT_EQ(event->eventType(), "agent_response");
  // An object payload is serialised with sorted keys, so "agent" comes before "message" although
  // it was given second.
  EXPECT_EQ(event->payloadJSON(), R"({"agent":"fast","message":"Hi"})");
  EXPECT_TRUE(event->createdAtIsExact());
  EXPECT_EQ(event->createdAt(), *platform::parseIso8601("2026-03-01T12:00:00.250Z"));
  EXPECT_FALSE(event->source());
  EXPECT_FALSE(event->isLocalDraft());
  EXPECT_FALSE(event->clientEventID());
}

TEST(LedgerEventDecoding, RequiredKeysMustBeText) {
  // Each required key fails in its own way here: a number for the ID, no created_at, a null
  // event_type, and an entry that is not an object. Each must give nullopt, not a partly filled
  // event.
  const Json cases[] = {
      Json::object(),
      {{"id", 7}, {"event_type", "user_turn"}, {"created_at", "2026-03-01T12:00:00Z"}},
      {{"id", "a"}, {"event_type", "user_turn"}},
      {{"id", "a"}, {"event_type", nullptr}, {"created_at", "2026-03-01T12:00:00Z"}},
      Json::array(),
  };
  for (const auto& c : cases) EXPECT_FALSE(LedgerEvent::fromDict(c)) << c.dump();
}

TEST(LedgerEventDecoding, PayloadShapes) {
  struct Case {
    Json payload;
    std::string expected;
  };
  // An array, number, null or absent payload becomes "{}", so the stored text is still an object.
  // Text is stored without any check, even when it is not JSON, and its spacing and key order stay
  // untouched.
  const Case cases[] = {
      {Json::array({1, 2}), "{}"},
      {42, "{}"},
      {nullptr, "{}"},
      {Json(Json::value_t::discarded), "{}"},  // missing
      {"not json {", "not json {"},
      {R"({"b":1,  "a":2})", R"({"b":1,  "a":2})"},  // text is kept as sent
  };
  for (const auto& c : cases) {
    auto event = LedgerEvent::fromDict(entry(c.payload));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payloadJSON(), c.expected);
  }
  auto bad = LedgerEvent::fromDict(entry("not json {"));
  EXPECT_EQ(bad->payloadObject(), nullptr);
  // Text that cannot be parsed is shown as it is, so there is still something to read when
  // payloadObject returns null.
  EXPECT_EQ(bad->prettyPayload(), "not json {");
}

TEST(LedgerEventDecoding, SourceAndClientEventID) {
  Json e = entry(Json{{"client_event_id", "C-1"}});
  e["source"] = "mac";
  auto event = LedgerEvent::fromDict(e);
  EXPECT_EQ(event->source(), "mac");
  EXPECT_EQ(event->clientEventID(), "C-1");

  // Only the payload's client event ID counts, not the entry's.
  Json top = entry(Json::object());
  top["client_event_id"] = "C-2";
  EXPECT_FALSE(LedgerEvent::fromDict(top)->clientEventID());
}

TEST(LedgerEventDecoding, TopLevelBlobRefsMergeIntoPayload) {
  const Json refs = Json::array({{{"sha256", "abc"}, {"role", "audio"}}});
  Json e = entry(Json{{"message", "x"}});
  e["blob_refs"] = refs;
  // Merging rewrites the payload, which is why the result has sorted keys and no extra spaces.
  EXPECT_EQ(LedgerEvent::fromDict(e)->payloadJSON(),
            R"({"blob_refs":[{"role":"audio","sha256":"abc"}],"message":"x"})");

  // The payload's own blob_refs wins even though it is empty. The key's presence decides, not its
  // content.
  Json own = entry(R"({"blob_refs":[],"z":1})");
  own["blob_refs"] = refs;
  EXPECT_EQ(LedgerEvent::fromDict(own)->payloadJSON(), R"({"blob_refs":[],"z":1})");

  for (const Json& ignored : {Json::array(), Json::array({"x"}), Json("abc")}) {
    Json other = entry(R"({"z": 1})");
    other["blob_refs"] = ignored;
    // The space after the colon must survive. When there is nothing usable to merge, the text is
    // left alone and not parsed and written again.
    EXPECT_EQ(LedgerEvent::fromDict(other)->payloadJSON(), R"({"z": 1})");
  }
  // An array payload has no place for a key, so the refs are not added and the text stays "[1]".
  Json notObject = entry("[1]");
  notObject["blob_refs"] = refs;
  EXPECT_EQ(LedgerEvent::fromDict(notObject)->payloadJSON(), "[1]");
}

TEST(LedgerEventDecoding, UnparsedTimeFallsBackToNow) {
  // The fallback time cannot be known exactly, so it is bracketed by a clock reading before
  // decoding and one after it.
  const auto before = std::chrono::system_clock::now();
  auto event = LedgerEvent::fromDict(entry(Json::object(), "2026-03-01 12:00:00"));
  ASSERT_TRUE(event);
  // This flag is how callers tell a substituted time from one the entry really carried.
  EXPECT_FALSE(event->createdAtIsExact());
  EXPECT_GE(event->createdAt(), before);
  EXPECT_LE(event->createdAt(), std::chrono::system_clock::now());
}

TEST(LedgerEventTimestamp, FourAttempts) {
  const auto base = *platform::parseIso8601("2026-03-01T12:00:00Z");
  struct Case {
    const char* text;
    std::optional<platform::TimePoint> expected;
  };
  // Either "T" or a space may separate date and time, with or without a fraction, but a zone is
  // required. Offsets are applied: 14:00 at +02:00 and 13:30 at +01:30 are both 12:00 UTC.
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", base},
      {"2026-03-01T12:00:00.250Z", base + 250ms},
      {"2026-03-01T14:00:00+02:00", base},
      {"2026-03-01 12:00:00Z", base},
      {"2026-03-01 12:00:00.5Z", base + 500ms},
      {"2026-03-01 13:30:00+01:30", base},
      {"2026-03-01 12:00:00", std::nullopt},
      {"2026-03-01T12:00:00", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LedgerEvent::parseTimestamp(c.text), c.expected) << c.text;
}

TEST(LedgerEventPayload, DecodesToObjectsOnly) {
  const auto t = std::chrono::system_clock::now();
  auto make = [&](std::string payload) {
    return LedgerEvent("id", "x", std::nullopt, t, std::move(payload), false, std::nullopt, true);
  };
  EXPECT_NE(make(R"({"a":1})").payloadObject(), nullptr);
  EXPECT_EQ(make("[1,2]").payloadObject(), nullptr);
  EXPECT_EQ(make("3").payloadObject(), nullptr);
  EXPECT_EQ(make("").payloadObject(), nullptr);
  EXPECT_EQ(make("{\"a\":\"\xff\"}").payloadObject(), nullptr);  // not UTF-8
  // The text is valid JSON nested 2000 levels deep. It must be refused by a depth limit, since
  // following such nesting without a bound could exhaust the stack.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(2000, '}');
  EXPECT_EQ(make(deep).payloadObject(), nullptr);
}

TEST(LedgerEventPayload, CopiesShareOneDecode) {
  auto event = *LedgerEvent::fromDict(entry(Json{{"message", "Hi"}}));
  LedgerEvent copy = event;
  const Json* first = copy.payloadObject();
  ASSERT_NE(first, nullptr);
  // The pointers are compared, not the contents. The copy was decoded first, so the original has
  // to see the copy's result.
  EXPECT_EQ(event.payloadObject(), first);  // same memo, not a second parse

  std::vector<std::thread> readers;
  std::vector<const Json*> seen(8);
  auto fresh = *LedgerEvent::fromDict(entry(Json{{"message", "Hi"}}));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread decodes through its own temporary copy and writes only its own slot, so the
    // vector needs no lock. The index is captured by value because the loop changes it. The
    // pointer outlives the temporary because the decode is shared with "fresh".
    readers.emplace_back([&, i] { seen[i] = LedgerEvent(fresh).payloadObject(); });
  }
  // The results are read after all threads have finished; reading earlier would race with their
  // writes.
  for (auto& r : readers) r.join();
  for (const Json* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(LedgerEventPayload, PrettyPayloadSortsKeys) {
  auto event = *LedgerEvent::fromDict(entry(R"({"b":1,"a":[true]})"));
  EXPECT_EQ(event.prettyPayload(), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  auto list = *LedgerEvent::fromDict(entry("[2,1]"));
  EXPECT_EQ(list.prettyPayload(), "[\n  2,\n  1\n]");
  // The payload is text that itself contains a quoted JSON string, so the quotes belong to the
  // expected output.
  auto scalar = *LedgerEvent::fromDict(entry("\"text\""));
  EXPECT_EQ(scalar.prettyPayload(), "\"text\"");
}

TEST(LedgerEventIdentity, EqualityAndHashing) {
  const Json e = entry(Json{{"message", "Hi"}, {"client_event_id", "C"}});
  auto a = *LedgerEvent::fromDict(e);
  auto b = *LedgerEvent::fromDict(e);
  // Only b is decoded before comparing, which shows that the cached object takes no part in
  // equality or hashing.
  b.payloadObject();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.stableIdentity(), "C");

  auto changedClient = a;
  changedClient.setClientEventID(std::nullopt);
  auto changedDraft = a;
  changedDraft.setIsLocalDraft(true);
  auto changedExact = a;
  changedExact.setCreatedAtIsExact(false);
  // Each copy differs from the original in a single field, so leaving that field out of equality
  // or the hash would fail here.
  for (const auto& changed : {changedClient, changedDraft, changedExact}) {
    EXPECT_NE(a, changed);
    EXPECT_NE(a.hash(), changed.hash());
  }
  // Without a client event ID the identity falls back to the event's own ID.
  EXPECT_EQ(changedClient.stableIdentity(), "evt-1");
  EXPECT_EQ(a.payloadJSON(), changedDraft.payloadJSON());

  // An absent source and an empty one differ.
  const auto t = a.createdAt();
  LedgerEvent noSource("i", "t", std::nullopt, t, "{}", false, std::nullopt, true);
  LedgerEvent emptySource("i", "t", "", t, "{}", false, std::nullopt, true);
  EXPECT_NE(noSource, emptySource);
  EXPECT_NE(noSource.hash(), emptySource.hash());
  std::unordered_set<LedgerEvent> set{a, b, noSource};
  // The equal events a and b collapse into one entry and noSource is the second, so the count is
  // 2.
  EXPECT_EQ(set.size(), 2u);
}

TEST(LedgerEventLocal, Draft) {
  const auto t = *platform::parseIso8601("2026-03-01T12:00:00Z");
  // The ID is given in lower case on purpose, as the draft must use the upper-case form
  // throughout.
  const std::string uuid = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
  auto draft = LedgerEvent::localDraft(uuid, "hello", std::nullopt, true, t);
  EXPECT_EQ(draft.id(), "local-draft-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(draft.eventType(), "speech");
  EXPECT_EQ(draft.source(), "user_local");
  EXPECT_EQ(draft.payloadJSON(),
            R"({"is_placeholder":true,"source":"local_whisper","transcript":"hello"})");
  EXPECT_TRUE(draft.isLocalDraft());
  EXPECT_TRUE(draft.createdAtIsExact());
  EXPECT_EQ(draft.createdAt(), t);
  // The identity is the bare UUID without the "local-draft-" prefix.
  EXPECT_EQ(draft.stableIdentity(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

  auto withAudio = LedgerEvent::localDraft(uuid, "x", "/tmp/talvo-1.wav", false, t);
  // The path key appears only when a path is given; the exact payload above has none.
  EXPECT_EQ((*withAudio.payloadObject())["local_audio_path"], "/tmp/talvo-1.wav");
}

TEST(LedgerEventLocal, AgentAcknowledgment) {
  const auto t = *platform::parseIso8601("2026-03-01T12:00:00Z");
  auto ack = LedgerEvent::localAgentAcknowledgment("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "On it",
                                                   t, std::nullopt);
  EXPECT_EQ(ack.id(), "local-ack-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(ack.eventType(), "agent_response");
  EXPECT_EQ(ack.source(), "local");
  EXPECT_EQ(ack.payloadJSON(),
            R"({"agent":"fast","local_tts_only":true,"message":"On it","offline_acknowledgment":true,"source":"local"})");
  // Passing nullopt as the last argument leaves the acknowledgment unlinked, and the payload above
  // accordingly has no client_event_id key.
  EXPECT_FALSE(ack.clientEventID());
  EXPECT_FALSE(ack.isLocalDraft());
  EXPECT_TRUE(ack.localTTSOnly());

  auto linked = LedgerEvent::localAgentAcknowledgment("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "x",
                                                      t, "turn-9");
  // The linked ID has to be both on the event and in its payload, so that the two cannot disagree.
  EXPECT_EQ(linked.clientEventID(), "turn-9");
  EXPECT_EQ((*linked.payloadObject())["client_event_id"], "turn-9");
}

}  // namespace
}  // namespace talvo::kit
