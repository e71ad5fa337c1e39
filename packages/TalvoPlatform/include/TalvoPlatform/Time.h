#pragma once
#include <chrono>
#include <stdexcept>

namespace talvo::platform {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::duration<double>;

/// The dates the decoders accept: from 1900 up to (not including) 2200. The
/// clock ends in 2262; the margin keeps any interval the programs add to a
/// decoded date on the clock.
inline constexpr TimePoint earliestDate{std::chrono::sys_days{std::chrono::year{1900} / 1 / 1}};
inline constexpr TimePoint latestDate{std::chrono::sys_days{std::chrono::year{2200} / 1 / 1}};
/// Whether the decoders accept the date.
bool isDecodableDate(TimePoint t);

/// A number that stands for no date the decoders accept (NaN, infinite, or
/// outside earliestDate and latestDate).
class DateRangeError : public std::range_error {
 public:
  DateRangeError() : std::range_error("The date is out of range.") {}
};

/// State files store dates as seconds since 1 January 2001 00:00:00 UTC, to
/// whole microseconds: a date written and read back compares equal.
double secondsSinceReferenceDate(TimePoint t);
/// Throws DateRangeError.
TimePoint fromSecondsSinceReferenceDate(double seconds);
/// Seconds since 1 January 1970 UTC, to whole microseconds. Throws DateRangeError.
TimePoint fromUnixSeconds(double seconds);

}  // namespace talvo::platform
