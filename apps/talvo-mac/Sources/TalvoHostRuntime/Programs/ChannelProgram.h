#pragma once
// What the runtime relies on of talvo-channel, the channel program: the MCP
// server of tmux-hosted contexts and, started as "talvo-channel headless",
// the headless session host.
#include <string_view>

namespace talvo::runtime::ChannelProgram {

/// File name in the runtime directory.
inline constexpr std::string_view programName = "talvo-channel";
/// The single argument that makes it the headless session host.
inline constexpr std::string_view headlessArgument = "headless";
/// MCP server: arguments "--context" <name>, server name "talvo".
inline constexpr std::string_view contextArgument = "--context";
inline constexpr std::string_view mcpServerName = "talvo";

// Files in the context directory (the contract with the program).
inline constexpr std::string_view headlessLogName = "headless.log";
inline constexpr std::string_view headlessPIDName = "headless.pid";
inline constexpr std::string_view headlessSecretName = "headless.secret";
inline constexpr std::string_view activityName = "activity.json";
inline constexpr std::string_view heartbeatName = "channel-heartbeat";
inline constexpr std::string_view progressName = "progress.json";

// Heartbeat file: {"ts": ISO 8601, "last_poll_ok": string once a poll succeeded}.
inline constexpr std::string_view heartbeatTimeKey = "ts";
inline constexpr std::string_view heartbeatPollKey = "last_poll_ok";

// States the headless host writes into progress.json.
inline constexpr std::string_view stateStarting = "starting";
inline constexpr std::string_view stateIdle = "idle";
inline constexpr std::string_view stateBusy = "busy";
inline constexpr std::string_view stateWaiting = "waiting";
inline constexpr std::string_view stateLimited = "limited";
inline constexpr std::string_view stateAuthRequired = "auth_required";
/// The version of activity.json the runtime reads.
inline constexpr int activityVersion = 1;

// Control endpoint: POST /control on 127.0.0.1 at the context's port, bearer
// token from headless.secret, body {"action": ...}, reply {"ok", "message"}.
inline constexpr std::string_view controlPath = "/control";
inline constexpr std::string_view controlActionKey = "action";
inline constexpr std::string_view controlActionClear = "clear";
inline constexpr std::string_view controlActionClearNow = "clear-now";
inline constexpr std::string_view controlReplyOkKey = "ok";
inline constexpr std::string_view controlReplyMessageKey = "message";

}  // namespace talvo::runtime::ChannelProgram
