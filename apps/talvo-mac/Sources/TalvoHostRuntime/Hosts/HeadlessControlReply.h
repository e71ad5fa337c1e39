#pragma once
#include <string>

#include "TalvoPlatform/Json.h"

namespace talvo::runtime {

/// The headless host's answer on its control endpoint: whether the action
/// was done, and the text for the user (the failure text when not).
struct HeadlessControlReply {
  bool ok = false;
  std::string message;

  bool operator==(const HeadlessControlReply&) const = default;

  /// Strict: "ok" a boolean and "message" a string; throws platform::JsonError.
  static HeadlessControlReply fromJson(const platform::Json& json);
};

}  // namespace talvo::runtime
