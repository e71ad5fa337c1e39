#pragma once
// Answers of the reply playback routing calls (presence, claim, lease).
#include <optional>
#include <string>
#include <vector>

#include "TalvoPlatform/Json.h"

namespace talvo::kit {

struct PlaybackClaimAnswer {
  /// This device may play the reply.
  bool won = false;
  /// Seconds after which a losing device may claim again.
  std::optional<double> retryAfter;

  /// Requires a boolean "won"; "retry_after" is a number, null or absent.
  /// Throws platform::JsonError otherwise.
  static PlaybackClaimAnswer fromJson(const platform::Json& json);
  bool operator==(const PlaybackClaimAnswer&) const = default;
};

struct PlaybackLeaseAnswer {
  /// Devices recording now; a non-empty list while a reply plays stops it.
  std::vector<std::string> recording;

  /// "recording" is an array of strings, null or absent. Throws
  /// platform::JsonError otherwise.
  static PlaybackLeaseAnswer fromJson(const platform::Json& json);
  bool operator==(const PlaybackLeaseAnswer&) const = default;
};

}  // namespace talvo::kit
