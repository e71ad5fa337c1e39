/*
 * Gives the runtime's tests a temporary directory, small file helpers and a connection whose paths
 * lie inside that directory. ConnectionFixture owns the directory and fills it with stub tools
 * through writeFile; connection() then builds a value from the stored paths, so a test may change
 * its copy freely.
 */
#pragma once
// A private state directory with executable stand-in tools, and a connection over it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"

namespace talvo::runtime::testsupport {

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvo-settings-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The mode is set after writing because the umask would narrow it at creation, and because an
  // existing file keeps its old mode when truncated.
  chmod(path.c_str(), mode);
}

// A missing file reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  // lstat reports on a symbolic link itself, not its target. A missing path gives 0, which matches
  // none of the expected modes.
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

/// A connection whose four tools exist and are executable, with its state
/// under `root`. Removes the private socket directory it may create.
class ConnectionFixture {
 public:
  ConnectionFixture() {
    runtimeDirectory = (root.path() / "runtime").string();
    stateDirectory = (root.path() / "state").string();
    claude = (root.path() / "claude-bin" / "claude").string();
    for (const char* tool : {"TalvoRuntime", "talvo-channel", "tmux"})
      writeFile(std::filesystem::path(runtimeDirectory) / tool, "#!/bin/sh\n", 0700);
    writeFile(claude, "#!/bin/sh\n", 0700);
  }
  ~ConnectionFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(connection().socketDirectory(), ignored);
  }

  RuntimeConnection connection() const {
    return RuntimeConnection("https://api.talvo.example", "user-42",
                             {{"X-Talvo-User-Id", "user-42"}, {"X-Talvo-Auth-Token", "token-1"}}, runtimeDirectory,
                             stateDirectory, claude, RuntimePermission::automatic, "/home/tester");
  }

  TemporaryDirectory root;
  std::string runtimeDirectory;
  std::string stateDirectory;
  std::string claude;
};

}  // namespace talvo::runtime::testsupport
