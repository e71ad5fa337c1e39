/*
 * Turns a context's progress record into a value, and that value into text for display. The
 * context overload of read only resolves the path; the path overload loads and parses the file,
 * and fromJson then decodes it key by key. statusText works on the decoded members alone and
 * touches no file.
 */
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"

#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {

std::optional<std::string> HeadlessProgress::statusText(const TimeOfDay& timeOfDay) const {
  if (state == "starting") return "Starting";
  if (state == "idle") return "Idle";
  if (state == "busy") return "Working";
  if (state == "waiting") return "Waiting for your approval";
  if (state == "limited") {
    // The one place that calls timeOfDay: an empty function throws std::bad_function_call here,
    // yet goes unnoticed in the other states.
    if (limit && limit->resetsAt) return "Out of usage until " + timeOfDay(*limit->resetsAt);
    return "Out of usage";
  }
  if (state == "auth_required") return std::string(signInStatus);
  return std::nullopt;
}

std::optional<HeadlessProgress> HeadlessProgress::fromJson(const platform::Json& json) {
  auto state = platform::lenient::string(json, "state");
  if (!state) return std::nullopt;
  HeadlessProgress progress;
  progress.state = std::move(*state);
  if (const auto* agents = platform::lenient::array(json, "activeAgents")) {
    std::vector<std::string> names;
    // The list is taken whole or not at all: ["a", 3] stops at the 3 and leaves activeAgents empty
    // instead of holding just "a".
    bool valid = true;
    for (const auto& agent : *agents) {
      if (!agent.is_string()) {
        valid = false;
        break;
      }
      names.push_back(agent.get<std::string>());
    }
    if (valid) progress.activeAgents = std::move(names);
  }
  if (const auto seconds = platform::lenient::number(json, "updatedAt")) {
    try {
      progress.updatedAt = platform::fromSecondsSinceReferenceDate(*seconds);
    } catch (const platform::DateRangeError&) {
      // A date no clock holds is no date.
    }
  }
  if (const auto* limit = platform::lenient::object(json, "limit")) {
    try {
      progress.limit = RuntimeLimit::fromJson(*limit);
    } catch (const std::exception&) {
      // A malformed limit is no limit; the rest of the record stands.
    }
  }
  return progress;
}

std::optional<HeadlessProgress> HeadlessProgress::read(const std::string& path) {
  try {
    const auto json = platform::tryParseJson(RuntimeFiles::readData(path));
    if (!json) return std::nullopt;
    return fromJson(*json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<HeadlessProgress> HeadlessProgress::read(const RuntimeContext& context,
                                                       const RuntimeConnection& connection) {
  return read(context.stateFile(connection));
}

}  // namespace talvo::runtime
