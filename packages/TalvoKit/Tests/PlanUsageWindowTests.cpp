/*
 * Checks plan usage windows from JSON to display text, then their grouping by provider. Decoding
 * tests edit a valid JSON object, while text and grouping tests build windows directly and set
 * only the fields they need. Grouping fixes the window order first, and the headline, the
 * remaining windows and their title all follow from it. The current time, locale and zone are
 * passed in, so expected texts don't vary with the machine.
 */
#include <gtest/gtest.h>

#include "TalvoKit/Cards/PlanUsageWindow.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {
namespace {

using platform::Json;
using namespace std::chrono;

platform::TimePoint windowAt(const char* text) { return *platform::parseIso8601(text); }

const QLocale kUS(QLocale::English, QLocale::UnitedStates);
// A plain space here would make each expected clock time below fail, though the two look alike.
const std::string kWindowNarrowSpace = "\u202F";  // ICU's space before AM/PM

Json windowJson() {
  return Json{{"provider", "claude"}, {"window", "5h"},   {"label", nullptr},
              {"used_percent", 12.5}, {"stale", false}, {"as_of", "2026-03-01T12:00:00.123Z"}};
}

// Returns the error text, or "decoded" when nothing was thrown. Only JsonError is caught, so
// another exception type still fails the test.
std::string decodeError(const Json& json) {
  try {
    PlanUsageWindow::fromJson(json);
  } catch (const platform::JsonError& error) {
    return error.what();
  }
  return "decoded";
}

// Leaves usedPercent, asOf and stale at their defaults; a test that reads them sets them first.
PlanUsageWindow window(std::string provider, std::string key, std::optional<std::string> label = std::nullopt,
                       std::optional<platform::TimePoint> resetsAt = std::nullopt) {
  PlanUsageWindow w;
  w.provider = std::move(provider);
  w.window = std::move(key);
  w.label = std::move(label);
  w.resetsAt = resetsAt;
  return w;
}

std::vector<std::string> ids(const std::vector<PlanUsageWindow>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.id());
  return out;
}

TEST(PlanUsageWindow, DecodesOptionalKeysAndBothInstantForms) {
  const PlanUsageWindow decoded = PlanUsageWindow::fromJson(windowJson());
  EXPECT_EQ(decoded.provider, "claude");
  EXPECT_EQ(decoded.window, "5h");
  EXPECT_EQ(decoded.label, std::nullopt);
  EXPECT_EQ(decoded.usedPercent, 12.5);
  EXPECT_EQ(decoded.resetsAt, std::nullopt);
  // The milliseconds are added separately, which proves that decoding keeps the fraction instead
  // of cutting it to whole seconds.
  EXPECT_EQ(decoded.asOf, windowAt("2026-03-01T12:00:00Z") + milliseconds(123));
  EXPECT_FALSE(decoded.stale);
  EXPECT_EQ(decoded.id(), "claude/5h");

  Json json = windowJson();
  json["as_of"] = "2026-03-01T12:00:00Z";
  // 14:00 at +02:00 is 12:00 UTC, so this must equal the as_of instant above.
  json["resets_at"] = "2026-03-01T14:00:00+02:00";
  json["label"] = "Opus 5h";
  json["used_percent"] = 40;
  json["extra"] = "ignored";
  const PlanUsageWindow full = PlanUsageWindow::fromJson(json);
  EXPECT_EQ(full.asOf, windowAt("2026-03-01T12:00:00Z"));
  EXPECT_EQ(full.resetsAt, windowAt("2026-03-01T12:00:00Z"));
  EXPECT_EQ(full.label, "Opus 5h");
  EXPECT_EQ(full.usedPercent, 40.0);
}

