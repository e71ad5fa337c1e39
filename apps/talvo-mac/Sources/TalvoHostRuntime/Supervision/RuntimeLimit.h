#pragma once
#include <optional>
#include <string>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

/// A usage limit a context's agent ran into. Stored in progress.json and the
/// supervisor's state; equality decides whether a limit was already handled.
struct RuntimeLimit {
  /// Detection produces only this kind.
  static constexpr const char* usageLimit = "usage_limit";

  std::string kind;
  std::optional<platform::TimePoint> resetsAt;
  /// The agent's own words about the stop, at most 200 characters.
  std::string message;

  bool operator==(const RuntimeLimit&) const = default;

  /// "resetsAt" as seconds since 2001, left out when absent.
  platform::Json toJson() const;
  /// Strict: "kind" and "message" strings required, "resetsAt" a number when present.
  static RuntimeLimit fromJson(const platform::Json& json);
};

}  // namespace talvo::runtime
