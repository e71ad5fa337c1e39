/*
 * Checks how the runtime recognizes that Claude stopped at a usage limit, and when that limit
 * ends. detectLimit takes a hook payload and weighs the assistant's message together with recent
 * error entries of the transcript; planReset finds a reset time in usage rows, given directly or
 * fetched over HTTP. The detection and row tests pass a fixed time and the lookup tests a manual
 * clock, so ages and reset times are exact. The last test covers the JSON form in which a limit is
 * stored.
 */
#include <gtest/gtest.h>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Clock.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using testing::iso;
using testing::RecordingSend;
using testing::TempDirectory;
using testing::writeTranscript;
using namespace std::chrono_literals;

const platform::TimePoint now = platform::fromSecondsSinceReferenceDate(790'000'000.0);
// Transcripts give resets as seconds since 1970, unlike the reference-date seconds used for now.
// resetTime is the same instant as a time point.
const double resetUnix = 1'900'000'000.0;
const platform::TimePoint resetTime{std::chrono::seconds(1'900'000'000)};

// The smallest payload that can count as a limit. Tests change one field of it to show which ones
// matter; an empty transcript path leaves the message as the only evidence.
Json stopFailure(const std::string& transcript, const std::string& message) {
  return {{"hook_event_name", "StopFailure"},
          {"error", "rate_limit"},
          {"session_id", "s1"},
          {"transcript_path", transcript},
          {"last_assistant_message", message}};
}

// extra is merged over the entry at its top level, so a key it shares with the entry would replace
// the one set here.
Json apiErrorEntry(platform::TimePoint t, const std::string& apiError, Json extra = Json::object()) {
  Json entry = {{"type", "assistant"}, {"timestamp", iso(t)}, {"apiError", apiError}};
  entry.update(extra);
  return entry;
}

Json rateLimitInfo(double resetsAt) { return {{"apiErrorParams", {{"rate_limit_info", {{"resetsAt", resetsAt}}}}}}; }

// The transcript does not exist, and that is no error. The wording matches in any letter case, and
// the message is kept as it was written.
TEST(RuntimeLimitDetection, MessageAloneProvesALimitWithoutResetTime) {
  const auto limit =
      RuntimeProgress::detectLimit(stopFailure("/nonexistent/t.jsonl", "You've HIT YOUR weekly usage Limit."), now);
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, (RuntimeLimit{"usage_limit", std::nullopt, "You've HIT YOUR weekly usage Limit."}));
}

TEST(RuntimeLimitDetection, PatternMustStayOnOneLine) {
  struct Case {
    std::string message;
    bool limited;
  };
  // The words must come in order, "hit your" and then "limit", with single spaces and no line
  // break between them. A later line may match after an earlier one failed, as in the "quota"
  // case. The last case has an accented letter where the i belongs, which must not count as an i.
  const Case cases[] = {
      {"You hit your\nlimit", false},
      {"You hit your\rlimit", false},
      {"limit: you hit your quota", false},
      {"hit your limit", true},
      {"hit yourlimit", false},
      {"hit  your limit", false},
      {"first line\nYou've Hit Your Session LIMIT\nmore", true},
      {"hit your quota\nhit your limit", true},
      {"h\u00efT your limit", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeProgress::detectLimit(stopFailure("", c.message), now).has_value(), c.limited) << c.message;
  }
}

TEST(RuntimeLimitDetection, OneLetterUnderThousandsOfCombiningMarksIsNoLimit) {
  // One user-perceived character of 60,000 bytes; it once overflowed the stack.
  std::string message = "a";
  // Each mark is two bytes in UTF-8, so 30,000 of them after the letter make the 60,000 bytes that
  // still count as one character. A limit on characters alone would let it all through.
  for (int i = 0; i < 30'000; ++i) message += "\u0301";
  EXPECT_FALSE(RuntimeProgress::detectLimit(stopFailure("", message), now));
  // The wording comes first here, so the limit is found although the huge character after it is
  // dropped.
  const auto limit = RuntimeProgress::detectLimit(stopFailure("", "You've hit your limit " + message), now);
  ASSERT_TRUE(limit);
  // Kept and posted within a bound of bytes too: the letter does not fit.
  EXPECT_EQ(limit->message, "You've hit your limit ");
}

TEST(RuntimeLimitDetection, MessageFallsBackToErrorDetails) {
  Json payload = stopFailure("", "");
  payload["last_assistant_message"] = 7;  // wrong type counts as missing
  payload["error_details"] = "You've hit your limit";
  const auto limit = RuntimeProgress::detectLimit(payload, now);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->message, "You've hit your limit");
}

TEST(RuntimeLimitDetection, TranscriptEntries) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<Json> entries;
    bool limited;
    std::optional<platform::TimePoint> resetsAt;
  };
  // Most cases use a message that proves nothing, so the entry has to decide. The age bound is
  // inclusive: 120 seconds counts, 121 does not. A usage_limit_reached entry is enough by itself,
  // while a rate_limit entry also needs the wording in the message. An unusable reset time costs
  // the date, never the limit.
  const Case cases[] = {
      {"usage_limit_reached with rate_limit_info",
       "Something went wrong",
       {apiErrorEntry(now - 5s, "usage_limit_reached", rateLimitInfo(resetUnix))},
       true,
       resetTime},
      {"entry 121 seconds old is not picked",
       "Something went wrong",
       {apiErrorEntry(now - 121s, "usage_limit_reached", rateLimitInfo(resetUnix))},
       false,
       std::nullopt},
      {"old entry, message still proves it",
       "You've hit your limit",
       {apiErrorEntry(now - 121s, "usage_limit_reached", rateLimitInfo(resetUnix))},
       true,
       std::nullopt},
      {"entry exactly 120 seconds old is picked",
       "Something went wrong",
       {apiErrorEntry(now - 120s, "usage_limit_reached")},
       true,
       std::nullopt},
      {"rate_limit entry with quotaLimits and a matching message",
       "You've hit your session limit",
       {apiErrorEntry(now - 5s, "rate_limit", {{"quotaLimits", {{"resetsAt", resetUnix}}}})},
       true,
       resetTime},
      {"rate_limit entry without a matching message",
       "Overloaded",
       {apiErrorEntry(now - 5s, "rate_limit", {{"quotaLimits", {{"resetsAt", resetUnix}}}})},
       false,
       std::nullopt},
      {"last recent error entry decides",
       "Something went wrong",
       {apiErrorEntry(now - 10s, "usage_limit_reached", rateLimitInfo(resetUnix)), apiErrorEntry(now - 5s, "overloaded"),
        Json{{"type", "assistant"}, {"timestamp", iso(now - 1s)}}},
       false,
       std::nullopt},
      {"entry without timestamp is never picked",
       "Something went wrong",
       {Json{{"apiError", "usage_limit_reached"}}},
       false,
       std::nullopt},
      {"resetsAt of the wrong type",
       "Something went wrong",
       {apiErrorEntry(now - 5s, "usage_limit_reached", rateLimitInfo(0) /* replaced below */)},
       true,
       std::nullopt},
      {"resetsAt no clock can hold",
       "Something went wrong",
       {apiErrorEntry(now - 5s, "usage_limit_reached", rateLimitInfo(1e300))},
       true,
       std::nullopt},
      {"resetsAt just past what the clock holds",
       "Something went wrong",
       {apiErrorEntry(now - 5s, "usage_limit_reached", rateLimitInfo(1e10))},
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDirectory dir;
    // The cases are const, so the one that needs a string for resetsAt is altered in a copy;
    // rateLimitInfo accepts just a number. The string holds digits that would parse, and must
    // still not be read as a time.
    std::vector<Json> entries = c.entries;
    if (std::string(c.name) == "resetsAt of the wrong type") {
      entries[0]["apiErrorParams"]["rate_limit_info"]["resetsAt"] = "1900000000";
    }
    writeTranscript(dir.file("t.jsonl"), entries);
    const auto limit = RuntimeProgress::detectLimit(stopFailure(dir.file("t.jsonl"), c.message), now);
    EXPECT_EQ(limit.has_value(), c.limited) << c.name;
    // When no limit is expected there is nothing further to compare; the line before has already
    // checked that.
    if (limit) {
      EXPECT_EQ(limit->resetsAt, c.resetsAt) << c.name;
      EXPECT_EQ(limit->kind, "usage_limit") << c.name;
      EXPECT_EQ(limit->message, c.message) << c.name;
    }
  }
}