TEST(PlanUsageWindow, DecodingErrorsNameTheProblem) {
  Json json = windowJson();
  // A null and a missing as_of give the same message, whereas a missing resets_at simply decodes
  // to no value.
  json["as_of"] = nullptr;
  EXPECT_EQ(decodeError(json), "as_of is null");
  json.erase("as_of");
  EXPECT_EQ(decodeError(json), "as_of is null");

  json = windowJson();
  json["resets_at"] = "tomorrow";
  EXPECT_EQ(decodeError(json), "Not ISO 8601: tomorrow");
  json = windowJson();
  json["as_of"] = "2026-03-01 12:00:00";
  EXPECT_EQ(decodeError(json), "Not ISO 8601: 2026-03-01 12:00:00");

  for (const char* key : {"stale", "used_percent", "provider", "window"}) {
    json = windowJson();
    json.erase(key);
    EXPECT_NE(decodeError(json), "decoded") << key;
  }
  json = windowJson();
  json["label"] = 5;
  EXPECT_NE(decodeError(json), "decoded");

  // One bad window fails the whole answer.
  Json bad = windowJson();
  bad.erase("stale");
  // The first window is valid, so the throw can only come from the second.
  EXPECT_THROW(PlanUsageResponse::fromJson({{"usage", {windowJson(), bad}}}), platform::JsonError);
  // The usage key is required, but its list may be empty.
  EXPECT_THROW(PlanUsageResponse::fromJson(Json::object()), platform::JsonError);
  EXPECT_TRUE(PlanUsageResponse::fromJson({{"usage", Json::array()}}).usage.empty());
}

TEST(PlanUsageWindow, NamesPercentAndFraction) {
  EXPECT_EQ(window("claude", "5h").providerName(), "Claude");
  EXPECT_EQ(window("codex", "5h").providerName(), "Codex");
  EXPECT_EQ(window("antigravity", "5h").providerName(), "Antigravity");
  EXPECT_EQ(window("gemini", "5h").providerName(), "Gemini");
  // Each word gets one capital and the rest is lowered, so inner capitals are lost: openAI becomes
  // Openai.
  EXPECT_EQ(window("openAI", "5h").providerName(), "Openai");
  EXPECT_EQ(window("Claude", "5h").providerName(), "Claude");
  EXPECT_EQ(window("open ai", "5h").providerName(), "Open Ai");

  EXPECT_EQ(window("c", "5h").windowName(), "5-hour");
  EXPECT_EQ(window("c", "weekly").windowName(), "Weekly");
  // A key is translated only as a whole, so gemini-5h stays as it is. A label takes precedence
  // over the key, and its 5h is expanded at each place where a space comes before it, which leaves
  // "5h limit" alone.
  EXPECT_EQ(window("c", "gemini-5h").windowName(), "gemini-5h");
  EXPECT_EQ(window("c", "5h", "Sonnet 5h").windowName(), "Sonnet 5-hour");
  EXPECT_EQ(window("c", "5h", "5h limit").windowName(), "5h limit");
  EXPECT_EQ(window("c", "5h", "A 5h and B 5h").windowName(), "A 5-hour and B 5-hour");

  struct Case {
    double used;
    double fraction;
    const char* percent;
  };
  // The fraction is clamped to 0 to 1, but the text isn't: 150 fills the bar at 1 and still reads
  // 150%. Halves round away from zero, so 49.5 gives 50% and -0.5 gives -1%.
  const Case cases[] = {{150, 1, "150%"}, {-5, 0, "-5%"}, {0, 0, "0%"},        {49.5, 0.495, "50%"},
                        {-0.5, 0, "-1%"}, {100, 1, "100%"}, {12.4, 0.124, "12%"}};
  for (const Case& c : cases) {
    PlanUsageWindow w = window("c", "5h");
    w.usedPercent = c.used;
    EXPECT_DOUBLE_EQ(w.fraction(), c.fraction) << c.used;
    EXPECT_EQ(w.percentText(), c.percent) << c.used;
  }
  PlanUsageWindow w = window("c", "5h");
  w.usedPercent = 42.4;
  EXPECT_EQ(w.accessibilityValue(), "42 percent used");
  w.stale = true;
  EXPECT_EQ(w.accessibilityValue(), "42 percent used, out of date");
}

