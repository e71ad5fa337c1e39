#pragma once
// The two supervision subcommands of TalvoRuntime, called by the command-line
// dispatch (RuntimeCommandLine.cpp) and defined with the supervision loop.
#include <stop_token>
#include <string>

namespace talvo::runtime {

class BundledRuntime;

namespace RuntimeSuperviseCommand {

/// `TalvoRuntime supervise`: the background agent's loop over keep-alive.json.
/// Writes nothing and reports nothing; returns only once `stop` is requested.
void loop(std::stop_token stop);

/// `TalvoRuntime supervise-once`: one supervision pass over the invocation's
/// runtime. Returns the line to print; the pass's failure passes through.
std::string once(BundledRuntime& runtime);

}  // namespace RuntimeSuperviseCommand
}  // namespace talvo::runtime
