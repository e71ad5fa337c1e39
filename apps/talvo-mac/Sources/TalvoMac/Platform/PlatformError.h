#pragma once
// A desktop service refused or failed; carries the sentence shown to the user.
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

class PlatformError : public platform::UserFacingError {
 public:
  using platform::UserFacingError::UserFacingError;
};

}  // namespace talvo::mac
