/*
 * Draws the voice controls in two layouts, one for a window and one for a menu, and passes the
 * user's actions to the audio controller. Each change of the controller leads to refresh, which
 * takes a VoiceControlsState snapshot, derives texts and button states from it and writes them to
 * the widgets. Clicks and presses go the other way, into controller calls, and the widgets follow
 * when the controller reports its change. The previous snapshot is kept so that announcements can
 * be worked out from the difference.
 */
#include "TalvoMac/Voice/VoiceControlsView.h"

#include <algorithm>
#include <utility>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Voice/RecordingWaveformView.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Style/TalvoTextStyle.h"
#include "TalvoMac/Voice/FloatingCapsuleButtonStyle.h"
#include "TalvoMac/Window/ElidingLabel.h"

namespace talvo::mac {

using Capture = MacAudioController::CaptureState;

namespace {

constexpr double kBarWidth = 3;
constexpr double kBarGap = 2.5;
constexpr double kEarlierOpacity = 0.45;
constexpr int kControlsSymbolSpacing = 6;

// Both the painted text and the size hint use these two titles, so the reserved width fits
// whichever is shown.
const QString kHoldTitle = QStringLiteral("Hold to talk");
const QString kReleaseTitle = QStringLiteral("Release to send");

/// Where a recording goes, in words.
QString recordingTarget(const std::optional<std::string>& context) {
  // A recording without a context is addressed to Talvo itself.
  return context ? QString::fromStdString(*context) : QStringLiteral("Talvo");
}

}  // namespace

// The hold-to-talk capsule: a press begins a recording, the release (wherever
// the pointer went) sends it. Keyboard and the accessible action toggle.
class HoldToTalkButton final : public QAbstractButton {
 public:
  explicit HoldToTalkButton(VoiceControlsView* view) : QAbstractButton(view), view_(view) {
    setFont(textFont(TextStyle::body, QFont::DemiBold));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QString::fromUtf8(VoiceControlsView::holdToTalkToolTip));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  // Called from the view's refresh, so the capsule shows what the controller reports, not merely
  // that it is pressed. The spoken name differs from the title because keyboard and accessibility
  // users toggle and do not hold.
  void setRecording(bool recording) {
    recording_ = recording;
    setText(recording ? kReleaseTitle : kHoldTitle);
    kit::setSpokenName(this, recording ? QStringLiteral("Send recording") : QStringLiteral("Start recording"));
    update();
  }

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    // As wide as the longer title, so the row does not jump when recording starts.
    const int text = std::max(metrics.horizontalAdvance(kHoldTitle), metrics.horizontalAdvance(kReleaseTitle)) + 2;
    // The symbol is a square as high as the text line. With a line height of 16 and a longer title
    // of 100, the content is 16 + 6 + 102 = 124 wide before the padding on both sides.
    return {metrics.height() + kControlsSymbolSpacing + text + 2 * FloatingCapsuleButtonStyle::horizontalPadding,
            metrics.height() + 2 * FloatingCapsuleButtonStyle::verticalPadding};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const std::optional<QColor> tint = recording_ ? std::optional<QColor>(TalvoPalette::recRed()) : std::nullopt;
    paintGlassCapsule(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), tint, isOpaqueGlass(this));
    const QColor color = recording_ ? QColor(Qt::white) : TalvoPalette::text();
    const QFontMetrics metrics(font());
    const int side = metrics.height();
    const int width = side + kControlsSymbolSpacing + metrics.horizontalAdvance(text());
    // Centres symbol and title as one block. QRect's centre lies one pixel short in an even width,
    // hence the 1: in a capsule 100 wide with 60 of content, 49 - 30 + 1 leaves 20 on either side.
    int x = rect().center().x() - width / 2 + 1;
    Icons::current()
        .icon(recording_ ? QStringLiteral("mic.fill") : QStringLiteral("mic"), color)
        .paint(&painter, QRect(x, rect().center().y() - side / 2, side, side));
    x += side + kControlsSymbolSpacing;
    painter.setPen(color);
    painter.drawText(QRect(x, 0, width, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    // Only for focus the keyboard brought: a press of the pointer also focuses it.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
      painter.setPen(QPen(TalvoPalette::violet(), 1.5));
      painter.setBrush(Qt::NoBrush);
      const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
      painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }
  }

