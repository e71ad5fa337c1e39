#pragma once
// One context's stored settings (context.json), its name rule, its paths and
// tmux names, its generated workspace and the environments of its processes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {

struct RuntimeContext {
  /// Never changes after creation.
  std::string name;
  /// Channel port on 127.0.0.1, chosen once at creation; never changes.
  int port = 0;
  /// Empty means the agent's default.
  std::string model;
  /// Empty means the agent's default.
  std::string effort;
  /// Standing instructions.
  std::string charter;
  bool desiredRunning = false;
  RuntimeHostKind host = RuntimeHostKind::tmux;
  /// Whether the agent also reads the user's own Claude Code settings.
  bool inheritUserSettings = false;

  /// Checks the name first (throws the name rule's RuntimeFailure);
  /// desiredRunning starts false.
  RuntimeContext(std::string name, int port, std::string model = {}, std::string effort = {},
                 std::string charter = {}, RuntimeHostKind host = RuntimeHostKind::tmux,
                 bool inheritUserSettings = false);

  bool operator==(const RuntimeContext&) const = default;

  /// 1–32 of [a-z0-9_-], a letter or digit first; "auto" is reserved.
  static void validateName(std::string_view name);
  static bool isValidName(std::string_view name);

  // Paths and names.
  /// <accountDirectory>/<name>
  std::string directory(const RuntimeConnection& connection) const;
  /// <directory>/workspace
  std::string workspace(const RuntimeConnection& connection) const;
  /// <directory>/progress.json
  std::string stateFile(const RuntimeConnection& connection) const;
  /// <directory>/context.json
  std::string contextFile(const RuntimeConnection& connection) const;
  /// "talvo-" + accountID + "-" + name
  std::string session(const RuntimeConnection& connection) const;
  /// "=" + session + ":": exact session match, current window.
  std::string target(const RuntimeConnection& connection) const;

  // Host files, all directly in the context directory.
  std::string headlessLog(const RuntimeConnection& connection) const;
  std::string headlessPIDFile(const RuntimeConnection& connection) const;
  std::string headlessSecretFile(const RuntimeConnection& connection) const;
  std::string headlessActivityFile(const RuntimeConnection& connection) const;
  std::string heartbeatFile(const RuntimeConnection& connection) const;

  // Workspace.
  /// Writes the workspace directories, talvo-mcp.json (tmux; removed for
  /// headless), .claude/settings.json, CLAUDE.md when missing, and
  /// context.json last. Platform errors pass through unchanged.
  void generate(const RuntimeConnection& connection) const;
  /// The value of Claude Code's "--setting-sources": whose settings it reads.
  std::string_view settingSources() const { return inheritUserSettings ? "user,project" : "project"; }
  /// Claude Code's arguments for a tmux-hosted context (without the program).
  std::vector<std::string> claudeArguments(const RuntimeConnection& connection) const;
  /// The shell-quoted command Claude Code runs for each hook event.
  std::string hookCommand(const RuntimeConnection& connection) const;
  /// The shell-quoted control command the agent runs (action and context appended).
  static std::string controlCommand(const RuntimeConnection& connection);

  // Environments.
  /// Claude Code's arguments for the headless host.
  std::vector<std::string> headlessArguments(const RuntimeConnection& connection) const;
  /// The channel program's environment (built from nothing).
  RuntimeEnvironment channelEnvironment(const RuntimeConnection& connection) const;
  /// The base environment plus the auth variables and the context name.
  RuntimeEnvironment launchEnvironment(const RuntimeConnection& connection) const;
  /// Launch + channel environments plus TMPDIR and the TALVO_HEADLESS_* variables.
  RuntimeEnvironment headlessEnvironment(const RuntimeConnection& connection) const;

  /// <directory>/start-proxies.json: the network variables (networkVariables:
  /// the proxies and the certificates trusted) of whoever started
  /// the tmux session last. The session's processes inherit the tmux server's
  /// environment, fixed when the server started, so its launch takes these
  /// instead. Owner-only, as every state file: a proxy may carry a password,
  /// so the file lives only from the start to its launch (or the stop).
  std::string startProxiesFile(const RuntimeConnection& connection) const;
  /// Records this process's network variables (all of them, none when unset) for the session's launch.
  void saveStartProxies(const RuntimeConnection& connection) const;
  /// The network variables the last start recorded, nullopt when none are
  /// readable; the file is removed either way, as the launch is its one reader.
  std::optional<RuntimeEnvironment> takeStartProxies(const RuntimeConnection& connection) const;
  /// Removes the recorded network variables; never fails.
  void removeStartProxies(const RuntimeConnection& connection) const;

  /// context.json coding; reading does not check the name rule.
  Json toJson() const;
  static RuntimeContext fromJson(const Json& json);
  /// The context stored in <folder>/context.json. Every path of a context is
  /// built from its name, so a stored name that breaks the name rule or is
  /// not the folder's own makes the file unreadable (platform::JsonError).
  static RuntimeContext read(const std::string& folder);

 private:
  RuntimeContext() = default;
};

/// The generated files' contents, as generate writes them.
namespace RuntimeWorkspace {
inline constexpr std::string_view workspaceName = "workspace";
inline constexpr std::string_view projectDirectoryName = ".claude";
inline constexpr std::string_view settingsName = ".claude/settings.json";
inline constexpr std::string_view mcpConfigurationName = "talvo-mcp.json";
inline constexpr std::string_view instructionsName = "CLAUDE.md";
inline constexpr std::string_view contextFileName = "context.json";

/// The object of .claude/settings.json (hooks only for the tmux host).
Json settings(const RuntimeContext& context, const RuntimeConnection& connection);
/// The object of talvo-mcp.json.
Json mcpConfiguration(const RuntimeContext& context, const RuntimeConnection& connection);
/// The first CLAUDE.md (no final line feed).
std::string instructions(const RuntimeContext& context, const RuntimeConnection& connection);
}  // namespace RuntimeWorkspace

}  // namespace talvo::runtime
