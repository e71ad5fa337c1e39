#pragma once
// A time left, written short for a line that counts down.
#include <QString>

namespace talvo::kit {

/// Seconds under a minute, minutes and seconds under an hour, hours and
/// minutes beyond: "45s", "4m 59s", "23h 58m".
QString shortDuration(long long seconds);

}  // namespace talvo::kit
