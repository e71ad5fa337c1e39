#pragma once
// The client of the backend's context-command queue: a poll fetches the
// commands queued for this machine, carries out the ones it may and posts one
// result for each, with the journal making every command run at most once.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Commands/RuntimeCommandsState.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

/// Carries out one context action ("clear", "clear-now" or "stop") on the named
/// context and returns the sentence to report; throws the action's failure.
using RuntimeCommandPerformer =
    std::function<std::string(const std::string& action, const std::string& context, std::stop_token stop)>;

class RuntimeCommands final {
 public:
  /// The least time between two fetches of one account, and the period of the supervise loop.
  static constexpr std::chrono::seconds interval{20};
  /// The activity window, the age limit of a command and of a pending result.
  static constexpr std::chrono::seconds lifetime{600};

  static constexpr const char* commandsPath = "/api/v1/contexts/commands";
  static constexpr std::chrono::seconds requestTimeout{10};

  /// Built for one poll. Without `perform`, the runtime's own context actions
  /// run (BundledRuntime::perform, observing the poll's stop token).
  explicit RuntimeCommands(BundledRuntime runtime, HTTPSend send = liveHTTPSend(),
                           RuntimeCommandPerformer perform = {});

  /// <stateDirectory>/<accountID>/context-commands.json
  std::string stateFile() const;

  /// One poll. `now` (default: the runtime clock's, taken once) judges every age
  /// of the poll; `isEnabled` (default: always) and `stop` are asked before
  /// anything is read, before each re-sent result, before the fetch and before
  /// each fetched command. Every failure is thrown to the caller.
  void poll(RuntimeMode mode = RuntimeMode::bundled, std::optional<platform::TimePoint> now = std::nullopt,
            const std::function<bool()>& isEnabled = {}, std::stop_token stop = {}) const;

 private:
  /// Stores the result in the command's pending entry, sends it, and removes
  /// the entry once acknowledged. Only a journal write can fail it.
  void post(const RuntimeContextCommandResult& result, const RuntimeCommandReceipt& receipt,
            RuntimeCommandsState& state) const;
  /// Sends one request with the account's headers; a status outside 2xx throws
  /// "Context command backend is unavailable.".
  HTTPResponse request(HTTPRequest request) const;

  BundledRuntime runtime_;
  HTTPSend send_;
  RuntimeCommandPerformer perform_;
};

}  // namespace talvo::runtime
