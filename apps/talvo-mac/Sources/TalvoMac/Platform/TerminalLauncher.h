#pragma once
// Opening a terminal window that runs one shell line (attaching to a context's
// tmux session). Arguments go as a vector; the line is one argument of `sh -c`.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvo::mac {

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  /// Starts the terminal detached in `directory` with exactly `environment`;
  /// throws PlatformError when no terminal could be started.
  virtual void launch(const std::string& line, const std::filesystem::path& directory,
                      const std::map<std::string, std::string>& environment) = 0;
};

/// The terminal's command line: the first program found among
/// x-terminal-emulator, $TERMINAL, gnome-terminal, konsole, xfce4-terminal and
/// xterm, its own execute flag, then `sh -c <line>`. `find` resolves a program
/// name to a path (nothing when absent); `terminalVariable` is $TERMINAL.
std::optional<std::vector<std::string>> terminalArguments(
    const std::string& line, const std::function<std::optional<std::string>(const std::string&)>& find,
    const std::optional<std::string>& terminalVariable);

class DesktopTerminalLauncher final : public TerminalLauncher {
 public:
  void launch(const std::string& line, const std::filesystem::path& directory,
              const std::map<std::string, std::string>& environment) override;
};

}  // namespace talvo::mac
