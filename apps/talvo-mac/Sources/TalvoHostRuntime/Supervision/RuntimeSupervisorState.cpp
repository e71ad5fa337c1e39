/*
 * Converts the supervisor's memory between its structs and JSON, and loads and saves it as a file.
 * The state holds one memo per context name, and each level writes and reads its own part, so a
 * key changed in a toJson() must change in the matching fromJson(). Reading is strict and throws
 * on a malformed field; load() turns any such failure into an empty state, while save() lets its
 * errors through.
 */
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorState.h"

#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {
namespace {

namespace strict = platform::strict;

// Leaves the key out when there is no date; optionalDate() reads the key back in fromJson().
void setDate(platform::Json& object, const char* key, const std::optional<platform::TimePoint>& date) {
  if (date) object[key] = platform::secondsSinceReferenceDate(*date);
}

}  // namespace

platform::Json RuntimeSupervisorMemo::toJson() const {
  platform::Json json = platform::Json::object();
  platform::setIfPresent(json, "problem", problem);
  setDate(json, "badSince", badSince);
  platform::Json times = platform::Json::array();
  for (const auto& time : restarts) times.push_back(platform::secondsSinceReferenceDate(time));
  // Written even when empty, since fromJson() refuses a memo without this array.
  json["restarts"] = std::move(times);
  setDate(json, "gaveUpAt", gaveUpAt);
  if (nudgedLimit) json["nudgedLimit"] = nudgedLimit->toJson();
  return json;
}

RuntimeSupervisorMemo RuntimeSupervisorMemo::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "supervisor memo");
  RuntimeSupervisorMemo memo;
  memo.problem = strict::optionalString(object, "problem");
  memo.badSince = strict::optionalDate(object, "badSince");
  // Keeps the stored order: decision() takes the last element as the newest restart for its
  // back-off.
  for (const auto& time : strict::requiredArray(object, "restarts")) memo.restarts.push_back(strict::date(time, "restarts"));
  memo.gaveUpAt = strict::optionalDate(object, "gaveUpAt");
  const auto limit = object.find("nudgedLimit");
  // A missing key and an explicit null both mean that no limit has been nudged yet.
  if (limit != object.end() && !limit->is_null()) memo.nudgedLimit = RuntimeLimit::fromJson(*limit);
  return memo;
}

platform::Json RuntimeSupervisorState::toJson() const {
  platform::Json memos = platform::Json::object();
  for (const auto& [name, memo] : contexts) memos[name] = memo.toJson();
  platform::Json json = platform::Json::object();
  json["contexts"] = std::move(memos);
  setDate(json, "lastRun", lastRun);
  setDate(json, "backendSickAt", backendSickAt);
  return json;
}

RuntimeSupervisorState RuntimeSupervisorState::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "supervisor state");
  RuntimeSupervisorState state;
  for (const auto& [name, memo] : strict::requiredObject(object, "contexts").items()) {
    // An exception from one memo leaves the function here, so a partly filled state is never
    // returned.
    state.contexts.emplace(name, RuntimeSupervisorMemo::fromJson(memo));
  }
  state.lastRun = strict::optionalDate(object, "lastRun");
  state.backendSickAt = strict::optionalDate(object, "backendSickAt");
  return state;
}

RuntimeSupervisorState RuntimeSupervisorState::load(const std::string& path) {
  try {
    return RuntimeFiles::read<RuntimeSupervisorState>(path);
  } catch (const std::exception&) {
    // One bad memo discards them all: a half-trusted memory could restart a
    // context too early or too often.
    return {};
  }
}

void RuntimeSupervisorState::save(const std::string& path) const { RuntimeFiles::write(*this, path); }

}  // namespace talvo::runtime
