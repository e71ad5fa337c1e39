// Placeholder definitions until the supervision loop lands: both subcommands
// answer with the general usage text. Delete this file when defining them.
#include "TalvoHostRuntime/RuntimeCommandLine.h"
#include "TalvoHostRuntime/RuntimeFailure.h"
#include "TalvoHostRuntime/RuntimeSuperviseCommand.h"

namespace talvo::runtime::RuntimeSuperviseCommand {

void loop(std::stop_token) { throw RuntimeFailure(std::string(RuntimeCommandLine::usage)); }

std::string once(BundledRuntime&) { throw RuntimeFailure(std::string(RuntimeCommandLine::usage)); }

}  // namespace talvo::runtime::RuntimeSuperviseCommand
