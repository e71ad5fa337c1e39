#pragma once
// A context's request for the user's approval of one tool call.
#include <optional>
#include <string>
#include <string_view>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {

struct PermissionPrompt {
  enum class Status { pending, approved, denied, timedOut };

  std::string pendingID{};
  std::string context{};
  std::string toolName{};
  std::string description{};
  std::string inputPreview{};
  std::string expiresAt{};  // ISO 8601 text, kept exactly as received
  Status status = Status::pending;

  bool operator==(const PermissionPrompt&) const = default;

  const std::string& id() const { return pendingID; }

  /// All seven keys are required strings; "status" must be one of the four
  /// raw values. Throws platform::JsonError otherwise (there is no partial prompt).
  static PermissionPrompt fromJson(const platform::Json& object);
  /// The same, or nullopt instead of an error.
  static std::optional<PermissionPrompt> tryFromJson(const platform::Json& object);
  platform::Json toJson() const;

  /// The stored status with the deadline folded in: a pending prompt is timed
  /// out at and after its deadline, and when the deadline does not parse.
  Status effectiveStatus(platform::TimePoint now) const;
};

std::string_view toString(PermissionPrompt::Status status);
/// Exact raw values "pending", "approved", "denied", "timed_out".
std::optional<PermissionPrompt::Status> permissionStatusFromString(std::string_view raw);

}  // namespace talvo::kit
