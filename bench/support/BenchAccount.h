#pragma once
// An account for the hook benchmarks: its runtime directory holds the
// measured TalvoRuntime (which a hook's poster runs) and stand-ins for the
// other tools.
#include <filesystem>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"

namespace talvo::bench {

/// An account under `root` whose backend is `backend`, with one running
/// context per name.
inline runtime::RuntimeConnection benchAccount(const std::filesystem::path& root, const std::string& backend,
                                               const std::vector<std::string>& names, const std::string& program) {
  namespace fs = std::filesystem;
  const fs::path tools = root / "runtime";
  fs::create_directories(tools);
  fs::create_directories(root / "home");
  fs::create_symlink(program, tools / "TalvoRuntime");
  for (const char* tool : {"talvo-channel", "tmux"}) fs::create_symlink("/bin/true", tools / tool);
  const runtime::RuntimeConnection connection(backend, "bench-user", {{"X-Talvo-Auth-Token", "bench-token"}},
                                              tools.string(), (root / "state").string(), "/bin/true",
                                              runtime::RuntimePermission::automatic, (root / "home").string());
  connection.save();
  int port = 45000;
  for (const auto& name : names) {
    runtime::RuntimeContext context(name, port++);
    context.desiredRunning = true;
    context.generate(connection);
  }
  return connection;
}

}  // namespace talvo::bench
