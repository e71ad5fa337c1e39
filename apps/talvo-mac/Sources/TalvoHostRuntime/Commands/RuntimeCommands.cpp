#include "TalvoHostRuntime/Commands/RuntimeCommands.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime {

namespace {

constexpr const char* interruptedMessage =
    "Command was interrupted before its result was saved; it will not run again.";

/// Whether anything happened recently enough to be worth asking the backend:
/// a context's heartbeat or progress file, a context wanting to run, or a
/// result still owed.
bool isActive(const std::vector<RuntimeContext>& contexts, const RuntimeCommandsState& state,
              const RuntimeConnection& connection, platform::TimePoint now) {
  const auto recent = [&](platform::TimePoint t) { return now - t < RuntimeCommands::lifetime; };
  for (const RuntimeContext& context : contexts) {
    for (const std::string& file : {context.heartbeatFile(connection), context.stateFile(connection)}) {
      if (auto modified = RuntimeFiles::modificationTime(file); modified && recent(*modified)) return true;
    }
  }
  if (state.lastActiveAt && recent(*state.lastActiveAt)) return true;
  return std::any_of(state.pending.begin(), state.pending.end(),
                     [&](const RuntimePendingCommandResult& entry) { return recent(entry.receipt.requestedAt); });
}

/// A lastPollAt far in the future (the clock was set back) must not stop polling.
bool isPollDue(const RuntimeCommandsState& state, platform::TimePoint now) {
  if (!state.lastPollAt) return true;
  return now - *state.lastPollAt >= RuntimeCommands::interval || *state.lastPollAt - now > RuntimeCommands::interval;
}

std::optional<std::string> mappedAction(const RuntimeContextCommand& command) {
  if (command.action == "clear") return command.skipWrapUp ? "clear-now" : "clear";
  if (command.action == "stop" || command.action == "delete") return "stop";
  return std::nullopt;
}

bool hasHostID(const RuntimeConnection& connection) { return connection.hostID && !connection.hostID->empty(); }

}  // namespace

RuntimeCommands::RuntimeCommands(BundledRuntime runtime, HTTPSend send, RuntimeCommandPerformer perform)
    : runtime_(std::move(runtime)), send_(std::move(send)), perform_(std::move(perform)) {}

std::string RuntimeCommands::stateFile() const {
  return runtime_.connection().accountDirectory() + "/" + std::string(runtimeCommandsStateFileName);
}

void RuntimeCommands::poll(RuntimeMode mode, std::optional<platform::TimePoint> givenNow,
                           const std::function<bool()>& isEnabled, std::stop_token stop) const {
  const platform::TimePoint now = givenNow.value_or(runtime_.clock().now());
  const auto allowed = [&] { return !stop.stop_requested() && (!isEnabled || isEnabled()); };
  if (mode != RuntimeMode::bundled || !allowed()) return;

  const RuntimeConnection& connection = runtime_.connection();
  const std::vector<RuntimeContext> contexts = runtime_.contexts();
  if (contexts.empty()) return;

  // Shared with the supervision pass and the other poller; held through the actions.
  const RuntimeLock lock((std::filesystem::path(connection.accountDirectory()) / RuntimeLockFile::supervisor).string());
  const std::string file = stateFile();
  RuntimeCommandsState state = RuntimeCommandsState::load(file);

  if (std::any_of(contexts.begin(), contexts.end(), [](const RuntimeContext& c) { return c.desiredRunning; })) {
    state.lastActiveAt = now;
  }
  if (!isActive(contexts, state, connection, now)) return;
  if (!isPollDue(state, now)) return;

  state.lastPollAt = now;
  std::erase_if(state.pending, [&](const RuntimePendingCommandResult& entry) {
    return now - entry.receipt.requestedAt >= lifetime;
  });
  state.save(file);

  const std::vector<RuntimePendingCommandResult> owed = state.pending;
  for (const RuntimePendingCommandResult& entry : owed) {
    if (!allowed()) return;
    post(entry.result.value_or(RuntimeContextCommandResult(false, interruptedMessage)), entry.receipt, state);
  }

  if (!allowed()) return;
  HTTPRequest fetch;
  fetch.url = connection.backendURL + commandsPath;
  if (hasHostID(connection)) fetch.url += "?host_id=" + platform::percentEncodeQueryValue(*connection.hostID);
  const std::vector<RuntimeContextCommand> commands = RuntimeContextCommand::pending(request(fetch).body);

  for (const RuntimeContextCommand& command : commands) {
    if (!allowed()) return;
    const auto requestedAt = platform::parseIso8601(command.requestedAt);
    if (!requestedAt || *requestedAt > now || now - *requestedAt >= lifetime) continue;

    // Read again so that an earlier command of this answer is seen.
    const std::vector<RuntimeContext> current = runtime_.contexts();
    if (std::none_of(current.begin(), current.end(),
                     [&](const RuntimeContext& c) { return c.name == command.context; })) {
      continue;
    }
    // Another machine's command must not act on a context here that shares its name.
    if (command.hostID && hasHostID(connection) && *command.hostID != *connection.hostID) continue;

    const RuntimeCommandReceipt receipt(command.commandID, *requestedAt);
    if (state.isHandled(receipt)) continue;
    const std::optional<std::string> action = mappedAction(command);
    if (!action) continue;

    // Saved before the action starts, so a crash can never run it twice.
    state.claim(receipt);
    state.save(file);

    std::optional<RuntimeContextCommandResult> result;
    try {
      result.emplace(true, perform_ ? perform_(*action, command.context, stop)
                                    : runtime_.perform(*action, command.context, RuntimePerformOptions{.cancel = stop}));
    } catch (const std::exception& failure) {
      result.emplace(false, failure.what());
    }
    post(*result, receipt, state);
  }
}

void RuntimeCommands::post(const RuntimeContextCommandResult& result, const RuntimeCommandReceipt& receipt,
                           RuntimeCommandsState& state) const {
  const auto entryOf = [&] {
    return std::find_if(state.pending.begin(), state.pending.end(), [&](const RuntimePendingCommandResult& entry) {
      return entry.receipt.commandID == receipt.commandID;
    });
  };
  const std::string file = stateFile();
  auto entry = entryOf();
  if (entry == state.pending.end()) return;
  entry->result = result;
  state.save(file);

  HTTPRequest send;
  send.method = "POST";
  // The identifier comes from the backend: encoded so it cannot redirect the
  // account's headers to another endpoint.
  send.url = runtime_.connection().backendURL + commandsPath + "/" +
             platform::percentEncodePathSegment(receipt.commandID) + "/result";
  send.headers.emplace_back("Content-Type", "application/json");
  send.body = result.toJson().dump();
  try {
    request(std::move(send));
  } catch (const RuntimeTransportError& error) {
    // A 2xx status that came before the reply went wrong: the backend has the
    // result, and sending it again would meet the same reply. Otherwise kept.
    if (error.answeredStatus() < 200 || error.answeredStatus() > 299) return;
  } catch (const std::exception&) {
    // Kept with its result; the next poll sends it again.
    return;
  }
  entry = entryOf();
  if (entry != state.pending.end()) state.pending.erase(entry);
  state.save(file);
}

HTTPResponse RuntimeCommands::request(HTTPRequest request) const {
  request.timeout = requestTimeout;
  for (const auto& [name, value] : runtime_.connection().headers) request.headers.emplace_back(name, value);
  HTTPResponse response = send_(request);
  if (!response.ok()) throw RuntimeFailure("Context command backend is unavailable.");
  return response;
}

}  // namespace talvo::runtime
