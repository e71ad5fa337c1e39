/*
 * Checks how a permission prompt is decoded from JSON, encoded back and judged against its
 * deadline. Each case starts from one valid object and changes only the fields under test, so a
 * failure points at them. The current time is passed in as text, so no result depends on the
 * system clock.
 */
#include <gtest/gtest.h>

#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {
namespace {

using platform::Json;
using Status = PermissionPrompt::Status;

Json promptJson() {
  return Json{{"pending_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
              {"context", "work"},
              {"tool_name", "Bash"},
              {"description", "Run the tests"},
              {"input_preview", "make test"},
              {"expires_at", "2026-03-01T12:00:00.250Z"},
              {"status", "pending"}};
}

// Dereferences the parse result unchecked, so pass only text that parseIso8601 accepts.
platform::TimePoint promptAt(const char* text) { return *platform::parseIso8601(text); }

TEST(PermissionPrompt, DecodesAllSevenKeysAndIgnoresOthers) {
  Json json = promptJson();
  // Empty text is a valid preview: the key must be present, but it may hold nothing.
  json["input_preview"] = "";
  json["extra"] = 1;
  const PermissionPrompt prompt = PermissionPrompt::fromJson(json);
  EXPECT_EQ(prompt.pendingID, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(prompt.id(), prompt.pendingID);
  EXPECT_EQ(prompt.context, "work");
  EXPECT_EQ(prompt.toolName, "Bash");
  EXPECT_EQ(prompt.description, "Run the tests");
  EXPECT_EQ(prompt.inputPreview, "");
  EXPECT_EQ(prompt.expiresAt, "2026-03-01T12:00:00.250Z");
  EXPECT_EQ(prompt.status, Status::pending);
}

TEST(PermissionPrompt, StatusesReadTheirRawValues) {
  const std::pair<const char*, Status> cases[] = {
      {"pending", Status::pending}, {"approved", Status::approved}, {"denied", Status::denied},
      {"timed_out", Status::timedOut}};
  for (const auto& [raw, status] : cases) {
    Json json = promptJson();
    json["status"] = raw;
    EXPECT_EQ(PermissionPrompt::fromJson(json).status, status) << raw;
  }
}

TEST(PermissionPrompt, AnyMissingNullOrMistypedKeyFailsTheWholePrompt) {
  for (const char* key : {"pending_id", "context", "tool_name", "description", "input_preview", "expires_at", "status"}) {
    // Numbers, booleans and arrays aren't converted to text. Both decoders get each value, so they
    // can't drift apart on what they reject.
    for (const Json& bad : {Json(nullptr), Json(3), Json(true), Json::array()}) {
      Json json = promptJson();
      json[key] = bad;
      EXPECT_THROW(PermissionPrompt::fromJson(json), platform::JsonError) << key << " = " << bad.dump();
      EXPECT_FALSE(PermissionPrompt::tryFromJson(json)) << key;
    }
    Json missing = promptJson();
    missing.erase(key);
    EXPECT_FALSE(PermissionPrompt::tryFromJson(missing)) << key;
  }
  // Raw values match exactly: wrong case, the enumerator's spelling or an unknown word fails
  // instead of falling back to pending.
  for (const char* status : {"Pending", "timedOut", "expired", ""}) {
    Json json = promptJson();
    json["status"] = status;
    EXPECT_FALSE(PermissionPrompt::tryFromJson(json)) << status;
  }
  EXPECT_FALSE(PermissionPrompt::tryFromJson(Json::array()));
}

TEST(PermissionPrompt, EncodesTheSameSevenKeys) {
  Json json = promptJson();
  json["status"] = "timed_out";
  // Comparing whole objects catches a lost or added key. It also needs expires_at to keep its
  // text, down to the .250.
  EXPECT_EQ(PermissionPrompt::fromJson(json).toJson(), json);
}

TEST(PermissionPrompt, EffectiveStatusFoldsTheDeadlineIntoAPendingPrompt) {
  struct Case {
    const char* status;
    const char* expiresAt;
    const char* now;
    Status expected;
  };
  // The deadline itself counts as passed: against .250, a now of .249 is pending and .250 is timed
  // out. Offsets are applied first, so 14:00+02:00 means 12:00Z and 11:59Z is still in time. An
  // unreadable deadline times out whatever now is, while decided statuses ignore the clock.
  const Case cases[] = {
      {"pending", "2026-03-01T12:00:00.250Z", "2026-03-01T12:00:00.249Z", Status::pending},
      {"pending", "2026-03-01T12:00:00.250Z", "2026-03-01T12:00:00.250Z", Status::timedOut},  // at the deadline
      {"pending", "2026-03-01T12:00:00Z", "2026-03-01T11:59:59.999Z", Status::pending},
      {"pending", "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z", Status::timedOut},
      {"pending", "2026-03-01T14:00:00+02:00", "2026-03-01T11:59:00Z", Status::pending},
      {"pending", "2026-03-01 12:00:00", "2020-01-01T00:00:00Z", Status::timedOut},  // unreadable deadline
      {"pending", "", "2020-01-01T00:00:00Z", Status::timedOut},
      {"approved", "2020-01-01T00:00:00Z", "2026-03-01T12:00:00Z", Status::approved},
      {"denied", "2020-01-01T00:00:00Z", "2026-03-01T12:00:00Z", Status::denied},
      {"timed_out", "2030-01-01T00:00:00Z", "2026-03-01T12:00:00Z", Status::timedOut},
  };
  for (const Case& c : cases) {
    Json json = promptJson();
    json["status"] = c.status;
    json["expires_at"] = c.expiresAt;
    EXPECT_EQ(PermissionPrompt::fromJson(json).effectiveStatus(promptAt(c.now)), c.expected)
        << c.status << " " << c.expiresAt << " at " << c.now;
  }
}

}  // namespace
}  // namespace talvo::kit
