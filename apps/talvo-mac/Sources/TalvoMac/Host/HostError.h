#pragma once
// The host model's own failures: one sentence the user reads as it stands.
#include <string>

#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

class HostError : public platform::UserFacingError {
 public:
  explicit HostError(const std::string& message) : platform::UserFacingError(message) {}
  std::string message() const { return what(); }
};

}  // namespace talvo::mac