TEST(RuntimeLimitDetection, OnlyRateLimitStopFailures) {
  TempDirectory dir;
  writeTranscript(dir.file("t.jsonl"), {apiErrorEntry(now - 5s, "usage_limit_reached", rateLimitInfo(resetUnix))});
  // Message and transcript entry both prove a limit here, so the event name and the error field
  // alone cause the two refusals.
  Json stop = stopFailure(dir.file("t.jsonl"), "You've hit your limit");
  stop["hook_event_name"] = "Stop";
  EXPECT_FALSE(RuntimeProgress::detectLimit(stop, now));
  Json otherError = stopFailure(dir.file("t.jsonl"), "You've hit your limit");
  otherError["error"] = "server_error";
  EXPECT_FALSE(RuntimeProgress::detectLimit(otherError, now));
}

TEST(RuntimeLimitDetection, MessageIsCutTo200CharactersBeforeMatching) {
  // After 195 filler characters the cut at 200 leaves just "hit y" of the wording.
  const std::string head(195, 'x');
  const std::string message = head + "hit your usage limit, sorry about that...";  // 236 characters
  const auto limit = RuntimeProgress::detectLimit(stopFailure("", message), now);
  EXPECT_FALSE(limit) << "the pattern lies beyond the first 200 characters";

  // The wording and its space take 22 characters, and 228 dashes make 250. The match lies within
  // the first 200, and the stored message is the cut text, not the full one.
  const std::string early = "You've hit your limit " + std::string(228, '-');
  const auto cut = RuntimeProgress::detectLimit(stopFailure("", early), now);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->message, early.substr(0, 200));
}

