#pragma once
#include <string>
#include <vector>

namespace claude_standin {

/// The interactive session that runs in a context's tmux pane: startup
/// screens, the channel's MCP server, hooks, a transcript and typed turns.
/// Returns the exit status.
int runInteractive(const std::vector<std::string>& arguments);

}  // namespace claude_standin
