#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

#include <limits.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Supervision/RuntimeHookSpool.h"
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

platform::Json tailsJson(const std::vector<RuntimeProgress::PromptTail>& tails) {
  platform::Json list = platform::Json::array();
  for (const auto& tail : tails) list.push_back({{"digest", tail.digest}, {"size", tail.size}});
  return list;
}

/// The prompt's tails under "promptTails"; none unless each is whole and
/// longer than the one before, as they go together (each is one more line).
std::vector<RuntimeProgress::PromptTail> readPromptTails(const platform::Json& object) {
  std::vector<RuntimeProgress::PromptTail> tails;
  const auto* list = lenient::array(object, "promptTails");
  if (!list) return tails;
  for (const auto& item : *list) {
    const auto digest = item.is_object() ? lenient::string(item, "digest") : std::nullopt;
    const auto size = item.is_object() ? lenient::integer(item, "size") : std::nullopt;
    if (!digest || !size || *size <= 0 || (!tails.empty() && static_cast<std::size_t>(*size) <= tails.back().size))
      return {};
    tails.push_back({*digest, static_cast<std::size_t>(*size)});
  }
  return tails;
}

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

/// What recording needs of one hook event: the payload's keys that change the
/// record and those its post summarises (the prompt only as its digest, long
/// texts cut as posted), the limit the hook settled on and when it came. A hook
/// leaves this in the spool.
struct HookEvent {
  platform::Json payload;
  std::optional<std::string> promptDigest;
  std::vector<RuntimeProgress::PromptTail> promptTails;
  std::optional<RuntimeLimit> limit;
  platform::TimePoint at;
  std::string connectionFile;
};

HookEvent hookEvent(const platform::Json& payload, const std::optional<RuntimeLimit>& limit, platform::TimePoint at,
                    const std::string& connectionFile) {
  const auto sessionID = lenient::string(payload, Key::sessionID);
  const auto transcript = lenient::string(payload, Key::transcriptPath);
  if (!sessionID || !transcript) throw RuntimeFailure("Hook did not supply session identity.");
  HookEvent event{RuntimeProgress::postedPart(payload), std::nullopt, {}, limit, at, connectionFile};
  for (const std::string_view key : {Key::sessionID, Key::eventName, Key::notificationType, Key::agentID, Key::error}) {
    if (const auto text = lenient::string(payload, key))
      event.payload[std::string(key)] =
          platform::graphemePrefix(*text, RuntimeProgress::nameBytes, RuntimeProgress::nameBytes);
  }
  // A longer path cannot be opened anyway.
  event.payload[std::string(Key::transcriptPath)] = platform::graphemePrefix(*transcript, PATH_MAX, PATH_MAX);
  if (lenient::string(payload, Key::eventName) == Event::userPromptSubmit) {
    if (const auto prompt = lenient::string(payload, Key::prompt)) {
      event.promptDigest = RuntimeProgress::promptDigestOf(*prompt);
      event.promptTails = RuntimeProgress::promptTailsOf(*prompt);
    }
  }
  return event;
}

platform::Json spoolEntry(const HookEvent& event) {
  platform::Json entry = {{"payload", event.payload},
                          {"at", platform::secondsSinceReferenceDate(event.at)},
                          {"connection", event.connectionFile}};
  platform::setIfPresent(entry, "promptDigest", event.promptDigest);
  if (!event.promptTails.empty()) entry["promptTails"] = tailsJson(event.promptTails);
  if (event.limit) entry["limit"] = event.limit->toJson();
  return entry;
}

/// Strict: throws platform::JsonError on anything but a whole entry.
HookEvent spooledHookEvent(const platform::Json& entry) {
  HookEvent event;
  event.payload = strict::requiredObject(entry, "payload");
  if (!lenient::string(event.payload, Key::sessionID) || !lenient::string(event.payload, Key::transcriptPath))
    throw platform::JsonError("A spooled event has no session identity.");
  event.promptDigest = strict::optionalString(entry, "promptDigest");
  event.promptTails = readPromptTails(entry);
  if (const auto it = entry.find("limit"); it != entry.end() && !it->is_null()) event.limit = RuntimeLimit::fromJson(*it);
  event.at = strict::requiredDate(entry, "at");
  event.connectionFile = strict::requiredString(entry, "connection");
  return event;
}

