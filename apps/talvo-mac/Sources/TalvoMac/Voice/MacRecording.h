#pragma once
// The voice controller's only way to the microphone.
#include <functional>

#include <QByteArray>

#include <QCoro/QCoroTask>

namespace talvo::mac {

class MacRecording {
 public:
  virtual ~MacRecording() = default;

  /// Called on the GUI thread when a running recording can no longer go on.
  virtual const std::function<void()>& onFailure() const = 0;
  virtual void setOnFailure(std::function<void()> onFailure) = 0;

  /// Returns once capture runs; throws a MacAudioError, MacAudioCancelled when
  /// a stop() overtook it, or MacAudioSystemError.
  virtual QCoro::Task<void> start() = 0;
  /// Ends capture and returns the whole WAVE file; safe when idle (it then
  /// throws MacAudioError::Kind::emptyRecording).
  virtual QByteArray stop() = 0;
};

}  // namespace talvo::mac
