#pragma once
// The data of the backend's context-command channel: commands as the backend
// sends them, results as the runtime posts them, and the crash-safe journal
// context-commands.json that makes every command run at most once.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

/// One queued command, decoded from the fetch answer; never encoded.
struct RuntimeContextCommand {
  std::string commandID;
  /// The name of the context the command targets.
  std::string context;
  std::string action;
  bool skipWrapUp = false;
  /// Carried, never compared.
  std::optional<std::string> hostID;
  /// ISO 8601 text, kept unparsed.
  std::string requestedAt;

  bool operator==(const RuntimeContextCommand&) const = default;

  /// Decodes a fetch answer {"commands": [...]} in the order received. Any
  /// malformed element fails the whole answer (platform::JsonError).
  static std::vector<RuntimeContextCommand> pending(std::string_view body);
};

/// The outcome of one command, posted to the backend and kept in the journal.
struct RuntimeContextCommandResult {
  bool ok = false;
  std::string message;

  /// Every result the runtime creates goes through here: the message is normalised.
  RuntimeContextCommandResult(bool ok, std::string_view message);

  bool operator==(const RuntimeContextCommandResult&) const = default;

  /// Whitespace runs become one space, the ends are trimmed, the first
  /// character is lower-cased, trailing full stops collapse to one, and at
  /// most 200 Unicode scalars are kept. Invalid UTF-8 becomes U+FFFD so the
  /// result can always be encoded.
  static std::string normalizedMessage(std::string_view message);

  /// {"ok": …, "message": …}
  Json toJson() const;
  /// Takes both values as they stand (no second normalisation).
  static RuntimeContextCommandResult fromJson(const Json& json);

 private:
  struct Stored {};
  RuntimeContextCommandResult(Stored, bool ok, std::string message);
};

/// The journal's record of one claimed command. Ordered by request time,
/// then by identifier (Unicode scalar order).
struct RuntimeCommandReceipt {
  std::string commandID;
  platform::TimePoint requestedAt;

  /// The time is kept to the microsecond, the precision the journal stores
  /// exactly, so a receipt read back compares equal to the one claimed.
  RuntimeCommandReceipt(std::string commandID, platform::TimePoint requestedAt);

  bool operator==(const RuntimeCommandReceipt&) const = default;
  std::strong_ordering operator<=>(const RuntimeCommandReceipt& other) const;

  Json toJson() const;
  static RuntimeCommandReceipt fromJson(const Json& json);
};

/// A claimed command whose result the backend has not acknowledged yet.
struct RuntimePendingCommandResult {
  RuntimeCommandReceipt receipt;
  /// Absent: the action started but its result was never stored.
  std::optional<RuntimeContextCommandResult> result;

  bool operator==(const RuntimePendingCommandResult&) const = default;

  Json toJson() const;
  static RuntimePendingCommandResult fromJson(const Json& json);
};

/// The whole journal, context-commands.json in the account directory.
struct RuntimeCommandsState {
  /// At most this many receipts stay in `handled` after a claim.
  static constexpr std::size_t handledLimit = 200;

  /// Every claimed command not yet dropped, sorted ascending.
  std::vector<RuntimeCommandReceipt> handled;
  /// Results not yet acknowledged, in claim order.
  std::vector<RuntimePendingCommandResult> pending;
  /// The newest receipt ever dropped from `handled`; everything at or before it counts as handled.
  std::optional<RuntimeCommandReceipt> discardedThrough;
  std::optional<platform::TimePoint> lastPollAt;
  std::optional<platform::TimePoint> lastActiveAt;

  bool operator==(const RuntimeCommandsState&) const = default;

  /// Records one receipt as claimed: into `handled` (sorted, the oldest
  /// dropped into `discardedThrough` past the limit) and a pending entry
  /// without a result. Does not check for duplicates: see isHandled.
  void claim(const RuntimeCommandReceipt& receipt);

  /// Whether a command with this receipt must not be claimed: its identifier
  /// is in `handled`, or it does not come after `discardedThrough`.
  bool isHandled(const RuntimeCommandReceipt& receipt) const;

  /// Compact JSON object; absent optionals are left out.
  Json toJson() const;
  /// Strict: "handled" and "pending" are required.
  static RuntimeCommandsState fromJson(const Json& json);

  /// The empty journal when the file does not exist; otherwise the decoded
  /// file. An unreadable or undecodable file (an empty one included) throws.
  static RuntimeCommandsState load(const std::string& path);
  /// Replaces the file atomically, mode 0600.
  void save(const std::string& path) const;
};

/// The journal's file name in the account directory.
inline constexpr std::string_view runtimeCommandsStateFileName = "context-commands.json";

}  // namespace talvo::runtime
