#pragma once
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Voice/FakeGlobalHotKey.h"

namespace talvo::mac {

class FakeMacMicrophone;
class FakeMacOutputRoute;
class FakeMacReplyPlayer;

/// The doubles; the pointers name the last devices made (owned by whoever
/// asked for them, so valid only while that owner lives).
class FakeVoiceDevices final : public VoiceDevices {
 public:
  std::unique_ptr<MacRecording> makeRecorder(std::shared_ptr<kit::RecordingLevels> levels) override;
  std::unique_ptr<MacPlaying> makePlayer() override;
  std::unique_ptr<MacOutputRouting> makeOutputRoute() override;
  std::unique_ptr<GlobalHotKey> makeHotKey(std::function<void()> action) override;

  /// The hot key refuses its grab for this reason when set.
  std::optional<GlobalHotKey::Unavailable> refuseHotKey;

  FakeMacMicrophone* microphone = nullptr;
  std::shared_ptr<kit::RecordingLevels> levels;
  FakeMacReplyPlayer* player = nullptr;
  FakeMacOutputRoute* route = nullptr;
  FakeGlobalHotKey* hotKey = nullptr;
};

}  // namespace talvo::mac
