/*
 * Builds the phone-pairing screen from one `Values` snapshot: the code with its QR image, the
 * expired state, a progress state or an error, with the buttons that belong to each. `setValues`
 * compares the new snapshot with `values_`, stores it and, if something visible changed, has
 * `rebuild` make a whole new stack. The new stack joins the window before the old one goes, so Tab
 * order and keyboard focus can be handed over. `tick` rewrites the countdown each second through
 * `clock_`, and `countdown_` tells which label is current. `buildFrame` has to run before
 * `rebuild`, which adds its stack to the holder's layout.
 */
#include "TalvoMac/Setup/DesktopLinkContent.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeZone>
#include <QTimer>

#include <qrencode.h>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Style/FocusChain.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/QuietState.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Style/TalvoTextStyle.h"

namespace talvo::mac {

namespace {

using namespace std::chrono_literals;

// Size at which the image is made, not shown: `QRCard` scales the result into its `qrSide` square
// whatever the number of modules.
constexpr int pixelsPerModule = 8;
// The view pads the code with white as well; two modules keep it readable on its own.
constexpr int quietModules = 2;
// Together with the padding on both sides this makes a card of 164 + 2 × 18 = 200 points square.
constexpr int qrSide = 164;
constexpr int qrPadding = 18;

// Decodes UTF-8 by explicit length, so a zero byte inside the text does not cut it short.
QString linkFromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

/// The QR code on its white card: drawn without smoothing so the modules stay sharp.
class QRCard final : public QWidget {
 public:
  explicit QRCard(QImage image, QWidget* parent = nullptr) : QWidget(parent), image_(std::move(image)) {
    setFixedSize(qrSide + 2 * qrPadding, qrSide + 2 * qrPadding);
    setAccessibleName(QStringLiteral("Pairing QR code"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The 0.5-point pen is centred on the path, reaching 0.25 to each side. Drawing the path 0.25
    // inside the widget keeps the outline from being clipped at the edges.
    card.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 16, 16);
    painter.fillPath(card, Qt::white);
    painter.setPen(QPen(TalvoPalette::hairline(), 0.5));
    painter.drawPath(card);
    // Antialiasing was for the card's round corners; this separate hint governs how the image is
    // scaled, so it has to be set before `drawImage`.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(qrPadding, qrPadding, qrSide, qrSide), image_);
  }

 private:
  QImage image_;
};

/// A symbol beside a label, as one row.
QWidget* symbolLabel(const QString& symbol, QLabel* label, std::function<QColor()> color, QWidget* parent = nullptr) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // The symbol is as tall as one line of the label's font. The font is read once, here, so a label
  // that needs another font must have it before this call.
  const int size = QFontMetrics(label->font()).height();
  layout->addWidget(new SymbolView(symbol, size, std::move(color)), 0, Qt::AlignVCenter);
  layout->addWidget(label, 0, Qt::AlignVCenter);
  return row;
}

TalvoLabel* centredText(const QString& text, TextStyle style, QFont::Weight weight,
                        std::optional<TalvoPalette::Role> color) {
  auto* label = new TalvoLabel(text, style, weight, color);
  // Wrapping makes the label's height depend on its width. Callers therefore add it straight to
  // their column at full width instead of through `addCentred`.
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

QPushButton* button(const QString& title, bool prominent, const std::function<void()>& action) {
  auto* made = new QPushButton(title);
  setButtonAppearance(made, prominent);
  // The action is copied into the connection, so the button keeps the one it was built with even
  // after `values_` is replaced. With an empty action a click does nothing.
  QObject::connect(made, &QPushButton::clicked, made, [action] {
    if (action) action();
  });
  return made;
}

/// Adds `widget` centred in a row of its own, so a wrapping neighbour keeps its height-for-width.
void addCentred(QVBoxLayout* stack, QWidget* widget) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(widget);
  row->addStretch(1);
  stack->addLayout(row);
}

QColor secondary() { return TalvoPalette::text2(); }

/// The control in `fresh` that stands for `focused` (a button of the same title), if any.
QWidget* counterpart(const QWidget* focused, const QWidget* fresh) {
  // Each candidate is tried by object name, then by button title, and the first that fits either
  // way wins. A focused code label finds the new `desktopLinkCode`; the unnamed "Advanced
  // sign-in…" button finds the one with the same title. `focused` must not be null.
  const auto* button = qobject_cast<const QAbstractButton*>(focused);
  for (auto* candidate : fresh->findChildren<QWidget*>()) {
    if (!focused->objectName().isEmpty() && candidate->objectName() == focused->objectName()) return candidate;
    const auto* same = qobject_cast<const QAbstractButton*>(candidate);
    if (button && same && same->text() == button->text()) return candidate;
  }
  return nullptr;
}

}  // namespace

// Compares what `rebuild` draws from, leaving the button actions out. A new field that affects the
// screen has to be added here too, or `setValues` will return early and the change will not show.
bool DesktopLinkContent::Values::looksLike(const Values& other) const {
  return hostname == other.hostname && pair == other.pair && expired == other.expired && error == other.error &&
         hasReceivedCredentials == other.hasReceivedCredentials && hasSavedSession == other.hasSavedSession &&
         compact == other.compact;
}

// Without a clock the system one is used. An error already in the first values is shown but not
// announced, since announcing happens in `setValues`.
DesktopLinkContent::DesktopLinkContent(Values values, std::shared_ptr<kit::AsyncClock> clock, QWidget* parent)
    : QWidget(parent), values_(std::move(values)), clock_(clock ? std::move(clock) : kit::AsyncClock::system()) {
  // Selections and focus take the accent colour.
  QPalette tinted = palette();
  tinted.setColor(QPalette::Highlight, TalvoPalette::violet());
  tinted.setColor(QPalette::HighlightedText, TalvoPalette::onUser());
  setPalette(tinted);
  buildFrame();
  rebuild();
}

// Chooses where the stacks go: straight into this widget when compact, else into a holder inside a
// scroll area. The widget must have no layout at this point, because Qt does not replace an
// existing one.
void DesktopLinkContent::buildFrame() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  stackHolder_ = this;
  if (values_.compact) return;
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("desktopLinkScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setUpControlsScroll(scroll, QStringLiteral("Link with your phone"));
  // The canvas painted below shows through.
  scroll->viewport()->setAutoFillBackground(false);
  // Each state's stack comes into the window before the last one goes, so the focus can pass between them.
  stackHolder_ = new QWidget;
  auto* holderLayout = new QVBoxLayout(stackHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  holderLayout->setSpacing(0);
  scroll->setWidget(stackHolder_);
  // The scroll area fills its widget's background; the canvas shows instead.
  stackHolder_->setAutoFillBackground(false);
  root->addWidget(scroll);
}

// The three comparisons need the old values, so they come before the move. The new values are
// stored even when they look the same, so the next rebuild uses the latest actions.
void DesktopLinkContent::setValues(Values values) {
  const bool same = values_.looksLike(values);
  const bool frameChanged = values_.compact != values.compact;
  // True only for an error text that differs from the last one. The same text twice in a row is
  // announced once; if it is cleared in between, it counts as new again.
  const bool newError = values.error && values.error != values_.error;
  values_ = std::move(values);
  if (same) return;
  if (newError && isVisible()) {
    // It comes on screen away from the keyboard: screen readers read it out.
    const std::string error = *values_.error;
    // The condition captures its own copy of the text, because `values_` may have moved on by the
    // time it is asked. It holds only while this widget lives and still has that same error.
    kit::announce(this, linkFromStd(error), [self = QPointer(this), error] { return self && self->values_.error == error; });
  }
  if (frameChanged) {
    // Only the embedding view picks a layout, once; starting the frame over is fine.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      // Hidden at once but deleted later, since the call may come from a click on a button inside
      // this child.
      child->hide();
      child->deleteLater();
    }
    // Deleting a layout leaves its widgets alone, and it makes room for the one `buildFrame`
    // installs. With `stack_` cleared, `rebuild` then works as on first use and hands over no
    // focus.
    delete layout();
    stack_ = nullptr;
    buildFrame();
  }
  rebuild();
}

void DesktopLinkContent::paintEvent(QPaintEvent*) {
  // A compact view paints no background, so what lies behind it shows.
  if (values_.compact) return;
  QPainter painter(this);
  painter.fillRect(rect(), TalvoPalette::canvas());
}

void DesktopLinkContent::rebuild() {
  // The old stack stays alive and in place until the new one is complete, because Tab order and
  // focus are taken over from it at the end.
  QPointer<QWidget> old = stack_;
  // Ends the old countdown: a tick still pending finds that its label is no longer the current one
  // and stops. `addCodeState` sets a new label if the new state has an expiry.
  countdown_ = nullptr;
  auto* stackWidget = new QWidget;
  stackWidget->setObjectName(QStringLiteral("desktopLinkStack"));
  auto* stack = new QVBoxLayout(stackWidget);
  const int padding = values_.compact ? 0 : 40;
  stack->setContentsMargins(padding, padding, padding, padding);
  stack->setSpacing(28);

  if (!values_.compact) stack->addWidget(makeHeader());

  // Expired wins over a code, even if a pair is still there. Progress shows only when there is
  // neither a code nor an error. The notice below is independent of this choice, so an error can
  // stand under a code that is still shown.
  if (values_.expired) {
    stack->addWidget(makeExpiredState());
  } else if (values_.pair) {
    addCodeState(stack);
  } else if (!values_.error) {
    stack->addWidget(makeProgress());
  }

  if (values_.error) {
    auto* notice = new InlineNotice(linkFromStd(*values_.error), QStringLiteral("wifi.slash"));
    notice->setObjectName(QStringLiteral("desktopLinkNotice"));
    // As wide as its text on one line, up to 500 points; longer texts wrap.
    int oneLine = 500;
    if (const auto* text = notice->findChild<QLabel*>()) {
      // What the notice needs besides its text. If its size hint is 260 and the label's is 200,
      // that is 60. A text 300 wide on one line then gives 60 + 300 + 2 = 362, while one of 600
      // gives 662 and is capped at 500.
      const int chrome = notice->sizeHint().width() - text->sizeHint().width();
      oneLine = chrome + QFontMetrics(text->font()).horizontalAdvance(text->text()) + 2;
    }
    notice->setMaximumWidth(std::min(500, oneLine));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    // The large stretch gives the notice nearly all of the row until it reaches its maximum width;
    // the two ends then share the rest and centre it.
    row->addWidget(notice, 100);
    row->addStretch(1);
    stack->addLayout(row);
  }

  QPushButton* primary = nullptr;
  // Received credentials come before an error: if both are present, the button offers to save, not
  // to start over with a new code, and carries the error as its description.
  if (values_.hasReceivedCredentials) {
    primary = button(QStringLiteral("Save session to keyring"), true, values_.saveSession);
  } else if (values_.error) {
    primary = button(QStringLiteral("Try again"), true, values_.newCode);
  }
  if (primary) {
    // Tab passes the notice by: the button says what went wrong.
    if (values_.error) primary->setAccessibleDescription(linkFromStd(*values_.error));
    addCentred(stack, primary);
  }

  auto* footer = new QWidget;
  footer->setObjectName(QStringLiteral("desktopLinkFooter"));
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(0, 0, 0, 0);
  footerRow->setSpacing(12);
  const QFont small = textFont(TextStyle::callout);
  if (values_.hasSavedSession) {
    QPushButton* retry = button(QStringLiteral("Retry saved session"), false, values_.retrySession);
    retry->setFont(small);
    footerRow->addWidget(retry, 0, Qt::AlignVCenter);
  }
  QPushButton* advanced = button(QStringLiteral("Advanced sign-in…"), false, values_.showSettings);
  advanced->setFont(small);
  footerRow->addWidget(advanced, 0, Qt::AlignVCenter);
  addCentred(stack, footer);
  // Takes up the spare height in the scroll area, so the rows stay together at the top.
  if (!values_.compact) stack->addStretch(1);

  stack_ = stackWidget;
  stackHolder_->layout()->addWidget(stackWidget);
  // A layout shows a new child only on the next turn of the event loop; the new state is due now.
  stackWidget->show();
  // On the first build, or after a change of frame, there is no earlier stack to take focus or Tab
  // order from.
  if (!old) return;
  const std::vector<QWidget*> stops = takeTabPlace(old, stackWidget);
  // The keyboard stays on the screen: on the same control when the new state has it.
  if (QWidget* focused = QApplication::focusWidget(); focused && old->isAncestorOf(focused)) {
    // Focus moves before the old stack is hidden, since Qt would otherwise pick another widget
    // itself when the focused one disappears. Without a matching control, the first Tab stop of
    // the new stack gets it. For a new pairing code, the focus queued in `addCodeState` comes
    // after this and wins.
    QWidget* next = counterpart(focused, stackWidget);
    if (next == nullptr && !stops.empty()) next = stops.front();
    if (next) next->setFocus(Qt::OtherFocusReason);
  }
  // The old stack may hold the button whose click brought us here: let it finish first.
  old->hide();
  old->deleteLater();
}

QWidget* DesktopLinkContent::makeHeader() {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("desktopLinkHeader"));
  auto* column = new QVBoxLayout(header);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* badge = new GlassPanel(22);
  badge->setFixedSize(72, 72);
  auto* badgeLayout = new QVBoxLayout(badge);
  badgeLayout->setContentsMargins(0, 0, 0, 0);
  badgeLayout->addWidget(new SymbolView(QStringLiteral("pawprint.fill"), 32, [] { return TalvoPalette::glow(); }), 0,
                         Qt::AlignCenter);
  addCentred(column, badge);

