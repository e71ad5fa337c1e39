#pragma once
#include <chrono>

namespace talvo::platform {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::duration<double>;

/// State files store dates as seconds since 1 January 2001 00:00:00 UTC.
double secondsSinceReferenceDate(TimePoint t);
TimePoint fromSecondsSinceReferenceDate(double seconds);

}  // namespace talvo::platform
