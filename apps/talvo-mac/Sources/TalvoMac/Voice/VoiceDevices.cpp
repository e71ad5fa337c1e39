#include "TalvoMac/Voice/VoiceDevices.h"

#include <utility>

#include "TalvoMac/Voice/FakeMacMicrophone.h"
#include "TalvoMac/Voice/FakeMacOutputRoute.h"
#include "TalvoMac/Voice/FakeMacReplyPlayer.h"
#include "TalvoMac/Voice/MacMicrophone.h"
#include "TalvoMac/Voice/MacOutputRoute.h"
#include "TalvoMac/Voice/MacReplyPlayer.h"
#include "TalvoMac/Voice/RecordingHotKey.h"

namespace talvo::mac {

LiveVoiceDevices::LiveVoiceDevices(GlobalHotKeyFactory hotKeys) : hotKeys_(std::move(hotKeys)) {}

std::unique_ptr<MacRecording> LiveVoiceDevices::makeRecorder(std::shared_ptr<kit::RecordingLevels> levels) {
  return std::make_unique<MacMicrophone>(std::move(levels));
}

std::unique_ptr<MacPlaying> LiveVoiceDevices::makePlayer() { return std::make_unique<MacReplyPlayer>(); }

std::unique_ptr<MacOutputRouting> LiveVoiceDevices::makeOutputRoute() { return std::make_unique<MacOutputRoute>(); }

std::unique_ptr<GlobalHotKey> LiveVoiceDevices::makeHotKey(std::function<void()> action) {
  if (hotKeys_) return hotKeys_(std::move(action));
  return std::make_unique<RecordingHotKey>(std::move(action));
}

std::unique_ptr<MacRecording> FakeVoiceDevices::makeRecorder(std::shared_ptr<kit::RecordingLevels> levelHistory) {
  auto made = std::make_unique<FakeMacMicrophone>();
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
  auto made = std::make_unique<FakeGlobalHotKey>(std::move(action), refuseHotKey);
  hotKey = made.get();
  return made;
}

}  // namespace talvo::mac
