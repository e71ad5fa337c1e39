#pragma once
// Records the default input into a 16 kHz mono 16-bit WAVE file and feeds one
// level per chunk into the history the meter draws.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <QObject>

#include "TalvoMac/Voice/MacRecording.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Voice/RecordingLevels.h"

namespace talvo::mac {

class PulseConnection;
class RecordingFile;

class MacMicrophone : public QObject, public MacRecording {
  Q_OBJECT

 public:
  /// Samples per chunk: about 85 ms, the span of one level.
  static constexpr std::size_t chunkFrames = 1360;

  explicit MacMicrophone(QObject* parent = nullptr);
  /// Feeds the given level history (its own one when null).
  explicit MacMicrophone(std::shared_ptr<kit::RecordingLevels> levels, QObject* parent = nullptr);
  ~MacMicrophone() override;

  /// The level history this microphone writes; the controller resets it and
  /// hands it to the meter.
  const std::shared_ptr<kit::RecordingLevels>& levels() const { return levels_; }

  const std::function<void()>& onFailure() const override { return onFailure_; }
  void setOnFailure(std::function<void()> onFailure) override { onFailure_ = std::move(onFailure); }

  QCoro::Task<void> start() override;
  QByteArray stop() override;

  /// One chunk's level: its RMS on the meter's decibel scale.
  static float chunkLevel(std::span<const std::int16_t> samples);

 private:
  struct Capture;

  void endCapture();
  /// Ends any capture and deletes its file, keeping nothing.
  void discard();
  void captureFailed(const kit::Generation::Ticket& ticket);

  std::function<void()> onFailure_;
  const std::shared_ptr<kit::RecordingLevels> levels_;
  std::unique_ptr<PulseConnection> connection_;
  std::shared_ptr<RecordingFile> file_;
  std::string url_;
  std::unique_ptr<Capture> capture_;
  /// Moved on by every start() and stop(): a start that finds it moved gives up.
  kit::Generation generation_;
};

}  // namespace talvo::mac
