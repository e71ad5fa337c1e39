/*
 * Checks the voice side of TalvoAPI: uploading a recorded turn, reporting recording, playback and
 * heard digests, reading the message hold and getting a reply's audio. Calls made through the
 * VoiceCallsTest fixture reach a scripted FakeBackend under a /base/ prefix, and the recorded
 * requests are examined once runTask returns. The exact form layout and the rules on which replies
 * are fresh or pass the hold are tested as plain functions without a backend. Events come from
 * eventOf or reply, with the payload under test as JSON.
 */
#include <QNetworkAccessManager>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "LedgerEventTestSupport.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Voice/VoiceCallErrors.h"
#include "TalvoKit/Voice/VoiceReplyRules.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using platform::Json;
using talvo::testing::FakeBackend;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;
using testing::eventOf;
using testing::runTask;

// The default body is an empty JSON object, so a test that is only about the status can leave it
// out.
ScriptedAnswer callsReply(int status, std::string body = "{}") {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// QUuid also parses the form in braces, which has 38 characters; the length of 36 admits just the
// plain hyphenated form. The null UUID counts as no id.
bool isUuidText(const std::string& text) { return !QUuid::fromString(QString::fromStdString(text)).isNull() && text.size() == 36; }

platform::TimePoint callAt(const char* iso) { return *platform::parseIso8601(iso); }

// The audio holds a zero byte and a 0xff byte, to show that it is treated as bytes and not as
// text. The length of 7 must be given, because QByteArray would otherwise stop at the zero byte,
// after "RIFF".
VoiceTurn sampleTurn(QByteArray audio = QByteArray("RIFF\0\x01\xff", 7)) {
  return VoiceTurn{QUuid(QStringLiteral("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}")),
                   "talvo",
                   "device-7",
                   callAt("2026-03-01T12:00:00.125Z"),
                   callAt("2026-03-01T12:00:04.5Z"),
                   std::move(audio)};
}

TEST(VoiceTurnBody, ExactMultipartLayout) {
  // The layout is fixed to the byte. The id is built from lower-case digits and written in upper
  // case, and the half second of the submit time is padded to "04.500Z". The order is not that of
  // a typed turn: the context comes first and the audio last, and only the audio has a filename
  // and a content type.
  const QByteArray expected = QByteArray(
      "--B\r\nContent-Disposition: form-data; name=\"context_at_record\"\r\n\r\ntalvo\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"client_event_id\"\r\n\r\n3F2504E0-4F89-11D3-9A0C-0305E82C3301\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"turn_id\"\r\n\r\n3F2504E0-4F89-11D3-9A0C-0305E82C3301\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"recorded_at\"\r\n\r\n2026-03-01T12:00:00.125Z\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"submitted_at\"\r\n\r\n2026-03-01T12:00:04.500Z\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"device_class\"\r\n\r\nmac\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n") +
                             QByteArray("RIFF\0\x01\xff", 7) + QByteArray("\r\n--B--\r\n");
  EXPECT_EQ(voiceTurnMultipartBody(sampleTurn(), "B"), expected);

  // Empty audio: the file part's blank line runs straight into the closing boundary.
  EXPECT_TRUE(voiceTurnMultipartBody(sampleTurn({}), "B").endsWith("Content-Type: audio/wav\r\n\r\n\r\n--B--\r\n"));
}

class VoiceCallsTest : public ::testing::Test {
 protected:
  // The base URL has a path and a trailing slash, so each expected path also shows that the API's
  // own path is joined below it without a doubled slash. The user id header is added through the
  // authorizing backend.
  TalvoAPI api() {
    return TalvoAPI(QUrl(QString::fromStdString(backend.url() + "/base/")), &session,
                    TalvoBackend::authorizing({{"X-Talvo-User-Id", "user-1"}}));
  }
  // For routes that should have been called once. If nothing was sent, the expectation records the
  // failure and an empty request is returned, so that front() is not called on an empty list.
  RecordedRequest only(const std::string& method, const std::string& path) {
    auto requests = backend.requests(method, path);
    EXPECT_EQ(requests.size(), 1u) << method << " " << path;
    return requests.empty() ? RecordedRequest{} : requests.front();
  }
  static Json bodyOf(const RecordedRequest& request) { return platform::parseJson(request.body); }

  FakeBackend backend;
  QNetworkAccessManager session;
};

TEST_F(VoiceCallsTest, VoiceTurnUploadAndIdenticalRetry) {
  // The single 503 is used up by the first upload; the standing answer below serves the second.
  backend.answerOnce("POST", "/base/api/v1/events/turn", callsReply(503));
  backend.answer("POST", "/base/api/v1/events/turn", {});
  const VoiceTurn turn = sampleTurn();
  EXPECT_THROW(runTask(api().sendVoiceTurn(turn)), TalvoHTTPError);
  runTask(api().sendVoiceTurn(turn));

  const auto sent = backend.requests("POST", "/base/api/v1/events/turn");
  // Two calls, two requests: the API does not repeat an upload by itself after a 503, so the retry
  // is up to the caller.
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("X-Talvo-User-Id"), "user-1");
    const std::string type = request.header("Content-Type").value_or("");
    // Asserted first, because the next line takes what follows the first "=" as the boundary.
    ASSERT_THAT(type, ::testing::StartsWith("multipart/form-data; boundary="));
    boundaries.push_back(type.substr(type.find('=') + 1));
    EXPECT_TRUE(isUuidText(boundaries.back())) << boundaries.back();
    // What went over the wire is the builder's body under this boundary.
    EXPECT_EQ(request.body, voiceTurnMultipartBody(turn, boundaries.back()).toStdString());
    std::vector<std::string> names;
    for (const auto& part : request.parts) names.push_back(part.name);
    EXPECT_EQ(names, (std::vector<std::string>{"context_at_record", "client_event_id", "turn_id", "recorded_at",
                                               "submitted_at", "device_class", "audio"}));
    // The count must hold before back() is read as the audio part.
    ASSERT_EQ(request.parts.size(), 7u);
    const auto& audio = request.parts.back();
    EXPECT_EQ(audio.name, "audio");
    EXPECT_EQ(audio.filename, "audio.wav");
    EXPECT_EQ(audio.contentType, "audio/wav");
    EXPECT_EQ(audio.content, std::string("RIFF\0\x01\xff", 7));
  }
  // Each upload draws a new boundary, even for the same turn.
  EXPECT_NE(boundaries[0], boundaries[1]);
  // The raw bodies differ by their boundaries, so the two uploads are compared by field name and
  // content. They must be equal, ids and times included, for the retry to be the same turn.
  auto fields = [](const RecordedRequest& request) {
    std::map<std::string, std::string> values;
    for (const auto& part : request.parts) values[part.name] = part.content;
    return values;
  };
  EXPECT_EQ(fields(sent[0]), fields(sent[1]));
  EXPECT_EQ(fields(sent[0])["turn_id"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(fields(sent[0])["client_event_id"], fields(sent[0])["turn_id"]);
}

TEST_F(VoiceCallsTest, RecordingStateBody) {
  backend.answer("POST", "/base/api/v1/events/recording_state", {});
  // false is sent as "stopped". The start time is cut to whole seconds, not rounded: 12:00:00.750
  // becomes 12:00:00Z.
  runTask(api().postRecordingState(false, sampleTurn().id, callAt("2026-03-01T12:00:00.750Z")));
  const auto request = only("POST", "/base/api/v1/events/recording_state");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(bodyOf(request), (Json{{"state", "stopped"},
                                   {"recorder", "mac"},
                                   {"turn_id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
                                   {"started_at", "2026-03-01T12:00:00Z"}}));
}

TEST_F(VoiceCallsTest, MessageHoldAnswers) {
  struct Case {
    const char* body;
    std::optional<bool> held;  // none: TalvoUnreadableAnswerError
  };
  // Only a JSON boolean under "enabled" is an answer. The text "true", a list and an object
  // without the member are errors rather than a hold that is off; other members are ignored.
  const Case cases[] = {
      {R"({"enabled": true})", true},      {R"({"enabled": false, "x": 1})", false},
      {R"({"enabled": "true"})", {}},      {R"([true])", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    backend.answer("GET", "/base/api/v1/away_mode", callsReply(200, c.body));
    if (c.held) {
      EXPECT_EQ(runTask(api().fetchMessageHold()), *c.held);
    } else {
      EXPECT_THROW(runTask(api().fetchMessageHold()), TalvoUnreadableAnswerError);
    }
  }
  backend.answer("GET", "/base/api/v1/away_mode", callsReply(200, "not json"));
  // Text that is no JSON fails earlier, in the parser, and so has another error type than readable
  // JSON of the wrong shape.
  EXPECT_THROW(runTask(api().fetchMessageHold()), platform::JsonError);
}

TEST_F(VoiceCallsTest, ReplyAudioSources) {
  const std::string sha = testing::hexDigest('c');
  // Inline audio wins over a blob and sends nothing.
  auto inlineReply = eventOf("agent_response", Json{{"audio_base64", "data:audio/wav;base64,AAEC"}, {"audio_sha256", sha}});
  // AAEC is Base64 for the bytes 0, 1 and 2. The "data:" prefix is accepted in an event's payload,
  // unlike in the speech answer tested further down.
  EXPECT_EQ(runTask(api().replyAudio(inlineReply)), QByteArray("\x00\x01\x02", 3));
  EXPECT_TRUE(backend.requests().empty());

  // A blob is its digest's bytes, named in either case; an empty one is empty audio.
  for (const std::string& clip : {std::string("RIFF-clip"), std::string()}) {
    // The digest is written in upper case and goes into the path that way, yet it must still match
    // the hash of the bytes received.
    const std::string digest = platform::toUpper(platform::sha256Hex(clip));
    backend.answer("GET", "/base/api/v1/blobs/" + digest, callsReply(200, clip));
    EXPECT_EQ(runTask(api().replyAudio(eventOf("agent_response", Json{{"audio_sha256", digest}}))),
              QByteArray::fromStdString(clip));
  }

  // Routes are scripted with the decoded path. The raw target checked below must have %2F for the
  // slash in the event id, so that the id stays one path segment.
  backend.answer("POST", "/base/api/v1/responses/evt/9/tts", callsReply(200, R"({"audio_base64": "AAEC"})"));
  // The payload names neither inline audio nor a blob, so the reply's speech is requested from the
  // backend by event id.
  EXPECT_EQ(runTask(api().replyAudio(eventOf("agent_response", Json{{"message", "hi"}}, "evt/9"))),
            QByteArray("\x00\x01\x02", 3));
  const auto tts = only("POST", "/base/api/v1/responses/evt/9/tts");
  EXPECT_EQ(tts.target, "/base/api/v1/responses/evt%2F9/tts");
  EXPECT_EQ(tts.body, "");
  // The POST has no body, so it declares no content type but still states a length of zero.
  EXPECT_FALSE(tts.header("Content-Type"));
  EXPECT_EQ(tts.header("Content-Length"), "0");
}

TEST_F(VoiceCallsTest, ReplyAudioRefusals) {
  // A digest from the payload that is not a SHA-256 never reaches a path.
  auto odd = eventOf("agent_response", Json{{"audio_sha256", "../../contexts"}});
  EXPECT_THROW(runTask(api().replyAudio(odd)), TalvoBadURLError);
  // An event with no audio and an empty id has nothing to put into the speech path, so it is
  // refused too.
  EXPECT_THROW(runTask(api().replyAudio(eventOf("agent_response", Json::object(), ""))), TalvoBadURLError);
  EXPECT_TRUE(backend.requests().empty());

  // A clip cut on the way (or any other bytes) is refused, not played cut.
  const std::string clip = "RIFF-whole-clip";
  const std::string digest = platform::sha256Hex(clip);
  // The answer is a plain 200 with the first 9 of 15 bytes, so the status does not give the cut
  // away; comparing the digest does.
  backend.answer("GET", "/base/api/v1/blobs/" + digest, callsReply(200, clip.substr(0, 9)));
  try {
    runTask(api().replyAudio(eventOf("agent_response", Json{{"audio_sha256", digest}})));
    ADD_FAILURE() << "a cut clip was returned";
  } catch (const TalvoBlobDigestMismatchError& error) {
    EXPECT_STREQ(error.what(), "The reply's audio arrived with other bytes than its digest.");
  }

  // The speech answer must be an object whose audio_base64 is plain Base64 text. A number, a space
  // inside the text, a "data:" prefix, a missing member and a bare list are each refused instead
  // of giving empty or partial audio.
  const char* undecodable[] = {R"({"audio_base64": 12})", R"({"audio_base64": "AA EC"})",
                               R"({"audio_base64": "data:audio/wav;base64,AAEC"})", R"({})", R"([])"};
  for (const char* body : undecodable) {
    SCOPED_TRACE(body);
    backend.answer("POST", "/base/api/v1/responses/evt-1/tts", callsReply(200, body));
    EXPECT_THROW(runTask(api().replyAudio(eventOf("agent_response", Json::object()))), TalvoUndecodableAudioError);
  }
  backend.answer("POST", "/base/api/v1/responses/evt-1/tts", callsReply(200, "<html>"));
  EXPECT_THROW(runTask(api().replyAudio(eventOf("agent_response", Json::object()))), platform::JsonError);
}

TEST_F(VoiceCallsTest, PlaybackOutcomeEvent) {
  backend.answer("POST", "/base/api/v1/events", {});
  // A payload that names no agent is reported as "fast"; the second event shows that a named one
  // is carried over.
  runTask(api().postPlayback(eventOf("agent_response", Json{{"message", "hi"}}, "evt-5"), "device-7", "played", true));
  runTask(api().postPlayback(eventOf("agent_response", Json{{"agent", "slow"}}, "evt-6"), "device-7", "failed", false));
  const auto sent = backend.requests("POST", "/base/api/v1/events");
  ASSERT_EQ(sent.size(), 2u);

  Json first = bodyOf(sent[0]);
  // The play id is made up anew for each report, so it is read from the body first and then used
  // to build the expected event. The event id must end in the same value.
  const std::string playID = first["payload"]["play_id"];
  EXPECT_TRUE(isUuidText(playID));
  EXPECT_EQ(first, (Json{{"event_id", "client-playback-" + playID},
                         {"event_type", "client_playback"},
                         {"source", "mac"},
                         {"payload",
                          {{"agent_response_event_id", "evt-5"},
                           {"agent", "fast"},
                           {"device_class", "mac"},
                           {"device_id", "device-7"},
                           {"source", "autoplay"},
                           {"outcome", "played"},
                           {"play_id", playID},
                           {"headphones_connected", true}}}}));
  Json second = bodyOf(sent[1]);
  EXPECT_EQ(second["payload"]["agent"], "slow");
  EXPECT_EQ(second["payload"]["headphones_connected"], false);
  EXPECT_NE(second["payload"]["play_id"], playID);
}

TEST_F(VoiceCallsTest, DigestHeard) {
  // The ids hold a space and a slash. The route is scripted decoded, while the target below must
  // carry them as %20 and %2F, each id within its own segment.
  backend.answer("POST", "/base/api/v1/digests/d 1/items/i/2/heard", {});
  runTask(api().markDigestHeard(eventOf("agent_response", Json{{"digest_id", "d 1"}, {"item_id", "i/2"}})));
  const auto request = only("POST", "/base/api/v1/digests/d 1/items/i/2/heard");
  EXPECT_EQ(request.target, "/base/api/v1/digests/d%201/items/i%2F2/heard");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  // Drops the request made above, so that the final check speaks only for the payloads that
  // follow.
  backend.clearRequests();
  // A digest id that is a number, a missing item id and a payload that is a list each make the
  // call end quietly: nothing is sent and nothing is thrown, since an ordinary reply belongs to no
  // digest.
  for (const Json& payload : {Json{{"digest_id", 4}, {"item_id", "i"}}, Json{{"digest_id", "d"}}, Json::array()}) {
    runTask(api().markDigestHeard(eventOf("agent_response", payload)));
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(VoiceCallsTest, FailuresAreThrown) {
  backend.answer("POST", "/base/api/v1/events", callsReply(401));
  // Caught by hand instead of with EXPECT_THROW, because the status and the message are checked as
  // well.
  try {
    runTask(api().postPlayback(eventOf("agent_response", Json::object()), "d", "started", false));
    FAIL() << "expected an HTTP error";
  } catch (const TalvoHTTPError& error) {
    EXPECT_EQ(error.statusCode(), 401);
    EXPECT_STREQ(error.what(), "Talvo returned HTTP 401.");
  }
}

// The payload is stored as JSON text. The exact flag says whether createdAt is a precise time; a
// reply without one is not fresh, whatever its age.
LedgerEvent reply(platform::TimePoint createdAt, const Json& payload, const std::string& type = "agent_response",
                  bool exact = true) {
  return LedgerEvent("e", type, std::nullopt, createdAt, platform::dumpJson(payload), false, std::nullopt, exact);
}

TEST(VoiceReplyRules, FreshReply) {
  // The two times lie exactly 600 s apart, so a reply created at since sits on the age limit as
  // well.
  const auto now = callAt("2026-03-01T12:10:00Z");
  const auto since = callAt("2026-03-01T12:00:00Z");
  const Json text{{"message", "hello"}};
  struct Case {
    const char* name;
    LedgerEvent event;
    bool fresh;
  };
  // The limit is inclusive: 600 s old is fresh, one millisecond more is not. A reply stamped 30 s
  // after now still counts, which allows for clocks that differ a little. Only the exact text
  // "dismiss" dismisses a reply; another case or a number does not. White space alone is no
  // message.
  const Case cases[] = {
      {"at since, exactly 600 s old", reply(since, text), true},
      {"600.001 s old", reply(now - std::chrono::milliseconds(600'001), text), false},
      {"before since", reply(since - std::chrono::milliseconds(1), text), false},
      {"after now", reply(now + std::chrono::seconds(30), text), true},
      {"blank text", reply(now, Json{{"message", " \n\t "}}), false},
      {"dismissed", reply(now, Json{{"message", "hi"}, {"action", "dismiss"}}), false},
      {"other case of dismiss", reply(now, Json{{"message", "hi"}, {"action", "Dismiss"}}), true},
      {"non-text action", reply(now, Json{{"message", "hi"}, {"action", 1}}), true},
      {"user turn", reply(now, text, "user_turn"), false},
      {"inexact time", reply(now, text, "agent_response", false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFreshReply(c.event, since, now), c.fresh) << c.name;
  }
}

TEST(VoiceReplyRules, HoldAndDevice) {
  EXPECT_TRUE(passesMessageHold(eventOf("agent_response", Json{{"passes_hold", true}})));
  // Only the JSON value true passes the hold. The text "true", the number 1 and a payload that
  // can't be parsed all leave the reply held, and none of them throws.
  EXPECT_FALSE(passesMessageHold(eventOf("agent_response", Json{{"passes_hold", "true"}})));
  EXPECT_FALSE(passesMessageHold(eventOf("agent_response", Json{{"passes_hold", 1}})));
  EXPECT_FALSE(passesMessageHold(eventOf("agent_response", std::string("not json"))));
  EXPECT_EQ(playbackDeviceID(eventOf("agent_response", Json{{"playback_device_id", "watch-1"}})), "watch-1");
  // A device id that is not text is treated as if no device were named.
  EXPECT_FALSE(playbackDeviceID(eventOf("agent_response", Json{{"playback_device_id", 3}})));
}

}  // namespace
}  // namespace talvo::kit
