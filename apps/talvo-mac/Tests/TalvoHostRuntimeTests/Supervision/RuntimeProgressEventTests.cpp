/*
 * Pins down the two halves of reporting hook progress: how progressEvent turns a hook payload and
 * the stored progress into a JSON event, and how post sends such a body to the backend. The event
 * tests pass a fixed time and hand-built progress, so expected values can be written out exactly.
 * The post tests share a fixture whose recording sender stands in for the network: a test sets the
 * answer first, calls post, then reads the recorded requests.
 */
#include <gtest/gtest.h>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using testing::RecordingSend;
using namespace std::chrono_literals;

// The .75 is deliberate: a time on a whole second could not show that the formatted text drops the
// fraction.
const platform::TimePoint eventNow = platform::fromSecondsSinceReferenceDate(790'000'000.75);
const std::string nowText = platform::formatIso8601(eventNow);

// Builds the stored side of an event. The state and limit vary between tests; the session,
// transcript and time stay fixed.
RuntimeProgress recorded(const std::string& state, std::optional<RuntimeLimit> limit = std::nullopt) {
  RuntimeProgress progress;
  progress.sessionID = "s1";
  progress.transcript = "/t.jsonl";
  progress.state = state;
  progress.updatedAt = eventNow;
  progress.limit = std::move(limit);
  return progress;
}