/// The stored record, or a fresh one when there is none to read.
RuntimeProgress storedOrFresh(const std::string& path) {
  if (auto loaded = readProgress(path)) return std::move(*loaded);
  RuntimeProgress fresh;
  fresh.state = "unknown";
  return fresh;
}

void applyHookEvent(RuntimeProgress& progress, const HookEvent& hook) {
  const platform::Json& payload = hook.payload;
  const std::string sessionID = lenient::string(payload, Key::sessionID).value_or("");
  if (progress.sessionID != sessionID) progress.activeAgents.clear();
  progress.sessionID = sessionID;
  progress.transcript = lenient::string(payload, Key::transcriptPath).value_or("");
  progress.updatedAt = hook.at;

  const auto event = lenient::string(payload, Key::eventName);
  progress.lastEvent = event;
  applyEvent(progress, payload, event, hook.limit);
  applySubagents(progress, payload, event);
  progress.promptDigest = event == Event::userPromptSubmit ? hook.promptDigest : std::nullopt;
  progress.promptTails = event == Event::userPromptSubmit ? hook.promptTails : std::vector<RuntimeProgress::PromptTail>{};
}

/// Records the event in progress.json (held) and returns the record and the
/// limit it held before.
std::pair<RuntimeProgress, std::optional<RuntimeLimit>> recordHeld(const HookEvent& hook,
                                                                   const RuntimeConnection& connection,
                                                                   const RuntimeContext& context) {
  const std::string path = context.stateFile(connection);
  RuntimeProgress progress = storedOrFresh(path);
  std::optional<RuntimeLimit> previous = progress.limit;
  applyHookEvent(progress, hook);
  RuntimeFiles::write(progress, path);
  return {std::move(progress), std::move(previous)};
}

/// Records every event waiting in the spool, oldest first, and has their
/// progress events join the post queue: the record is written and the queue
/// appended once for all. Called with progress.lock held. Returns how many
/// were taken in.
std::size_t takeInSpool(const RuntimeConnection& connection, const RuntimeContext& context, platform::Clock& clock) {
  const std::string directory = context.directory(connection);
  const std::vector<RuntimeHookSpool::Item> items = RuntimeHookSpool::waiting(directory);
  if (items.empty()) return 0;
  const std::string path = context.stateFile(connection);
  RuntimeProgress progress = storedOrFresh(path);
  std::vector<RuntimeProgressQueue::Arrival> arrivals;
  std::vector<std::string> taken;
  for (const RuntimeHookSpool::Item& item : items) {
    HookEvent hook;
    try {
      hook = spooledHookEvent(item.content);
    } catch (const platform::JsonError&) {
      RuntimeHookSpool::remove(item.file);
      continue;
    }
    const std::optional<RuntimeLimit> previous = progress.limit;
    applyHookEvent(progress, hook);
    arrivals.push_back({RuntimeProgress::progressEvent(hook.payload, context.name, progress, hook.limit, previous,
                                                       hook.at),
                        hook.connectionFile});
    taken.push_back(item.file);
  }
  if (taken.empty()) return 0;
  RuntimeFiles::write(progress, path);
  RuntimeProgressQueue::append(directory, arrivals, clock);
  // Only once recorded and queued: a holder that dies before leaves them to
  // the next, which records them again rather than lose them.
  for (const std::string& file : taken) RuntimeHookSpool::remove(file);
  return taken.size();
}

