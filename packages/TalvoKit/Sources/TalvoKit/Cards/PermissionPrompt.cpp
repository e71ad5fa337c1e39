/*
 * Converts permission prompts to and from JSON and works out whether a pending one has run out.
 * Reading is strict, and the status text goes through the same name table that toJson() writes
 * from, so the two directions agree. The stored status is never changed by the clock;
 * effectiveStatus() computes the timeout per call.
 */
#include "TalvoKit/Cards/PermissionPrompt.h"

#include "TalvoKit/Backend/TalvoBackend.h"

namespace talvo::kit {

namespace strict = platform::strict;

namespace {
// Indexed by the numeric value of Status, so the order must match the enum; a new status also
// needs the loop bound in permissionStatusFromString raised.
constexpr std::string_view statusNames[] = {"pending", "approved", "denied", "timed_out"};
}

std::string_view toString(PermissionPrompt::Status status) { return statusNames[static_cast<int>(status)]; }

std::optional<PermissionPrompt::Status> permissionStatusFromString(std::string_view raw) {
  for (int i = 0; i < 4; ++i) {
    if (statusNames[i] == raw) return static_cast<PermissionPrompt::Status>(i);
  }
  return std::nullopt;
}

PermissionPrompt PermissionPrompt::fromJson(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "permission prompt");
  PermissionPrompt prompt;
  prompt.pendingID = strict::requiredString(object, "pending_id");
  prompt.context = strict::requiredString(object, "context");
  prompt.toolName = strict::requiredString(object, "tool_name");
  prompt.description = strict::requiredString(object, "description");
  prompt.inputPreview = strict::requiredString(object, "input_preview");
  prompt.expiresAt = strict::requiredString(object, "expires_at");
  const std::string status = strict::requiredString(object, "status");
  const auto parsed = permissionStatusFromString(status);
  if (!parsed) throw platform::JsonError("Unknown permission status: " + status);
  prompt.status = *parsed;
  return prompt;
}

std::optional<PermissionPrompt> PermissionPrompt::tryFromJson(const platform::Json& object) {
  try {
    return fromJson(object);
  } catch (const platform::JsonError&) {
    return std::nullopt;
  }
}

platform::Json PermissionPrompt::toJson() const {
  return platform::Json{{"pending_id", pendingID},     {"context", context},         {"tool_name", toolName},
                        {"description", description}, {"input_preview", inputPreview}, {"expires_at", expiresAt},
                        {"status", std::string(toString(status))}};
}

PermissionPrompt::Status PermissionPrompt::effectiveStatus(platform::TimePoint now) const {
  // An answered prompt keeps its status however late it is; the deadline only matters while
  // pending.
  if (status != Status::pending) return status;
  const auto deadline = TalvoBackend::parseISO8601(expiresAt);
  if (!deadline) return Status::timedOut;
  // With a deadline of 12:00:00, 11:59:59 is still pending and 12:00:00 itself is timed out.
  return now < *deadline ? Status::pending : Status::timedOut;
}

}  // namespace talvo::kit
