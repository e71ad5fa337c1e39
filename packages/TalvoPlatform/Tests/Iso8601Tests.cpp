/*
 * Tests reading and writing ISO 8601 timestamps. One table drives three parsers: the general one,
 * and two strict ones that either require or forbid a fraction of a second. The formatting tests
 * then check UTC output with and without milliseconds, and that written text reads back as the
 * same instant.
 */
#include <gtest/gtest.h>

#include "TalvoPlatform/Iso8601.h"

namespace talvo::platform {
namespace {

using namespace std::chrono;

// Builds the expected values directly from a count of seconds since 1970, independent of the
// parser under test. Negative nanos reach back before the given second.
TimePoint unix(std::int64_t seconds, std::int64_t nanos = 0) {
  // The seconds type is written with its full namespace because the parameter of the same name
  // hides it here.
  return TimePoint(duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

constexpr std::int64_t kMarch1Noon = 1'772'366'400;  // 2026-03-01T12:00:00Z

// One row of the table. hasFraction matters only when a time is expected, because refused texts
// must fail in all three parsers.
struct ParseCase {
  const char* text;
  std::optional<TimePoint> expected;  // nullopt: refused by every parser
  bool hasFraction;
};

class Iso8601ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(Iso8601ParseTest, ParsesOrRefuses) {
  const ParseCase& c = GetParam();
  // Compares optionals, so a refused text and a wrong time both fail on this line.
  EXPECT_EQ(parseIso8601(c.text), c.expected);
  if (c.expected) {
    // Exactly one of the two strict forms accepts a valid text.
    EXPECT_EQ(parseIso8601WithFraction(c.text).has_value(), c.hasFraction);
    EXPECT_EQ(parseIso8601WholeSeconds(c.text).has_value(), !c.hasFraction);
  } else {
    EXPECT_EQ(parseIso8601WithFraction(c.text), std::nullopt);
    EXPECT_EQ(parseIso8601WholeSeconds(c.text), std::nullopt);
  }
}

// Offsets are subtracted to reach UTC: 14:30 at +02:30 is 12:00Z, and 00:30 on 2 March at +12:30
// is noon on 1 March. An offset may omit its colon but not its minutes. The year range of 1900 to
// 2199 applies after that shift: 01:00 on 1 January 1900 at +02:00 is 23:00Z on 31 December 1899,
// so it is refused. The leap day exists in 2000 but not in 1900, and second 60 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Iso8601ParseTest,
    testing::Values(
        ParseCase{"2026-03-01T12:00:00Z", unix(kMarch1Noon), false},
        ParseCase{"2001-01-01T00:00:00Z", unix(978'307'200), false},
        ParseCase{"2024-02-29T00:00:00Z", unix(1'709'164'800), false},
        ParseCase{"2000-02-29T23:59:59Z", unix(951'868'799), false},
        ParseCase{"2026-03-01T12:00:00.5Z", unix(kMarch1Noon, 500'000'000), true},
        ParseCase{"2026-03-01T12:00:00.123Z", unix(kMarch1Noon, 123'000'000), true},
        ParseCase{"2026-03-01T12:00:00.123456789Z", unix(kMarch1Noon, 123'456'789), true},
        // Digits past the nanosecond are dropped, not rounded.
        ParseCase{"2026-03-01T12:00:00.1234567899999Z", unix(kMarch1Noon, 123'456'789), true},
        ParseCase{"2026-03-01T14:30:00+02:30", unix(kMarch1Noon), false},
        ParseCase{"2026-03-01T07:00:00-0500", unix(kMarch1Noon), false},
        ParseCase{"2026-03-01T12:00:00+00:00", unix(kMarch1Noon), false},
        ParseCase{"2026-03-02T00:30:00.25+12:30", unix(kMarch1Noon, 250'000'000), true},
        ParseCase{"1969-12-31T23:59:59.5Z", unix(0, -500'000'000), true},
        // Refused.
        ParseCase{"2026-03-01 12:00:00", std::nullopt, false},
        ParseCase{"2026-03-01 12:00:00Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00.123", std::nullopt, false},
        ParseCase{"2026-03-01t12:00:00Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00.Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00,5Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00Z ", std::nullopt, false},
        ParseCase{" 2026-03-01T12:00:00Z", std::nullopt, false},
        ParseCase{"2026-3-01T12:00:00Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00Z", std::nullopt, false},
        ParseCase{"2025-02-29T00:00:00Z", std::nullopt, false},
        ParseCase{"1900-02-29T00:00:00Z", std::nullopt, false},
        ParseCase{"2026-13-01T12:00:00Z", std::nullopt, false},
        ParseCase{"2026-00-01T12:00:00Z", std::nullopt, false},
        ParseCase{"2026-04-31T12:00:00Z", std::nullopt, false},
        ParseCase{"2026-03-00T12:00:00Z", std::nullopt, false},
        ParseCase{"2026-03-01T24:00:00Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:60:00Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:60Z", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00+24:00", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00+02:60", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00+02", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00+02:3", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00+02:300", std::nullopt, false},
        ParseCase{"+2026-03-01T12:00:00Z", std::nullopt, false},
        // Outside the years every date decoder accepts.
        ParseCase{"9999-12-31T23:59:59Z", std::nullopt, false},
        ParseCase{"2200-01-01T00:00:00Z", std::nullopt, false},
        ParseCase{"1899-12-31T23:59:59Z", std::nullopt, false},
        ParseCase{"1900-01-01T01:00:00+02:00", std::nullopt, false},
        ParseCase{"2199-12-31T23:59:59Z", unix(7'258'118'399), false},
        ParseCase{"", std::nullopt, false},
        ParseCase{"garbage", std::nullopt, false},
        ParseCase{"2026-03-01T12:00:00Zgarbage", std::nullopt, false}));

// The same instant in both output forms.
struct FormatCase {
  TimePoint time;
  const char* whole;
  const char* milliseconds;
};

TEST(Iso8601FormatTest, FormatsInUtc) {
  // Smaller units are cut off, not rounded: .123999999 prints as .123, and without milliseconds
  // the whole fraction goes.
  const FormatCase cases[] = {
      {unix(kMarch1Noon), "2026-03-01T12:00:00Z", "2026-03-01T12:00:00.000Z"},
      {unix(kMarch1Noon, 123'999'999), "2026-03-01T12:00:00Z", "2026-03-01T12:00:00.123Z"},
      {unix(1'709'164'800 + 86'399), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000Z"},
      {unix(978'307'200), "2001-01-01T00:00:00Z", "2001-01-01T00:00:00.000Z"},
      // Before 1970 the fraction still counts forward from the whole second.
      {unix(0, -500'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatIso8601(c.time), c.whole);
    // The second argument asks for milliseconds, and then three digits are written even when they
    // are all zero.
    EXPECT_EQ(formatIso8601(c.time, true), c.milliseconds);
  }
}

TEST(Iso8601FormatTest, FormattedTextParsesBack) {
  // A fraction of whole milliseconds, so the longer form loses nothing and the round trip is
  // exact.
  const TimePoint t = unix(kMarch1Noon, 987'000'000);
  EXPECT_EQ(parseIso8601(formatIso8601(t, true)), t);
  // The default form drops the .987, so what comes back is the whole second.
  EXPECT_EQ(parseIso8601(formatIso8601(t)), unix(kMarch1Noon));
}

}  // namespace
}  // namespace talvo::platform
