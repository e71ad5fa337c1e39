#pragma once
// What a running context reports through progress.json (written by the hook
// path or the headless host), read without locks: a missing, partial or
// malformed file reads as no record.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/Supervision/RuntimeLimit.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

struct RuntimeConnection;
struct RuntimeContext;

struct HeadlessProgress {
  /// "starting", "idle", "busy", "waiting", "limited", "auth_required", or
  /// another word of the writer's.
  std::string state;
  std::vector<std::string> activeAgents;
  std::optional<platform::TimePoint> updatedAt;
  std::optional<RuntimeLimit> limit;

  bool operator==(const HeadlessProgress&) const = default;

  /// The status text of "auth_required" and the message of the sign-in
  /// report a start leaves when the host asks for a sign-in.
  static constexpr std::string_view signInStatus = "Claude needs you to sign in";

  /// Formats the reset time of a limit as a time of day. The runtime has no
  /// locale of its own: the app passes its short time, the one its other
  /// labels use.
  using TimeOfDay = std::function<std::string(platform::TimePoint)>;

  /// The text shown for the state; nothing for an unknown word.
  std::optional<std::string> statusText(const TimeOfDay& timeOfDay) const;

  /// The context's progress.json, or nothing.
  static std::optional<HeadlessProgress> read(const RuntimeContext& context, const RuntimeConnection& connection);
  static std::optional<HeadlessProgress> read(const std::string& path);
  /// Only "state" is required; every other key falls back to its default
  /// on its own when it is missing, null or malformed.
  static std::optional<HeadlessProgress> fromJson(const platform::Json& json);
};

}  // namespace talvo::runtime
