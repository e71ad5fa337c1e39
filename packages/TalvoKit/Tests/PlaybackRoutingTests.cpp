/*
 * Checks the JSON bodies that the playback calls send and how their answers decode, by running the
 * client against a scripted HTTP server. A fixture test scripts an answer for a path, runs the
 * call to its end and then reads back what the server recorded; a body can be read only after its
 * call has run. Decoding is also tested straight from JSON values, with no server involved.
 */
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using platform::Json;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;
using testing::runTask;

ScriptedAnswer reply(int status, std::string body = "{}") {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

class PlaybackRoutingTest : public ::testing::Test {
 protected:
  // Builds a fresh client per call. In runTask(api().call()) the temporary lives until the whole
  // expression ends, so it outlasts the run of the task.
  TalvoAPI api() { return TalvoAPI(QUrl(QString::fromStdString(backend.url())), &session); }
  // Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. With no
  // request it returns JSON null, so front() is not called on an empty list and the caller's
  // comparison fails too.
  Json onlyBody(const std::string& path) {
    auto requests = backend.requests("POST", path);
    EXPECT_EQ(requests.size(), 1u) << path;
    if (requests.empty()) return nullptr;
    EXPECT_EQ(requests.front().header("Content-Type"), "application/json");
    return platform::parseJson(requests.front().body);
  }

  // Declared before the session, so reverse destruction ends the network manager before the
  // server.
  FakeBackend backend;
  QNetworkAccessManager session;
};

TEST_F(PlaybackRoutingTest, PresenceBody) {
  // This body is not JSON, so a call that completes shows that the answer is not decoded.
  backend.answer("POST", "/api/v1/playback/presence", reply(200, "ignored"));
  runTask(api().postPlaybackPresence("device-7", true));
  EXPECT_EQ(onlyBody("/api/v1/playback/presence"),
            (Json{{"device_id", "device-7"}, {"device_class", "mac"}, {"headphones", true}}));
}

TEST_F(PlaybackRoutingTest, ClaimBodyAndAnswer) {
  backend.answer("POST", "/api/v1/responses/evt?1/playback_claim", reply(200, R"({"won": false, "retry_after": 2})"));
  const auto answer = runTask(api().claimReplyPlayback("evt?1", "device-7", false));
  EXPECT_EQ(answer, (PlaybackClaimAnswer{false, 2.0}));
  // A bare question mark would start the query, so the ID must travel escaped, while the script
  // uses the plain path.
  EXPECT_EQ(backend.requests().front().target, "/api/v1/responses/evt%3F1/playback_claim");
  EXPECT_EQ(onlyBody("/api/v1/responses/evt?1/playback_claim"),
            (Json{{"device_id", "device-7"}, {"device_class", "mac"}, {"headphones", false}}));
  EXPECT_THROW(runTask(api().claimReplyPlayback("", "device-7", false)), TalvoBadURLError);
}

TEST_F(PlaybackRoutingTest, LeaseBodies) {
  backend.answer("POST", "/api/v1/playback/lease", reply(200, R"({"recording": ["phone-1"]})"));
  EXPECT_EQ(runTask(api().reportPlaybackLease("evt-1", "device-7", true, std::nullopt)).recording,
            std::vector<std::string>{"phone-1"});
  runTask(api().reportPlaybackLease("evt-1", "device-7", false, std::string("interrupted")));
  const auto sent = backend.requests("POST", "/api/v1/playback/lease");
  ASSERT_EQ(sent.size(), 2u);
  // No reason: no key at all, never null.
  EXPECT_EQ(platform::parseJson(sent[0].body), (Json{{"device_id", "device-7"},
                                                     {"device_class", "mac"},
                                                     {"agent_response_event_id", "evt-1"},
                                                     {"playing", true}}));
  EXPECT_EQ(platform::parseJson(sent[1].body), (Json{{"device_id", "device-7"},
                                                     {"device_class", "mac"},
                                                     {"agent_response_event_id", "evt-1"},
                                                     {"playing", false},
                                                     {"reason", "interrupted"}}));
}

TEST(PlaybackAnswers, Decoding) {
  EXPECT_EQ(PlaybackClaimAnswer::fromJson(Json{{"won", true}}), (PlaybackClaimAnswer{true, std::nullopt}));
  EXPECT_EQ(PlaybackClaimAnswer::fromJson(Json{{"won", true}, {"retry_after", nullptr}}),
            (PlaybackClaimAnswer{true, std::nullopt}));
  EXPECT_EQ(PlaybackClaimAnswer::fromJson(Json{{"won", false}, {"retry_after", 1.5}}).retryAfter, 1.5);
  // The flag must be present and boolean, a retry time must be a number or null, and the top level
  // must be an object.
  for (const Json& bad : {Json::object(), Json{{"won", "yes"}}, Json{{"won", true}, {"retry_after", "2"}},
                          Json::array()}) {
    EXPECT_THROW(PlaybackClaimAnswer::fromJson(bad), platform::JsonError) << bad.dump();
  }

  // A missing or null list counts as empty, but a wrong type, even inside the list, fails the
  // whole answer.
  EXPECT_TRUE(PlaybackLeaseAnswer::fromJson(Json::object()).recording.empty());
  EXPECT_TRUE(PlaybackLeaseAnswer::fromJson(Json{{"recording", nullptr}}).recording.empty());
  for (const Json& bad : {Json{{"recording", "phone"}}, Json{{"recording", {1, 2}}}, Json::array()}) {
    EXPECT_THROW(PlaybackLeaseAnswer::fromJson(bad), platform::JsonError) << bad.dump();
  }
}

TEST_F(PlaybackRoutingTest, UndecodableAnswerThrows) {
  backend.answer("POST", "/api/v1/playback/lease", reply(200, "nope"));
  EXPECT_THROW(runTask(api().reportPlaybackLease("e", "d", true, std::nullopt)), platform::JsonError);
  // The default body {} has no "won" and would fail decoding with JsonError, so TalvoHTTPError
  // shows that the status is checked first.
  backend.answer("POST", "/api/v1/responses/e/playback_claim", reply(409));
  EXPECT_THROW(runTask(api().claimReplyPlayback("e", "d", true)), TalvoHTTPError);
}

}  // namespace
}  // namespace talvo::kit
