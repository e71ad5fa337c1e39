#pragma once
// A private home for a test: HOME, the XDG directories and the session bus
// point into a temporary directory, so no test reads or changes the user's
// settings, keyring, autostart entries or service units. The developer
// sign-in variables are unset, so a developer's shell does not leak into tests.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <QTemporaryDir>

namespace talvo::mac::testing {

class TempProfile {
 public:
  TempProfile();
  ~TempProfile();
  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;

  std::filesystem::path root() const;
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path configHome() const { return root() / "config"; }
  std::filesystem::path dataHome() const { return root() / "data"; }
  std::filesystem::path cacheHome() const { return root() / "cache"; }
  std::filesystem::path stateHome() const { return root() / "state"; }
  /// XDG_RUNTIME_DIR (0700). DBUS_SESSION_BUS_ADDRESS names a socket in it that
  /// nothing listens on until a test starts its own bus there.
  std::filesystem::path runtimeDir() const { return root() / "run"; }
  std::filesystem::path sessionBusSocket() const { return runtimeDir() / "bus"; }

 /// Sets (or, with nothing, unsets) a variable until the profile ends.
  void setVariable(const char* name, const std::optional<std::string>& value);

 private:
  void set(const char* name, const std::string& value) { setVariable(name, value); }

  QTemporaryDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace talvo::mac::testing
