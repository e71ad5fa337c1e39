#pragma once
// The activity feed a headless host writes to activity.json (version 1):
// its state, the tool call in progress, the approval it waits for and its
// recent steps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

struct RuntimeConnection;
struct RuntimeContext;

struct HeadlessActivity {
  enum class Kind { heard, step, said, asked, note };

  struct Current {
    std::string tool;
    std::string text;
    platform::TimePoint startedAt;
    bool operator==(const Current&) const = default;
  };

  struct Pending {
    std::string id;
    std::string tool;
    std::string text;
    platform::TimePoint askedAt;
    bool operator==(const Pending&) const = default;
  };

  struct Step {
    platform::TimePoint at;
    Kind kind = Kind::note;
    std::string text;
    bool operator==(const Step&) const = default;
  };

  /// One element of "steps": the step, or nothing when the element does not
  /// decode. Decoding an entry never fails.
  struct Entry {
    std::optional<Step> step;
    static Entry fromJson(const platform::Json& json);
  };

  /// Uses the same words as the progress state.
  std::string state;
  platform::TimePoint updatedAt;
  std::optional<Current> current;
  std::optional<Pending> pending;
  /// The steps that decoded, in file order.
  std::vector<Step> steps;

  bool operator==(const HeadlessActivity&) const = default;

  /// The context's activity.json, or nothing when it is missing or malformed.
  static std::optional<HeadlessActivity> read(const RuntimeContext& context, const RuntimeConnection& connection);
  static std::optional<HeadlessActivity> read(const std::string& path);
  /// Throws platform::JsonError ("Unknown activity version",
  /// "Invalid activity date", or the reader's own text).
  static HeadlessActivity fromJson(const platform::Json& json);
};

/// "heard", "step", "said", "asked", "note".
std::string toString(HeadlessActivity::Kind kind);
std::optional<HeadlessActivity::Kind> headlessActivityKindFromString(std::string_view text);

}  // namespace talvo::runtime
