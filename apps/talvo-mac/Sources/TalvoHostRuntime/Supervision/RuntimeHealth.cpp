/*
 * Turns the backend's parsed health JSON into typed values and finds a context in the result by
 * name. The report reader hands each array entry and the settings object to the other two readers,
 * so an exception from any nested value leaves the caller without a report rather than with a
 * partial one. Numbers are stored as read, with no range check added here.
 */
#include "TalvoHostRuntime/Supervision/RuntimeHealth.h"

namespace talvo::runtime {

namespace strict = platform::strict;

RuntimeHealth RuntimeHealth::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "context health");
  RuntimeHealth health;
  health.name = strict::requiredString(object, "name");
  health.state = strict::requiredString(object, "state");
  health.claimed = strict::requiredInt(object, "claimed");
  health.pollStale = strict::requiredBool(object, "poll_stale");
  health.oldestClaim = strict::optionalString(object, "oldest_claim_at");
  // Absent and null both leave claimedIDs unset, while an empty array gives a set but empty list;
  // the defaulted equality tells the two apart.
  const auto ids = object.find("claimed_escalation_ids");
  if (ids != object.end() && !ids->is_null()) {
    if (!ids->is_array()) throw platform::JsonError("Key \"claimed_escalation_ids\" has the wrong type");
    std::vector<std::string> list;
    for (const auto& id : *ids) {
      // A single element that is not a string rejects the entry: ["a", 7] throws at 7.
      if (!id.is_string()) throw platform::JsonError("Key \"claimed_escalation_ids\" has the wrong type");
      list.push_back(id.get<std::string>());
    }
    health.claimedIDs = std::move(list);
  }
  return health;
}

RuntimeSupervisorSettings RuntimeSupervisorSettings::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "supervisor settings");
  RuntimeSupervisorSettings settings;
  settings.enabled = strict::requiredBool(object, "enabled");
  settings.offlineMinutes = strict::requiredDouble(object, "offline_restart_minutes");
  settings.stuckMinutes = strict::requiredDouble(object, "stuck_restart_minutes");
  settings.backoffMinutes = strict::requiredDouble(object, "restart_backoff_minutes");
  settings.maxRestarts = strict::requiredInt(object, "max_restarts_per_hour");
  return settings;
}

RuntimeHealthReport RuntimeHealthReport::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "health report");
  RuntimeHealthReport report;
  for (const auto& entry : strict::requiredArray(object, "contexts")) report.contexts.push_back(RuntimeHealth::fromJson(entry));
  report.settings = RuntimeSupervisorSettings::fromJson(strict::requiredObject(object, "settings"));
  return report;
}

const RuntimeHealth* RuntimeHealthReport::entry(const std::string& name) const {
  // With duplicate names the earliest entry wins. The pointer refers into contexts, so it is valid
  // only while this report lives and its vector is unchanged.
  for (const auto& health : contexts) {
    if (health.name == name) return &health;
  }
  return nullptr;
}

}  // namespace talvo::runtime
