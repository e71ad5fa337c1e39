#pragma once
#include "TalvoMac/Platform/TerminalLauncher.h"

namespace talvo::mac {

class FakeTerminalLauncher final : public TerminalLauncher {
 public:
  struct Launch {
    std::string line;
    std::filesystem::path directory;
    std::map<std::string, std::string> environment;
  };
  void launch(const std::string& line, const std::filesystem::path& directory,
              const std::map<std::string, std::string>& environment) override;

  std::vector<Launch> launches;
  /// When set, the next launch throws PlatformError with it.
  std::optional<std::string> failure;
};

}  // namespace talvo::mac