  // The base class does not see a left press, so the pointer never produces a clicked signal.
  // Otherwise the release would both end the press and run primaryToggle.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QAbstractButton::mousePressEvent(event);
    event->accept();
    // The pointer is in use now: no ring until the keyboard moves the focus again.
    window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
    view_->pressBegan();
  }
  // Swallowed so that leaving the capsule during a press changes nothing.
  void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    // The toggle happens on the key press, through click and the clicked signal. Repeats of a held
    // key are left out, or they would start and stop recordings in turn.
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat()) {
      event->accept();
      click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  // The press has already toggled, so the release of these keys must not reach the base class,
  // which acts on the release of Space.
  void keyReleaseEvent(QKeyEvent* event) override {
    const int key = event->key();
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
      event->accept();
      return;
    }
    QAbstractButton::keyReleaseEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QAbstractButton::mouseReleaseEvent(event);
    event->accept();
    view_->pressEnded();
  }
  void hideEvent(QHideEvent* event) override {
    // A hidden button may get no release event, so hiding counts as one. Without a pointer press
    // under way the call does nothing.
    view_->pressEnded();
    QAbstractButton::hideEvent(event);
  }

 private:
  VoiceControlsView* view_;
  bool recording_ = false;
};

// A button that waits while its work is under way: greyed out, deaf to the
// pointer and the keys, read as unavailable, and still holding the keyboard.
// Disabled, it would hand the focus on to the window for as long as a stalled
// backend takes, and a screen reader would follow it there.
class WaitingButton final : public QPushButton {
 public:
  WaitingButton() {
    // A direct call of click passes by the pointer and key checks below, so the slots behind these
    // buttons look at the state again: toggleHold asks holdEnabled, and primaryToggle ignores an
    // upload.
    kit::setAccessibleElement(this, {QAccessible::PushButton, [this] { click(); }, {}, false,
                                     [this] { return waiting_; }});
  }

  bool isWaiting() const { return waiting_; }
  void setWaiting(bool waiting) {
    // Refresh calls this on every change; the guard keeps availability notices to real
    // transitions.
    if (waiting_ == waiting) return;
    waiting_ = waiting;
    // Lifts a button that was being pressed when the wait began; its later release then makes no
    // click.
    if (waiting) setDown(false);
    kit::notifyAccessibleAvailability(this);
    update();
  }

 protected:
  // The widget stays enabled in Qt's eyes, which keeps the focus, and only the style is told it is
  // disabled. Hover and pressed looks are removed with it.
  void initStyleOption(QStyleOptionButton* option) const override {
    QPushButton::initStyleOption(option);
    if (!waiting_) return;
    option->state &= ~(QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_Sunken);
    option->palette.setCurrentColorGroup(QPalette::Disabled);
  }
  bool hitButton(const QPoint& pos) const override { return !waiting_ && QPushButton::hitButton(pos); }
  void keyPressEvent(QKeyEvent* event) override {
    // Accepted and not passed on, so the key does not travel to a parent widget. Other keys, such
    // as Tab, still work while waiting.
    if (waiting_ && pressesButton(event)) return event->accept();
    QPushButton::keyPressEvent(event);
  }
  void keyReleaseEvent(QKeyEvent* event) override {
    if (waiting_ && pressesButton(event)) return event->accept();
    QPushButton::keyReleaseEvent(event);
  }

 private:
  static bool pressesButton(const QKeyEvent* event) {
    const int key = event->key();
    return key == Qt::Key_Space || key == Qt::Key_Select || key == Qt::Key_Return || key == Qt::Key_Enter;
  }

  bool waiting_ = false;
};

// Gathers the controller's values into one snapshot, so everything derived during a refresh rests
// on the same moment. Whether there is a context is the view's knowledge and is passed in.
VoiceControlsState VoiceControlsState::of(const MacAudioController& audio, bool hasContext) {
  VoiceControlsState state;
  state.capture = audio.capture();
  state.recordingContext = audio.recordingContext();
  state.hasReply = audio.playing().has_value();
  state.preparingReply = audio.preparingReply();
  state.holdKnown = audio.holdKnown();
  state.isHeld = audio.isHeld();
  state.error = audio.error();
  state.uploadIsSlow = audio.uploadIsSlow();
  state.deliveredAfterAll = audio.deliveredAfterAll();
  state.holdCommand = audio.holdCommand();
  state.commandIsSlow = audio.commandIsSlow();
  state.hasContext = hasContext;
  return state;
}

