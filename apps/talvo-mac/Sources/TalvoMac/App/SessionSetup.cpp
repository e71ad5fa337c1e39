/*
 * Gives the session to the base as a pointer and keeps a reference for the inline overrides.
 */
#include "TalvoMac/App/SessionSetup.h"

namespace talvo::mac {

SessionSetup::SessionSetup(Session& session) : SetupSession(&session), session_(session) {}

}  // namespace talvo::mac
