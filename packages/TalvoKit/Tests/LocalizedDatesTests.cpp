/*
 * Checks the wording and the clock times that LocalizedDates and SlowAgentContext produce, by
 * comparing fixed UTC instants with exact strings. Zone, locale and current time are passed in, so
 * results do not hang on the machine's own settings; the exception is the first test, which sets
 * the locale variables itself for each row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KitTestSupport.h"
#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {
namespace {

using testing::ScopedLocaleEnvironment;

const std::string kNarrowSpace = "\u202F";  // ICU's space before AM/PM

// The first of LC_ALL, LC_TIME and LANG that is set and not empty decides. In the second row
// LC_ALL is US English and beats two British settings, which gives 1:00 PM instead of 13:00. C and
// POSIX end the search too, with the US form, even when LANG is British.
TEST(LocalizedDates, UserLocaleFollowsTheTimeSettingNotTheNumberOne) {
  struct Case {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    std::string shortTime;
  };
  const std::string pm = "1:00" + kNarrowSpace + "PM";
  const Case cases[] = {
      {nullptr, "en_GB.UTF-8", "en_US.UTF-8", "13:00"},
      {"en_US.UTF-8", "en_GB.UTF-8", "en_GB.UTF-8", pm},
      {"", "en_GB.UTF-8", "en_US.UTF-8", "13:00"},  // empty counts as unset
      {nullptr, nullptr, "en_GB.UTF-8", "13:00"},
      {nullptr, "", "en_US.UTF-8", pm},
      {nullptr, "C", "en_GB.UTF-8", pm},
      {nullptr, "POSIX", "en_GB.UTF-8", pm},
      {nullptr, nullptr, nullptr, pm},
  };
  const auto t = *platform::parseIso8601("2026-03-10T13:00:00Z");
  for (const Case& c : cases) {
    // LC_NUMERIC decides QLocale's system locale; it must not decide dates.
    const ScopedLocaleEnvironment environment(
        {{"LC_ALL", c.lcAll}, {"LC_TIME", c.lcTime}, {"LANG", c.lang}, {"LC_NUMERIC", "de_DE.UTF-8"}});
    // userLocale has to be called while the environment object is alive, since its variables hold
    // just for this pass of the loop.
    EXPECT_EQ(LocalizedDates::shortTime(t, QTimeZone::utc(), LocalizedDates::userLocale()), c.shortTime)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcTime ? c.lcTime : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(LocalizedDates, AZoneUnknownToICUKeepsItsOffset) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const auto now = *platform::parseIso8601("2026-03-10T06:00:00Z");
  // The limit ends at 07:30 UTC, 90 minutes after now. At +05:30 that is 13:00, at -03:00 it is
  // 04:30.
  const SlowAgentContext row{"n", true, "limited", {}, {}, {}, {}, {}, "2026-03-10T07:30:00Z"};
  struct Case {
    const char* name;
    QTimeZone zone;
    std::string label;
  };
  const Case cases[] = {
      // Qt names fixed offsets "UTC+05:30", which ICU does not read.
      {"fixed offset", QTimeZone(5 * 3600 + 1800), "out of usage until 1:00" + kNarrowSpace + "PM"},
      {"custom zone", QTimeZone("Talvo/Nowhere", -3 * 3600, QStringLiteral("Nowhere"), QStringLiteral("NWT")),
       "out of usage until 4:30" + kNarrowSpace + "AM"},
      {"named zone", QTimeZone("Asia/Kolkata"), "out of usage until 1:00" + kNarrowSpace + "PM"},
  };
  for (const Case& c : cases) {
    // A named zone depends on the system's zone data; stopping here tells missing data from a
    // wrong label.
    ASSERT_TRUE(c.zone.isValid()) << c.name;
    EXPECT_EQ(row.healthLabel(now, c.zone, us), c.label) << c.name;
  }
}

TEST(LocalizedDates, RelativeNamedUsesWideUnitsAndNames) {
  const auto now = *platform::parseIso8601("2026-03-10T13:00:00Z");
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  struct Case {
    std::chrono::seconds ahead;
    std::string expected;
  };
  using std::chrono::hours;
  // Amounts are cut off, not rounded: 72 hours less one second is still 2 days, and 90 seconds are
  // 1 minute. One day ahead gets its name, "tomorrow", in place of a number.
  const Case cases[] = {
      {hours(48), "in 2 days"},
      {hours(72) - std::chrono::seconds(1), "in 2 days"},
      {hours(24), "tomorrow"},
      {hours(5), "in 5 hours"},
      {std::chrono::seconds(90), "in 1 minute"},
      {-hours(48), "2 days ago"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalizedDates::relativeNamed(now + c.ahead, now, english), c.expected) << c.ahead.count();
  }
}

}  // namespace
}  // namespace talvo::kit

namespace talvo::kit {
namespace {

TEST(LocalizedDates, DayLabelReadsTodayYesterdayOrTheFullDateInTheZone) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QLocale german(QLocale::German, QLocale::Germany);
  const QTimeZone berlin("Europe/Berlin");
  // 00:30 on Tuesday 10 March in Berlin.
  const auto now = *platform::parseIso8601("2026-03-09T23:30:00Z");
  struct Case {
    const char* t;
    QLocale locale;
    std::string label;
  };
  // Berlin is one hour ahead of UTC here, so its midnight falls at 23:00 UTC. The rows at 23:05
  // and 22:59 lie 6 minutes apart, yet on different days. The German row shows that the locale
  // changes the words and their order.
  const Case cases[] = {
      {"2026-03-09T23:05:00Z", us, "Today"},                        // 00:05 local
      {"2026-03-09T22:59:00Z", us, "Yesterday"},                    // 23:59 local, the day before
      {"2026-03-08T23:00:00Z", us, "Yesterday"},                    // the first minute of yesterday
      {"2026-03-08T22:59:00Z", us, "Sunday, March 8, 2026"},        // 23:59 two days back
      {"2026-03-08T12:00:00Z", german, "Sonntag, 8. März 2026"},
      {"2025-12-31T12:00:00Z", us, "Wednesday, December 31, 2025"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalizedDates::dayLabel(*platform::parseIso8601(c.t), now, berlin, c.locale), c.label) << c.t;
  }
  // The same instants in UTC: 23:30 on the 9th is today there.
  EXPECT_EQ(LocalizedDates::dayLabel(*platform::parseIso8601("2026-03-09T22:59:00Z"), now, QTimeZone::utc(), us),
            "Today");
}

}  // namespace
}  // namespace talvo::kit
