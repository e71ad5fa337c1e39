#pragma once
// Stands in for the microphone where tests drive the voice controller.
#include <exception>

#include <QObject>

#include "TalvoMac/Voice/MacRecording.h"

namespace talvo::mac {

class FakeMacMicrophone : public QObject, public MacRecording {
  Q_OBJECT

 public:
  /// The next start() waits for releaseStart() while this is set.
  bool holdStart = false;
  /// Thrown by start() (after any hold) when set.
  std::exception_ptr startError;
  /// What stop() returns, unless `stopError` is set.
  QByteArray recording;
  std::exception_ptr stopError;

  int startCount = 0;
  int stopCount = 0;

  void releaseStart() { Q_EMIT startReleased(); }
  /// As when the input changes under a running recording.
  void fail() {
    if (onFailure_) onFailure_();
  }

  const std::function<void()>& onFailure() const override { return onFailure_; }
  void setOnFailure(std::function<void()> onFailure) override { onFailure_ = std::move(onFailure); }

  QCoro::Task<void> start() override;
  QByteArray stop() override {
    ++stopCount;
    if (stopError) std::rethrow_exception(stopError);
    return recording;
  }

 Q_SIGNALS:
  void startReleased();

 private:
  std::function<void()> onFailure_;
};

}  // namespace talvo::mac
