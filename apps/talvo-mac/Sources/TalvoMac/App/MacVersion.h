#pragma once
// Release version comparison: dotted numbers, piece by piece.
#include <string_view>

namespace talvo::mac::MacVersion {

/// Whether `candidate` is a later version than `current`. Empty pieces are
/// dropped, a missing piece counts as 0, and so does any piece that is not a
/// whole signed 64-bit number ("beta", "0-rc1").
bool isNewer(std::string_view candidate, std::string_view current);

}  // namespace talvo::mac::MacVersion
