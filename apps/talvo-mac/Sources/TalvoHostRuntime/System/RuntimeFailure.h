#pragma once
#include <stdexcept>
#include <string>

namespace talvo::runtime {

/// The runtime's error for everything a user may read: one finished sentence.
class RuntimeFailure : public std::runtime_error {
 public:
  explicit RuntimeFailure(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

/// Claude Code is not signed in; callers tell it apart from RuntimeFailure by type.
class RuntimeAuthenticationRequired : public std::runtime_error {
 public:
  RuntimeAuthenticationRequired()
      : std::runtime_error("Sign in to Claude in Talvo Settings, then start your context.") {}
};

/// A wait was stopped through its stop token before it ended.
class RuntimeCancellation : public std::runtime_error {
 public:
  RuntimeCancellation() : std::runtime_error("The action was cancelled.") {}
};

}  // namespace talvo::runtime
