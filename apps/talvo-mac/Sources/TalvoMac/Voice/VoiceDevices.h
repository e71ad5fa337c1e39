#pragma once
// Where a session gets its voice devices: the microphone over the session's
// level history, the reply player, the output route and the recording hot
// key. The live set talks to the sound server and the desktop; tests use
// the doubles.
#include <functional>
#include <memory>
#include <optional>

#include "TalvoKit/Voice/RecordingLevels.h"
#include "TalvoMac/Voice/GlobalHotKey.h"
#include "TalvoMac/Voice/MacOutputRouting.h"
#include "TalvoMac/Voice/MacPlaying.h"
#include "TalvoMac/Voice/MacRecording.h"

namespace talvo::mac {

class VoiceDevices {
 public:
  virtual ~VoiceDevices() = default;

  /// A recorder that writes its levels into `levels`.
  virtual std::unique_ptr<MacRecording> makeRecorder(std::shared_ptr<kit::RecordingLevels> levels) = 0;
  virtual std::unique_ptr<MacPlaying> makePlayer() = 0;
  virtual std::unique_ptr<MacOutputRouting> makeOutputRoute() = 0;
  /// The hot key that runs `action` when pressed; not yet started.
  virtual std::unique_ptr<GlobalHotKey> makeHotKey(std::function<void()> action) = 0;
};

/// MacMicrophone, MacReplyPlayer, MacOutputRoute and the hot key of `hotKeys`
/// (the desktop's RecordingHotKey unless given).
class LiveVoiceDevices final : public VoiceDevices {
 public:
  explicit LiveVoiceDevices(GlobalHotKeyFactory hotKeys = {});

  std::unique_ptr<MacRecording> makeRecorder(std::shared_ptr<kit::RecordingLevels> levels) override;
  std::unique_ptr<MacPlaying> makePlayer() override;
  std::unique_ptr<MacOutputRouting> makeOutputRoute() override;
  std::unique_ptr<GlobalHotKey> makeHotKey(std::function<void()> action) override;

 private:
  GlobalHotKeyFactory hotKeys_;
};

}  // namespace talvo::mac