QString VoiceControlsState::status() const {
  // Any capture state other than idle decides the status alone. When idle, the order is slow
  // command, reply, unknown hold, held messages: a slow hold request during a playing reply reads
  // as the request, not the reply.
  switch (capture) {
    case Capture::requesting: return QStringLiteral("Waiting for microphone…");
    case Capture::recording: return QStringLiteral("Recording to ") + recordingTarget(recordingContext);
    case Capture::uploading: return uploadIsSlow ? slowUpload() : QStringLiteral("Sending recording…");
    case Capture::failed: return QStringLiteral("Recording kept for retry");
    case Capture::idle: break;
  }
  // The user's own command in flight is the news, before the replies it is about.
  if (const QString asking = slowCommand(); !asking.isEmpty()) return asking;
  if (hasReply) return preparingReply ? QStringLiteral("Preparing reply…") : QStringLiteral("Playing reply on this Mac");
  if (!holdKnown) return QStringLiteral("Checking message hold…");
  if (isHeld) return QStringLiteral("Messages held");
  return {};
}

QString VoiceControlsState::slowUpload() const {
  return QStringLiteral("Still sending the recording to ") + recordingTarget(recordingContext) + QStringLiteral("…");
}

QString VoiceControlsState::slowCommand() const {
  // An empty string means there is nothing slow to tell, and callers test for that. The first
  // check also guarantees that holdCommand has a value below.
  if (!commandInFlight() || !commandIsSlow) return {};
  return holdCommand->hold ? QStringLiteral("Still asking Talvo to hold messages…")
                           : QStringLiteral("Still asking Talvo to catch you up…");
}

bool VoiceControlsState::commandInFlight() const {
  return holdCommand && holdCommand->phase == MacAudioController::HoldCommand::Phase::sending;
}

// Works out what is worth announcing about sending. The slow, failure and after-all fields are
// filled independently, and a slow upload comes before a slow command.
SendAnnouncer::News VoiceControlsState::sendNews(const VoiceControlsState& before) const {
  using Phase = MacAudioController::HoldCommand::Phase;
  SendAnnouncer::News news;
  const auto commandIs = [this](Phase phase) { return holdCommand && holdCommand->phase == phase; };
  if (capture == Capture::uploading && uploadIsSlow) {
    news.slow = slowUpload();
  } else if (const QString asking = slowCommand(); !asking.isEmpty()) {
    news.slow = asking;
  }
  // The failure's sentence carries its reason.
  if (error && (capture == Capture::failed || (commandIs(Phase::failed) && *error == holdCommand->failure))) {
    // A failed command counts only while the current error is still that command's own sentence,
    // so an unrelated error is not reported as its failure.
    news.failure = QString::fromStdString(*error);
  }
  // A recording that ended in its own failure (no audio captured, no
  // microphone) has nothing to send: the failure is news as it comes.
  const bool wasRecording = before.capture == Capture::requesting || before.capture == Capture::recording;
  // The comparison with the earlier error keeps a message that was already standing from being
  // taken for the outcome of this recording.
  if (wasRecording && capture == Capture::idle && error && error != before.error) {
    news.failure = QString::fromStdString(*error);
  }
  // A recording clears a command's outcome: one that landed after all is the newer news.
  if (commandIs(Phase::landedAfterAll)) {
    news.afterAll = holdCommand->hold ? QStringLiteral("Messages held after all.")
                                      : QStringLiteral("Catching you up after all.");
  } else if (deliveredAfterAll) {
    news.afterAll = QStringLiteral("Sent the recording to ") + recordingTarget(deliveredAfterAll) + QStringLiteral(" after all.");
  }
  return news;
}

QString VoiceControlsState::retryDescription() const {
  if (!showsRetry()) return {};
  return QStringLiteral("Retry sending the recording to ") + recordingTarget(recordingContext);
}

QString VoiceControlsState::windowStatus() const {
  // Only a view that is otherwise quiet gets the longer sentence. While held with a reply playing,
  // the text is still the playback status. The menu does not need it, having a note of its own
  // beside the hold button.
  if (isHeld && capture == Capture::idle && !hasReply && slowCommand().isEmpty()) {
    return QStringLiteral("Messages held · new replies stay quiet");
  }
  return status();
}