TEST(RuntimePlanReset, Rows) {
  const Json past = iso(now - 1h);
  const Json soon = iso(now + 1h);
  const Json later = iso(now + 3h);
  // None of these rows gives a date: the first has already reset, the second is below 100 percent,
  // and the third belongs to another provider.
  const Json rows = Json::array({
      {{"provider", "claude"}, {"used_percent", 100}, {"resets_at", past}},
      {{"provider", "claude"}, {"used_percent", 99.5}, {"resets_at", later}},
      {{"provider", "codex"}, {"used_percent", 100}, {"resets_at", later}},
  });
  EXPECT_FALSE(RuntimeProgress::planReset(rows, now));

  // Two added rows count, resetting in one and in three hours, and the later one wins because the
  // plan stays blocked until both have reset. The row with "100" as a string resets in nine hours
  // and would win if it were accepted. Use above 100 percent counts as exhausted.
  Json exhausted = rows;
  exhausted.push_back({{"provider", "claude"}, {"used_percent", 100.0}, {"resets_at", soon}});
  exhausted.push_back({{"provider", "claude"}, {"used_percent", 140}, {"resets_at", later}});
  exhausted.push_back({{"provider", "claude"}, {"used_percent", "100"}, {"resets_at", iso(now + 9h)}});
  exhausted.push_back({{"provider", "claude"}, {"used_percent", 100}, {"resets_at", "tomorrow"}});
  exhausted.push_back({{"provider", "claude"}, {"used_percent", 100}, {"resets_at", iso(now)}});
  EXPECT_EQ(RuntimeProgress::planReset(exhausted, now), platform::parseIso8601(later.get<std::string>()));
}

