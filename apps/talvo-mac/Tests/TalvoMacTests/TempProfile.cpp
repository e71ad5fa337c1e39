/*
 * Changes to the environment all pass through setVariable, which notes what was there before, and
 * the destructor puts that back. The environment belongs to the whole process, so profiles that
 * overlap have to end in reverse order.
 */
#include "TempProfile.h"

#include <cstdlib>

#include <QDir>
#include <QtGlobal>

namespace talvo::mac::testing {

namespace fs = std::filesystem;

TempProfile::TempProfile() : dir_(QDir::tempPath() + QStringLiteral("/talvo-profile-XXXXXX")) {
  if (!dir_.isValid()) qFatal("TempProfile: no temporary directory");
  for (const fs::path& p : {home(), configHome(), dataHome(), cacheHome(), stateHome(), runtimeDir()}) {
    fs::create_directories(p);
  }
  // Directories are created under the process's umask, so the mode is replaced explicitly.
  fs::permissions(runtimeDir(), fs::perms::owner_all, fs::perm_options::replace);
  set("HOME", home());
  set("XDG_CONFIG_HOME", configHome());
  set("XDG_DATA_HOME", dataHome());
  set("XDG_CACHE_HOME", cacheHome());
  set("XDG_STATE_HOME", stateHome());
  set("XDG_RUNTIME_DIR", runtimeDir());
  set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sessionBusSocket().string());
  for (const char* name : {"TALVO_AUTH_DIR", "TALVO_TOKEN_DIR", "TALVO_USER_ID", "TALVO_BACKEND_URL"}) {
    setVariable(name, std::nullopt);
  }
}

// The variables are restored before the directory member is destroyed and its files removed.
TempProfile::~TempProfile() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

fs::path TempProfile::root() const { return dir_.path().toStdString(); }

void TempProfile::setVariable(const char* name, const std::optional<std::string>& value) {
  // Only the first change is noted: if a variable goes from a to b to c, a is restored. No value
  // means it was unset.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace talvo::mac::testing
