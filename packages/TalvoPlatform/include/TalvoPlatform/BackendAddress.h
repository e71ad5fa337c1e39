#pragma once
// Which backend addresses may carry the account's headers, one rule for the
// runtime and the app: https to any host, plain http only to this computer
// by one of its three usual names.
#include <string_view>

namespace talvo::platform {

/// Plain http may go to `host` (lower-case, an IPv6 address without its
/// brackets): exactly "localhost", "127.0.0.1" or "::1".
bool admitsPlainHTTP(std::string_view host);

/// The sentence for a backend address the rule refuses.
inline constexpr const char* insecureBackendSentence =
    "The Talvo backend address must use https; plain http may only go to localhost, 127.0.0.1 or ::1.";

}  // namespace talvo::platform
