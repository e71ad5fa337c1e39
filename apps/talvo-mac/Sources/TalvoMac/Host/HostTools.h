#pragma once
// The command-line tools the host works with: where each was found and the
// search path derived from them, and the environments its children get.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>

#include <QCoro/QCoroTask>

#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Host/HostProcess.h"

namespace talvo::mac {

/// What tool discovery reads; every field has a live default.
struct HostDiscoveryOptions {
  /// The current home directory when absent.
  std::optional<std::string> home;
  /// The app's own environment when absent; the probes run with it.
  std::optional<HostEnvironment> environment;
  /// The login shell of the password database when absent. One that is
  /// empty, not absolute or not executable gives way to /bin/sh.
  std::optional<std::string> loginShell;
  /// Past it a probe is ended, counts as finding nothing, and the
  /// remaining probes are skipped.
  HostProcess::Duration probeTimeout{20.0};
};

struct HostTools {
  /// Absolute path of each tool found; a tool not found has no entry.
  std::map<std::string, std::string> paths;
  /// The search path of developer commands, in order.
  std::vector<std::string> directories;

  bool operator==(const HostTools&) const = default;

  using IsExecutable = std::function<bool(const std::string& path)>;

  using DiscoveryOptions = HostDiscoveryOptions;

  /// The tools looked for, in the order every loop over them follows.
  static const std::vector<std::string>& names();
  /// The names without an entry in `paths`, in the order of names().
  std::vector<std::string> missing() const;
  /// `directories` joined with ":".
  std::string searchPath() const;

  /// {"paths": {name: path}, "directories": [...]}.
  QJsonObject toJson() const;
  /// Nothing unless both keys are present with exactly those types.
  static std::optional<HostTools> fromJson(const QJsonValue& value);

  /// Bundled run mode: Claude Code only, in five fixed directories.
  static HostTools bundled();
  static HostTools bundled(const std::string& home, const IsExecutable& isExecutable);
  /// Developer run mode: each tool asked of the user's login shell, one probe
  /// at a time, with the well-known directories as fallback. Fails with the
  /// error of a probe that could not be run.
  static QCoro::Task<HostTools> discover(DiscoveryOptions options = {});
  /// The well-known directories, node versions newest first.
  static std::vector<std::string> knownDirectories(const std::string& home, const HostEnvironment& environment,
                                                   std::vector<std::string> nodeVersions);
  /// Each tool's first probe line or known-directory candidate that is an
  /// absolute, colon-free executable path; `directories` are the found
  /// tools' directories, then the known ones.
  static HostTools resolve(const std::map<std::string, std::string>& probes,
                           const std::vector<std::string>& knownDirectories, const IsExecutable& isExecutable);
  /// Keeps absolute, colon-free entries, each once, in order.
  static std::vector<std::string> uniqueDirectories(const std::vector<std::string>& directories);

  /// The environment with PATH = `searchPath` and no TMUX, TMUX_PANE or TALVO_CLEAR_DETACHED.
  static HostEnvironment commandEnvironment(HostEnvironment environment, const std::string& searchPath);
  /// HOME, USER, LOGNAME (the password database's), PATH (Claude Code's
  /// directory and the system's) and LANG, and of the app's environment only
  /// what reaching the network takes: the proxy variables of the app's own
  /// rule and the certificate variables, those set (runtime::networkEnvironment).
  /// Where only a proxy reaches the internet, the program and its installer
  /// need the proxy the app uses.
  static HostEnvironment vendorEnvironment(const std::string& claude);
  static HostEnvironment vendorEnvironment(const std::string& claude, const HostAccount& account,
                                           const HostEnvironment& appEnvironment);

  /// The variables of the environment that reach the desktop session (DISPLAY,
  /// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS), those set:
  /// a child that opens a browser needs them.
  static HostEnvironment desktopSession(const HostEnvironment& environment);

  /// A regular file (symbolic links followed) that we may execute.
  static bool isExecutableFile(const std::string& path);
  /// This process's environment.
  static HostEnvironment processEnvironment();
  /// Digit runs by value, everything else by character: <0, 0, >0.
  static int compareNatural(std::string_view left, std::string_view right);
};

}  // namespace talvo::mac
