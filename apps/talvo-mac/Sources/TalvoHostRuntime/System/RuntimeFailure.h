#pragma once
#include <stdexcept>
#include <string>

#include "TalvoPlatform/UserFacingError.h"

namespace talvo::runtime {

/// The runtime's error for everything a user may read: one finished sentence.
class RuntimeFailure : public platform::UserFacingError {
 public:
  explicit RuntimeFailure(const std::string& message) : platform::UserFacingError(message) {}
  std::string message() const { return what(); }
};

/// Claude Code is not signed in; callers tell it apart from RuntimeFailure by type.
class RuntimeAuthenticationRequired : public platform::UserFacingError {
 public:
  RuntimeAuthenticationRequired()
      : platform::UserFacingError("Sign in to Claude in Talvo Settings, then start your context.") {}
};

/// A wait was stopped through its stop token before it ended.
class RuntimeCancellation : public std::runtime_error {
 public:
  RuntimeCancellation() : std::runtime_error("The action was cancelled.") {}
};

}  // namespace talvo::runtime
