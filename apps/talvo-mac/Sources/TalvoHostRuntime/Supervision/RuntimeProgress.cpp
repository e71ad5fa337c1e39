#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

#include <algorithm>
#include <filesystem>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

namespace strict = platform::strict;
namespace lenient = platform::lenient;
namespace Event = CodingAgentProgram::HookEvent;
namespace Key = CodingAgentProgram::HookKey;
namespace Value = CodingAgentProgram::HookValue;

constexpr int settlingPasses = 3;
constexpr std::chrono::milliseconds settlingWait{300};

std::optional<RuntimeProgress> readProgress(const std::string& path) {
  try {
    return RuntimeFiles::read<RuntimeProgress>(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Changes state and limit for the event, as the hook event table has it.
void applyEvent(RuntimeProgress& progress, const platform::Json& payload, const std::optional<std::string>& event,
                const std::optional<RuntimeLimit>& limit) {
  if (!event) return;
  if (*event == Event::sessionStart) {
    progress.state = "idle";
  } else if (*event == Event::userPromptSubmit) {
    progress.state = "busy";
    progress.limit.reset();
  } else if (*event == Event::preToolUse || *event == Event::subagentStart || *event == Event::preCompact) {
    progress.state = "busy";
  } else if (*event == Event::stop) {
    progress.state = "idle";
    progress.limit.reset();
  } else if (*event == Event::stopFailure) {
    // A refused sign-in leaves the agent without credentials: every later turn
    // fails the same way until the user signs in again.
    const bool signedOut = lenient::string(payload, Key::error) == Value::authenticationFailed;
    progress.state = signedOut ? std::string(ChannelProgram::stateAuthRequired) : "idle";
    if (limit) progress.limit = limit;
  } else if (*event == Event::interrupt) {
    progress.state = "idle";
  } else if (*event == Event::notification) {
    if (lenient::string(payload, Key::notificationType) == Value::permissionPrompt) progress.state = "waiting";
  } else if (*event == Event::permissionRequest) {
    progress.state = "waiting";
  }
}

void applySubagents(RuntimeProgress& progress, const platform::Json& payload, const std::optional<std::string>& event) {
  const auto agent = lenient::string(payload, Key::agentID);
  if (!agent || !event) return;
  auto& agents = progress.activeAgents;
  if (*event == Event::subagentStart) {
    if (std::find(agents.begin(), agents.end(), *agent) == agents.end()) agents.push_back(*agent);
  } else if (*event == Event::subagentStop) {
    agents.erase(std::remove(agents.begin(), agents.end(), *agent), agents.end());
  }
}

/// The context's progress.lock, which serialises the writers of progress.json
/// and keeps the queue of its events in the order they were recorded.
std::string progressLockFile(const RuntimeContext& context, const RuntimeConnection& connection) {
  return (std::filesystem::path(context.directory(connection)) / RuntimeLockFile::progress).string();
}

/// `record` once progress.lock is held.
RuntimeProgress recordHeld(const platform::Json& payload, const RuntimeConnection& connection,
                           const RuntimeContext& context, const std::optional<RuntimeLimit>& limit,
                           platform::Clock& clock) {
  const std::string path = context.stateFile(connection);
  const auto sessionID = lenient::string(payload, Key::sessionID);
  const auto transcript = lenient::string(payload, Key::transcriptPath);
  if (!sessionID || !transcript) throw RuntimeFailure("Hook did not supply session identity.");

  const platform::TimePoint now = clock.now();
  RuntimeProgress progress;
  if (auto loaded = readProgress(path)) {
    progress = std::move(*loaded);
    if (progress.sessionID != *sessionID) progress.activeAgents.clear();
  } else {
    progress.state = "unknown";
  }
  progress.sessionID = *sessionID;
  progress.transcript = *transcript;
  progress.updatedAt = now;

  const auto event = lenient::string(payload, Key::eventName);
  progress.lastEvent = event;
  applyEvent(progress, payload, event, limit);
  applySubagents(progress, payload, event);
  progress.promptDigest.reset();
  if (event == Event::userPromptSubmit) {
    if (const auto prompt = lenient::string(payload, Key::prompt))
      progress.promptDigest = RuntimeProgress::promptDigestOf(*prompt);
  }

  RuntimeFiles::write(progress, path);
  return progress;
}

/// Detects a usage limit, records the event and returns its progress event;
/// with `queueWith` the event is queued for the context's poster in the same
/// hold of progress.lock, so the queue keeps the order of the records.
platform::Json recordEvent(const platform::Json& payload, const RuntimeConnection& connection,
                           const RuntimeContext& context, const HTTPSend& send, platform::Clock& clock,
                           const std::string* queueWith) {
  std::optional<RuntimeLimit> limit = RuntimeProgress::detectLimit(payload, clock.now());
  const bool usageLimitStop = lenient::string(payload, Key::eventName) == Event::stopFailure &&
                              lenient::string(payload, Key::error) == Value::rateLimit;

  // The agent may write the transcript's error entry, with its reset time,
  // just after the hook fires: give it a moment.
  for (int pass = 0; pass < settlingPasses; ++pass) {
    if (!usageLimitStop || (limit && limit->resetsAt)) continue;
    clock.sleepFor(settlingWait);
    if (auto again = RuntimeProgress::detectLimit(payload, clock.now())) limit = std::move(again);
  }
  if (limit && !limit->resetsAt) limit->resetsAt = RuntimeProgress::planReset(connection, send, clock);

  std::optional<RuntimeLimit> previous;
  if (const auto stored = readProgress(context.stateFile(connection))) previous = stored->limit;

  const RuntimeLock lock(progressLockFile(context, connection), RuntimeProgress::lockWait, clock);
  const RuntimeProgress progress = recordHeld(payload, connection, context, limit, clock);
  platform::Json event = RuntimeProgress::progressEvent(payload, context.name, progress, limit, previous, clock.now());
  if (queueWith) RuntimeProgressQueue::append(context.directory(connection), event, *queueWith, clock);
  return event;
}

}  // namespace

platform::Json RuntimeProgress::toJson() const {
  platform::Json json = {
      {"sessionID", sessionID},
      {"transcript", transcript},
      {"state", state},
      {"updatedAt", platform::secondsSinceReferenceDate(updatedAt)},
      {"activeAgents", activeAgents},
  };
  platform::setIfPresent(json, "lastEvent", lastEvent);
  if (limit) json["limit"] = limit->toJson();
  platform::setIfPresent(json, "promptDigest", promptDigest);
  return json;
}

std::string RuntimeProgress::promptDigestOf(std::string_view prompt) {
  std::string bare = platform::collapseWhitespace(prompt);
  std::erase(bare, ' ');
  return platform::sha256Hex(bare);
}

bool RuntimeProgress::turnEnded() const { return state == "idle" || state == ChannelProgram::stateAuthRequired; }

RuntimeProgress RuntimeProgress::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "progress");
  RuntimeProgress progress;
  progress.sessionID = strict::requiredString(object, "sessionID");
  progress.transcript = strict::requiredString(object, "transcript");
  progress.state = strict::requiredString(object, "state");
  progress.updatedAt = strict::requiredDate(object, "updatedAt");
  for (const auto& agent : strict::requiredArray(object, "activeAgents")) {
    if (!agent.is_string()) throw platform::JsonError("activeAgents holds a value that is not a string");
    progress.activeAgents.push_back(agent.get<std::string>());
  }
  progress.lastEvent = strict::optionalString(object, "lastEvent");
  if (const auto it = object.find("limit"); it != object.end() && !it->is_null()) {
    progress.limit = RuntimeLimit::fromJson(*it);
  }
  progress.promptDigest = strict::optionalString(object, "promptDigest");
  return progress;
}

