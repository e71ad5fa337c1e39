#pragma once
// The errors of the microphone and the reply player, each one sentence a user
// can read.
#include <stdexcept>
#include <string>

#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

class MacAudioError : public platform::UserFacingError {
 public:
  enum class Kind { microphoneDenied, noInput, emptyRecording, playerFailed };

  explicit MacAudioError(Kind kind) : platform::UserFacingError(description(kind)), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool operator==(const MacAudioError& other) const { return kind_ == other.kind_; }

  static std::string description(Kind kind);

 private:
  Kind kind_;
};

/// A recording start that a stop overtook while it was waiting.
class MacAudioCancelled : public std::runtime_error {
 public:
  MacAudioCancelled() : std::runtime_error("The recording was cancelled.") {}
};

/// What the system refused underneath: files, the sound server, the decoder.
class MacAudioSystemError : public platform::UserFacingError {
 public:
  using platform::UserFacingError::UserFacingError;
};

}  // namespace talvo::mac
