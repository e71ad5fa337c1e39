#pragma once
// The switch both keep-alive loops obey: keep-alive.json says whether
// automatic recovery is on and for which account's connection file.
#include <optional>
#include <string>
#include <string_view>

#include "TalvoPlatform/Json.h"

namespace talvo::runtime {

struct RuntimeConnection;

struct RuntimeKeepAliveConfiguration {
  bool enabled = false;
  /// Path of the connection file the switch belongs to.
  std::string connectionFile;

  bool operator==(const RuntimeKeepAliveConfiguration&) const = default;

  /// The background agent's systemd user unit, named after the app's identifier.
  static constexpr std::string_view agentName = "io.talvo.mac.runtime.service";

  /// <home>/.talvo/mac-runtime/keep-alive.json; without a home, the current user's.
  static std::string file(const std::optional<std::string>& home = std::nullopt);

  /// Whether the keep-alive file switches recovery on for exactly this
  /// connection, as stored in its connection file. Reads both files on every
  /// call; any problem answers false.
  static bool allows(const RuntimeConnection& connection);

  platform::Json toJson() const;
  /// Strict: both keys required.
  static RuntimeKeepAliveConfiguration fromJson(const platform::Json& json);
};

}  // namespace talvo::runtime