QString VoiceControlsState::recordTitle() const {
  switch (capture) {
    case Capture::recording: return QStringLiteral("Send recording");
    case Capture::requesting: return QStringLiteral("Cancel");
    case Capture::failed: return QStringLiteral("Retry recording");
    case Capture::idle:
    case Capture::uploading: break;
  }
  return QStringLiteral("Record");
}

QString VoiceControlsState::recordSymbol() const {
  return recording() ? QStringLiteral("stop.fill") : QStringLiteral("mic.fill");
}

// An upload blocks a new recording, but a failed one leaves the button usable, because pressing it
// then means retry.
bool VoiceControlsState::recordEnabled() const { return hasContext && capture != Capture::uploading; }

QString VoiceControlsState::holdTitle() const {
  return isHeld ? QStringLiteral("Catch me up") : QStringLiteral("Hold messages");
}

QString VoiceControlsState::holdSymbol() const { return isHeld ? QStringLiteral("play") : QStringLiteral("pause"); }

QString VoiceControlsState::holdToolTip() const {
  return isHeld ? QStringLiteral("Speak everything you missed.") : QStringLiteral("Keep new replies quiet.");
}

// The hold must be known first, since the title and the command both depend on which way it
// stands. A command in flight blocks a second one.
bool VoiceControlsState::holdEnabled() const { return holdKnown && hasContext && !commandInFlight(); }

VoiceControlsView::VoiceControlsView(MacAudioController* audio, std::optional<std::string> context, bool menu,
                                     QWidget* parent)
    : QWidget(parent), audio_(audio), context_(std::move(context)), menu_(menu) {
  if (menu_) {
    buildMenu();
  } else {
    buildWindow();
  }
  if (meter_) {
    // Run once by hand for the present setting and again on each change of appearance.
    const auto followMotion = [meter = meter_] { meter->setReduceMotion(Appearance::current().reduceMotion()); };
    followMotion();
    Appearance::whenChanged(meter_, followMotion);
  }
  // The icons are tinted with the text colour of the appearance they were made in.
  Appearance::whenChanged(this, [this] { refresh(); });
  if (audio_) {
    connect(audio_, &MacAudioController::changed, this, &VoiceControlsView::refresh);
    // Queued, so that refresh runs after the controller's destruction and not in the middle of it.
    connect(audio_, &QObject::destroyed, this, &VoiceControlsView::refresh, Qt::QueuedConnection);
  }
  // The labels and buttons are created without their final texts and states; this first pass
  // supplies them.
  refresh();
}

VoiceControlsView::~VoiceControlsView() {
  // The control goes away mid-press: the recording is sent, not left running.
  pressEnded();
  // It reaches back into this view when hidden; it must not outlive it.
  delete std::exchange(holdToTalk_, nullptr);
}

// The new context applies to the next recording or command. The status of a recording under way
// names the context held by the controller, not this one.
void VoiceControlsView::setContext(std::optional<std::string> context) {
  if (context_ == context) return;
  context_ = std::move(context);
  refresh();
}

VoiceControlsState VoiceControlsView::state() const {
  // Without a controller the default state is shown, and refresh disables the whole view.
  if (!audio_) return VoiceControlsState{};
  return VoiceControlsState::of(*audio_, context_.has_value());
}

// The whole sentence, even when the label shows it shortened.
QString VoiceControlsView::statusText() const { return status_ ? status_->fullText() : QString(); }

QPushButton* VoiceControlsView::recordButton() const { return record_; }

QAbstractButton* VoiceControlsView::holdButton() const { return hold_; }

