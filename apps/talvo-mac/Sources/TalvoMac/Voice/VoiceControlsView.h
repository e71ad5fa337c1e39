#pragma once
// The voice controller's face: record (hold the capsule, or the menu's
// button), send, retry a failed upload, stop the reply, hold or release new
// replies, a one-line status, the level meter while recording and the last
// error. Two variants of one view: under the conversation in the main window
// and in the menu-bar panel, both over the session's one controller. The view
// keeps no voice state; everything comes from the controller's published
// fields and every control calls one of its operations.
#include <optional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "TalvoMac/Setup/ParkedFocus.h"
#include "TalvoMac/Style/SendAnnouncer.h"
#include "TalvoMac/Voice/MacAudioController.h"

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace talvo::kit {
class RecordingWaveformView;
}

namespace talvo::mac {

class ElidingLabel;
class InlineNotice;
class SymbolView;
class TalvoLabel;
class WaitingButton;

/// What the controls show, read from the controller at one moment.
struct VoiceControlsState {
  MacAudioController::CaptureState capture = MacAudioController::CaptureState::idle;
  std::optional<std::string> recordingContext;
  /// A reply is set in `playing` (being prepared or playing).
  bool hasReply = false;
  bool preparingReply = false;
  bool holdKnown = false;
  bool isHeld = false;
  std::optional<std::string> error;
  /// The upload in flight has been under way for long.
  bool uploadIsSlow = false;
  /// Where a turn whose upload had failed was delivered after all.
  std::optional<std::string> deliveredAfterAll;
  /// The hold command under way or failed, and whether it has been under way for long.
  std::optional<MacAudioController::HoldCommand> holdCommand;
  bool commandIsSlow = false;
  /// The view was given a context for new recordings and hold commands.
  bool hasContext = false;

  static VoiceControlsState of(const MacAudioController& audio, bool hasContext);

  bool recording() const { return capture == MacAudioController::CaptureState::recording; }
  /// The one-line status ("Recording to talvo", "Messages held", …).
  QString status() const;
  /// The window's line: the held notice while idle and quiet, else status().
  QString windowStatus() const;

  /// The menu's record button. It works when enabled; greyed out otherwise,
  /// and it keeps the keyboard meanwhile while it has a context.
  QString recordTitle() const;
  QString recordSymbol() const;
  bool recordEnabled() const;

  /// The hold button of both variants, as the record button.
  QString holdTitle() const;
  QString holdSymbol() const;
  QString holdToolTip() const;
  bool holdEnabled() const;
  /// A hold command is on its way.
  bool commandInFlight() const;

  bool showsRetry() const { return capture == MacAudioController::CaptureState::failed; }
  /// What a screen reader hears of the recording, its upload and the hold
  /// command beyond what is shown, the controls having shown `before` until now.
  SendAnnouncer::News sendNews(const VoiceControlsState& before) const;
  /// The Retry controls' description: where the kept turn goes.
  QString retryDescription() const;
  bool showsStop() const { return hasReply; }
  bool showsMeter() const { return recording(); }

  bool operator==(const VoiceControlsState&) const = default;

 private:
  /// An upload under way for long, as shown and said.
  QString slowUpload() const;
  /// A hold command under way for long, as shown and said; empty otherwise.
  QString slowCommand() const;
};

class VoiceControlsView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int maxWindowWidth = 716;
  static constexpr int windowPadding = 24;
  static constexpr QSize windowMeterSize{160, 28};
  static constexpr int menuMeterHeight = 22;
  static constexpr const char* holdToTalkToolTip =
      "Hold to record, release to send. Control–Alt–Space toggles recording anywhere.";

  /// `audio` may go away before the view (the session ends); the view then
  /// shows nothing and calls nothing. `menu` picks the menu-bar variant.
  VoiceControlsView(MacAudioController* audio, std::optional<std::string> context, bool menu,
                    QWidget* parent = nullptr);
  ~VoiceControlsView() override;

  /// Where new recordings and hold commands go; the embedding view follows the picker.
  const std::optional<std::string>& context() const { return context_; }
  void setContext(std::optional<std::string> context);
  bool isMenu() const { return menu_; }
  /// A hold-to-talk press lasts.
  bool isPressing() const { return pressing_; }
  VoiceControlsState state() const;

  /// The primary toggle: idle begins, requesting or recording ends, failed
  /// sends the kept turn again, uploading does nothing.
  void primaryToggle();

  // The controls, for the embedding views' tests; absent in the other variant.
  QAbstractButton* holdToTalkButton() const { return holdToTalk_; }
  QPushButton* recordButton() const;
  QAbstractButton* holdButton() const;
  QAbstractButton* retryButton() const { return retry_; }
  QAbstractButton* stopButton() const { return stop_; }
  kit::RecordingWaveformView* meter() const { return meter_; }
  InlineNotice* notice() const { return notice_; }
  QString statusText() const;
  /// The status has a line of its own under the controls (too little room beside them).
  bool statusBelow() const { return statusBelow_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class HoldToTalkButton;

  void buildWindow();
  void buildMenu();
  QWidget* buildReplyActions();
  void refresh();
  void placeStatus();

  void pressBegan();
  void pressEnded();
  void toggleHold();
  void retry();
  void stopReply();

  QPointer<MacAudioController> audio_;
  std::optional<std::string> context_;
  bool menu_;
  bool pressing_ = false;

  QAbstractButton* holdToTalk_ = nullptr;
  WaitingButton* record_ = nullptr;
  WaitingButton* hold_ = nullptr;
  QAbstractButton* retry_ = nullptr;
  QAbstractButton* stop_ = nullptr;
  kit::RecordingWaveformView* meter_ = nullptr;
  InlineNotice* notice_ = nullptr;
  ElidingLabel* status_ = nullptr;
  QHBoxLayout* controlsRow_ = nullptr;
  QHBoxLayout* statusLine_ = nullptr;
  int statusIndex_ = 0;
  bool statusBelow_ = false;
  SymbolView* holdSymbol_ = nullptr;
  TalvoLabel* heldNote_ = nullptr;
  /// What the controls showed at the last refresh.
  VoiceControlsState shown_;
  /// Disabled when the context goes, a button keeps the keyboard's place.
  ParkedFocus holdFocus_;
  ParkedFocus recordFocus_;
  // One voice for the controller's news, however many views show it.
  SendAnnouncer announcer_{this, audio_.data()};
};

}  // namespace talvo::mac
