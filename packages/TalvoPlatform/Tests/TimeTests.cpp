#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TalvoPlatform/Time.h"

namespace talvo::platform {
namespace {

using namespace std::chrono;

TimePoint unix(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

TEST(TimeTest, ReferenceDateIsStartOf2001Utc) {
  EXPECT_EQ(secondsSinceReferenceDate(unix(978'307'200)), 0.0);
  EXPECT_EQ(fromSecondsSinceReferenceDate(0.0), unix(978'307'200));
  EXPECT_EQ(secondsSinceReferenceDate(unix(0)), -978'307'200.0);
}

TEST(TimeTest, KeepsSubSecondPrecision) {
  const TimePoint t = unix(1'772'366'400, 250'000'000);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(t), 1'772'366'400.25 - 978'307'200.0);
  EXPECT_EQ(fromSecondsSinceReferenceDate(794'059'200.25), t);
  // A value written and read back lands within a microsecond.
  const TimePoint precise = unix(1'772'366'400, 123'456'000);
  EXPECT_LT(abs(fromSecondsSinceReferenceDate(secondsSinceReferenceDate(precise)) - precise), microseconds(1));
}

TEST(TimeTest, OutOfRangeValuesFromFilesDoNotOverflow) {
  EXPECT_EQ(fromSecondsSinceReferenceDate(1e300), TimePoint::max());
  EXPECT_EQ(fromSecondsSinceReferenceDate(-1e300), TimePoint::min());
  // Near the edges of the nanosecond clock (years 1678 and 2262).
  EXPECT_EQ(fromSecondsSinceReferenceDate(9.2e9), TimePoint::max());
  EXPECT_LT(fromSecondsSinceReferenceDate(-9.2e9), unix(-8'000'000'000));
  EXPECT_EQ(fromSecondsSinceReferenceDate(-1e10), TimePoint::min());
  EXPECT_EQ(fromSecondsSinceReferenceDate(std::numeric_limits<double>::infinity()), TimePoint::max());
  EXPECT_EQ(fromSecondsSinceReferenceDate(std::nan("")), fromSecondsSinceReferenceDate(0.0));
}

}  // namespace
}  // namespace talvo::platform