TEST(PlanUsageWindow, ResetTextPicksTheFormByDistance) {
  const QTimeZone zone("America/New_York");
  ASSERT_TRUE(zone.isValid());
  const auto now = windowAt("2026-03-10T13:00:00Z");  // Tuesday 09:00 in New York
  auto reset = [&](std::optional<platform::TimePoint> when) {
    return window("claude", "5h", std::nullopt, when).resetText(now, zone, kUS);
  };
  EXPECT_EQ(reset(std::nullopt), std::nullopt);
  EXPECT_EQ(reset(windowAt("2026-03-10T22:00:00Z")), "Resets 6:00" + kWindowNarrowSpace + "PM");
  EXPECT_EQ(reset(windowAt("2026-03-10T12:00:00Z")), "Resets 8:00" + kWindowNarrowSpace + "AM");  // earlier today
  EXPECT_EQ(reset(windowAt("2026-03-11T14:05:00Z")), "Resets Wed 10:05" + kWindowNarrowSpace + "AM");
  EXPECT_EQ(reset(windowAt("2026-03-09T14:05:00Z")), "Resets Mon 10:05" + kWindowNarrowSpace + "AM");  // yesterday
  // Six days are 518400 seconds. One second less still shows weekday and time, here Monday 8:59:59
  // with the seconds dropped; from exactly six days on, only the date is shown.
  EXPECT_EQ(reset(now + seconds(518399)), "Resets Mon 8:59" + kWindowNarrowSpace + "AM");
  EXPECT_EQ(reset(now + seconds(518400)), "Resets Mar 16");

  // The day test follows the given zone: 02:00 UTC on the 11th is still the 10th in New York.
  EXPECT_EQ(reset(windowAt("2026-03-11T02:00:00Z")), "Resets 10:00" + kWindowNarrowSpace + "PM");
  // In UTC the same instant falls on the next day, so the weekday appears.
  EXPECT_EQ(window("claude", "5h", std::nullopt, windowAt("2026-03-11T02:00:00Z")).resetText(now, QTimeZone::utc(), kUS),
            "Resets Wed 2:00" + kWindowNarrowSpace + "AM");
}

TEST(PlanUsageWindow, AsOfAndDetailText) {
  const auto now = windowAt("2026-03-10T13:00:00Z");
  PlanUsageWindow w = window("claude", "5h");
  // Changes the shared w on each call, so asOf and stale must be set again before w is used
  // directly.
  auto asOf = [&](seconds ago, bool stale) {
    w.asOf = now - ago;
    w.stale = stale;
    return w.asOfText(now, kUS);
  };
  EXPECT_EQ(asOf(seconds(59), false), "As of just now");
  // An instant 30 seconds in the future, as from clocks that disagree, reads as just now instead
  // of a negative age.
  EXPECT_EQ(asOf(seconds(-30), false), "As of just now");
  EXPECT_EQ(asOf(seconds(10), true), "Stale, as of just now");
  EXPECT_EQ(asOf(seconds(60), false), "As of 1 min. ago");
  EXPECT_EQ(asOf(minutes(5), false), "As of 5 min. ago");
  EXPECT_EQ(asOf(hours(2), true), "Stale, as of 2 hr. ago");

  w.asOf = now;
  w.stale = false;
  EXPECT_EQ(w.detailText(now, QTimeZone::utc(), kUS), "As of just now");
  w.resetsAt = windowAt("2026-03-10T18:00:00Z");
  EXPECT_EQ(w.detailText(now, QTimeZone::utc(), kUS), "Resets 6:00" + kWindowNarrowSpace + "PM \u00B7 As of just now");
}

TEST(PlanUsageProvider, GroupsByProviderRankThenKey) {
  // Claude and Codex come first in that order, and the others follow alphabetically. The two codex
  // windows are apart in the input but end up in one group.
  const auto providers = PlanUsageProvider::grouped(
      {window("zed", "5h"), window("codex", "5h"), window("claude", "5h"), window("abc", "5h"), window("codex", "weekly")});
  std::vector<std::string> names;
  for (const auto& p : providers) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Claude", "Codex", "Abc", "Zed"}));
  EXPECT_EQ(ids(providers[1].windows), (std::vector<std::string>{"codex/5h", "codex/weekly"}));
  EXPECT_TRUE(PlanUsageProvider::grouped({}).empty());
}