void VoiceControlsView::buildWindow() {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(windowPadding, 0, windowPadding, 0);
  auto* column = new QWidget;
  column->setMaximumWidth(maxWindowWidth);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  outer->addStretch(1);
  // The weight of 1000 against 1 gives the column nearly all the width until it reaches its
  // maximum; beyond that the two outer stretches share the rest and keep it centred.
  outer->addWidget(column, 1000);
  outer->addStretch(1);

  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  notice_ = new InlineNotice(QString());
  stack->addWidget(notice_);

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  stack->addLayout(row);
  auto* holdToTalk = new HoldToTalkButton(this);
  // This signal comes from the keys and the accessible action; the pointer goes through pressBegan
  // and pressEnded.
  connect(holdToTalk, &QAbstractButton::clicked, this, &VoiceControlsView::primaryToggle);
  holdToTalk_ = holdToTalk;
  row->addWidget(holdToTalk_, 0, Qt::AlignVCenter);

  if (audio_) {
    meter_ = new kit::RecordingWaveformView(audio_->levels(), TalvoPalette::recRed(), kBarWidth, kBarGap, std::nullopt,
                                            true, kEarlierOpacity);
    meter_->setFixedSize(windowMeterSize);
    row->addWidget(meter_, 0, Qt::AlignVCenter);
  }

  hold_ = new WaitingButton;
  FloatingCapsuleButtonStyle::apply(hold_);
  connect(hold_, &QPushButton::clicked, this, &VoiceControlsView::toggleHold);
  row->addWidget(hold_, 0, Qt::AlignVCenter);

  status_ = new ElidingLabel(QString(), Qt::ElideRight, TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  status_->setContentsMargins(4, 0, 0, 0);
  // Ignored lets the label shrink below its text, so a long status is shortened and does not widen
  // the row.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Remembers the slot for the status's return from the lower line. With a meter it is 3, after
  // the capsule, meter and hold button; without one it is 2.
  statusIndex_ = row->count();
  row->addWidget(status_, 1, Qt::AlignVCenter);
  // Keeps the buttons at their size once the status has a line of its own.
  row->addStretch();
  row->addWidget(buildReplyActions(), 0, Qt::AlignVCenter);
  controlsRow_ = row;
  statusLine_ = new QHBoxLayout;
  statusLine_->setContentsMargins(0, 0, 0, 0);
  stack->addLayout(statusLine_);
}

void VoiceControlsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new width can change whether the words still fit beside the controls.
  placeStatus();
}

void VoiceControlsView::placeStatus() {
  if (controlsRow_ == nullptr) return;
  // The status stays beside the controls while its words fit there; in a
  // narrow column (the inspector open, the tray panel) it takes a line of its own.
  int controls = 0;
  int shown = 0;
  for (int i = 0; i < controlsRow_->count(); ++i) {
    QWidget* widget = controlsRow_->itemAt(i)->widget();
    // Stretches have no widget and hidden controls take no room. The check is for isHidden because
    // isVisible would also be false for every control while the window itself is not yet shown.
    if (widget == nullptr || widget == status_ || widget->isHidden()) continue;
    controls += widget->sizeHint().width();
    ++shown;
  }
  const QMargins margins = status_->contentsMargins();
  const int words = status_->fontMetrics().horizontalAdvance(status_->fullText()) + margins.left() + margins.right();
  const int column = menu_ ? width() : std::min(width() - 2 * windowPadding, maxWindowWidth);
  // Each shown control counts with one gap. In a column of 500 with 3 controls totalling 280 and
  // gaps of 10, 190 remain: words 200 wide move below, words 150 wide stay. An empty status stays
  // in the row.
  const bool below = !status_->fullText().isEmpty() && column - controls - shown * controlsRow_->spacing() < words;
  // The layouts are touched only when the answer flips, so the frequent calls from resizing and
  // refreshing cost no new layout.
  if (below == statusBelow_) return;
  statusBelow_ = below;
  if (below) {
    controlsRow_->removeWidget(status_);
    statusLine_->addWidget(status_, 1);
  } else {
    statusLine_->removeWidget(status_);
    controlsRow_->insertWidget(statusIndex_, status_, 1, Qt::AlignVCenter);
  }
}

