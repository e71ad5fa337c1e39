/*
 * Puts the audio controller's capture state into words beside one button, and hands clicks on that
 * button to the controller. No recording state is kept here: a click only calls toggleRecording,
 * and the text and button follow when the controller's changed signal runs refresh.
 */
#include "TalvoMac/Window/VoiceControlsStandIn.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "TalvoMac/App/TalvoLabel.h"
#include "TalvoMac/App/TalvoStyle.h"
#include "TalvoMac/Voice/MacAudioController.h"

namespace talvo::mac {

namespace {

QString statusOf(const MacAudioController& audio) {
  using State = MacAudioController::CaptureState;
  switch (audio.capture()) {
    case State::requesting:
      return QStringLiteral("Waiting for microphone\u2026");
    case State::recording:
      // Names the context the controller is recording for, which need not be this view's own. A
      // context "notes" reads "Recording to notes"; with none set it reads "Recording to Talvo".
      return QStringLiteral("Recording to ") +
             (audio.recordingContext() ? QString::fromStdString(*audio.recordingContext()) : QStringLiteral("Talvo"));
    case State::uploading:
      return QStringLiteral("Sending recording\u2026");
    case State::failed:
      return QStringLiteral("Recording kept for retry");
    case State::idle:
      break;
  }
  return QStringLiteral("Ready");
}

}  // namespace

VoiceControlsStandIn::VoiceControlsStandIn(MacAudioController* audio, std::optional<std::string> context, bool menu,
                                           QWidget* parent)
    : QWidget(parent), audio_(audio), context_(std::move(context)), menu_(menu) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(menu_ ? 0 : 12, 4, menu_ ? 0 : 12, 4);
  layout->setSpacing(10);
  status_ = new TalvoLabel(TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2);
  layout->addWidget(status_, 1);
  button_ = new QPushButton;
  setButtonAppearance(button_, false);
  layout->addWidget(button_);
  connect(button_, &QPushButton::clicked, this, [this] {
    if (audio_) audio_->toggleRecording(context_);
  });
  if (audio_) connect(audio_, &MacAudioController::changed, this, &VoiceControlsStandIn::refresh);
  refresh();
}

void VoiceControlsStandIn::refresh() {
  // With no controller, the label and button keep the empty text they were built with, and clicks
  // do nothing.
  if (!audio_) return;
  using State = MacAudioController::CaptureState;
  const State state = audio_->capture();
  status_->setText(statusOf(*audio_));
  // Waiting for the microphone already counts as started, so the button offers Stop before any
  // sound is recorded.
  button_->setText(state == State::recording || state == State::requesting ? QStringLiteral("Stop")
                                                                            : QStringLiteral("Record"));
  button_->setEnabled(state != State::uploading);
}

}  // namespace talvo::mac
