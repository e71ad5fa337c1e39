/*
 * Drives TalvoAPI's typed-turn, ledger and desktop pairing calls against a scripted backend and
 * checks both the bytes sent and how the answers decode. A test on the BackendCalls fixture first
 * scripts the answer for a method and path, then runs the call to its end with runTask, and only
 * then reads the recorded requests. The form builder and the pairing-code parser are plain
 * functions, so their tests need neither backend nor session. Refusals are checked from two sides:
 * the error type thrown and the empty list of recorded requests.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <QNetworkAccessManager>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/DesktopPairing.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using talvo::kit::testing::runTask;
using talvo::testing::answer;
using talvo::testing::FakeBackend;

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests never
// carry over from one test to the next.
class BackendCalls : public ::testing::Test {
 protected:
  // An empty base stands for the fake backend's own URL; a test passes another one to see how a
  // foreign host is treated. The API is given a pointer to the fixture's session, so it has to be
  // used within the test.
  TalvoAPI api(const std::string& base = {}) {
    return TalvoAPI(QUrl(QString::fromStdString(base.empty() ? backend.url() : base)), &session);
  }
  FakeBackend backend;
  QNetworkAccessManager session;
};

TEST(TypedTurn, BodyHoldsTheSevenPartsInOrder) {
  // The quarter second is there to show that the fraction reaches the form with three digits.
  const auto at = *platform::parseIso8601("2026-03-01T12:00:00.250Z");
  const QByteArray body = TalvoAPI::typedTurnBody("Hi \"there\"\nżółw", "work", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                                  at, "B0UNDARY");
  // A part is the boundary line, its disposition, a blank line and the raw value, each ended by
  // CRLF. The value is pasted in as it is, so quotes, a bare newline and UTF-8 letters must appear
  // unescaped in the body.
  auto part = [](const char* name, const char* value) {
    return std::string("--B0UNDARY\r\nContent-Disposition: form-data; name=\"") + name + "\"\r\n\r\n" + value + "\r\n";
  };
  // The builder takes one id and one time and writes each twice: the id as turn_id and
  // client_event_id, the time as recorded_at and submitted_at.
  const std::string expected = part("text", "Hi \"there\"\nżółw") + part("context_at_record", "work") +
                               part("turn_id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F") +
                               part("client_event_id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F") +
                               part("recorded_at", "2026-03-01T12:00:00.250Z") +
                               part("submitted_at", "2026-03-01T12:00:00.250Z") + part("device_class", "mac") +
                               "--B0UNDARY--\r\n";
  EXPECT_EQ(body.toStdString(), expected);
  // Empty text keeps its part. The three CRLFs in a row end the header line, form the blank line
  // and end the empty value.
  EXPECT_NE(TalvoAPI::typedTurnBody("", "work", "X", at, "B").toStdString().find("name=\"text\"\r\n\r\n\r\n"),
            std::string::npos);
}

TEST_F(BackendCalls, TypedTurnPostsAMultipartFormWithAnUpperCaseID) {
  backend.answer("POST", "/api/v1/events/turn", answer(202, ""));
  // The id goes in with lower-case hex digits and the time without a fraction; the body below must
  // hold the id in upper case and the time as 12:00:00.000Z. The temporary API lives until the end
  // of this full expression, so it is still there while runTask waits.
  runTask(api().sendTypedTurn("hello", "work", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                              *platform::parseIso8601("2026-03-01T12:00:00Z")));
  const auto requests = backend.requests("POST", "/api/v1/events/turn");
  ASSERT_EQ(requests.size(), 1u);
  const std::string contentType = requests[0].header("Content-Type").value_or("");
  // A match at position 0 is asserted, not just expected, because the next step cuts off exactly
  // these 30 characters to get the boundary.
  ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string boundary = contentType.substr(30);
  EXPECT_TRUE(platform::isUuid(boundary));
  const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const std::string at = "2026-03-01T12:00:00.000Z";
  // What went over the wire is the builder's body under this boundary, parts in its order.
  EXPECT_EQ(requests[0].body,
            TalvoAPI::typedTurnBody("hello", "work", id, *platform::parseIso8601(at), boundary).toStdString());
  // The form as the backend parsed it is compared as a list of pairs, not as a map, so that a
  // change of order fails too.
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& p : requests[0].parts) parts.emplace_back(p.name, p.content);
  EXPECT_EQ(parts, (std::vector<std::pair<std::string, std::string>>{{"text", "hello"},
                                                                     {"context_at_record", "work"},
                                                                     {"turn_id", id},
                                                                     {"client_event_id", id},
                                                                     {"recorded_at", at},
                                                                     {"submitted_at", at},
                                                                     {"device_class", "mac"}}));
}

TEST_F(BackendCalls, LedgerPageQueryItems) {
  backend.answer("GET", "/api/v1/ledger", answer(200, "[]"));
  runTask(api().fetchLedger(200, std::nullopt, {}));
  // An empty cursor is not the same as none: std::string() is sent as "before=", while
  // std::nullopt above leaves the item out. The limit of -1 passes through unchanged, and the
  // event types repeat their key instead of being joined.
  runTask(api().fetchLedger(-1, std::string(), {"user_turn", "agent_response"}));
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/ledger?limit=200&order=desc");
  EXPECT_EQ(requests[1].target, "/api/v1/ledger?limit=-1&order=desc&before=&event_types=user_turn&event_types=agent_response");
}

TEST_F(BackendCalls, LedgerPageDecodingAndShapes) {
  // The two counts differ on purpose: entries is how many elements the answer's list had, events
  // is how many of them could be decoded.
  struct Case {
    const char* body;
    std::size_t events;
    std::size_t entries;
  };
  // In the first row the middle entry has no id, so three entries give two events. In the last row
  // neither an object with nothing but an id nor a bare number decodes, so two entries give none,
  // yet the page itself is accepted. The list may come bare or under "events".
  const Case cases[] = {
      {R"([{"id":"1","event_type":"user_turn","created_at":"2026-03-01T12:00:00Z"},{"event_type":"user_turn","created_at":"2026-03-01T12:00:00Z"},{"id":"3","event_type":"agent_response","created_at":"2026-03-01T12:00:01Z"}])", 2, 3},
      {R"({"events":[]})", 0, 0},
      {"[]", 0, 0},
      {R"([{"id":"1"}, 3])", 0, 2},
  };
  for (const Case& c : cases) {
    backend.answerOnce("GET", "/api/v1/ledger", answer(200, c.body));
    const LedgerPage page = runTask(api().fetchLedger(200, std::nullopt, {}));
    EXPECT_EQ(page.events.size(), c.events) << c.body;
    EXPECT_EQ(page.entryCount, c.entries) << c.body;
  }
  // A body that is no JSON and JSON of the wrong kind both throw, so a broken answer can't pass
  // for an empty ledger page.
  for (const char* body : {"null", "", "not json", "3"}) {
    backend.answerOnce("GET", "/api/v1/ledger", answer(200, body));
    EXPECT_THROW(runTask(api().fetchLedger(200, std::nullopt, {})), platform::JsonError) << body;
  }
}

TEST(DesktopPairing, ValidCode) {
  for (const char* text : {"123456", "000000"}) EXPECT_TRUE(DesktopPairing::validCode(text)) << text;
  // Only six ASCII digits count: the full-width digits are refused although they are digits in
  // Unicode. The leading space is refused as well, because trimming is done by code(), not here.
  for (const char* text : {"12345", "1234567", " 123456", "12a456", "１２３４５６", ""}) {
    EXPECT_FALSE(DesktopPairing::validCode(text)) << text;
  }
}

TEST(DesktopPairing, CodeFromTextOrAppLink) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  // Percent escapes are decoded before comparing: %31 is "1", so "%3123456" becomes "123456", and
  // %70 and %63 stand for the "p" of pair and the "c" of code. Scheme, host and path must then
  // match in exact case. A numeric port and a fragment are ignored, but a trailing slash on the
  // path is not. A valid second code does not make up for an invalid first one.
  const Case cases[] = {
      {" 123456\n", "123456"},
      {"talvo://desktop/pair?code=123456", "123456"},
      {"talvo://desktop/pair?x=1&code=654321&y=2", "654321"},
      {"talvo://desktop/pair?code=%3123456", "123456"},
      {"talvo://desktop/%70air?code=123456", "123456"},
      {"talvo://desktop:8080/pair?code=123456", "123456"},
      {"talvo://desktop/pair?%63ode=123456#top", "123456"},
      {"talvo://DESKTOP/pair?code=123456", std::nullopt},
      {"talvo://desktop/Pair?code=123456", std::nullopt},
      {"talvo://desktop:port/pair?code=123456", std::nullopt},
      {"TALVO://desktop/pair?code=123456", std::nullopt},
      {"talvo://desktop/pair/?code=123456", std::nullopt},
      {"talvo://laptop/pair?code=123456", std::nullopt},
      {"talvo://desktop/pair", std::nullopt},
      {"talvo://desktop/pair?code=", std::nullopt},
      {"talvo://desktop/pair?code=12345", std::nullopt},
      {"talvo://desktop/pair?pin=123456", std::nullopt},
      {"talvo://desktop/pair?code=abc&code=123456", std::nullopt},
      {"123 456", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopPairing::code(c.text), c.code) << c.text;
}

TEST_F(BackendCalls, PairCodeCreateAndPoll) {
  backend.answer("POST", "/api/v1/desktop/pair_codes",
                 answer(201, R"({"code":"123456","qr_payload":"talvo://desktop/pair?code=123456","poll_secret":"s3",)"
                             R"("expires_at":"2026-03-01T12:05:00.5Z"})"));
  // The three poll answers are used up in this order, one for each poll below: approved without a
  // token, approved with one, and a token without a status.
  backend.answerOnce("GET", "/api/v1/desktop/pair_codes/poll", answer(200, R"({"status":"approved","token":null,"user_id":"u"})"));
  backend.answerOnce("GET", "/api/v1/desktop/pair_codes/poll", answer(200, R"({"status":"approved","token":"t","user_id":"u"})"));
  backend.answerOnce("GET", "/api/v1/desktop/pair_codes/poll", answer(200, R"({"token":"t"})"));

  const DesktopPairCode code = runTask(api().createDesktopPairCode("my-box", "HOST-1", "development"));
  EXPECT_EQ(code.pollSecret, "s3");
  // The expiry is written with a single fraction digit, "00.5Z", which must still parse as a time.
  EXPECT_TRUE(code.expiration().has_value());
  const auto create = backend.requests("POST", "/api/v1/desktop/pair_codes").at(0);
  // Both sides are compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(platform::parseJson(create.body),
            (platform::Json{{"hostname", "my-box"}, {"host_id", "HOST-1"}, {"app_version", "development"}}));
  EXPECT_FALSE(create.header("X-Talvo-Auth-Token"));

  // The status alone does not make a poll approved: with a null token there is nothing to sign in
  // with yet.
  EXPECT_FALSE(runTask(api().pollDesktopPairCode("s3")).isApproved());
  const DesktopPairPoll approved = runTask(api().pollDesktopPairCode("s3"));
  EXPECT_TRUE(approved.isApproved());
  EXPECT_EQ(approved.token, "t");
  // A missing status is a decoding error, even though the answer has a token.
  EXPECT_THROW(runTask(api().pollDesktopPairCode("s3")), platform::JsonError);
  EXPECT_EQ(backend.requests("GET", "/api/v1/desktop/pair_codes/poll").at(0).header("X-Talvo-Pair-Secret"), "s3");
}

TEST_F(BackendCalls, RefusedInputSendsNothing) {
  // A code that is not six digits is refused before a request is built; in the approve call the
  // code is a segment of the path.
  EXPECT_THROW(runTask(api().previewDesktopPairCode("12345")), TalvoBadURLError);
  EXPECT_THROW(runTask(api().approveDesktopPairCode("12 456")), TalvoBadURLError);
  // The host id becomes the last path segment of the DELETE request, so an empty one, or one
  // holding a dot, a slash or a space, is refused.
  for (const char* host : {"", "a.b", "a/b", "a b"}) {
    EXPECT_THROW(runTask(api().unlinkDesktop(host)), TalvoBadURLError) << host;
  }
  // The poll answer carries the account's token: never over plain http to another host.
  EXPECT_THROW(runTask(api("http://pairing.example.test").pollDesktopPairCode("s")), TalvoBadURLError);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(BackendCalls, DesktopListApproveUnlinkAndIdentity) {
  // An empty body is fine for approve and unlink, with status 200 as well as 204.
  backend.answer("POST", "/api/v1/desktop/pair_codes/123456/approve", answer(200, ""));
  backend.answer("DELETE", "/api/v1/desktop/E621E1F8-C36C-495A-93FC-0C247A3E6E5F", answer(204, ""));
  backend.answer("GET", "/api/v1/auth/me", answer(200, R"({"user_id":"u-1"})"));
  backend.answer("GET", "/api/v1/desktop",
                 answer(200, R"({"paired":true,"hosts":[{"host_id":"h","hostname":"box","signed_in_at":"x","live":false,"last_harness_seen_at":null}]})"));
  runTask(api().approveDesktopPairCode("123456"));
  runTask(api().unlinkDesktop("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(runTask(api().authenticatedUserID()), "u-1");
  const DesktopStatus status = runTask(api().fetchDesktops());
  ASSERT_EQ(status.hosts.size(), 1u);
  // A null last_harness_seen_at decodes to no value. The signed_in_at of "x" is no time, yet it
  // does not stop the list from decoding.
  EXPECT_FALSE(status.hosts[0].lastHarnessSeenAt);

  // Scripting the same route again replaces its earlier answer. Without "hosts" the answer is an
  // error, not an empty list of desktops.
  backend.answer("GET", "/api/v1/desktop", answer(200, R"({"paired":false})"));
  EXPECT_THROW(runTask(api().fetchDesktops()), platform::JsonError);
  backend.answer("GET", "/api/v1/auth/me", answer(401, ""));
  EXPECT_THROW(runTask(api().authenticatedUserID()), TalvoHTTPError);
}

}  // namespace
}  // namespace talvo::kit
