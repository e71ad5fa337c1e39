#pragma once
// TalvoRuntime's subcommand dispatch: launch, hook, control, control-later,
// and the two supervision subcommands. One invocation per process; results
// are one line on standard output, a failure its sentence on standard error.
#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoPlatform/Clock.h"

namespace talvo::runtime::RuntimeCommandLine {

inline constexpr std::string_view usage = "Usage: TalvoRuntime <launch|hook|control> connection.json [action] [context]";
inline constexpr std::string_view setHostUsage =
    "Usage: TalvoRuntime control connection.json set-host <context> <headless|tmux>";
/// How long a deferred action waits before it runs, so the caller's reply finishes first.
inline constexpr std::chrono::seconds deferral{3};

/// The actions that may end the caller's own session, hence the only ones deferred.
bool isDisruptive(std::string_view action);

/// The text given to the private tmux server's run-shell for a deferred
/// `control`: after the deferral, the same words without TMUX and TMUX_PANE,
/// both output streams into the control log; every "#" is doubled so that
/// tmux expands no format in it.
std::string deferredShellCommand(const std::vector<std::string>& words, const std::string& log);

/// Runs one invocation (arguments without the program name) and returns its
/// exit status. `launch` of a terminal-hosted context returns once its agent
/// has ended and the terminal has read all it wrote, with the agent's exit
/// status, or ends the process by the agent's signal; of a headless one, it
/// does not return. `clock` times the wait of `control-later`.
int run(const std::vector<std::string>& arguments, std::istream& input, std::ostream& output, std::ostream& error,
        const std::shared_ptr<platform::Clock>& clock = platform::SystemClock::shared());

}  // namespace talvo::runtime::RuntimeCommandLine
