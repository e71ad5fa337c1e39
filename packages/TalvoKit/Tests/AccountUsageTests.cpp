/*
 * Feeds one sample usage answer, whole or with single fields altered, to AccountUsage::fromJson
 * and checks what is decoded, what may be absent and what is refused with JsonError. The last test
 * formats the decoded billing period against chosen moments instead of the system clock. Each case
 * builds its own JSON, so a change made for one check can't leak into another test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TalvoKit/Cards/AccountUsage.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {
namespace {

using platform::Json;

// Dereferences the parse result unchecked, so the text must be a valid timestamp.
platform::TimePoint at(const char* text) { return *platform::parseIso8601(text); }

Json usageJson() {
  return Json{{"week_pct", 42},
              {"spend",
               {{"period_start", "2026-03-01T00:00:00Z"},
                {"period_end", "2026-04-01T00:00:00Z"},
                {"total_usd", 12.345},
                {"by_category", {{{"category", "Speech"}, {"usd", 10}, {"count", 3}},
                                 {{"category", "Agents"}, {"usd", 2.345}, {"count", 1}}}}}}};
}

TEST(AccountUsage, DecodesSnakeCaseKeysAndWholeSecondDates) {
  const AccountUsage usage = AccountUsage::fromJson(usageJson());
  EXPECT_EQ(usage.weekPct, 42);
  EXPECT_EQ(usage.spend.periodStart, at("2026-03-01T00:00:00Z"));
  EXPECT_EQ(usage.spend.periodEnd, at("2026-04-01T00:00:00Z"));
  EXPECT_DOUBLE_EQ(usage.spend.totalUsd, 12.345);
  ASSERT_EQ(usage.spend.byCategory.size(), 2u);
  EXPECT_EQ(usage.spend.byCategory[0], (AccountUsage::Spend::Category{"Speech", 10, 3}));
  EXPECT_EQ(usage.spend.byCategory[1].category, "Agents");
}

TEST(AccountUsage, CamelCaseKeysMatchToo) {
  Json json = usageJson();
  json.erase("week_pct");
  json["weekPct"] = 7;
  // Only two keys change spelling; the rest stay in snake case, so one answer may mix both.
  Json& spend = json["spend"];
  spend["totalUsd"] = spend["total_usd"];
  spend.erase("total_usd");
  EXPECT_EQ(AccountUsage::fromJson(json).weekPct, 7);
}

TEST(AccountUsage, WeekPercentIsOptional) {
  Json json = usageJson();
  json.erase("week_pct");
  EXPECT_EQ(AccountUsage::fromJson(json).weekPct, std::nullopt);
  json["week_pct"] = nullptr;
  EXPECT_EQ(AccountUsage::fromJson(json).weekPct, std::nullopt);
  // Values above 100 are kept as sent, not clamped.
  json["week_pct"] = 130;
  EXPECT_EQ(AccountUsage::fromJson(json).weekPct, 130);
  json["spend"]["by_category"] = Json::array();
  EXPECT_TRUE(AccountUsage::fromJson(json).spend.byCategory.empty());
}

TEST(AccountUsage, RefusesWhatItCannotRead) {
  // True only for JsonError; another exception type would escape and fail the test.
  auto fails = [](const std::function<void(Json&)>& change) {
    Json json = usageJson();
    change(json);
    try {
      AccountUsage::fromJson(json);
    } catch (const platform::JsonError&) {
      return true;
    }
    return false;
  };
  // A fraction is refused, not rounded to 42.
  EXPECT_TRUE(fails([](Json& j) { j["week_pct"] = 42.5; }));
  EXPECT_TRUE(fails([](Json& j) { j["week_pct"] = "42"; }));
  // Dates need whole seconds and a time: ".000" and a bare day are both refused.
  EXPECT_TRUE(fails([](Json& j) { j["spend"]["period_start"] = "2025-03-01T00:00:00.000Z"; }));
  EXPECT_TRUE(fails([](Json& j) { j["spend"]["period_end"] = "2025-04-01"; }));
  EXPECT_TRUE(fails([](Json& j) { j.erase("spend"); }));
  EXPECT_TRUE(fails([](Json& j) { j["spend"].erase("by_category"); }));
  EXPECT_TRUE(fails([](Json& j) { j["spend"].erase("total_usd"); }));
  EXPECT_TRUE(fails([](Json& j) { j["spend"]["by_category"][0]["count"] = 1.5; }));
  EXPECT_TRUE(fails([](Json& j) { j["spend"]["by_category"][0].erase("usd"); }));
  // A whole number is accepted for an amount, which also shows that the helper can return false.
  EXPECT_FALSE(fails([](Json& j) { j["spend"]["total_usd"] = 3; }));
}

TEST(AccountUsage, PeriodTextEndsTodayWhileThePeriodRuns) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const AccountUsage usage = AccountUsage::fromJson(usageJson());
  EXPECT_EQ(usage.spend.periodText(at("2026-03-15T10:00:00Z"), us), "Mar 1 \u2013 today");
  EXPECT_EQ(usage.spend.periodText(at("2026-03-31T23:59:59Z"), us), "Mar 1 \u2013 today");
  // The period end is exclusive: at exactly April 1, 00:00 UTC the period is over, and its last
  // day shown is March 31.
  EXPECT_EQ(usage.spend.periodText(at("2026-04-01T00:00:00Z"), us), "Mar 1 \u2013 Mar 31");
  EXPECT_EQ(usage.spend.periodText(at("2026-05-10T00:00:00Z"), us), "Mar 1 \u2013 Mar 31");
}

}  // namespace
}  // namespace talvo::kit
