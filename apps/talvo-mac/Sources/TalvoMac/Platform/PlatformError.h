#pragma once
// A desktop service refused or failed; carries the sentence shown to the user.
#include <stdexcept>
#include <string>

namespace talvo::mac {

class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace talvo::mac
