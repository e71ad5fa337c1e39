#pragma once
// What `claude auth status --json` reports, and the plan label shown for it.
#include <optional>
#include <string>
#include <string_view>

#include "TalvoPlatform/Time.h"

namespace talvo::mac {

struct ClaudeAuthStatus {
  bool loggedIn = false;
  /// Text fields are never blank; they hold Claude Code's text as written,
  /// surrounding spaces included.
  std::optional<std::string> authMethod;
  std::optional<std::string> email;
  std::optional<std::string> subscriptionType;
  std::optional<std::string> planTier;
  std::optional<platform::TimePoint> loginExpiresAt;

  bool operator==(const ClaudeAuthStatus&) const = default;

  /// The status in the whole output of the command; nothing when it holds no
  /// JSON object (which says nothing about being signed out). Malformed
  /// fields read as absent (false for loggedIn) without touching the others.
  static std::optional<ClaudeAuthStatus> parse(std::string_view output);

  /// planTier, else subscriptionType, split at "_" with each word's first
  /// character upper-cased ("pro_max" → "Pro Max"); nothing without either.
  std::optional<std::string> planName() const;
};

}  // namespace talvo::mac
