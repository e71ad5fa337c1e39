#pragma once
// What the runtime relies on of Claude Code, the coding agent's program: how
// it is started and answered, its screens, the hook events it fires with
// their payload keys, and the shape of its transcripts.
#include <array>
#include <chrono>
#include <string_view>

namespace talvo::runtime::CodingAgentProgram {

/// Time-out of each hook command, in seconds (written into the settings).
inline constexpr int hookTimeoutSeconds = 5;

// Startup screens and the keys that answer them.
inline constexpr std::string_view themeScreen = "Choose the text style";
inline constexpr std::string_view themeScreenCommand = "/theme";
/// The notes shown once before the first trust question; Enter goes on.
inline constexpr std::string_view securityNotesScreen = "Security notes";
inline constexpr std::string_view securityNotesContinue = "Press Enter to continue";
inline constexpr std::string_view trustScreen = "Yes, I trust this folder";
inline constexpr std::string_view developmentChannelsScreen = "Loading development channels";
inline constexpr std::string_view bypassAcceptChoice = "Yes, I accept";
inline constexpr std::string_view bypassScreen = "bypass permissions";
inline constexpr std::string_view enterKey = "Enter";
inline constexpr std::string_view downKey = "Down";

/// Shown at start when the program ignores the development channels flag
/// (the account may not use channels); it then drops the channel's messages.
inline constexpr std::array<std::string_view, 2> channelsIgnoredNotices{
    "--dangerously-load-development-channels ignored", "Channels are not currently available"};

// Screen markers, compared after lower-casing the screen where noted.
/// Working (any letter case).
inline constexpr std::string_view busyMarker = "esc to interrupt";
/// Waiting for an answer (any letter case).
inline constexpr std::string_view waitingMarker = "esc to cancel";
/// Waiting for an answer (exact case).
inline constexpr std::string_view proceedPrompt = "Do you want to proceed?";
/// After a usage limit: the program will send its own continue prompt once
/// the limit resets ("Usage limit reached · set to continue automatically at …").
inline constexpr std::string_view autoResumeMarker = "set to continue automatically";

// Typing a line: clear the input, type literally, submit.
/// Clears the input box's current line only; on an empty line, the line
/// break before it.
inline constexpr std::string_view clearLineKey = "C-u";
/// The input box: a rule of these characters above its first line, which
/// begins with one of the prompts; further lines until the next rule.
inline constexpr std::array<std::string_view, 2> inputBoxRules{"\u2500", "-"};
inline constexpr std::array<std::string_view, 2> inputBoxPrompts{"\u276F", ">"};
/// A box taller than its window shows the lines around the cursor, and a rule
/// names the lines out of sight: "\u2500\u2500\u2500 \u2191 43 more \u2500\u2500\u2500" above them, with
/// the down arrow below them.
inline constexpr std::string_view inputBoxMoreAbove = "\u2191";
inline constexpr std::string_view inputBoxMoreBelow = "\u2193";
inline constexpr std::string_view inputBoxMore = "more";
inline constexpr std::string_view clearCommand = "/clear";

// Sign-in status query: the option naming the settings it reads (before the
// subcommand, or the program rejects it), the arguments, and the key that is
// true when signed in.
inline constexpr std::string_view settingSourcesOption = "--setting-sources";
inline constexpr std::array<std::string_view, 3> authStatusArguments{"auth", "status", "--json"};
inline constexpr std::string_view loggedInKey = "loggedIn";

/// Hook event names ("hook_event_name"), compared exactly.
namespace HookEvent {
inline constexpr std::string_view sessionStart = "SessionStart";
inline constexpr std::string_view userPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view preToolUse = "PreToolUse";
inline constexpr std::string_view postToolUse = "PostToolUse";
inline constexpr std::string_view subagentStart = "SubagentStart";
inline constexpr std::string_view subagentStop = "SubagentStop";
inline constexpr std::string_view stop = "Stop";
inline constexpr std::string_view stopFailure = "StopFailure";
/// The user stopped the turn (Escape) or declined a permission; no Stop follows.
inline constexpr std::string_view interrupt = "Interrupt";
inline constexpr std::string_view notification = "Notification";
inline constexpr std::string_view permissionRequest = "PermissionRequest";
inline constexpr std::string_view preCompact = "PreCompact";
inline constexpr std::string_view postCompact = "PostCompact";
}  // namespace HookEvent

/// Keys of a hook event's JSON object on standard input.
namespace HookKey {
inline constexpr std::string_view sessionID = "session_id";
inline constexpr std::string_view transcriptPath = "transcript_path";
inline constexpr std::string_view eventName = "hook_event_name";
inline constexpr std::string_view notificationType = "notification_type";
inline constexpr std::string_view agentID = "agent_id";
/// The text of the prompt a UserPromptSubmit event is about.
inline constexpr std::string_view prompt = "prompt";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view lastAssistantMessage = "last_assistant_message";
inline constexpr std::string_view errorDetails = "error_details";
inline constexpr std::string_view toolName = "tool_name";
inline constexpr std::string_view toolInput = "tool_input";
/// Members of "tool_input" summarised in progress events.
inline constexpr std::string_view toolDescription = "description";
inline constexpr std::string_view toolCommand = "command";
inline constexpr std::string_view toolFilePath = "file_path";
}  // namespace HookKey

/// Values of hook keys that change what the runtime records.
namespace HookValue {
/// "notification_type" of a Notification that waits for the user's approval.
inline constexpr std::string_view permissionPrompt = "permission_prompt";
/// "error" of a StopFailure caused by the account's usage limit.
inline constexpr std::string_view rateLimit = "rate_limit";
/// "error" of a StopFailure caused by a refused sign-in; the program has then
/// dropped its credentials.
inline constexpr std::string_view authenticationFailed = "authentication_failed";
}  // namespace HookValue

/// Transcripts: JSON lines, one entry object per line.
namespace Transcript {
inline constexpr std::string_view extension = "jsonl";
/// Sub-agent transcripts lie in "<transcript without extension>/subagents".
inline constexpr std::string_view subagentDirectory = "subagents";

inline constexpr std::string_view type = "type";
inline constexpr std::string_view typeUser = "user";
inline constexpr std::string_view typeAssistant = "assistant";
inline constexpr std::string_view isSidechain = "isSidechain";
inline constexpr std::string_view timestamp = "timestamp";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view stopReason = "stop_reason";
inline constexpr std::string_view endTurn = "end_turn";
inline constexpr std::string_view content = "content";
inline constexpr std::string_view partType = "type";
inline constexpr std::string_view partText = "text";
inline constexpr std::string_view partTypeText = "text";
inline constexpr std::string_view partTypeToolUse = "tool_use";

/// An error entry carries "apiError"; this value proves a usage limit.
inline constexpr std::string_view apiError = "apiError";
inline constexpr std::string_view usageLimitReached = "usage_limit_reached";
inline constexpr std::string_view apiErrorParams = "apiErrorParams";
inline constexpr std::string_view rateLimitInfo = "rate_limit_info";
inline constexpr std::string_view quotaLimits = "quotaLimits";
/// Unix seconds, inside "rate_limit_info" or "quotaLimits".
inline constexpr std::string_view resetsAt = "resetsAt";
}  // namespace Transcript

/// How the agent words a stop caused by the usage limit: the first phrase,
/// then later on the same line the second, in any letter case.
inline constexpr std::string_view usageLimitLead = "hit your ";
inline constexpr std::string_view usageLimitWord = "limit";

/// The hook events registered for tmux-hosted contexts, in settings order.
inline constexpr std::array<std::string_view, 13> hookEvents{
    HookEvent::sessionStart, HookEvent::userPromptSubmit, HookEvent::preToolUse,   HookEvent::postToolUse,
    HookEvent::subagentStart, HookEvent::subagentStop,    HookEvent::stop,         HookEvent::stopFailure,
    HookEvent::notification,  HookEvent::permissionRequest, HookEvent::preCompact, HookEvent::postCompact,
    HookEvent::interrupt};

}  // namespace talvo::runtime::CodingAgentProgram
