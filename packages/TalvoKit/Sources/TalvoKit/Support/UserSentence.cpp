#include "TalvoKit/Support/UserSentence.h"

#include "TalvoPlatform/UserFacingError.h"

namespace talvo::kit {

std::string userSentence(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const platform::UserFacingError& failure) {
    return failure.sentence();
  } catch (...) {
    // Other texts are written for developers, not for the user.
    return std::string(genericFailureSentence);
  }
}

}  // namespace talvo::kit
