#pragma once
// Where the installed (or build-tree) bundle keeps the runtime and resources:
// bin/TalvoMac, lib/talvo/runtime/, share/talvo/.
#include <filesystem>
#include <optional>

namespace talvo::mac {

class AppBundle {
 public:
  /// The bundle around the running executable.
  static AppBundle current();
  /// The bundle whose executables lie in `binDirectory`.
  explicit AppBundle(std::filesystem::path binDirectory);

  std::filesystem::path binDirectory() const { return bin_; }
  /// lib/talvo/runtime beside bin; nothing when it holds no TalvoRuntime
  /// (the app then refuses context actions: it is not a packaged app).
  std::optional<std::filesystem::path> runtimeDirectory() const;
  /// share/talvo beside bin; nothing when it is missing.
  std::optional<std::filesystem::path> shareDirectory() const;

 private:
  std::filesystem::path bin_;
};

}  // namespace talvo::mac