// Drives the overload that fetches the rows itself. The backend records requests and answers with
// what each test sets, so nothing reaches a network.
class RuntimePlanResetLookup : public ::testing::Test {
 protected:
  TempDirectory dir;
  RuntimeConnection connection{"https://talvo.example", "user-1", {{"X-Talvo-User-Id", "user-1"}, {"X-Talvo-Auth-Token", "secret"}},
                               "/opt/talvo/runtime", dir.path().string(), "/usr/bin/claude",
                               RuntimePermission::automatic, dir.path().string()};
  platform::ManualClock clock{now};
  RecordingSend backend;
  const std::string body = platform::dumpJson(
      {{"usage", Json::array({{{"provider", "claude"}, {"used_percent", 100}, {"resets_at", iso(now + 2h)}}})}});
};

TEST_F(RuntimePlanResetLookup, AsksTheUsageEndpointAndIgnoresTheStatus) {
  // The body decides, not the status: usable rows are read even from a 500 response.
  backend.answer = [&](const HTTPRequest&) { return HTTPResponse{500, {}, body}; };
  EXPECT_EQ(RuntimeProgress::planReset(connection, backend.send(), clock), platform::parseIso8601(iso(now + 2h)));
  ASSERT_EQ(backend.requests.size(), 1u);
  const auto& request = backend.requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://talvo.example/api/v1/usage");
  EXPECT_EQ(request.timeout, 1s);
  // The connection's own headers go out and nothing is added to them.
  EXPECT_EQ(request.headers,
            (HTTPHeaders{{"X-Talvo-Auth-Token", "secret"}, {"X-Talvo-User-Id", "user-1"}}));
  EXPECT_TRUE(request.body.empty());
}

TEST_F(RuntimePlanResetLookup, AnyProblemGivesNoDate) {
  // Nothing at all, the wrong outer type, usage that is no array, a row that is no object, and no
  // JSON.
  const std::vector<std::string> bodies = {"", "[]", "{\"usage\":{}}", "{\"usage\":[1]}", "not json"};
  for (const auto& answer : bodies) {
    // The lambda refers to the loop's current text, so the answer is set again in each round
    // before it is used.
    backend.answer = [&](const HTTPRequest&) { return HTTPResponse{200, {}, answer}; };
    EXPECT_FALSE(RuntimeProgress::planReset(connection, backend.send(), clock)) << answer;
  }
  // A transport failure is caught inside planReset as well; the caller sees no date, just as with
  // an unreadable body.
  backend.answer = [](const HTTPRequest&) -> HTTPResponse { throw RuntimeTransportError("timed out"); };
  EXPECT_FALSE(RuntimeProgress::planReset(connection, backend.send(), clock));
}

TEST(RuntimeLimitCoding, RoundTripAndStrictReading) {
  // Half a second is exact in binary, so the times can be compared for equality after the round
  // trip. The stored number counts from the reference date, not from 1970 as in transcripts.
  const RuntimeLimit limit{"usage_limit", platform::fromSecondsSinceReferenceDate(800'000'000.5), "hit your limit"};
  const Json json = limit.toJson();
  EXPECT_EQ(json, (Json{{"kind", "usage_limit"}, {"resetsAt", 800'000'000.5}, {"message", "hit your limit"}}));
  EXPECT_EQ(RuntimeLimit::fromJson(json), limit);

  const RuntimeLimit open{"usage_limit", std::nullopt, "m"};
  // An open end is stored by leaving the key out, not as null. Reading turns the missing key back
  // into no date and ignores keys it does not know.
  EXPECT_FALSE(open.toJson().contains("resetsAt"));
  EXPECT_EQ(RuntimeLimit::fromJson(Json{{"kind", "usage_limit"}, {"message", "m"}, {"extra", 1}}), open);

  // Reading a stored limit is strict where reading a transcript is lenient: a reset time of the
  // wrong type throws here instead of being dropped.
  for (const Json& bad : {Json{{"message", "m"}}, Json{{"kind", "usage_limit"}},
                          Json{{"kind", "usage_limit"}, {"message", "m"}, {"resetsAt", "soon"}}}) {
    EXPECT_THROW(RuntimeLimit::fromJson(bad), std::exception) << bad;
  }
  EXPECT_NE(open, limit);
}

}  // namespace
}  // namespace talvo::runtime