/// Takes in, whenever progress.lock is free, what hooks left in the spool when
/// their wait ended: every holder looks once it has let go, so the last one
/// leaves nothing behind.
void takeInLeftovers(const RuntimeConnection& connection, const RuntimeContext& context, platform::Clock& clock) {
  const std::string directory = context.directory(connection);
  while (RuntimeHookSpool::anyWaiting(directory)) {
    try {
      const RuntimeLock lock(progressLockFile(context, connection));
      if (takeInSpool(connection, context, clock) == 0) return;
    } catch (const std::exception&) {
      // Held: its holder looks when it lets go. Not written: they wait.
      return;
    }
  }
}

/// progress.lock held, with the events waiting in the spool taken in first;
/// once it is let go, the leftovers.
class ProgressHold {
 public:
  ProgressHold(std::unique_ptr<RuntimeLock> lock, const RuntimeConnection& connection, const RuntimeContext& context,
               platform::Clock& clock)
      : lock_(std::move(lock)), connection_(connection), context_(context), clock_(clock) {
    takeInSpool(connection_, context_, clock_);
  }
  ~ProgressHold() {
    lock_.reset();
    takeInLeftovers(connection_, context_, clock_);
  }
  ProgressHold(const ProgressHold&) = delete;
  ProgressHold& operator=(const ProgressHold&) = delete;

 private:
  std::unique_ptr<RuntimeLock> lock_;
  const RuntimeConnection& connection_;
  const RuntimeContext& context_;
  platform::Clock& clock_;
};

/// Holds progress.lock for an in-process writer, waiting for it as long as
/// such writers wait.
ProgressHold holdProgress(const RuntimeConnection& connection, const RuntimeContext& context, platform::Clock& clock) {
  return ProgressHold(
      std::make_unique<RuntimeLock>(progressLockFile(context, connection), RuntimeProgress::lockWait, clock),
      connection, context, clock);
}

/// Detects a usage limit, giving the agent a moment to write the
/// transcript's entry, and asks the plan when it gives no reset time.
std::optional<RuntimeLimit> settledLimit(const platform::Json& payload, const RuntimeConnection& connection,
                                         const HTTPSend& send, platform::Clock& clock) {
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
  return limit;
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
  if (!promptTails.empty()) json["promptTails"] = tailsJson(promptTails);
  return json;
}

std::string RuntimeProgress::bareText(std::string_view text) {
  std::string bare = platform::collapseWhitespace(text);
  std::erase(bare, ' ');
  return bare;
}

std::string RuntimeProgress::promptDigestOf(std::string_view prompt) { return platform::sha256Hex(bareText(prompt)); }

std::vector<RuntimeProgress::PromptTail> RuntimeProgress::promptTailsOf(std::string_view prompt) {
  std::vector<PromptTail> tails;
  if (prompt.find('\n') == std::string_view::npos) return tails;
  std::string tail;
  for (std::size_t end = prompt.size(), lines = 0; lines < promptTailLines; ++lines) {
    const auto feed = end == 0 ? std::string_view::npos : prompt.rfind('\n', end - 1);
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    const std::string line = bareText(prompt.substr(start, end - start));
    if (!line.empty()) {
      tail.insert(0, line);
      tails.push_back({tailDigestOf(tail), tail.size()});
    }
    if (feed == std::string_view::npos) break;
    end = feed;
  }
  return tails;
}

std::string RuntimeProgress::tailDigestOf(std::string_view bare) { return platform::sha256Hex(bare).substr(0, 16); }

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
  progress.promptTails = readPromptTails(object);
  return progress;
}

RuntimeProgress RuntimeProgress::record(const platform::Json& payload, const RuntimeConnection& connection,
                                        const RuntimeContext& context, const std::optional<RuntimeLimit>& limit,
                                        platform::Clock& clock) {
  const HookEvent hook = hookEvent(payload, limit, clock.now(), connection.file());
  const ProgressHold hold = holdProgress(connection, context, clock);
  return recordHeld(hook, connection, context).first;
}

