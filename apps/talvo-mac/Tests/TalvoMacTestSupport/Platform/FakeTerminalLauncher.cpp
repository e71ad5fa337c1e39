/*
 * Records launches instead of opening a terminal.
 */
#include "TalvoMacTestSupport/Platform/FakeTerminalLauncher.h"

#include "TalvoMac/Platform/PlatformError.h"

namespace talvo::mac {

void FakeTerminalLauncher::launch(const std::string& line, const std::filesystem::path& directory,
                                  const std::map<std::string, std::string>& environment) {
  // Cleared as it is thrown: the failed launch is not recorded, and the next one goes through.
  if (failure) throw PlatformError(*std::exchange(failure, std::nullopt));
  launches.push_back({line, directory, environment});
}

}  // namespace talvo::mac
