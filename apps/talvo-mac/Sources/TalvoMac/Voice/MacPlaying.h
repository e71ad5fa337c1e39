#pragma once
// The voice controller's only way to play a reply.
#include <functional>

#include <QByteArray>

#include <QCoro/QCoroTask>

namespace talvo::mac {

class MacPlaying {
 public:
  virtual ~MacPlaying() = default;

  /// Stops any earlier reply, then plays the clip; ends once playback has
  /// begun. The completion runs at most once, later on the GUI thread, never
  /// after stop() or once replaced: true at the end of the clip, false when
  /// playback broke off. Throws when the bytes are no playable audio or
  /// playback cannot begin (MacAudioCancelled when a stop() or another play()
  /// overtook it).
  virtual QCoro::Task<void> play(QByteArray audio, std::function<void(bool)> completion) = 0;
  /// Stops and forgets the current reply without calling its completion.
  virtual void stop() = 0;
};

}  // namespace talvo::mac