std::optional<RuntimeProgress> RuntimeProgress::settleIdle(const RuntimeProgress& seen,
                                                          const RuntimeConnection& connection,
                                                          const RuntimeContext& context, platform::Clock& clock) {
  const std::string path = context.stateFile(connection);
  // The events hooks left come first: one of them may end the busy turn.
  const ProgressHold hold = holdProgress(connection, context, clock);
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
  const ProgressHold hold = holdProgress(connection, context, clock);
  RuntimeProgressQueue::append(context.directory(connection), event, connection.file(), clock);
}

std::string RuntimeProgress::HookOutcome::sentence() const {
  if (queued) return {};
  const std::string why = failure ? platform::asSentence(*failure) + " " : std::string();
  if (waitingIn) {
    if (busy) return "The progress record stayed busy; the event waits in " + *waitingIn + " to be recorded next.";
    return why + "The event waits in " + *waitingIn + " to be recorded next.";
  }
  if (recorded) return why + "The event was recorded but not queued for the backend.";
  if (busy) {
    return platform::asSentence(spoolFailure.value_or("")) +
           " The progress record stayed busy; the event was not recorded.";
  }
  return why + "The event was not recorded.";
}

RuntimeProgress::HookOutcome RuntimeProgress::recordAndQueue(const platform::Json& payload,
                                                             const RuntimeConnection& connection,
                                                             const std::string& connectionFile,
                                                             const RuntimeContext& context, const HTTPSend& send,
                                                             platform::Clock& clock,
                                                             std::chrono::steady_clock::time_point lockDeadline) {
  const std::optional<RuntimeLimit> limit = settledLimit(payload, connection, send, clock);
  const HookEvent hook = hookEvent(payload, limit, clock.now(), connectionFile);
  const std::string directory = context.directory(connection);
  HookOutcome outcome;
  // Left before the wait: whoever holds the lock next takes it in, in the
  // order the hooks came, whichever waiter the kernel hands the lock to.
  std::optional<std::string> file;
  try {
    file = RuntimeHookSpool::leave(directory, spoolEntry(hook));
  } catch (const std::exception& failure) {
    // Recorded the direct way instead, once this hook has the lock.
    outcome.spoolFailure = failure.what();
  }
  std::unique_ptr<RuntimeLock> lock;
  try {
    lock = std::make_unique<RuntimeLock>(progressLockFile(context, connection), lockDeadline);
  } catch (const RuntimeLock::Held&) {
    outcome.busy = true;
  } catch (const std::exception& failure) {
    outcome.failure = failure.what();
  }
  if (lock) {
    try {
      const ProgressHold hold(std::move(lock), connection, context, clock);
      if (!file) {
        const auto [progress, previous] = recordHeld(hook, connection, context);
        outcome.recorded = true;
        RuntimeProgressQueue::append(directory,
                                     progressEvent(hook.payload, context.name, progress, hook.limit, previous, hook.at),
                                     connectionFile, clock);
        outcome.queued = true;
      }
    } catch (const std::exception& failure) {
      // The record or the queue could not be written.
      outcome.failure = failure.what();
    }
  }
  if (!file) return outcome;
  std::error_code ignored;
  if (!std::filesystem::exists(*file, ignored)) {
    outcome.recorded = outcome.queued = true;
    return outcome;
  }
  try {
    RuntimeHookSpool::keep(*file);
  } catch (const std::exception&) {
    // Still there for the next holder while the machine runs.
  }
  outcome.waitingIn = *file;
  return outcome;
}

void RuntimeProgress::report(const platform::Json& payload, const RuntimeConnection& connection,
                             const RuntimeContext& context, const HTTPSend& send, platform::Clock& clock) {
  const std::optional<RuntimeLimit> limit = settledLimit(payload, connection, send, clock);
  const HookEvent hook = hookEvent(payload, limit, clock.now(), connection.file());
  platform::Json body;
  {
    const ProgressHold hold = holdProgress(connection, context, clock);
    const auto [progress, previous] = recordHeld(hook, connection, context);
    body = progressEvent(hook.payload, context.name, progress, hook.limit, previous, hook.at);
  }
  post(body, connection, send);
}

}  // namespace talvo::runtime