TEST(PlanUsageProvider, SortsWindowsAndSplitsHeadlineFromMore) {
  const auto now = windowAt("2026-03-10T13:00:00Z");
  // Shared by two windows on purpose: with equal resets the key decides, so opus-weekly sorts
  // before weekly.
  const auto inThreeDays = now + hours(72);
  const auto providers = PlanUsageProvider::grouped({
      window("claude", "weekly", std::nullopt, inThreeDays),
      window("claude", "5h", std::nullopt, now + hours(2)),
      window("claude", "opus-weekly", "Opus weekly", inThreeDays),
      window("claude", "opus-5h", "Opus 5h"),  // no reset: last
  });
  ASSERT_EQ(providers.size(), 1u);
  const PlanUsageProvider& claude = providers[0];
  EXPECT_EQ(ids(claude.windows),
            (std::vector<std::string>{"claude/5h", "claude/opus-weekly", "claude/weekly", "claude/opus-5h"}));
  // The headline takes the plain 5h and weekly keys, not the first two in order; the rest keep
  // their sorted order.
  EXPECT_EQ(ids(claude.headline()), (std::vector<std::string>{"claude/5h", "claude/weekly"}));
  EXPECT_EQ(ids(claude.more()), (std::vector<std::string>{"claude/opus-weekly", "claude/opus-5h"}));
  EXPECT_EQ(claude.moreTitle(), "Opus");
}

TEST(PlanUsageProvider, HeadlineWithoutHeadlineKeys) {
  // Copies the element, because the vector returned by grouped is gone after this statement.
  const auto two = PlanUsageProvider::grouped({window("x", "a"), window("x", "b")})[0];
  EXPECT_EQ(ids(two.headline()), (std::vector<std::string>{"x/a", "x/b"}));
  EXPECT_TRUE(two.more().empty());
  EXPECT_EQ(two.moreTitle(), "More limits");

  // With no 5h or weekly key, the first two windows in sorted order become the headline.
  const auto four = PlanUsageProvider::grouped({window("x", "d"), window("x", "c"), window("x", "b"), window("x", "a")})[0];
  EXPECT_EQ(ids(four.headline()), (std::vector<std::string>{"x/a", "x/b"}));
  EXPECT_EQ(ids(four.more()), (std::vector<std::string>{"x/c", "x/d"}));
  EXPECT_EQ(four.moreTitle(), "More limits");  // unlabelled
}

TEST(PlanUsageProvider, MoreTitleNeedsOneCommonLabel) {
  auto title = [](std::vector<std::optional<std::string>> labels) {
    // The 5h window fills the headline, so each labelled window lands in the part that moreTitle
    // describes.
    std::vector<PlanUsageWindow> windows = {window("claude", "5h")};
    int n = 0;
    for (auto& label : labels) windows.push_back(window("claude", "m" + std::to_string(n++), label));
    return PlanUsageProvider::grouped(windows)[0].moreTitle();
  };
  // The window suffix is dropped before labels are compared, so both give Opus. One differing or
  // missing label leads to the general title.
  EXPECT_EQ(title({"Opus weekly", "Opus 5h"}), "Opus");
  EXPECT_EQ(title({"Opus weekly", "Sonnet weekly"}), "More limits");
  EXPECT_EQ(title({"Opus weekly", std::nullopt}), "More limits");
  // The suffix match is case-sensitive and applies only at the end, so these two labels stay
  // whole.
  EXPECT_EQ(title({"Opus Weekly"}), "Opus Weekly");
  EXPECT_EQ(title({"Opus 5h extra"}), "Opus 5h extra");
}

}  // namespace
}  // namespace talvo::kit
