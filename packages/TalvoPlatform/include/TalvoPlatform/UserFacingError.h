#pragma once
// The common base of every error that carries one sentence a user may read.
// Models show "lead-in + sentence" without knowing the error's type.
#include <stdexcept>
#include <string>

namespace talvo::platform {

class UserFacingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  /// The sentence, exactly as it is shown.
  std::string sentence() const { return what(); }
};

}  // namespace talvo::platform
