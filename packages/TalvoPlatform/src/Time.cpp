#include "TalvoPlatform/Time.h"

#include <cmath>

namespace talvo::platform {

namespace {

using std::chrono::microseconds;

constexpr TimePoint referenceDate{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}};

TimePoint fromMicroseconds(TimePoint epoch, double seconds) {
  if (!std::isfinite(seconds)) throw DateRangeError();
  // Bounds first: no out-of-range value reaches the integer conversion.
  const double earliest = std::chrono::duration<double>(earliestDate - epoch).count();
  const double latest = std::chrono::duration<double>(latestDate - epoch).count();
  if (seconds < earliest || seconds >= latest) throw DateRangeError();
  // Whole microseconds of a date of this era fit a double's mantissa, so the
  // rounding recovers exactly what secondsSinceReferenceDate wrote.
  const TimePoint t = epoch + microseconds(std::llround(seconds * 1e6));
  if (!isDecodableDate(t)) throw DateRangeError();
  return t;
}

}  // namespace

bool isDecodableDate(TimePoint t) { return t >= earliestDate && t < latestDate; }

double secondsSinceReferenceDate(TimePoint t) {
  const auto micros = std::chrono::floor<microseconds>(t - referenceDate).count();
  return static_cast<double>(micros) / 1e6;
}

TimePoint fromSecondsSinceReferenceDate(double seconds) { return fromMicroseconds(referenceDate, seconds); }

TimePoint fromUnixSeconds(double seconds) { return fromMicroseconds(TimePoint{}, seconds); }

}  // namespace talvo::platform
