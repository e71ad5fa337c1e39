/*
 * Turns the backend's command answer, the results sent back and the journal file into typed values
 * and back again. A fetched command's identifier and time form a receipt; the poller asks
 * isHandled, then claims the receipt and saves the journal before it acts, which leaves a pending
 * entry without a result until one is stored. Loading goes through the same strict decoders, so a
 * damaged journal stops the poll instead of passing for an empty one. The functions here take no
 * lock: the poller holds the account's supervisor lock from load to last save.
 */
#include "TalvoHostRuntime/Commands/RuntimeCommandsState.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using platform::JsonError;
using platform::TimePoint;
namespace strict = platform::strict;

constexpr std::size_t kStateMessageScalarLimit = 200;

// A receipt keeps whole microseconds, as the date codec stores them: one that
// went through the file still compares equal to the one that was claimed.
TimePoint toMicroseconds(TimePoint t) { return std::chrono::floor<std::chrono::microseconds>(t); }

}  // namespace

// Commands

std::vector<RuntimeContextCommand> RuntimeContextCommand::pending(std::string_view body) {
  // The whole answer is decoded before any command is returned, so a bad third element also keeps
  // the first two from running.
  const Json document = platform::parseJson(body);
  const Json& commands = strict::requiredArray(strict::object(document), "commands");
  std::vector<RuntimeContextCommand> result;
  result.reserve(commands.size());
  for (const Json& element : commands) {
    const Json& object = strict::object(element, "command");
    RuntimeContextCommand command;
    command.commandID = strict::requiredString(object, "command_id");
    command.context = strict::requiredString(object, "context");
    command.action = strict::requiredString(object, "action");
    command.skipWrapUp = strict::requiredBool(object, "skip_wrap_up");
    command.hostID = strict::optionalString(object, "host_id");
    command.requestedAt = strict::requiredString(object, "requested_at");
    result.push_back(std::move(command));
  }
  return result;
}

// Results

RuntimeContextCommandResult::RuntimeContextCommandResult(bool ok, std::string_view message)
    : ok(ok), message(normalizedMessage(message)) {}

// The tag selects this constructor over the public one, so a message read from the journal is
// taken as it was saved.
RuntimeContextCommandResult::RuntimeContextCommandResult(Stored, bool ok, std::string message)
    : ok(ok), message(std::move(message)) {}

// For example, "Stopped  the agent..." becomes "Stopped the agent...", then "stopped the
// agent...", and two dots are popped to leave "stopped the agent.".
std::string RuntimeContextCommandResult::normalizedMessage(std::string_view message) {
  std::string text = platform::collapseWhitespace(message);
  if (!text.empty()) {
    // A whole grapheme is lowered, so a letter with combining marks stays together. The rest is
    // cut at the original's byte length, because lower-casing can change how many bytes the first
    // character takes.
    const std::string first = platform::graphemePrefix(text, 1);
    text = platform::toLower(first) + text.substr(first.size());
  }
  while (text.ends_with("..")) text.pop_back();
  // Cutting comes last, so the limit holds for the final text whatever lower-casing did to its
  // length.
  return platform::scalarPrefix(text, kStateMessageScalarLimit);
}

Json RuntimeContextCommandResult::toJson() const { return Json{{"ok", ok}, {"message", message}}; }

RuntimeContextCommandResult RuntimeContextCommandResult::fromJson(const Json& json) {
  const Json& object = strict::object(json, "result");
  return RuntimeContextCommandResult(Stored{}, strict::requiredBool(object, "ok"),
                                     strict::requiredString(object, "message"));
}

// Receipts

RuntimeCommandReceipt::RuntimeCommandReceipt(std::string commandID, TimePoint requestedAt)
    : commandID(std::move(commandID)), requestedAt(toMicroseconds(requestedAt)) {}

// Time decides first and the identifier breaks ties, which gives a total order: at equal times
// "a1" comes before "b0". Both the sorting in claim and the cut-off in isHandled rest on it.
std::strong_ordering RuntimeCommandReceipt::operator<=>(const RuntimeCommandReceipt& other) const {
  if (auto order = requestedAt <=> other.requestedAt; order != 0) return order;
  // Byte order of UTF-8 is the order of its scalar values.
  return commandID <=> other.commandID;
}

Json RuntimeCommandReceipt::toJson() const {
  return Json{{"commandID", commandID}, {"requestedAt", platform::secondsSinceReferenceDate(requestedAt)}};
}

