#pragma once
// Opening the app at login: an XDG autostart entry in ~/.config/autostart/.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "TalvoMac/Platform/ServiceStatus.h"

namespace talvo::mac {

class Opener;

class LoginItem {
 public:
  /// Told the sentence naming what nothing opened.
  using NothingOpened = std::function<void(const QString& sentence)>;

  virtual ~LoginItem() = default;
  /// enabled while our entry exists, is switched on and names this program;
  /// notFound when the program it names is gone; notRegistered when there is
  /// no entry, the desktop switched it off, or it names another copy of the
  /// app. Never requiresApproval.
  virtual ServiceStatus status() = 0;
  /// Throws PlatformError.
  virtual void registerService() = 0;
  /// Throws PlatformError.
  virtual void unregisterService() = 0;
  /// Shows the place where the user manages it: the entry (or its folder) in
  /// Files; `nothingOpened` hears when nothing showed it, then or later.
  virtual void openSettings(NothingOpened nothingOpened) = 0;
};

class AutostartLoginItem final : public LoginItem {
 public:
  /// `executable` is what the entry starts (the running TalvoMac).
  AutostartLoginItem(std::filesystem::path executable, Opener& opener);

  ServiceStatus status() override;
  void registerService() override;
  void unregisterService() override;
  void openSettings(NothingOpened nothingOpened) override;

  /// $XDG_CONFIG_HOME/autostart/io.talvo.mac.desktop
  static std::filesystem::path entryPath();
  /// The desktop entry for `executable`, its Exec key quoted and escaped.
  static std::string entryText(const std::filesystem::path& executable);

 private:
  std::filesystem::path executable_;
  Opener& opener_;
};

}  // namespace talvo::mac
