#pragma once
#include <string>
#include <string_view>

namespace talvo::platform {

/// A random UUID in upper case, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUuid();
bool isUuid(std::string_view text);

/// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
/// Exactly 64 lower-case hex digits.
bool isSha256Hex(std::string_view text);

/// Percent-encodes one URL path segment: only RFC 3986 unreserved characters
/// stay, so "/", "?", "#" and "%" never change the path.
std::string percentEncodePathSegment(std::string_view segment);
/// Percent-encodes a query component value (unreserved characters stay).
std::string percentEncodeQueryValue(std::string_view value);

}  // namespace talvo::platform
