/*
 * Translates voice actions to and from their raw names and titles, and carries them out on the
 * current session's audio controller. The coroutine in MacVoiceIntent gives a session time to
 * appear and then calls the plain perform(), which looks the session up again and throws if there
 * is none.
 */
#include "TalvoMac/Voice/MacVoiceActions.h"

#include <QObject>

#include "TalvoMac/Voice/MacAudioController.h"

namespace talvo::mac {

namespace MacVoiceActionValues {

std::string_view rawValue(MacVoiceAction action) {
  switch (action) {
    case MacVoiceAction::record: return "record";
    case MacVoiceAction::submit: return "submit";
    case MacVoiceAction::retry: return "retry";
    case MacVoiceAction::stopReply: return "stopReply";
    case MacVoiceAction::hold: return "hold";
    case MacVoiceAction::catchUp: return "catchUp";
  }
  return {};
}

std::optional<MacVoiceAction> fromRawValue(std::string_view raw) {
  // Inverts rawValue() by trying each entry of `all`, so a new action must be added in both
  // places. The match is exact: "stopreply" finds nothing.
  for (MacVoiceAction action : all) {
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

QString displayTitle(MacVoiceAction action) {
  switch (action) {
    case MacVoiceAction::record: return QStringLiteral("Start recording");
    case MacVoiceAction::submit: return QStringLiteral("Send recording");
    case MacVoiceAction::retry: return QStringLiteral("Retry recording");
    case MacVoiceAction::stopReply: return QStringLiteral("Stop reply");
    case MacVoiceAction::hold: return QStringLiteral("Hold messages");
    case MacVoiceAction::catchUp: return QStringLiteral("Catch me up");
  }
  return {};
}

}  // namespace MacVoiceActionValues

MacVoiceActions::IntentError::IntentError(Kind kind) : UserFacingError(linkRequiredText), kind_(kind) {}

void MacVoiceActions::perform(MacVoiceAction action) {
  Session* current = session.data();
  // A session that has stopped but is still set here counts as none.
  if (!current || current->isStopped()) throw IntentError(IntentError::Kind::linkRequired);
  MacAudioController& audio = current->audio();
  const std::optional<std::string> active = current->contexts().active();
  switch (action) {
    case MacVoiceAction::record: audio.beginRecording(active); break;
    case MacVoiceAction::submit: audio.endRecording(); break;
    case MacVoiceAction::retry:
      // Outside the failed state a retry silently does nothing.
      if (audio.capture() == MacAudioController::CaptureState::failed) audio.sendPending();
      break;
    case MacVoiceAction::stopReply:
      audio.interruptPlayback(false, "interrupted");
      audio.advancePlayback();
      break;
    case MacVoiceAction::hold: audio.messageCommand("hold my messages", active); break;
    case MacVoiceAction::catchUp: audio.messageCommand("catch me up", active); break;
  }
}

namespace MacVoiceIntent {

QCoro::Task<void> perform(MacVoiceAction action, std::shared_ptr<kit::AsyncClock> clock, QObject* context) {
  const QPointer<QObject> watched(context);
  const bool hadContext = context != nullptr;
  // The check comes before the sleep, so an existing session is used at once; otherwise 100 sleeps
  // of 100 ms make a wait of about 10 s.
  for (int check = 0; check < sessionChecks; ++check) {
    if (MacVoiceActions::session) break;
    const bool slept = co_await clock->sleep(checkInterval, context);
    // The context may have died during the sleep. hadContext tells that apart from a caller that
    // passed null, whose wait goes on.
    if (!slept || (hadContext && !watched)) co_return;
  }
  MacVoiceActions::perform(action);
}

}  // namespace MacVoiceIntent

}  // namespace talvo::mac
