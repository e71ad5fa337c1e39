/*
 * Forwards each call of the setup guide's Claude Code interface to the account model, held by
 * reference, and keeps no state of its own; the model must therefore outlive it.
 */
#include "TalvoMac/Setup/SetupClaude.h"

#include "TalvoMac/Host/ClaudeAccountModel.h"

namespace talvo::mac {

bool ClaudeAccountSetupClaude::isSigningIn() const { return claude_.isSigningIn(); }
QCoro::Task<void> ClaudeAccountSetupClaude::refresh() { return claude_.refresh(); }
std::optional<std::string> ClaudeAccountSetupClaude::claudePath() const { return claude_.claudePath(); }
std::optional<ClaudeAuthStatus> ClaudeAccountSetupClaude::status() const { return claude_.status(); }
std::optional<std::string> ClaudeAccountSetupClaude::version() const { return claude_.version(); }

}  // namespace talvo::mac
