#include "TalvoMac/Setup/SetupSession.h"

namespace talvo::mac {

}  // namespace talvo::mac