  column->addWidget(centredText(QStringLiteral("Bring Talvo to your Mac"), TextStyle::largeTitle, QFont::DemiBold,
                                std::nullopt));
  column->addWidget(centredText(QStringLiteral("Your contexts run here. Your voice goes with you."), TextStyle::title3,
                                QFont::Normal, TalvoPalette::Role::text2));

  auto* host = new TalvoLabel(values_.hostname, TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2);
  host->setObjectName(QStringLiteral("desktopLinkHostname"));
  // By default a label guesses whether its text is markup; the host name has to appear exactly as
  // given.
  host->setTextFormat(Qt::PlainText);
  addCentred(column, symbolLabel(QStringLiteral("desktopcomputer"), host, secondary));
  return header;
}

void DesktopLinkContent::addCodeState(QVBoxLayout* stack) {
  // The caller has checked that `pair` is set. The reference stays valid because `values_` does
  // not change during a rebuild.
  const kit::DesktopPairCode& pair = *values_.pair;

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(32);
  row->addStretch(1);

  auto* left = new QWidget;
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(12);
  // Without an image only the card is left out; the digits on the right can still be used for
  // pairing.
  if (auto image = qrImage(pair.qrPayload)) {
    auto* card = new QRCard(std::move(*image));
    card->setObjectName(QStringLiteral("desktopLinkQR"));
    leftColumn->addWidget(card, 0, Qt::AlignHCenter);
  }
  leftColumn->addWidget(new TalvoLabel(QStringLiteral("Or scan with your phone"), TextStyle::caption, QFont::Normal,
                                       TalvoPalette::Role::text2),
                        0, Qt::AlignHCenter);
  row->addWidget(left, 0, Qt::AlignVCenter);

  auto* right = new QWidget;
  right->setFixedWidth(260);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(14);
  const QString say = QStringLiteral("Say “link my Mac”");
  const QString then = QStringLiteral("Then read these six digits to Talvo on your phone.");
  rightColumn->addWidget(symbolLabel(QStringLiteral("waveform"), new TalvoLabel(say, TextStyle::headline),
                                     [] { return TalvoPalette::text(); }),
                         0, Qt::AlignLeft);
  auto* instruction = new TalvoLabel(then, TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2);
  instruction->setWordWrap(true);
  rightColumn->addWidget(instruction);

  auto* code = new TalvoLabel(TextStyle::body, QFont::Medium);
  code->setObjectName(QStringLiteral("desktopLinkCode"));
  QFont mono = textFont(TextStyle::body, QFont::Medium);
  mono.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  mono.setStyleHint(QFont::Monospace);
  // A `QFont` is sized in either pixels or points, and `pixelSize()` is -1 for points, so the size
  // is scaled in the unit in use. The factor turns a body size of 13 into 36 and keeps the
  // proportion for other sizes.
  if (mono.pixelSize() > 0) {
    mono.setPixelSize(qRound(mono.pixelSize() * 36.0 / 13.0));
  } else {
    mono.setPointSizeF(mono.pointSizeF() * 36.0 / 13.0);
  }
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  code->setFont(mono);
  code->setTextFormat(Qt::PlainText);
  code->setText(linkFromStd(pair.code));
  code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // A stop of its own: a screen reader reads it digit by digit when Tab or a new code reaches it.
  code->setFocusPolicy(Qt::StrongFocus);
  rightColumn->addWidget(code, 0, Qt::AlignLeft);

  // The focus lands on the code, passing the lines around it: its name carries
  // their words too (a reader leaves a label's description unsaid).
  QStringList spoken{codeAccessibleName(pair.code)};
  // Assigned even when the code has no expiry, which clears the time left from an earlier code.
  // `tick` reads it, so it has to be set before the call below.
  expiry_ = pair.expiration();
  // The name is set once per build, so it gives the time of day; remaining seconds would be out of
  // date at once.
  if (expiry_) {
    spoken << QStringLiteral("Expires at ") +
                  QString::fromStdString(kit::LocalizedDates::shortTime(*expiry_, QTimeZone::systemTimeZone(),
                                                                        kit::LocalizedDates::userLocale()));
  }
  spoken << say << then;
  code->setAccessibleName(spoken.join(QStringLiteral(". ")));
  // Each new code takes the focus once. A rebuild with the same code, say because an error
  // arrived, does not pull the keyboard back to it.
  if (pair.code != focusedCode_) {
    focusedCode_ = pair.code;
    // After the new screen is shown (queued by its layout).
    QTimer::singleShot(0, code, [code] { code->setFocus(Qt::OtherFocusReason); });
  }
  if (expiry_) {
    auto* countdown = new TalvoLabel(TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
    countdown->setObjectName(QStringLiteral("desktopLinkCountdown"));
    // Has to be set before `tick()`, which does nothing without a current label. That first call
    // fills in the text and starts the one-second chain.
    countdown_ = countdown;
    rightColumn->addWidget(symbolLabel(QStringLiteral("clock"), countdown, secondary), 0, Qt::AlignLeft);
    tick();
  }
  row->addWidget(right, 0, Qt::AlignVCenter);
  row->addStretch(1);
  stack->addLayout(row);

  stack->addWidget(centredText(QStringLiteral("To scan, open Settings → Link a Mac in Talvo on your phone."),
                               TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2));
}

// Each call writes the text and schedules a single successor. Reaching zero changes no state here:
// the label stays at 0:00 until `setValues` brings the expired state.
void DesktopLinkContent::tick() {
  if (!countdown_ || !expiry_) return;
  countdown_->setText(countdownText(*expiry_, clock_->now()));
  // The label is the timer's context: a rebuilt screen ends the old ticks with it.
  // A replaced code state waits for its deferred delete and may outlive this screen: check both.
  const QPointer<QLabel> label(countdown_);
  const QPointer<DesktopLinkContent> self(this);
  clock_->singleShot(1s, countdown_, [self, label] {
    if (self && label && label == self->countdown_) self->tick();
  });
}

QWidget* DesktopLinkContent::makeExpiredState() {
  auto* expired = new QWidget;
  expired->setObjectName(QStringLiteral("desktopLinkExpired"));
  auto* column = new QVBoxLayout(expired);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  column->addWidget(new QuietState(QStringLiteral("Let’s get a fresh code"),
                                   QStringLiteral("This one has expired or was already used."),
                                   QStringLiteral("clock.arrow.circlepath")));
  addCentred(column, button(QStringLiteral("Get a new code"), true, values_.newCode));
  return expired;
}

QWidget* DesktopLinkContent::makeProgress() {
  auto* progress = new QWidget;
  progress->setObjectName(QStringLiteral("desktopLinkProgress"));
  // The fixed height, with a stretch at each end, holds the indicator and its line in the middle.
  progress->setFixedHeight(180);
  auto* column = new QVBoxLayout(progress);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addStretch(1);
  column->addWidget(new kit::ActivityIndicator(20), 0, Qt::AlignHCenter);
  column->addWidget(new TalvoLabel(QStringLiteral("Getting your code…"), TextStyle::callout, QFont::Normal,
                                   TalvoPalette::Role::text2),
                    0, Qt::AlignHCenter);
  column->addStretch(1);
  return progress;
}

QString DesktopLinkContent::countdownText(platform::TimePoint expiry, platform::TimePoint now) {
  // The cast drops fractions: 125.9 seconds left count as 125 and read "Expires in 2:05". A time
  // already past is held at 0:00. Minutes are not turned into hours, so 3,700 seconds read
  // "61:40".
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
  const long long seconds = std::max<long long>(0, left);
  return QStringLiteral("Expires in %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Puts spaces between the characters so they are spoken singly: "482913" becomes "Pairing code 4 8
// 2 9 1 3".
QString DesktopLinkContent::codeAccessibleName(const std::string& code) {
  QStringList characters;
  const QString text = linkFromStd(code);
  // Characters as a reader speaks them: a surrogate pair stays one.
  for (qsizetype i = 0; i < text.size(); ++i) {
    const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    characters << text.mid(i, length);
    // The loop's own increment covers one unit; this adds the second one of a surrogate pair. A
    // high surrogate at the very end has no partner and counts as one.
    i += length - 1;
  }
  return QStringLiteral("Pairing code ") + characters.join(QLatin1Char(' '));
}

// Returns nothing for an empty text or when the library cannot encode it, for example because it
// is too long for a QR code. `addCodeState` then shows no card.
std::optional<QImage> DesktopLinkContent::qrImage(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The library allocates the result, so the pointer carries `QRcode_free` and every return path
  // releases it. Version 0 lets the library choose the smallest code that fits the text.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;

  // The quiet zone counts on both sides: a code 25 modules wide gives 25 + 2 × 2 = 29 modules, an
  // image of 232 × 232 pixels.
  const int modules = code->width + 2 * quietModules;
  QImage image(modules * pixelsPerModule, modules * pixelsPerModule, QImage::Format_Grayscale8);
  if (image.isNull()) return std::nullopt;
  image.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each module byte is its colour; the other bits describe its role.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      // Paints one dark module as a block of 8 × 8 pixels. The format has one byte per pixel, so
      // offsets and counts are plain pixels: module (0, 0) fills columns 16 to 23 of rows 16 to
      // 23, just inside the quiet zone. Light modules keep the white fill.
      for (int row = 0; row < pixelsPerModule; ++row) {
        uchar* line = image.scanLine((y + quietModules) * pixelsPerModule + row);
        std::fill_n(line + (x + quietModules) * pixelsPerModule, pixelsPerModule, uchar(0));
      }
    }
  }
  return image;
}

}  // namespace talvo::mac
