/*
 * Locates, reads and writes the recovery switch, and decides whether it applies to a given
 * connection. The decision goes from the switch file to the connection file it names, and compares
 * what is stored there with the connection the caller holds. Nothing is cached, so a change to
 * either file counts from the next call.
 */
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {
namespace {

namespace strict = platform::strict;

// An empty HOME counts as unset; the user database is asked next, and "/" is the last resort.
std::string currentHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the 16384 fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buffer, so it must be copied into the returned string before buffer goes
    // away.
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::string RuntimeKeepAliveConfiguration::file(const std::optional<std::string>& home) {
  return (std::filesystem::path(home ? *home : currentHome()) / ".talvo" / "mac-runtime" / "keep-alive.json").string();
}

bool RuntimeKeepAliveConfiguration::allows(const RuntimeConnection& connection) {
  try {
    const auto configuration = RuntimeFiles::read<RuntimeKeepAliveConfiguration>(file(connection.home));
    if (!configuration.enabled) return false;
    // Compared as text: the writer names the file exactly this way.
    if (configuration.connectionFile != connection.file()) return false;
    // Compares the whole stored connection, so a caller holding outdated values is refused even
    // though the path matches.
    return RuntimeFiles::read<RuntimeConnection>(configuration.connectionFile) == connection;
  } catch (const std::exception&) {
    return false;
  }
}

platform::Json RuntimeKeepAliveConfiguration::toJson() const {
  return platform::Json{{"enabled", enabled}, {"connectionFile", connectionFile}};
}

RuntimeKeepAliveConfiguration RuntimeKeepAliveConfiguration::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "keep-alive configuration");
  RuntimeKeepAliveConfiguration configuration;
  configuration.enabled = strict::requiredBool(object, "enabled");
  configuration.connectionFile = strict::requiredString(object, "connectionFile");
  return configuration;
}

}  // namespace talvo::runtime
