/*
 * Builds the voice doubles and hands ownership to the caller, keeping a raw pointer to the latest
 * of each so a test can drive it.
 */
#include "TalvoMacTestSupport/Voice/FakeVoiceDevices.h"

#include <utility>

#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"
#include "TalvoMacTestSupport/Voice/FakeMacOutputRoute.h"
#include "TalvoMacTestSupport/Voice/FakeMacReplyPlayer.h"

namespace talvo::mac {

std::unique_ptr<MacRecording> FakeVoiceDevices::makeRecorder(std::shared_ptr<kit::RecordingLevels> levelHistory) {
  auto made = std::make_unique<FakeMacMicrophone>();
  // Taken while the concrete type is still known; the caller receives just the interface.
  microphone = made.get();
  levels = std::move(levelHistory);
  return made;
}

std::unique_ptr<MacPlaying> FakeVoiceDevices::makePlayer() {
  auto made = std::make_unique<FakeMacReplyPlayer>();
  player = made.get();
  return made;
}

std::unique_ptr<MacOutputRouting> FakeVoiceDevices::makeOutputRoute() {
  auto made = std::make_unique<FakeMacOutputRoute>();
  route = made.get();
  return made;
}

std::unique_ptr<GlobalHotKey> FakeVoiceDevices::makeHotKey(std::function<void()> action) {
  // The refusal is copied into the key here, so `refuseHotKey` must be set before the key is made.
  auto made = std::make_unique<FakeGlobalHotKey>(std::move(action), refuseHotKey);
  hotKey = made.get();
  return made;
}

}  // namespace talvo::mac
