#include "TalvoPlatform/Time.h"

#include <cmath>

namespace talvo::platform {

namespace {
constexpr auto kReferenceDate = TimePoint(std::chrono::seconds(978'307'200));
}

// Whole seconds and the fraction are converted apart: nanoseconds since 2001
// do not fit a double's mantissa, seconds with a fraction do.
double secondsSinceReferenceDate(TimePoint t) {
  const auto sinceReference = t - kReferenceDate;
  const auto whole = std::chrono::floor<std::chrono::seconds>(sinceReference);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceReference - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

TimePoint fromSecondsSinceReferenceDate(double seconds) {
  // Dates come from files: keep NaN, infinities and far-off years from
  // overflowing the clock's integer representation.
  if (std::isnan(seconds)) return kReferenceDate;
  const double referenceSeconds = std::chrono::duration<double>(kReferenceDate.time_since_epoch()).count();
  const double limit = std::chrono::duration<double>(TimePoint::duration::max()).count() - 1.0;
  if (seconds + referenceSeconds >= limit) return TimePoint::max();
  if (seconds <= -limit) return TimePoint::min();
  const double whole = std::floor(seconds);
  const auto nanos = std::llround((seconds - whole) * 1e9);
  return kReferenceDate +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                                                         std::chrono::nanoseconds(nanos));
}

}  // namespace talvo::platform
