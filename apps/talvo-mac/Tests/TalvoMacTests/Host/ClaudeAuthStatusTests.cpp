#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TalvoMac/Host/ClaudeAuthStatus.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::mac {
namespace {

std::optional<platform::TimePoint> at(const char* iso) { return platform::parseIso8601(iso); }

TEST(ClaudeAuthStatusTest, ReadsTheObjectBetweenTheOutermostBraces) {
  struct Case {
    const char* name;
    std::string output;
    bool present;
    bool loggedIn;
  };
  const Case cases[] = {
      {"plain", R"({"loggedIn": true})", true, true},
      {"log lines around", "starting up\n{\"loggedIn\": true}\ndone\n", true, true},
      {"brace after", "{\"loggedIn\": true}\nsee {docs}", false, false},
      {"brace before", "{note}\n{\"loggedIn\": true}", false, false},
      {"array of one", R"([{"loggedIn": true}])", true, true},
      {"array of two", R"([{"loggedIn": true}, {"loggedIn": false}])", false, false},
      {"no brace", "not signed in", false, false},
      {"closing before opening", "} {", false, false},
      {"empty", "", false, false},
      {"no loggedIn", R"({"email": "a@b.c"})", true, false},
      {"loggedIn as text", R"({"loggedIn": "true"})", true, false},
      {"loggedIn null", R"({"loggedIn": null})", true, false},
      {"loggedIn number", R"({"loggedIn": 1})", true, false},
  };
  for (const Case& c : cases) {
    const auto status = ClaudeAuthStatus::parse(c.output);
    ASSERT_EQ(status.has_value(), c.present) << c.name;
    if (status) {
      EXPECT_EQ(status->loggedIn, c.loggedIn) << c.name;
    }
  }
}

TEST(ClaudeAuthStatusTest, TextFieldsKeepTheirSpacesAndDropBlankOrWrongTypes) {
  const auto status = ClaudeAuthStatus::parse(R"({
    "loggedIn": true,
    "authMethod": " claude.ai ",
    "email": " \n\t ",
    "subscriptionType": 3,
    "planTier": null
  })");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->authMethod, " claude.ai ");
  EXPECT_EQ(status->email, std::nullopt);
  EXPECT_EQ(status->subscriptionType, std::nullopt);
  EXPECT_EQ(status->planTier, std::nullopt);

  for (const char* wrong : {"[\"x\"]", "{\"a\": \"b\"}", "true", "\"\\u2003\""}) {
    const auto other = ClaudeAuthStatus::parse(std::string(R"({"loggedIn": true, "email": )") + wrong + "}");
    ASSERT_TRUE(other) << wrong;
    EXPECT_EQ(other->email, std::nullopt) << wrong;
    EXPECT_TRUE(other->loggedIn) << wrong;
  }
}

TEST(ClaudeAuthStatusTest, ExpiryNeedsAFullDateTimeWithZone) {
  struct Case {
    std::string value;
    std::optional<platform::TimePoint> expected;
  };
  const Case cases[] = {
      {R"("2026-03-14T12:00:00Z")", at("2026-03-14T12:00:00Z")},
      {R"("2026-03-14T12:00:00.250+01:00")", at("2026-03-14T11:00:00.250Z")},
      {R"("2026-03-14T12:00:00")", std::nullopt},
      {R"("2026-03-14")", std::nullopt},
      {R"(" 2026-03-14T12:00:00Z ")", std::nullopt},
      {"1773489600", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto status =
        ClaudeAuthStatus::parse(R"({"loggedIn": true, "email": "a@b.c", "loginExpiresAt": )" + c.value + "}");
    ASSERT_TRUE(status) << c.value;
    EXPECT_EQ(status->loginExpiresAt, c.expected) << c.value;
    EXPECT_EQ(status->email, "a@b.c") << c.value;
  }
}

TEST(ClaudeAuthStatusTest, EqualityCoversTheExpiry) {
  const std::string text = R"({"loggedIn": true, "subscriptionType": "pro", "loginExpiresAt": "2026-03-14T12:00:00Z"})";
  EXPECT_EQ(ClaudeAuthStatus::parse(text), ClaudeAuthStatus::parse(text));
  auto later = *ClaudeAuthStatus::parse(text);
  later.loginExpiresAt = *later.loginExpiresAt + std::chrono::seconds(1);
  EXPECT_NE(later, *ClaudeAuthStatus::parse(text));
}

TEST(ClaudeAuthStatusTest, PlanNameCapitalisesEachWord) {
  struct Case {
    std::optional<std::string> planTier;
    std::optional<std::string> subscriptionType;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"abc_def", std::nullopt, "Abc Def"},
      {"ABC_x", std::nullopt, "ABC X"},
      {"default_claude_max_20x", "max", "Default Claude Max 20x"},
      {std::nullopt, "pro", "Pro"},
      {"_team__plan_", std::nullopt, "Team Plan"},
      {"___", std::nullopt, ""},
      {"\xC3\x9F" "tufe", std::nullopt, "SStufe"},  // ß upper-cases into two letters
      {"e\xCC\x81t\xC3\xA9", std::nullopt, "E\xCC\x81t\xC3\xA9"},  // é written as e + accent
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ClaudeAuthStatus status;
    status.planTier = c.planTier;
    status.subscriptionType = c.subscriptionType;
    EXPECT_EQ(status.planName(), c.expected) << c.planTier.value_or("-") << " / " << c.subscriptionType.value_or("-");
  }
}

}  // namespace
}  // namespace talvo::mac
