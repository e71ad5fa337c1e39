#pragma once
// What this machine can see of one context without asking the backend.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/Supervision/RuntimeLimit.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

/// Built by BundledRuntime::localHealth, never stored. The flags are not
/// exclusive: a context can be knownIdle and busy at once (the record says idle
/// while the screen still shows the interrupt hint).
struct RuntimeLocalHealth {
  /// The agent needs the user to sign in.
  bool signInRequired = false;
  /// The agent is out of usage (headless hosts only).
  bool limited = false;
  /// The session or host process exists.
  bool present = false;
  /// The session exists but its agent is gone or silent.
  bool dead = false;
  bool busy = false;
  /// Waiting for the user's approval.
  bool waiting = false;
  /// The progress record says idle, or says busy for a prompt the user took
  /// back before its turn began (promptWithdrawn).
  bool knownIdle = false;
  /// The record's "busy" came from a prompt that Escape withdrew while its
  /// hook ran: the agent fired nothing after it, and the screen shows it idle
  /// with the prompt back in its input box (tmux hosts only).
  bool promptWithdrawn = false;
  /// The agent announced that it continues by itself once its usage limit
  /// resets (tmux hosts only).
  bool resumesByItself = false;
  std::optional<platform::TimePoint> lastActivity;
  std::optional<RuntimeLimit> limit;
  std::optional<std::string> sessionID;

  bool operator==(const RuntimeLocalHealth&) const = default;
};

/// What every session on the private tmux server showed at one moment, from
/// one `list-panes -a` call and one call that captures every live pane, so
/// that a pass over many contexts need not ask tmux about each separately.
struct RuntimeTmuxPanes {
  /// The tmux arguments of the listing: session, whether the window and the
  /// pane are the active ones, and whether the pane is dead.
  static const std::vector<std::string>& listArguments();
  /// Reads the listing's output: for each session, whether the pane that its
  /// target names (the active pane of its current window) is dead.
  static RuntimeTmuxPanes parse(std::string_view listing);

  /// One tmux command line that captures each target in turn, each screen
  /// followed by a line holding `separator` alone.
  static std::vector<std::string> captureArguments(const std::vector<std::string>& targets,
                                                   const std::string& separator);
  /// The screens in that output, in order, each trimmed as a capture of its
  /// own would be; nothing unless there are exactly `count`.
  static std::optional<std::vector<std::string>> splitScreens(std::string_view output, const std::string& separator,
                                                              std::size_t count);

  std::map<std::string, bool> deadBySession;
  /// The screen of each live session's target pane, when the capture of all
  /// of them succeeded.
  std::map<std::string, std::string> screens;

  bool operator==(const RuntimeTmuxPanes&) const = default;
};

}  // namespace talvo::runtime
