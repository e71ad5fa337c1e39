#pragma once
// The sentence a model shows after its lead-in, whatever the error's type.
#include <exception>
#include <string>
#include <string_view>

namespace talvo::kit {

/// For failures that carry no sentence of their own.
inline constexpr std::string_view genericFailureSentence = "The operation couldn’t be completed.";

/// The sentence of a user-facing error (platform::UserFacingError and every
/// error derived from it); genericFailureSentence for any other failure.
/// Empty for no error at all.
std::string userSentence(std::exception_ptr error);

}  // namespace talvo::kit
