#pragma once
// The errors of the microphone and the reply player, each one sentence a user
// can read.
#include <stdexcept>
#include <string>

namespace talvo::mac {

class MacAudioError : public std::runtime_error {
 public:
  enum class Kind { microphoneDenied, noInput, emptyRecording, playerFailed };

  explicit MacAudioError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}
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
class MacAudioSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace talvo::mac
