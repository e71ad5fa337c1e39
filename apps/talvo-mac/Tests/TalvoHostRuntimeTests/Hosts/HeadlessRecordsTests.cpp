// progress.json, activity.json and the control reply as the runtime reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../SettingsTestSupport.h"
#include "TalvoHostRuntime/Hosts/HeadlessActivity.h"
#include "TalvoHostRuntime/Hosts/HeadlessControlReply.h"
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime {
namespace {

using platform::Json;

// Pins down how forgiving the three readers are. The two helpers below put their input in a file
// in a temporary directory and run the reader on it, so an unreadable record shows up as an empty
// optional; control replies are decoded from memory and fail by throwing. Progress needs only a
// string state and falls back field by field for the rest, while an activity feed is turned down
// whole for one bad part, except that a bad step is dropped alone.
std::optional<HeadlessProgress> progressFrom(const std::string& text) {
  testsupport::TemporaryDirectory directory;
  const auto path = directory.path() / "progress.json";
  testsupport::writeFile(path, text);
  return HeadlessProgress::read(path.string());
}

std::optional<HeadlessActivity> activityFrom(const Json& json) {
  testsupport::TemporaryDirectory directory;
  const auto path = directory.path() / "activity.json";
  testsupport::writeFile(path, platform::dumpJson(json));
  return HeadlessActivity::read(path.string());
}

TEST(HeadlessProgress, ReadsStateAndDefaultsEachMalformedFieldOnItsOwn) {
  auto busy = progressFrom(R"({"state":"busy"})");
  // Stops the test here when nothing was read, since dereferencing an empty optional below would
  // be undefined.
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, (HeadlessProgress{"busy", {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(busy->statusText({}), "Working");

  // A limit with nothing but its kind counts as no limit at all, and the wrongly typed neighbours
  // leave the state intact.
  auto wrongTypes = progressFrom(R"({"state":"busy","activeAgents":"x","updatedAt":"x","limit":{"kind":"usage_limit"}})");
  ASSERT_TRUE(wrongTypes);
  EXPECT_EQ(*wrongTypes, (HeadlessProgress{"busy", {}, std::nullopt, std::nullopt}));

  auto full = progressFrom(
      R"({"state":"limited","activeAgents":["a1","a2"],"updatedAt":800000000.5,"sessionID":"s",)"
      R"("limit":{"kind":"usage_limit","message":"Limit reached","resetsAt":800003600}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->activeAgents, (std::vector<std::string>{"a1", "a2"}));
  // Progress times are numbers of seconds since the reference date, with fractions allowed, unlike
  // the ISO 8601 strings of the activity feed.
  EXPECT_EQ(full->updatedAt, platform::fromSecondsSinceReferenceDate(800000000.5));
  ASSERT_TRUE(full->limit);
  EXPECT_EQ(full->limit->message, "Limit reached");
}

TEST(HeadlessProgress, WithoutAStringStateOrWholeJSONThereIsNoRecord) {
  // The fourth text lacks its closing brace: a file cut short gives no record even though its
  // state can already be made out.
  for (const char* text : {R"({"activeAgents":[]})", R"({"state":3})", R"({"state":null})", R"({"state":"idle")",
                           "", "[]"}) {
    EXPECT_FALSE(progressFrom(text)) << text;
  }
  // A missing file gives the same empty result as a malformed one.
  EXPECT_FALSE(HeadlessProgress::read("/nonexistent/progress.json"));
}

TEST(HeadlessProgress, StatusTexts) {
  const struct {
    const char* state;
    // Empty where the state has no text. Matching is case-sensitive: "idle" gives "Idle", but the
    // state "Idle" gives nothing.
    std::optional<std::string> text;
  } cases[] = {
      {"starting", "Starting"},
      {"idle", "Idle"},
      {"busy", "Working"},
      {"waiting", "Waiting for your approval"},
      {"limited", "Out of usage"},
      {"auth_required", "Claude needs you to sign in"},
      {"Idle", std::nullopt},
      {"stopped", std::nullopt},
  };
  // The empty formatter will do because no case carries a limit, so there is no reset time to
  // format.
  for (const auto& c : cases) EXPECT_EQ((HeadlessProgress{c.state, {}, {}, {}}).statusText({}), c.text) << c.state;
  EXPECT_EQ(HeadlessProgress::signInStatus, "Claude needs you to sign in");
}

TEST(HeadlessProgress, LimitedNamesTheResetTimeOfDayAsTheCallerFormatsIt) {
  const auto resets = platform::fromSecondsSinceReferenceDate(800003600);
  std::vector<platform::TimePoint> asked;
  const HeadlessProgress::TimeOfDay timeOfDay = [&](platform::TimePoint time) {
    // Keeping each time asked for lets the test prove that the formatter is called exactly once,
    // with the limit's own reset time. The fixed answer keeps the result independent of the
    // machine's time zone and locale.
    asked.push_back(time);
    return std::string("10:12 PM");
  };
  HeadlessProgress progress{"limited", {}, {}, RuntimeLimit{"usage_limit", resets, "Limit reached"}};
  EXPECT_EQ(progress.statusText(timeOfDay), "Out of usage until 10:12 PM");
  EXPECT_EQ(asked, (std::vector<platform::TimePoint>{resets}));
  // A limit without a reset time falls back to the plain text.
  progress.limit->resetsAt.reset();
  EXPECT_EQ(progress.statusText(timeOfDay), "Out of usage");
}

// A readable feed, built anew on each call so that a test can alter its copy. The middle step's
// kind is one the reader does not accept, and asked_at carries a zone offset.
Json activity() {
  return Json{{"v", 1},
              {"state", "busy"},
              {"updated_at", "2026-03-01T12:00:00Z"},
              {"current", {{"tool", "Bash"}, {"text", "make test"}, {"started_at", "2026-03-01T11:59:58.250Z"}}},
              {"pending", {{"id", "p1"}, {"tool", "Edit"}, {"text", "main.cpp"}, {"asked_at", "2026-03-01T12:00:00+01:00"}}},
              {"steps", Json::array({{{"at", "2026-03-01T11:58:00Z"}, {"kind", "heard"}, {"text", "Run the tests"}},
                                     {{"at", "2026-03-01T11:58:01Z"}, {"kind", "tool"}, {"text", "odd"}},
                                     {{"at", "2026-03-01T11:58:02.5Z"}, {"kind", "said"}, {"text", "On it."}}})}};
}

TEST(HeadlessActivity, ReadsAVersionOneFeedAndDropsStepsThatDoNotDecode) {
  const auto read = activityFrom(activity());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, "busy");
  EXPECT_EQ(read->updatedAt, *platform::parseIso8601("2026-03-01T12:00:00Z"));
  ASSERT_TRUE(read->current);
  EXPECT_EQ(read->current->startedAt, *platform::parseIso8601("2026-03-01T11:59:58.250Z"));
  ASSERT_TRUE(read->pending);
  // The offset is applied: 12:00 at +01:00 is 11:00 UTC.
  EXPECT_EQ(read->pending->askedAt, *platform::parseIso8601("2026-03-01T11:00:00Z"));
  // Three steps went in and the middle one is dropped, so index 1 below is the step written third.
  // The order is kept.
  ASSERT_EQ(read->steps.size(), 2u);
  EXPECT_EQ(read->steps[0].kind, HeadlessActivity::Kind::heard);
  EXPECT_EQ(read->steps[1].text, "On it.");
}

TEST(HeadlessActivity, WhatMakesTheWholeFeedUnreadable) {
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    // Tells only whether a feed comes back, not what is left in it. Current and pending may be
    // absent, but an incomplete one spoils the feed; steps may be empty, but not missing.
    bool readable;
  } cases[] = {
      {"version 2", [](Json& j) { j["v"] = 2; }, false},
      {"no version", [](Json& j) { j.erase("v"); }, false},
      {"date with a space and no zone", [](Json& j) { j["updated_at"] = "2026-03-01 12:00:00"; }, false},
      {"current without text", [](Json& j) { j["current"].erase("text"); }, false},
      {"pending with a bad date", [](Json& j) { j["pending"]["asked_at"] = "soon"; }, false},
      {"missing steps", [](Json& j) { j.erase("steps"); }, false},
      {"current null", [](Json& j) { j["current"] = nullptr; }, true},
      {"no current or pending", [](Json& j) { j.erase("current"), j.erase("pending"); }, true},
      {"empty steps", [](Json& j) { j["steps"] = Json::array(); }, true},
      {"a step without text", [](Json& j) { j["steps"][0].erase("text"); }, true},
  };
  for (const auto& c : cases) {
    // A fresh feed for each case, so that changes do not pile up and each result comes from one
    // change.
    Json json = activity();
    c.change(json);
    EXPECT_EQ(activityFrom(json).has_value(), c.readable) << c.what;
  }
  // Decoding from memory throws where reading a file gives an empty optional.
  EXPECT_THROW(HeadlessActivity::fromJson(Json{{"v", 2}}), platform::JsonError);
}

TEST(HeadlessControlReply, NeedsBothFieldsWithTheirTypes) {
  // A refusal is a valid reply like any other, and unknown keys are ignored.
  EXPECT_EQ(HeadlessControlReply::fromJson(platform::parseJson(R"({"ok":false,"message":"No.","extra":1})")),
            (HeadlessControlReply{false, "No."}));
  // Each text is well-formed JSON, so the exception comes from decoding the fields: a missing
  // message, the string "true" in place of a boolean, and a null message.
  for (const char* text : {R"({"ok":true})", R"({"ok":"true","message":"x"})", R"({"ok":true,"message":null})"}) {
    EXPECT_THROW(HeadlessControlReply::fromJson(platform::parseJson(text)), platform::JsonError) << text;
  }
}

}  // namespace
}  // namespace talvo::runtime
