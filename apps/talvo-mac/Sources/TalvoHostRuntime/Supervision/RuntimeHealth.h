#pragma once
// The backend's health report of an account's contexts, as the supervisor
// reads it from GET /api/v1/contexts/health.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TalvoPlatform/Json.h"

namespace talvo::runtime {

/// The backend's view of one context.
struct RuntimeHealth {
  std::string name;
  /// The supervisor acts on "offline" and "stuck" only.
  std::string state;
  /// User turns the context has claimed and not yet answered.
  std::int64_t claimed = 0;
  /// The context's channel has stopped polling the backend.
  bool pollStale = false;
  /// ISO 8601 time of the oldest unanswered claim.
  std::optional<std::string> oldestClaim;
  /// Identifiers of the claimed turns, in the order sent.
  std::optional<std::vector<std::string>> claimedIDs;

  bool operator==(const RuntimeHealth&) const = default;

  /// Strict: "name", "state", "claimed" and "poll_stale" required;
  /// "oldest_claim_at" and "claimed_escalation_ids" may be absent or null.
  static RuntimeHealth fromJson(const platform::Json& json);
};

/// The restart settings chosen on the backend.
struct RuntimeSupervisorSettings {
  bool enabled = false;
  /// Grace for "gone", "dead" and "offline".
  double offlineMinutes = 0;
  /// Grace for "wedged", "no_poll" and "unclaimed".
  double stuckMinutes = 0;
  /// Base of the doubling wait between restarts.
  double backoffMinutes = 0;
  /// Restarts allowed within any hour.
  std::int64_t maxRestarts = 0;

  bool operator==(const RuntimeSupervisorSettings&) const = default;

  /// Strict; every key required.
  static RuntimeSupervisorSettings fromJson(const platform::Json& json);
};

/// The whole body of the health request.
struct RuntimeHealthReport {
  std::vector<RuntimeHealth> contexts;
  RuntimeSupervisorSettings settings;

  bool operator==(const RuntimeHealthReport&) const = default;

  /// Strict: "contexts" and "settings" required; one bad entry fails the whole report.
  static RuntimeHealthReport fromJson(const platform::Json& json);
  /// The first entry of that name.
  const RuntimeHealth* entry(const std::string& name) const;
};

}  // namespace talvo::runtime
