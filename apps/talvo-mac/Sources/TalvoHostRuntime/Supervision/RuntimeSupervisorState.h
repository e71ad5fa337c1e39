#pragma once
// What the supervisor remembers between passes, stored per account in
// supervisor-state.json. Only a pass holding supervisor.lock reads or writes it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/Supervision/RuntimeLimit.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

/// The supervisor's memory of one context.
struct RuntimeSupervisorMemo {
  /// The problem currently seen.
  std::optional<std::string> problem;
  /// When that problem was first seen; its grace counts from here.
  std::optional<platform::TimePoint> badSince;
  /// Times of the supervisor's restarts, oldest first.
  std::vector<platform::TimePoint> restarts;
  std::optional<platform::TimePoint> gaveUpAt;
  /// The usage limit after whose reset a nudge was last typed.
  std::optional<RuntimeLimit> nudgedLimit;

  bool operator==(const RuntimeSupervisorMemo&) const = default;

  /// Dates as seconds since 2001; absent fields are left out.
  platform::Json toJson() const;
  /// Strict: "restarts" is required and not null.
  static RuntimeSupervisorMemo fromJson(const platform::Json& json);
};

struct RuntimeSupervisorState {
  static constexpr std::string_view fileName = "supervisor-state.json";

  /// One memo per context name; memos of removed contexts stay.
  std::map<std::string, RuntimeSupervisorMemo> contexts;
  /// The `now` of the last pass that loaded the file.
  std::optional<platform::TimePoint> lastRun;
  /// The `now` of the last pass whose health report could not be had.
  std::optional<platform::TimePoint> backendSickAt;

  bool operator==(const RuntimeSupervisorState&) const = default;

  platform::Json toJson() const;
  /// Strict: "contexts" is required; one bad memo fails the whole state.
  static RuntimeSupervisorState fromJson(const platform::Json& json);

  /// The stored state, or the empty state when the file is missing, unreadable
  /// or does not decode.
  static RuntimeSupervisorState load(const std::string& path);
  /// Replaces the file atomically (0600). Throws when it cannot be written.
  void save(const std::string& path) const;
};

}  // namespace talvo::runtime
