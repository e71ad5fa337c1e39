#pragma once
// What the runtime relies on of Claude Code, the coding agent's program.
#include <array>
#include <chrono>
#include <string_view>

namespace talvo::runtime::CodingAgentProgram {

/// The hook events registered for tmux-hosted contexts, in settings order.
inline constexpr std::array<std::string_view, 12> hookEvents{
    "SessionStart", "UserPromptSubmit", "PreToolUse",        "PostToolUse", "SubagentStart", "SubagentStop",
    "Stop",         "StopFailure",      "Notification",      "PermissionRequest", "PreCompact", "PostCompact"};
/// Time-out of each hook command, in seconds (written into the settings).
inline constexpr int hookTimeoutSeconds = 5;

// Startup screens and the keys that answer them.
inline constexpr std::string_view themeScreen = "Choose the text style";
inline constexpr std::string_view themeScreenCommand = "/theme";
inline constexpr std::string_view trustScreen = "Yes, I trust this folder";
inline constexpr std::string_view developmentChannelsScreen = "Loading development channels";
inline constexpr std::string_view bypassAcceptChoice = "Yes, I accept";
inline constexpr std::string_view bypassScreen = "bypass permissions";
inline constexpr std::string_view enterKey = "Enter";
inline constexpr std::string_view downKey = "Down";

// Screen markers, compared after lower-casing the screen where noted.
/// Working (any letter case).
inline constexpr std::string_view busyMarker = "esc to interrupt";
/// Waiting for an answer (any letter case).
inline constexpr std::string_view waitingMarker = "esc to cancel";
/// Waiting for an answer (exact case).
inline constexpr std::string_view proceedPrompt = "Do you want to proceed?";

// Typing a line: clear the input, type literally, submit.
inline constexpr std::string_view clearLineKey = "C-u";
inline constexpr std::string_view clearCommand = "/clear";

// Sign-in status query: arguments, and the key that is true when signed in.
inline constexpr std::array<std::string_view, 3> authStatusArguments{"auth", "status", "--json"};
inline constexpr std::string_view loggedInKey = "loggedIn";

}  // namespace talvo::runtime::CodingAgentProgram
