#pragma once
// Plays one reply clip at a time on the default output, decoding it as the
// sound server asks for more. Each reply connects afresh; the server answers
// on its connection's own thread, so the GUI thread never waits on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>
#include <QTimer>

#include "TalvoKit/Support/Generation.h"
#include "TalvoMac/Voice/MacPlaying.h"

namespace talvo::mac {

class PulseConnection;

class MacReplyPlayer : public QObject, public MacPlaying {
  Q_OBJECT

 public:
  /// `stallLimit`: how long the output may take no data before the reply
  /// counts as failed, so one stuck reply cannot hold up the ones after it.
  explicit MacReplyPlayer(std::chrono::milliseconds stallLimit = std::chrono::seconds(10), QObject* parent = nullptr);
  ~MacReplyPlayer() override;

  QCoro::Task<void> play(QByteArray audio, std::function<void(bool)> completion) override;
  void stop() override;

 private:
  struct Playback;

  void finished(const kit::Generation::Ticket& ticket, bool success);
  void checkProgress();

  const std::chrono::milliseconds stallLimit_;
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<Playback> playback_;
  std::function<void(bool)> completion_;
  /// Moved on by every play() and stop(): an ending of another reply is ignored.
  kit::Generation generation_;
  QTimer watchdog_;
};

}  // namespace talvo::mac
