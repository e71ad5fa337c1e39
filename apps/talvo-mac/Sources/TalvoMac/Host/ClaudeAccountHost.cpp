#include "TalvoMac/Host/ClaudeAccountHost.h"

namespace talvo::mac {

}  // namespace talvo::mac