void VoiceControlsView::buildMenu() {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(10);

  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  stack->addLayout(row);
  // The menu has a click button in place of the hold-to-talk capsule, so holdToTalk_ stays null
  // here and each click takes the next step through primaryToggle.
  record_ = new WaitingButton;
  connect(record_, &QPushButton::clicked, this, &VoiceControlsView::primaryToggle);
  row->addWidget(record_, 0, Qt::AlignVCenter);
  status_ = new ElidingLabel(QString(), Qt::ElideRight, TextStyle::callout, QFont::Medium);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Only the record button precedes the status here, so the slot is 1.
  statusIndex_ = row->count();
  row->addWidget(status_, 1, Qt::AlignVCenter);
  // Keeps the buttons at their size once the status has a line of its own.
  row->addStretch();
  row->addWidget(buildReplyActions(), 0, Qt::AlignVCenter);
  controlsRow_ = row;
  statusLine_ = new QHBoxLayout;
  statusLine_->setContentsMargins(0, 0, 0, 0);
  stack->addLayout(statusLine_);

  if (audio_) {
    meter_ = new kit::RecordingWaveformView(audio_->levels(), TalvoPalette::recRed(), kBarWidth, kBarGap, std::nullopt,
                                            true, kEarlierOpacity);
    meter_->setFixedHeight(menuMeterHeight);
    meter_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    stack->addWidget(meter_);
  }

  auto* holdRow = new QHBoxLayout;
  stack->addLayout(holdRow);
  const int symbolSize = QFontMetrics(textFont(TextStyle::body)).height();
  holdSymbol_ = new SymbolView(QStringLiteral("waveform"), symbolSize, [] { return TalvoPalette::violet(); });
  holdRow->addWidget(holdSymbol_, 0, Qt::AlignVCenter);
  hold_ = new WaitingButton;
  setButtonAppearance(hold_, false);
  connect(hold_, &QPushButton::clicked, this, &VoiceControlsView::toggleHold);
  holdRow->addWidget(hold_, 0, Qt::AlignVCenter);
  heldNote_ = new TalvoLabel(QStringLiteral("New replies stay quiet"), TextStyle::caption, QFont::Normal,
                             TalvoPalette::Role::text2);
  holdRow->addWidget(heldNote_, 0, Qt::AlignVCenter);
  holdRow->addStretch(1);

  notice_ = new InlineNotice(QString());
  stack->addWidget(notice_);
}

// Shared by both layouts. The two buttons sit in a group widget of their own, which refresh hides
// as a whole through the retry button's parent.
QWidget* VoiceControlsView::buildReplyActions() {
  auto* group = new QWidget;
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(menu_ ? 6 : 10);
  auto* retry = new QPushButton(QStringLiteral("Retry"));
  auto* stop = new QPushButton;
  stop->setToolTip(QStringLiteral("Stop reply"));
  stop->setAccessibleName(QStringLiteral("Stop reply"));
  if (menu_) {
    setButtonAppearance(retry, false);
    setButtonAppearance(stop, false);
  } else {
    FloatingCapsuleButtonStyle::apply(retry);
    FloatingCapsuleButtonStyle::apply(stop);
    stop->setProperty("talvoSymbol", QStringLiteral("stop.fill"));
  }
  connect(retry, &QPushButton::clicked, this, &VoiceControlsView::retry);
  connect(stop, &QPushButton::clicked, this, &VoiceControlsView::stopReply);
  row->addWidget(retry);
  row->addWidget(stop);
  retry_ = retry;
  stop_ = stop;
  return group;
}

