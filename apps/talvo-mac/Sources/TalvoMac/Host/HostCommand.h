#pragma once
// What the views ask of the host (a context action or the new-context form)
// and the command lines of the repository's context script that carry it out
// in the developer run mode. Every builder is pure and throws HostError.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoMac/Host/HostError.h"

namespace talvo::mac {

struct HostTools;

struct ContextAction {
  enum class Kind { stop, restart, clear, show, list };

  Kind kind = Kind::list;
  /// Empty for list.
  std::string name;
  /// clear only: skip the wrap-up.
  bool now = false;

  static ContextAction stop(std::string name) { return {Kind::stop, std::move(name), false}; }
  static ContextAction restart(std::string name) { return {Kind::restart, std::move(name), false}; }
  static ContextAction clear(std::string name, bool now) { return {Kind::clear, std::move(name), now}; }
  static ContextAction show(std::string name) { return {Kind::show, std::move(name), false}; }
  static ContextAction list() { return {Kind::list, {}, false}; }

  /// The script's verb, then the context name where there is one.
  std::vector<std::string> arguments() const;
  bool operator==(const ContextAction&) const = default;
};

/// The new-context form; an empty provider, model, effort or charter is not given.
struct ContextStartOptions {
  std::string name;
  std::string directory;
  std::string provider;
  std::string model;
  std::string effort;
  std::string charter;
  bool operator==(const ContextStartOptions&) const = default;
};

namespace HostTexts {
inline constexpr std::string_view invalidName =
    "Use 1\u201332 lowercase letters, numbers, hyphens or underscores, starting with a letter or number. auto is "
    "reserved.";
inline constexpr std::string_view notAbsolute = "Use an absolute directory path or a path starting with ~/.";
inline constexpr std::string_view cannotStopDefault =
    "The context script cannot stop talvo. Its slow-agent session is managed separately.";
inline constexpr std::string_view defaultExists = "talvo already owns the slow-agent session. Use Restart for talvo.";
inline constexpr std::string_view unknownProvider = "Choose Claude, Codex, Gemini or Antigravity.";
inline constexpr std::string_view noTmux = "tmux was not found. Install it and rescan command-line tools in Settings.";
}  // namespace HostTexts

struct HostCommand {
  /// Absolute path of the program.
  std::string executable;
  /// One element per argument; nothing is quoted.
  std::vector<std::string> arguments;
  /// The child's working directory.
  std::string directory;

  bool operator==(const HostCommand&) const = default;

  /// Trimmed, "~" or a leading "~/" expanded to the home directory, and
  /// normalised lexically; anything else that is not absolute is refused.
  static std::string absolutePath(std::string_view path);
  /// The context script's command line for the action.
  static HostCommand context(const ContextAction& action, std::string_view repoRoot);
  /// The context script's command line that starts a new context.
  static HostCommand start(const ContextStartOptions& options, std::string_view repoRoot);
  /// For the script's start, restart and clear: tmux started with its global
  /// PATH set to the tool directories, to run first; nothing for other verbs.
  std::optional<HostCommand> tmuxEnvironment(const HostTools& tools) const;
  /// The terminal line that attaches to a developer context's tmux session.
  static std::string attachCommand(std::string_view name);
};

}  // namespace talvo::mac
