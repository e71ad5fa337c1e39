#pragma once
// Answers of the voice calls that arrived but do not say what they must.
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::kit {

/// The message-hold answer is JSON without a boolean "enabled".
class TalvoUnreadableAnswerError : public platform::UserFacingError {
 public:
  TalvoUnreadableAnswerError() : UserFacingError("Talvo sent an answer that could not be read.") {}
};

/// The speech answer carries no Base64 "audio_base64".
class TalvoUndecodableAudioError : public platform::UserFacingError {
 public:
  TalvoUndecodableAudioError() : UserFacingError("Talvo sent reply audio that could not be decoded.") {}
};

}  // namespace talvo::kit