RuntimeProgress RuntimeProgress::record(const platform::Json& payload, const RuntimeConnection& connection,
                                        const RuntimeContext& context, const std::optional<RuntimeLimit>& limit,
                                        platform::Clock& clock) {
  const RuntimeLock lock(progressLockFile(context, connection), lockWait, clock);
  return recordHeld(payload, connection, context, limit, clock);
}

std::optional<RuntimeProgress> RuntimeProgress::settleIdle(const RuntimeProgress& seen,
                                                          const RuntimeConnection& connection,
                                                          const RuntimeContext& context, platform::Clock& clock) {
  const std::string path = context.stateFile(connection);
  const RuntimeLock lock(progressLockFile(context, connection), lockWait, clock);
  auto progress = readProgress(path);
  if (progress != seen) return std::nullopt;
  progress->state = "idle";
  progress->updatedAt = clock.now();
  RuntimeFiles::write(*progress, path);
  // The backend heard "busy" from the prompt's hook and nothing after it.
  try {
    RuntimeProgressQueue::append(context.directory(connection),
                                 progressEvent(platform::Json::object(), context.name, *progress, std::nullopt,
                                               seen.limit, clock.now()),
                                 connection.file(), clock);
  } catch (const std::exception&) {
    // Lost like a failed post: the record stands.
  }
  return progress;
}

void RuntimeProgress::queue(const platform::Json& event, const RuntimeConnection& connection,
                            const RuntimeContext& context, platform::Clock& clock) {
  const RuntimeLock lock(progressLockFile(context, connection), lockWait, clock);
  RuntimeProgressQueue::append(context.directory(connection), event, connection.file(), clock);
}

void RuntimeProgress::recordAndQueue(const platform::Json& payload, const RuntimeConnection& connection,
                                     const std::string& connectionFile, const RuntimeContext& context,
                                     const HTTPSend& send, platform::Clock& clock) {
  recordEvent(payload, connection, context, send, clock, &connectionFile);
}

void RuntimeProgress::report(const platform::Json& payload, const RuntimeConnection& connection,
                             const RuntimeContext& context, const HTTPSend& send, platform::Clock& clock) {
  post(recordEvent(payload, connection, context, send, clock, nullptr), connection, send);
}

}  // namespace talvo::runtime
