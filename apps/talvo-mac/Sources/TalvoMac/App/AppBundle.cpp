/*
 * Finds the bundle's directories from where the executable lies. The lookups go one level up from
 * bin_ and give a path only when what they look for is there.
 */
#include "TalvoMac/App/AppBundle.h"

#include <unistd.h>

#include <QCoreApplication>
#include <system_error>
#include <utility>

namespace talvo::mac {

namespace fs = std::filesystem;

AppBundle AppBundle::current() {
  // Resolved through /proc so a symlink to the executable still finds its bundle.
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) exe = QCoreApplication::applicationFilePath().toStdString();
  return AppBundle(exe.parent_path());
}

AppBundle::AppBundle(fs::path binDirectory) : bin_(std::move(binDirectory)) {}

std::optional<fs::path> AppBundle::runtimeDirectory() const {
  // The ".." is resolved in the text alone: "/opt/x/bin" leads to "/opt/x/lib/talvo/runtime".
  const fs::path dir = (bin_ / ".." / "lib" / "talvo" / "runtime").lexically_normal();
  if (::access((dir / "TalvoRuntime").c_str(), X_OK) != 0) return std::nullopt;
  return dir;
}

std::optional<fs::path> AppBundle::shareDirectory() const {
  const fs::path dir = (bin_ / ".." / "share" / "talvo").lexically_normal();
  std::error_code error;
  // With the error code, a failed lookup counts as missing and does not throw.
  if (!fs::is_directory(dir, error)) return std::nullopt;
  return dir;
}

}  // namespace talvo::mac
