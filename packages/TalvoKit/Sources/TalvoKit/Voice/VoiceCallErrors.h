#pragma once
// Answers of the voice calls that arrived but do not say what they must.
#include <stdexcept>

namespace talvo::kit {

/// The message-hold answer is JSON without a boolean "enabled".
class TalvoUnreadableAnswerError : public std::runtime_error {
 public:
  TalvoUnreadableAnswerError() : std::runtime_error("Talvo sent an answer that could not be read.") {}
};

/// The speech answer carries no Base64 "audio_base64".
class TalvoUndecodableAudioError : public std::runtime_error {
 public:
  TalvoUndecodableAudioError() : std::runtime_error("Talvo sent reply audio that could not be decoded.") {}
};

}  // namespace talvo::kit