// The single place where widgets take on the state, run after changes of controller, context or
// appearance. It rewrites everything, so members that exist in just one layout are tested for null
// or by menu_ first.
void VoiceControlsView::refresh() {
  const VoiceControlsState shown = state();
  setEnabled(static_cast<bool>(audio_));

  notice_->setVisible(shown.error.has_value());
  if (shown.error) notice_->setText(QString::fromStdString(*shown.error));

  status_->setFullText(menu_ ? shown.status() : shown.windowStatus());
  if (meter_) {
    meter_->setVisible(shown.showsMeter());
    meter_->setLive(shown.showsMeter());
  }

  // Greyed out while their work is under way (a hold command on its way, the
  // hold checked again, a recording being sent), the buttons wait and keep
  // the keyboard. Without a context they are disabled, and the keyboard's
  // place is parked before the button is renamed: a name it takes then is no
  // news to say.
  if (!shown.hasContext) holdFocus_.parkIfIn(hold_);
  if (record_ && !shown.hasContext) recordFocus_.parkIfIn(record_);
  hold_->setText(shown.holdTitle());
  kit::setSpokenName(hold_, shown.holdTitle());
  hold_->setToolTip(shown.holdToolTip());
  hold_->setEnabled(shown.hasContext);
  // Enabled and waiting are separate: during a hold command the button stays enabled, keeps the
  // focus and waits, while a lost context disables it.
  hold_->setWaiting(!shown.holdEnabled());
  // Comes after setEnabled, because a disabled button cannot take the focus.
  holdFocus_.restore();
  if (!menu_) hold_->setProperty("talvoSymbol", shown.holdSymbol());
  // Setting a dynamic property does not repaint a widget by itself.
  hold_->update();

  retry_->setVisible(shown.showsRetry());
  // "Retry" alone does not say what it sends again, nor where.
  const QString retryDescription = shown.retryDescription();
  // Written only when it differs, since each write sends an accessibility event.
  if (retry_->accessibleDescription() != retryDescription) retry_->setAccessibleDescription(retryDescription);
  stop_->setVisible(shown.showsStop());
  // Made anew on each refresh because the tint is fixed in the icon.
  if (menu_) stop_->setIcon(Icons::current().icon(QStringLiteral("stop.fill"), TalvoPalette::text()));
  // With both buttons hidden the group goes too, so it leaves no gap in the row and placeStatus
  // does not count it.
  retry_->parentWidget()->setVisible(shown.showsRetry() || shown.showsStop());

  // The cast holds because buildWindow is the only place that fills this member, with that type.
  if (holdToTalk_) static_cast<HoldToTalkButton*>(holdToTalk_)->setRecording(shown.recording());
  if (record_) {
    record_->setText(shown.recordTitle());
    kit::setSpokenName(record_, shown.recordTitle());
    const QColor tint = shown.recording() ? TalvoPalette::onUser() : TalvoPalette::text();
    record_->setIcon(Icons::current().icon(shown.recordSymbol(), tint));
    setButtonAppearance(record_, shown.recording());
    record_->setEnabled(shown.hasContext);
    record_->setWaiting(!shown.recordEnabled());
    recordFocus_.restore();
    if (record_->accessibleDescription() != retryDescription) record_->setAccessibleDescription(retryDescription);
  }
  // The symbol and the note are created together in the menu layout, so one check covers both.
  if (holdSymbol_) {
    holdSymbol_->setSymbol(shown.isHeld ? QStringLiteral("pause.circle") : QStringLiteral("waveform"));
    heldNote_->setVisible(shown.isHeld);
  }
  // Measures titles and visible controls, so it has to follow all the changes above.
  placeStatus();
  // Compares with the previous snapshot, which may be replaced only afterwards.
  announcer_.update(shown.sendNews(shown_));
  shown_ = shown;
}

// One action for the record button and the capsule's keys, chosen by what the controller is doing
// at that moment and not by the title last shown. Ending also covers a recording still waiting for
// the microphone.
void VoiceControlsView::primaryToggle() {
  if (!audio_) return;
  switch (audio_->capture()) {
    case Capture::idle: audio_->beginRecording(context_); break;
    case Capture::requesting:
    case Capture::recording: audio_->endRecording(); break;
    case Capture::uploading: break;
    case Capture::failed: audio_->sendPending(); break;
  }
}

void VoiceControlsView::pressBegan() {
  // A second press without a release in between does not begin another recording.
  if (pressing_) return;
  pressing_ = true;
  if (audio_) audio_->beginRecording(context_);
}

void VoiceControlsView::pressEnded() {
  // Release, hiding and destruction can each call this for the same press; only the first ends the
  // recording. A recording started from the keyboard never sets the flag, so hiding the capsule
  // does not end it.
  if (!pressing_) return;
  pressing_ = false;
  if (audio_) audio_->endRecording();
}

void VoiceControlsView::toggleHold() {
  // Checked again here, because an accessible click can arrive while the button is waiting.
  if (!audio_ || !state().holdEnabled()) return;
  // The direction comes from the controller's present hold state, the same value the title is made
  // from.
  audio_->messageCommand(audio_->isHeld() ? "catch me up" : "hold my messages", context_);
}

void VoiceControlsView::retry() {
  // Acts only if the failed recording is still there when the click arrives.
  if (audio_ && audio_->capture() == Capture::failed) audio_->sendPending();
}

void VoiceControlsView::stopReply() {
  if (!audio_) return;
  // The playing reply is interrupted before the controller is told to advance.
  audio_->interruptPlayback(false, "interrupted");
  audio_->advancePlayback();
}

}  // namespace talvo::mac
