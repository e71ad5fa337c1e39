/*
 * Checks the views of a LedgerEvent that drive chat bubbles, speech playback, transcription state,
 * reactions and permission prompts. The cases feed a type and a payload through eventOf and
 * compare one derived value, mostly in tables whose rows pin which field wins. The same payload
 * often gives another answer under a different event type, so type gating is tested beside field
 * precedence. Time-based states take the current time as an argument, which keeps those checks
 * independent of the real clock.
 */
#include <gtest/gtest.h>

#include "LedgerEventTestSupport.h"
#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoKit/Voice/PrerenderedAckAudio.h"

namespace talvo::kit {
namespace {

using platform::Json;
using testing::eventOf;
using namespace std::chrono_literals;

TEST(LedgerEventSpeech, BubbleText) {
  struct Case {
    const char* type;
    Json payload;
    std::string expected;
  };
  // The digest has to be 64 hex digits, or the video would not be listed and the "(video)" row
  // would fall through to "m".
  const Json video = Json::array({{{"kind", "video"}, {"blob_sha256", std::string(64, 'a')}}});
  // For a user_turn the order shown is non-empty text, failed status, transcript, image, video,
  // message, then the raw payload. The failed status hides the transcript "t" but not typed text.
  // An agent_response prefers transcript to message, and with no text it gives "" where speech
  // would show its JSON. Payloads that are not objects, such as "[1,2]", appear unchanged.
  const Case cases[] = {
      {"user_turn", {{"text", "typed"}, {"transcription_status", "failed"}}, "typed"},
      {"user_turn", {{"text", ""}, {"transcription_status", "failed"}, {"transcript", "t"}}, "I missed that audio."},
      {"user_turn", {{"transcript", "spoken"}}, "spoken"},
      {"user_turn", {{"image_sha256", ""}, {"message", "m"}}, "(image)"},
      {"user_turn", {{"attachments", video}, {"message", "m"}}, "(video)"},
      {"user_turn", {{"message", "m"}}, "m"},
      {"user_turn", {{"other", 1}}, R"({"other":1})"},
      {"speech", {{"transcript", ""}, {"message", "said"}}, "said"},
      {"speech", {{"transcription_status", "failed"}, {"transcript", "t"}}, "I missed that audio."},
      {"speech", {{"transcription_status", "FAILED"}, {"transcript", "t"}}, "t"},
      {"speech", Json::object(), "{}"},
      {"image_message", {{"description", ""}, {"transcript", "t"}}, "(image)"},
      {"image_message", {{"description", "A cat"}}, "A cat"},
      {"agent_response", {{"agent", "fast"}}, ""},
      {"agent_response", {{"message", "Hello"}, {"text", "x"}}, "Hello"},
      {"agent_response", {{"transcript", "tr"}, {"message", "Hello"}}, "tr"},
      {"context_changed", {{"text", "ctx"}}, "ctx"},
      {"agent_response", "[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventOf(c.type, c.payload).bubbleText(), c.expected) << c.payload.dump();
}

TEST(LedgerEventSpeech, SilentAgentResponses) {
  // The prompt is complete, because an incomplete one would not be recognised and could not keep
  // the response from being silent.
  const Json prompt = {{"pending_id", "p"}, {"context", "c"}, {"tool_name", "Bash"}, {"description", "d"},
                       {"input_preview", ""}, {"expires_at", "2026-03-01T12:00:00Z"}, {"status", "pending"}};
  struct Case {
    const char* type;
    Json payload;
    bool silent;
  };
  // Silent means an agent_response with nothing to show: no visible text, no listed attachment and
  // no valid prompt. The "no scheme" link is dropped by the link reader, so that response is
  // silent although its attachments array is not empty. A user_turn is not silent even with an
  // empty payload.
  const Case cases[] = {
      {"agent_response", Json::object(), true},
      {"agent_response", {{"message", " \n\t "}}, true},
      {"agent_response", "not json", true},
      {"agent_response", {{"message", "ok"}}, false},
      {"agent_response", {{"attachments", Json::array({{{"kind", "link"}, {"url", "https://a.example"}}})}}, false},
      {"agent_response", {{"attachments", Json::array({{{"kind", "copyable"}, {"text", "x"}}})}}, false},
      {"agent_response", {{"attachments", Json::array({{{"kind", "image"}, {"blob_sha256", "d"}}})}}, false},
      {"agent_response", {{"attachments", Json::array({{{"kind", "link"}, {"url", "no scheme"}}})}}, true},
      {"agent_response", {{"permission_prompt", prompt}}, false},
      {"agent_response", {{"permission_prompt", "pending"}}, true},
      {"user_turn", Json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventOf(c.type, c.payload).isSilentAgentResponse(), c.silent) << c.payload.dump();
  }
}

TEST(LedgerEventSpeech, PermissionPromptOfEvent) {
  // The unknown key "extra" must not stop the prompt from being read, so a payload can gain fields
  // without breaking it.
  Json prompt = {{"pending_id", "p"}, {"context", "c"}, {"tool_name", "Bash"}, {"description", "d"},
                 {"input_preview", ""}, {"expires_at", "2026-03-01T12:00:00Z"}, {"status", "pending"},
                 {"extra", 1}};
  auto found = eventOf("agent_response", {{"permission_prompt", prompt}}).permissionPrompt();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->toolName, "Bash");
  EXPECT_EQ(found->inputPreview, "");
  EXPECT_FALSE(eventOf("user_turn", {{"permission_prompt", prompt}}).permissionPrompt());
  // The key is required even though its value may be empty: "" was accepted above, but removing
  // input_preview makes the whole prompt unreadable.
  prompt.erase("input_preview");
  EXPECT_FALSE(eventOf("agent_response", {{"permission_prompt", prompt}}).permissionPrompt());
}

TEST(LedgerEventSpeech, RoutingAndAgentViews) {
  // The number 3 in "agent" is not text, so the lookup moves on to agent_type. When both are text,
  // "agent" wins, as the "fast" check below shows.
  auto event = eventOf("user_turn", {{"agent", 3}, {"agent_type", "slow"}, {"caused_by_event_id", "e0"},
                                     {"turn_id", "t1"}, {"text", "a"}, {"transcript", "b"}});
  EXPECT_EQ(event.agentType(), "slow");
  EXPECT_EQ(event.causedByEventID(), "e0");
  EXPECT_EQ(event.turnID(), "t1");
  EXPECT_EQ(event.secondaryTranscript(), "b");
  EXPECT_EQ(eventOf("x", {{"agent", "fast"}, {"agent_type", "slow"}}).agentType(), "fast");
  // A second transcript exists only beside non-empty text on a user_turn. With empty text the
  // transcript would already be the main bubble text, and showing it twice would be wrong.
  EXPECT_FALSE(eventOf("user_turn", {{"text", ""}, {"transcript", "b"}}).secondaryTranscript());
  EXPECT_FALSE(eventOf("speech", {{"text", "a"}, {"transcript", "b"}}).secondaryTranscript());
}

TEST(LedgerEventSpeech, SynthesisFlags) {
  // The flag is given as the number 1 to show that numeric truth values are accepted for
  // tts_pending.
  auto reply = eventOf("agent_response", {{"tts_pending", 1}, {"tts_failed", false},
                                          {"audio_pending_on_demand", true},
                                          {"tts_split", {{"head_event_id", "h"}}}});
  EXPECT_TRUE(reply.ttsPending());
  EXPECT_FALSE(reply.ttsFailed());
  EXPECT_TRUE(reply.audioPendingOnDemand());
  EXPECT_EQ(reply.ttsSplitHeadEventID(), "h");
  // The same fields on a user_turn are ignored, since speech synthesis state belongs to agent
  // responses.
  auto turn = eventOf("user_turn", {{"tts_pending", true}, {"tts_split", {{"head_event_id", "h"}}}});
  EXPECT_FALSE(turn.ttsPending());
  EXPECT_FALSE(turn.ttsSplitHeadEventID());

  struct Case {
    Json payload;
    bool localOnly;
  };
  // An explicit false in local_tts_only beats text_only, so the first row is false. Without that
  // key text_only is consulted, and 0 there means false.
  const Case cases[] = {
      {{{"local_tts_only", false}, {"text_only", true}}, false},
      {{{"local_tts_only", "yes"}, {"text_only", true}}, true},
      {{{"text_only", 0}}, false},
      {{{"local_tts_only", 1}}, true},
      {Json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventOf("agent_response", c.payload).localTTSOnly(), c.localOnly) << c.payload.dump();
  }
}

TEST(LedgerEventSpeech, AwaitingAndStalledSpeech) {
  const auto pending = eventOf("agent_response", {{"tts_pending", true}});
  const auto created = pending.createdAt();
  const auto at = [&](double seconds) {
    // The cast is needed because fractional seconds do not convert implicitly to the clock's
    // integer ticks.
    return created + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double>(seconds));
  };
  // The two states meet at 45 seconds without overlap or gap. At 44.9 the event is still awaiting
  // speech, and at exactly 45 it is already stalled.
  EXPECT_TRUE(pending.isAwaitingTTS(at(44.9)));
  EXPECT_FALSE(pending.isTTSPendingStalled(at(44.9)));
  EXPECT_FALSE(pending.isAwaitingTTS(at(45)));
  EXPECT_TRUE(pending.isTTSPendingStalled(at(45)));

  // Any sign that audio exists or that synthesis failed ends the pending state. An empty
  // audio_base64 is enough, because the key's presence counts, and the clip ID is trimmed before
  // it is looked up.
  const Json blockers[] = {
      {{"tts_pending", true}, {"tts_failed", true}},
      {{"tts_pending", true}, {"audio_base64", ""}},
      {{"tts_pending", true}, {"audio_sha256", "x"}},
      {{"tts_pending", true}, {"blob_refs", Json::array({{{"sha256", "x"}, {"role", "tts_audio"}}})}},
      {{"tts_pending", true}, {"prerendered_audio_id", " on_it\n"}},
      {{"tts_pending", false}},
  };
  for (const auto& payload : blockers) {
    auto event = eventOf("agent_response", payload);
    // One second lies inside the waiting window and 100 seconds lies past it, so each payload is
    // checked where the state would otherwise be true.
    EXPECT_FALSE(event.isAwaitingTTS(at(1))) << payload.dump();
    EXPECT_FALSE(event.isTTSPendingStalled(at(100))) << payload.dump();
  }
}

TEST(LedgerEventSpeech, AudioBlobSources) {
  struct Case {
    Json payload;
    std::optional<std::string> expected;
  };
  // The order starts with blob_ref, then audio_sha256, then audio_blob_sha256. A digest that is
  // not text is skipped, but an empty one is returned as "". In blob_refs the role "Reply_AUDIO"
  // qualifies while "frame" or no role does not, and a matching ref without a digest gives way to
  // the next.
  const Case cases[] = {
      {{{"blob_ref", {{"sha256", "ref"}}}, {"audio_sha256", "a"}}, "ref"},
      {{{"blob_ref", {{"sha256", 1}}}, {"audio_sha256", "a"}, {"audio_blob_sha256", "b"}}, "a"},
      {{{"audio_blob_sha256", ""}}, ""},
      {{{"attachments", Json::array({{{"kind", "audio"}}, {{"kind", "audio"}, {"blob_sha256", "att"}}})}}, "att"},
      {{{"blob_refs", Json::array({{{"sha256", "f"}, {"role", "frame"}}, {{"role", "Reply_AUDIO"}},
                                   {{"sha256", "r"}, {"role", "Reply_AUDIO"}}})}},
       "r"},
      {{{"blob_refs", Json::array({{{"sha256", "f"}}})}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventOf("user_turn", c.payload).audioBlobSHA(), c.expected) << c.payload.dump();
  }
}

TEST(LedgerEventSpeech, InlineAudio) {
  struct Case {
    Json payload;
    std::optional<QByteArray> expected;
  };
  const QByteArray hello("hello");
  // One leading piece such as "data:audio/mpeg;base64," is cut off, and empty pieces around commas
  // are ignored. In "a,b,aGVsbG8=" a comma stays in the data, so decoding fails. Decoding is
  // strict: missing padding, a space or a final newline gives nullopt. Broken base64 does not fall
  // back to the clip ID in the last row.
  const Case cases[] = {
      {{{"audio_base64", "aGVsbG8="}}, hello},
      {{{"audio_base64", "data:audio/mpeg;base64,aGVsbG8="}}, hello},
      {{{"audio_base64", ",,aGVsbG8="}}, hello},
      {{{"audio_base64", "aGVsbG8=,"}}, hello},
      {{{"audio_base64", ""}}, QByteArray()},
      {{{"audio_base64", "aGVsbG8"}}, std::nullopt},
      {{{"audio_base64", "aGVs bG8="}}, std::nullopt},
      {{{"audio_base64", "aGVsbG8=\n"}}, std::nullopt},
      {{{"audio_base64", "a,b,aGVsbG8="}}, std::nullopt},
      {{{"audio_base64", "@@@@"}, {"prerendered_audio_id", "on_it"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto event = eventOf("agent_response", c.payload);
    EXPECT_EQ(event.inlineAudioData(), c.expected) << c.payload.dump();
    // This holds for the undecodable rows too. A true answer means an inline source is named, not
    // that inlineAudioData will return bytes, so callers must still check the optional.
    EXPECT_TRUE(event.hasInlineAudio());
  }

  auto clip = eventOf("agent_response", {{"prerendered_audio_id", "  on_it "}});
  EXPECT_TRUE(clip.hasInlineAudio());
  auto bytes = clip.inlineAudioData();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, PrerenderedAckAudio::dataFor(std::optional<std::string>("on_it")));
  // The size check guards the comparison above, which would also pass if both sides were empty.
  EXPECT_GT(bytes->size(), 1000);

  // Clip IDs are case-sensitive and must be text, so "On_it" and 3 name no clip.
  for (const Json& payload : {Json{{"prerendered_audio_id", "On_it"}}, Json{{"prerendered_audio_id", 3}},
                              Json::object()}) {
    auto event = eventOf("agent_response", payload);
    EXPECT_FALSE(event.hasInlineAudio()) << payload.dump();
    EXPECT_FALSE(event.inlineAudioData()) << payload.dump();
  }
  EXPECT_FALSE(eventOf("agent_response", "nope").hasInlineAudio());
}

TEST(LedgerEventSpeech, Reactions) {
  auto up = eventOf("user_reaction", {{"reaction_kind", "thumbs_up"}, {"linked_message_event_id", "m1"}});
  EXPECT_EQ(up.reactionKind(), LedgerEvent::ReactionKind::thumbsUp);
  EXPECT_EQ(up.linkedReactionMessageID(), "m1");
  EXPECT_EQ(LedgerEvent::emoji(LedgerEvent::ReactionKind::thumbsDown), "\U0001F44E");
  EXPECT_EQ(LedgerEvent::toString(LedgerEvent::ReactionKind::thumbsDown), "thumbs_down");
  // The kind must match exactly, so upper case gives no reaction.
  EXPECT_FALSE(eventOf("user_reaction", {{"reaction_kind", "THUMBS_UP"}}).reactionKind());
  // Both reaction readers look at the event type first. An agent_response with the same fields
  // reports neither a kind nor a linked message.
  auto other = eventOf("agent_response", {{"reaction_kind", "thumbs_up"}, {"linked_message_event_id", "m1"}});
  EXPECT_FALSE(other.reactionKind());
  EXPECT_FALSE(other.linkedReactionMessageID());
}

TEST(LedgerEventSpeech, Transcription) {
  auto failed = eventOf("speech", {{"transcription_status", "failed"}, {"retranscription_available", 1},
                                   {"turn_id", "t1"}});
  EXPECT_TRUE(failed.transcriptionFailed());
  EXPECT_TRUE(failed.canRetryTranscription());
  // The retry ID is taken from the client event ID, then turn_id, then the event's own ID. The
  // next checks move through "t1", "c1" and "e9" to cover all three.
  EXPECT_EQ(failed.transcriptionRetryID(), "t1");
  failed.setClientEventID("c1");
  EXPECT_EQ(failed.transcriptionRetryID(), "c1");
  EXPECT_EQ(eventOf("speech", Json::object(), "e9").transcriptionRetryID(), "e9");
  EXPECT_FALSE(eventOf("agent_response", {{"transcription_status", "failed"}}).transcriptionFailed());
  // Here the text "true" does not count as a set flag, whereas the number 1 above does.
  EXPECT_FALSE(eventOf("user_turn", {{"transcription_status", "failed"}, {"retranscription_available", "true"}})
                   .canRetryTranscription());

  struct Case {
    const char* type;
    Json payload;
    bool transcribing;
  };
  // For a user_turn, "..." may simply be what the user typed, so it needs an audio key as evidence
  // of speech. The key counts even when it is null. A speech event needs no such evidence, and
  // whitespace around the ellipsis is ignored.
  const Case cases[] = {
      {"user_turn", {{"text", "..."}}, false},
      {"user_turn", {{"text", "..."}, {"audio_sha256", nullptr}}, true},
      {"user_turn", {{"transcript", " \u2026 "}, {"audio_blob_sha256", "x"}}, true},
      {"speech", {{"transcript", "\u2026"}}, true},
      {"speech", {{"transcript", "(audio pending transcription)"}}, true},
      {"speech", {{"transcript", "hello"}}, false},
      {"speech", {{"transcript", "hello"}, {"is_placeholder", true}}, false},  // not a local draft
      {"agent_response", {{"message", "..."}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventOf(c.type, c.payload).isTranscribing(), c.transcribing) << c.type << c.payload.dump();
  }
  const auto t = std::chrono::system_clock::now();
  // The text "hello" is no placeholder, so the fourth argument alone decides the result for a
  // local draft.
  EXPECT_TRUE(LedgerEvent::localDraft("A", "hello", std::nullopt, true, t).isTranscribing());
  EXPECT_FALSE(LedgerEvent::localDraft("A", "hello", std::nullopt, false, t).isTranscribing());
}

TEST(LedgerEventSpeech, VoiceSourceAndPlaybackMatch) {
  const auto t = std::chrono::system_clock::now();
  EXPECT_TRUE(LedgerEvent::localDraft("A", "x", std::nullopt, false, t).isVoiceSourced());
  EXPECT_TRUE(eventOf("user_turn", {{"audio_sha256", "a"}}).isVoiceSourced());
  EXPECT_FALSE(eventOf("user_turn", {{"text", "typed"}}).isVoiceSourced());
  EXPECT_FALSE(eventOf("agent_response", {{"audio_sha256", "a"}}).isVoiceSourced());

  // Both events share the cause "turn-1" but differ in type. A reply matches by its own ID or by
  // its cause, while the user turn must not light up for its cause.
  auto reply = eventOf("agent_response", {{"caused_by_event_id", "turn-1"}}, "reply-1");
  auto turn = eventOf("user_turn", {{"caused_by_event_id", "turn-1"}}, "turn-2");
  EXPECT_TRUE(reply.matchesCurrentPlayback("reply-1"));
  EXPECT_TRUE(reply.matchesCurrentPlayback("turn-1"));
  EXPECT_FALSE(turn.matchesCurrentPlayback("turn-1"));
  EXPECT_FALSE(reply.matchesCurrentPlayback(std::string()));
  // The event ID is empty as well, so a plain comparison would match. An empty playback ID has to
  // be rejected before comparing.
  EXPECT_FALSE(eventOf("agent_response", Json::object(), "").matchesCurrentPlayback(std::string()));
  EXPECT_FALSE(reply.matchesCurrentPlayback(std::nullopt));
}

}  // namespace
}  // namespace talvo::kit
