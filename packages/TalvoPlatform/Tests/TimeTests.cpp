#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TalvoPlatform/Time.h"

namespace talvo::platform {
namespace {

using namespace std::chrono;

TimePoint unixTime(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

TEST(TimeTest, ReferenceDateIsStartOf2001Utc) {
  EXPECT_EQ(secondsSinceReferenceDate(unixTime(978'307'200)), 0.0);
  EXPECT_EQ(fromSecondsSinceReferenceDate(0.0), unixTime(978'307'200));
  EXPECT_EQ(secondsSinceReferenceDate(unixTime(0)), -978'307'200.0);
}

TEST(TimeTest, KeepsSubSecondPrecision) {
  const TimePoint t = unixTime(1'772'366'400, 250'000'000);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(t), 1'772'366'400.25 - 978'307'200.0);
  EXPECT_EQ(fromSecondsSinceReferenceDate(794'059'200.25), t);
  // A value written and read back lands within a microsecond.
  const TimePoint precise = unixTime(1'772'366'400, 123'456'000);
  EXPECT_LT(abs(fromSecondsSinceReferenceDate(secondsSinceReferenceDate(precise)) - precise), microseconds(1));
}

TEST(TimeTest, DatesOutsideTheDecodableYearsAreErrors) {
  // 1900-01-01 and 2200-01-01 as seconds since 2001.
  constexpr double first = -3'187'296'000.0;
  constexpr double end = 6'279'811'200.0;
  EXPECT_EQ(fromSecondsSinceReferenceDate(first), earliestDate);
  EXPECT_EQ(fromSecondsSinceReferenceDate(end - 1), latestDate - seconds(1));
  for (const double value : {first - 0.001, end, 9.2e9, -9.2e9, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(fromSecondsSinceReferenceDate(value), DateRangeError) << value;
  }
  EXPECT_EQ(fromUnixSeconds(1'772'366'400.25), unixTime(1'772'366'400, 250'000'000));
  EXPECT_THROW(fromUnixSeconds(9.0e9), DateRangeError);
  EXPECT_TRUE(isDecodableDate(earliestDate));
  EXPECT_FALSE(isDecodableDate(latestDate));
}

TEST(TimeTest, WholeMicrosecondsSurviveTheRoundTripExactly) {
  for (const TimePoint t : {unixTime(1'772'366'400, 123'456'000), unixTime(978'307'199, 999'999'000), unixTime(-1, 1'000)}) {
    EXPECT_EQ(fromSecondsSinceReferenceDate(secondsSinceReferenceDate(t)), t);
  }
  // Finer parts are dropped when written, never rounded into the next microsecond.
  EXPECT_EQ(fromSecondsSinceReferenceDate(secondsSinceReferenceDate(unixTime(5, 999'999'999))), unixTime(5, 999'999'000));
}

}  // namespace
}  // namespace talvo::platform
