#pragma once
// The desktop pairing protocol: a six-digit pair code that a signed-in client
// approves, after which the poll answer carries the account's link.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {

struct DesktopPairCode {
  std::string code;
  std::string qrPayload;
  std::string pollSecret;
  std::string expiresAt;
  std::optional<platform::TimePoint> expiration() const;
  static DesktopPairCode fromJson(const platform::Json& json);
  bool operator==(const DesktopPairCode&) const = default;
};

struct DesktopPairPreview {
  std::string hostname;
  std::string expiresAt;
  static DesktopPairPreview fromJson(const platform::Json& json);
  bool operator==(const DesktopPairPreview&) const = default;
};

struct DesktopPairPoll {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> userID;
  /// "approved" with both a token and a user ID.
  bool isApproved() const { return status == "approved" && token && userID; }
  bool isExpired() const { return status == "expired"; }
  static DesktopPairPoll fromJson(const platform::Json& json);
  bool operator==(const DesktopPairPoll&) const = default;
};

struct LinkedDesktop {
  std::string hostID;
  std::string hostname;
  std::string signedInAt;
  std::optional<std::string> lastHarnessSeenAt;
  bool live = false;
  const std::string& id() const { return hostID; }
  static LinkedDesktop fromJson(const platform::Json& json);
  bool operator==(const LinkedDesktop&) const = default;
};

struct DesktopStatus {
  bool paired = false;
  std::vector<LinkedDesktop> hosts;
  static DesktopStatus fromJson(const platform::Json& json);
  bool operator==(const DesktopStatus&) const = default;
};

namespace DesktopPairing {

/// Exactly six ASCII digits, untrimmed.
bool validCode(std::string_view text);
/// The code in typed text or in the app link "talvo://desktop/pair?code=123456"
/// (read as a URL: a percent-encoded path or a port still names the link).
std::optional<std::string> code(std::string_view text);
/// Non-empty and only A-Z, a-z, 0-9, "-" and "_".
bool validHostID(std::string_view hostID);

}  // namespace DesktopPairing
}  // namespace talvo::kit
