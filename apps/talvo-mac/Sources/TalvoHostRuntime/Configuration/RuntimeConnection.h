#pragma once
// The account-level settings of the host runtime, stored as connection.json,
// and the three small enumerations of the runtime's settings.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"

namespace talvo::runtime {

/// How the app runs contexts. Not stored in connection.json.
enum class RuntimeMode { bundled, developer };
/// "Bundled", "Developer (repo checkout)".
std::string toString(RuntimeMode mode);
std::optional<RuntimeMode> runtimeModeFromString(std::string_view text);
inline constexpr std::array<RuntimeMode, 2> allRuntimeModes{RuntimeMode::bundled, RuntimeMode::developer};

/// The agent's permission mode. `automatic` is the case whose text is "auto"
/// (a C++ keyword, hence the longer name).
enum class RuntimePermission { automatic, bypass };
/// "auto", "bypass".
std::string toString(RuntimePermission permission);
std::optional<RuntimePermission> runtimePermissionFromString(std::string_view text);
inline constexpr std::array<RuntimePermission, 2> allRuntimePermissions{RuntimePermission::automatic,
                                                                          RuntimePermission::bypass};
/// The Claude Code flags that open the agent's command line.
std::vector<std::string> arguments(RuntimePermission permission);

/// Which host runs a context.
enum class RuntimeHostKind { tmux, headless };
/// "tmux", "headless".
std::string toString(RuntimeHostKind host);
std::optional<RuntimeHostKind> runtimeHostKindFromString(std::string_view text);
inline constexpr std::array<RuntimeHostKind, 2> allRuntimeHostKinds{RuntimeHostKind::tmux, RuntimeHostKind::headless};
/// The host of a new context when neither the action nor the connection names one.
inline constexpr RuntimeHostKind defaultForNewContexts = RuntimeHostKind::headless;

using RuntimeHeaders = std::map<std::string, std::string>;
using RuntimeEnvironment = std::map<std::string, std::string>;

/// The text without "/" at either end.
std::string trimSlashes(std::string_view text);

struct RuntimeConnection {
  std::string backendURL;
  std::string userID;
  /// Sent with every backend request of the runtime (the account's auth headers).
  RuntimeHeaders headers;
  /// Holds TalvoRuntime, talvo-channel and tmux.
  std::string runtimeDirectory;
  /// Root of the state files (~/.talvo/mac-runtime).
  std::string stateDirectory;
  /// Absolute path of the Claude Code executable.
  std::string claude;
  RuntimePermission permission = RuntimePermission::automatic;
  /// Home directory handed to child processes.
  std::string home;
  std::optional<std::string> hostID;
  /// Host of contexts the runtime creates without an explicit host; absent means headless.
  std::optional<RuntimeHostKind> newContextHost;
  /// inheritUserSettings of contexts the runtime creates; absent means false.
  std::optional<bool> newContextsInheritUserSettings;

  RuntimeConnection() = default;
  /// Stores the values as given, except that every "/" is removed from both
  /// ends of the backend URL.
  RuntimeConnection(std::string backendURL, std::string userID, RuntimeHeaders headers, std::string runtimeDirectory,
                    std::string stateDirectory, std::string claude, RuntimePermission permission, std::string home,
                    std::optional<std::string> hostID = std::nullopt,
                    std::optional<RuntimeHostKind> newContextHost = std::nullopt,
                    std::optional<bool> newContextsInheritUserSettings = std::nullopt);

  bool operator==(const RuntimeConnection&) const = default;

  /// 16 lowercase hex digits of SHA-256(backend URL without outer "/" + "\n" + user ID).
  std::string accountID() const;
  /// <stateDirectory>/<accountID>
  std::string accountDirectory() const;
  /// <accountDirectory>/connection.json
  std::string file() const;
  /// runtimeDirectory + "/TalvoRuntime" (plain concatenation).
  std::string helper() const;
  /// runtimeDirectory + "/talvo-channel"
  std::string channel() const;
  /// runtimeDirectory + "/tmux"
  std::string tmux() const;
  /// /tmp/talvo-host-<uid>-<12 hex digits of SHA-256(stateDirectory)>: the
  /// private tmux server's socket directory, shared by every account of one
  /// state directory.
  std::string socketDirectory() const;
  /// The base environment of every child process: HOME, USER, LOGNAME, PATH,
  /// LANG, TERM, SHELL and TMUX_TMPDIR, and of this process's environment only
  /// the network variables that are set (networkVariables).
  RuntimeEnvironment environment() const;

  /// The name ("-L") of the private tmux server.
  static constexpr std::string_view tmuxServer = "talvo";
  /// A tmux call on the private server in socketDirectory, reading no
  /// configuration file, run in the account directory with the base environment.
  RuntimeCommand tmuxCommand(const std::vector<std::string>& arguments) const;
  /// Where that server listens: tmux puts the socket of "-L <server>" in
  /// "tmux-<uid>" under TMUX_TMPDIR.
  std::string tmuxSocket() const;

  /// Throws RuntimeFailure: a user ID, headers, an admissible backend URL and
  /// four absolute executable tools are required.
  void validate() const;
  /// Validates, creates the account and socket directories (refusing a socket
  /// directory that is not a 0700 directory of this user) and writes connection.json.
  void save() const;

  /// Throws RuntimeFailure("Sign in to Talvo before starting a context.") unless
  /// the URL is https, or http to 127.0.0.1, localhost or [::1].
  static void validateBackendURL(const std::string& url);

  /// connection.json coding. Reading trims "/" from both ends of the backend URL
  /// and refuses an inadmissible one, so a hand-edited file cannot send the
  /// account's headers in the clear.
  Json toJson() const;
  static RuntimeConnection fromJson(const Json& json);
};

}  // namespace talvo::runtime
