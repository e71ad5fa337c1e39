/*
 * Hands out the live voice devices, with the caller as sole owner of what it gets; the state kept
 * between calls is the optional hot-key factory.
 */
#include "TalvoMac/Voice/VoiceDevices.h"

#include <utility>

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
  // An empty factory tests false, so the constructor's default argument leads to RecordingHotKey;
  // a factory that is set takes the action instead.
  if (hotKeys_) return hotKeys_(std::move(action));
  return std::make_unique<RecordingHotKey>(std::move(action));
}

}  // namespace talvo::mac
