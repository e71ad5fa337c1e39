/*
 * Admits plain HTTP just for exact, case-sensitive spellings of the loopback host.
 */
#include "TalvoPlatform/BackendAddress.h"

namespace talvo::platform {

bool admitsPlainHTTP(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace talvo::platform