RuntimeCommandReceipt RuntimeCommandReceipt::fromJson(const Json& json) {
  const Json& object = strict::object(json, "receipt");
  return RuntimeCommandReceipt(strict::requiredString(object, "commandID"), strict::requiredDate(object, "requestedAt"));
}

Json RuntimePendingCommandResult::toJson() const {
  Json object{{"receipt", receipt.toJson()}};
  // The key is left out while no result is stored; after a reload, the poller reads that absence
  // as an interrupted action.
  if (result) object["result"] = result->toJson();
  return object;
}

RuntimePendingCommandResult RuntimePendingCommandResult::fromJson(const Json& json) {
  const Json& object = strict::object(json, "pending result");
  RuntimePendingCommandResult entry{RuntimeCommandReceipt::fromJson(strict::requiredObject(object, "receipt")),
                                    std::nullopt};
  if (auto found = object.find("result"); found != object.end() && !found->is_null()) {
    entry.result = RuntimeContextCommandResult::fromJson(*found);
  }
  return entry;
}

// Journal

void RuntimeCommandsState::claim(const RuntimeCommandReceipt& receipt) {
  handled.push_back(receipt);
  // Commands may be claimed out of time order, so sorting is what puts the oldest receipt at the
  // front for the drop below.
  std::stable_sort(handled.begin(), handled.end());
  if (handled.size() > handledLimit) {
    // The 201st claim moves the smallest receipt here, which may be the new one itself; it still
    // counts as handled through this mark. The mark only moves forward as long as callers check
    // isHandled before they claim.
    discardedThrough = handled.front();
    handled.erase(handled.begin());
  }
  pending.push_back(RuntimePendingCommandResult{receipt, std::nullopt});
}

bool RuntimeCommandsState::isHandled(const RuntimeCommandReceipt& receipt) const {
  // Only the identifier is compared, so a command sent again with another request time is still
  // recognised.
  const bool known = std::any_of(handled.begin(), handled.end(), [&](const RuntimeCommandReceipt& claimed) {
    return claimed.commandID == receipt.commandID;
  });
  // Once receipts have been dropped, nobody can tell whether an old command ran, so one at or
  // before the mark is refused even if it was never claimed. With a mark of 12:00:00 and "m", "k"
  // at the same second is refused and "p" is not.
  return known || (discardedThrough && receipt <= *discardedThrough);
}

Json RuntimeCommandsState::toJson() const {
  Json object = Json::object();
  // Set even when there is nothing to store, because fromJson requires both arrays.
  object["handled"] = Json::array();
  for (const auto& receipt : handled) object["handled"].push_back(receipt.toJson());
  object["pending"] = Json::array();
  for (const auto& entry : pending) object["pending"].push_back(entry.toJson());
  if (discardedThrough) object["discardedThrough"] = discardedThrough->toJson();
  if (lastPollAt) object["lastPollAt"] = platform::secondsSinceReferenceDate(*lastPollAt);
  if (lastActiveAt) object["lastActiveAt"] = platform::secondsSinceReferenceDate(*lastActiveAt);
  return object;
}

RuntimeCommandsState RuntimeCommandsState::fromJson(const Json& json) {
  const Json& object = strict::object(json, "journal");
  RuntimeCommandsState state;
  for (const Json& receipt : strict::requiredArray(object, "handled")) {
    state.handled.push_back(RuntimeCommandReceipt::fromJson(receipt));
  }
  for (const Json& entry : strict::requiredArray(object, "pending")) {
    state.pending.push_back(RuntimePendingCommandResult::fromJson(entry));
  }
  if (auto found = object.find("discardedThrough"); found != object.end() && !found->is_null()) {
    state.discardedThrough = RuntimeCommandReceipt::fromJson(*found);
  }
  state.lastPollAt = strict::optionalDate(object, "lastPollAt");
  state.lastActiveAt = strict::optionalDate(object, "lastActiveAt");
  return state;
}

RuntimeCommandsState RuntimeCommandsState::load(const std::string& path) {
  std::error_code error;
  // The link itself is examined, so a dangling symbolic link does not count as a missing file.
  // Other errors yield a different type and go on to the read below.
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  // Anything else, an empty file included, must decode: starting over from
  // an empty journal would run claimed commands a second time.
  return fromJson(RuntimeFiles::readJson(path));
}

void RuntimeCommandsState::save(const std::string& path) const { RuntimeFiles::writeJson(toJson(), path); }

}  // namespace talvo::runtime