// Takes any JSON as the tool input, not just an object, so a test can also pass a malformed one.
Json preToolUse(Json input) {
  return {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", std::move(input)}};
}

TEST(RuntimeProgressEvent, SummarisesTheToolCall) {
  // 300 characters against a limit of 180, so the summary must be the first 180. The command also
  // wins over file_path, which is present but must not show up.
  const std::string command(300, 'c');
  const Json body = RuntimeProgress::progressEvent(
      preToolUse({{"command", command}, {"description", "List files"}, {"file_path", "/ignored"}}), "work",
      recorded("busy"), std::nullopt, std::nullopt, eventNow);
  // Compares the whole object, so an extra key fails too; with no limit passed or stored, "limit"
  // must be absent.
  EXPECT_EQ(body, (Json{{"context", "work"},
                        {"tool_name", "Bash"},
                        {"phase", "pre"},
                        {"ts", nowText},
                        {"description", "List files"},
                        {"tool_input_summary", command.substr(0, 180)}}));
  EXPECT_EQ(nowText.size(), std::string("2026-01-01T00:00:00Z").size()) << "no fractional seconds";
}

TEST(RuntimeProgressEvent, ToolInputShapes) {
  struct Case {
    Json payload;
    std::string description;
    std::string summary;
  };
  // 200 user-perceived characters of "e" + combining acute accent: 400 code points.
  std::string accented;
  // Each round adds three bytes, one for the letter and two for the accent. A cut at 180
  // characters therefore keeps 180 * 3 = 540 bytes, where counting code points would keep 90
  // letters.
  for (int i = 0; i < 200; ++i) accented += "e\xCC\x81";
  // A command that is not a string (7) is passed over in favour of file_path, and an input that is
  // not an object, or is missing, gives two empty texts instead of an error.
  const Case cases[] = {
      {preToolUse({{"file_path", "/w/notes.md"}}), "", "/w/notes.md"},
      {preToolUse({{"command", 7}, {"file_path", "/w/notes.md"}}), "", "/w/notes.md"},
      {preToolUse("just a string"), "", ""},
      {Json{{"hook_event_name", "Stop"}}, "", ""},
      {preToolUse({{"description", accented}}), accented.substr(0, 180 * 3), ""},
  };
  for (const auto& c : cases) {
    const Json body = RuntimeProgress::progressEvent(c.payload, "work", recorded("busy"), std::nullopt,
                                                     std::nullopt, eventNow);
    EXPECT_EQ(body["description"], c.description) << c.payload;
    EXPECT_EQ(body["tool_input_summary"], c.summary) << c.payload;
  }
  // An event without a tool still carries "tool_name", as an empty string, and a hook other than
  // PreToolUse, here Stop, is reported as phase "post".
  const Json stop = RuntimeProgress::progressEvent(Json{{"hook_event_name", "Stop"}}, "work", recorded("idle"),
                                                   std::nullopt, std::nullopt, eventNow);
  EXPECT_EQ(stop["tool_name"], "");
  EXPECT_EQ(stop["phase"], "post");
}

// A character limit alone does not bound the size, because one user-perceived character can hold
// any number of combining marks. These cases stay within 180 characters or use a long name, and
// must still be cut to a byte bound.
TEST(RuntimeProgressEvent, EveryTextIsCutByBytesAsWellAsCharacters) {
  std::string accents;
  for (int i = 0; i < 40'000; ++i) accents += "\xCC\x81";
  // Three emoji of 4 bytes joined by two zero-width joiners of 3 bytes: 18 bytes that count as one
  // character and must not be split.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string families;
  for (int i = 0; i < 180; ++i) families += family;
  struct Case {
    std::string name;
    Json payload;
    std::string tool;
    std::string description;
    std::string summary;
  };
  // The cut falls between whole characters where it can: "echo " stays and the 80,001-byte
  // accented letter goes. If the very first character is too long, it is cut between code points
  // instead: 1 + (textBytes - 2) bytes, as one more two-byte accent would pass the bound. For
  // families, the integer division gives how many whole ones fit.
  const Case cases[] = {
      {"a 70,000-byte tool name", {{"tool_name", std::string(70'000, 't')}, {"tool_input", Json::object()}},
       std::string(RuntimeProgress::nameBytes, 't'), "", ""},
      {"one letter under 40,000 accents",
       {{"tool_name", "Bash"}, {"tool_input", {{"command", "echo a" + accents}}}}, "Bash", "", "echo "},
      {"a path of one accented letter",
       {{"tool_name", "Read"}, {"tool_input", {{"file_path", "a" + accents}}}}, "Read", "",
       "a" + accents.substr(0, RuntimeProgress::textBytes - 2)},
      // 180 characters of 18 bytes each: the whole ones within the bound.
      {"180 families", {{"tool_name", "Task"}, {"tool_input", {{"description", families}}}}, "Task",
       families.substr(0, RuntimeProgress::textBytes / family.size() * family.size()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As posted from the payload, and from what a hook kept of it.
    for (const Json& payload : {c.payload, RuntimeProgress::postedPart(c.payload)}) {
      // Both payloads must give the same event, so trimming with postedPart beforehand may not
      // change what is posted.
      const Json body =
          RuntimeProgress::progressEvent(payload, "work", recorded("busy"), std::nullopt, std::nullopt, eventNow);
      EXPECT_EQ(body["tool_name"], c.tool);
      EXPECT_EQ(body["description"], c.description);
      EXPECT_EQ(body["tool_input_summary"], c.summary);
    }
  }
}

// The "limit" key has three outcomes: an object when the limit found with this event is the one
// now stored, null when a previously stored limit is gone, and no key when there is nothing new to
// say.
TEST(RuntimeProgressEvent, LimitRule) {
  const RuntimeLimit timed{"usage_limit", eventNow + 3h, "You've hit your limit"};
  const RuntimeLimit open{"usage_limit", std::nullopt, "You've hit your limit"};
  const Json timedObject = {{"provider", "claude"},
                            {"kind", "usage_limit"},
                            {"message", "You've hit your limit"},
                            {"resets_at", platform::formatIso8601(eventNow + 3h)}};
  // Without a reset time the key stays in the object with a null value; it is not dropped.
  Json openObject = timedObject;
  openObject["resets_at"] = nullptr;

  struct Case {
    const char* name;
    // In order: the limit found with this event, the one stored before it, and the one stored
    // after it.
    std::optional<RuntimeLimit> limit, previous, stored;
    std::optional<Json> expected;  // nullopt: key left out
  };
  // In the last case the open limit was found but the timed one stayed stored, so neither is sent.
  // The case before it found none and kept the old one, which is no change either.
  const Case cases[] = {
      {"stored this limit", timed, std::nullopt, timed, timedObject},
      {"stored a limit without reset", open, timed, open, openObject},
      {"cleared a stored limit", std::nullopt, timed, std::nullopt, Json(nullptr)},
      {"nothing stored before or after", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"limit kept through other events", std::nullopt, timed, timed, std::nullopt},
      {"detected limit not the stored one", open, timed, timed, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json body =
        RuntimeProgress::progressEvent(Json::object(), "work", recorded("idle", c.stored), c.limit, c.previous, eventNow);
    // The optional tells "no key expected" from "null expected": Json(nullptr) is a held value and
    // takes this branch.
    if (c.expected) {
      ASSERT_TRUE(body.contains("limit")) << c.name;
      EXPECT_EQ(body["limit"], *c.expected) << c.name;
    } else {
      EXPECT_FALSE(body.contains("limit")) << c.name;
    }
  }
}

class RuntimeProgressPost : public ::testing::Test {
 protected:
  // The lower-case "content-type" is there to collide with the header that post sets itself.
  RuntimeConnection connection{"http://127.0.0.1:8787",
                               "user-1",
                               {{"X-Talvo-Auth-Token", "secret"}, {"content-type", "text/plain"}},
                               "/opt/talvo/runtime",
                               "/tmp/state",
                               "/usr/bin/claude",
                               RuntimePermission::automatic,
                               "/home/u"};
  RecordingSend backend;
  const Json body = {{"context", "work"}, {"phase", "pre"}};
};

TEST_F(RuntimeProgressPost, SendsOneCompactJsonPost) {
  backend.answer = [](const HTTPRequest&) { return HTTPResponse{204, {}, ""}; };
  EXPECT_EQ(RuntimeProgress::post(body, connection, backend.send()), "");
  ASSERT_EQ(backend.requests.size(), 1u);
  const auto& request = backend.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:8787/api/v1/events/slow_agent_progress");
  EXPECT_EQ(request.timeout, 2s);
  // The account's "content-type: text/plain" is gone: header names match without regard to case,
  // and the JSON type replaces it instead of being sent beside it.
  EXPECT_EQ(request.headers,
            (HTTPHeaders{{"X-Talvo-Auth-Token", "secret"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(request.body, "{\"context\":\"work\",\"phase\":\"pre\"}");
}

// 299 is the top of the accepted range; the body comes back unchanged.
TEST_F(RuntimeProgressPost, ReturnsTheBodyOfAnyTwoHundred) {
  backend.answer = [](const HTTPRequest&) { return HTTPResponse{299, {}, "{\"ok\":true}"}; };
  EXPECT_EQ(RuntimeProgress::post(body, connection, backend.send()), "{\"ok\":true}");
}

TEST_F(RuntimeProgressPost, OtherStatusesFailWithTheSentence) {
  // 199 and 300 sit just outside the accepted range. 401 gets the same sentence as 503, so callers
  // cannot tell a refused token from an outage by the message.
  for (int status : {199, 300, 401, 503}) {
    backend.answer = [status](const HTTPRequest&) { return HTTPResponse{status, {}, ""}; };
    try {
      RuntimeProgress::post(body, connection, backend.send());
      ADD_FAILURE() << status;
    } catch (const RuntimeFailure& failure) {
      EXPECT_EQ(failure.message(), "Progress backend is unavailable.");
    }
  }
}

// A failure to reach the backend keeps its own exception type, so a caller can tell it from an
// answer with a bad status.
TEST_F(RuntimeProgressPost, TransportErrorsPassThrough) {
  backend.answer = [](const HTTPRequest&) -> HTTPResponse { throw RuntimeTransportError("Connection refused"); };
  EXPECT_THROW(RuntimeProgress::post(body, connection, backend.send()), RuntimeTransportError);
  EXPECT_EQ(backend.requests.size(), 1u) << "no retry";
}

}  // namespace
}  // namespace talvo::runtime
