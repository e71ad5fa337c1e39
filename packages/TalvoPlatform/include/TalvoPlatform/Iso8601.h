#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "TalvoPlatform/Time.h"

namespace talvo::platform {

/// Strict ISO 8601 "YYYY-MM-DDThh:mm:ss[.fff…](Z|±hh:mm)". A zone is required.
std::optional<TimePoint> parseIso8601WithFraction(std::string_view text);   // fraction required
std::optional<TimePoint> parseIso8601WholeSeconds(std::string_view text);   // no fraction allowed
/// Tries with fractional seconds first, then without.
std::optional<TimePoint> parseIso8601(std::string_view text);

/// "2026-03-01T12:00:00Z", or "2026-03-01T12:00:00.123Z" with milliseconds.
std::string formatIso8601(TimePoint t, bool milliseconds = false);

}  // namespace talvo::platform
