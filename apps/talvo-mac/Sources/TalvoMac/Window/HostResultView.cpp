/*
 * Shows what the host is doing or last did as one of three states: progress, result or nothing.
 * The constructor builds the widgets once; from then on refresh() reads the state from the host
 * and switches rows on or off, first at the end of construction and then on each
 * HostManager::changed. The view holds no copy of the outcome beyond the text in its label, and
 * the dismiss button writes to the host, not to the widgets. The message's height runs from label
 * to scroll area to layout, so a change of text or width has to be passed on as a geometry update.
 */
#include "TalvoMac/Window/HostResultView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Window/CommandSignInView.h"

namespace talvo::mac {

namespace {

constexpr int kMaxMessageHeight = 120;

/// The output label: as tall as its wrapped text, which the scroll area caps.
/// Empty, it measures nothing, so its monospace face loads with the first output, not with the window.
class MessageLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // The height is that of the text wrapped at the label's current width; the floor of 1 keeps the
  // measurement valid while the label has no width yet.
  QSize sizeHint() const override {
    if (text().isEmpty()) return {0, 0};
    const int width = qMax(1, this->width());
    return {QLabel::sizeHint().width(), heightForWidth(width)};
  }
  QSize minimumSizeHint() const override { return text().isEmpty() ? QSize(0, 0) : QLabel::minimumSizeHint(); }
  int heightForWidth(int width) const override { return text().isEmpty() ? 0 : QLabel::heightForWidth(width); }
};

/// Caps the area at the cap or the text's height, whichever is smaller.
class MessageArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  // Before the viewport has a real width, 300 stands in for it. With no frame, text 50 high gives
  // an area 50 high, while text 400 high gives 120 and scrolls.
  QSize sizeHint() const override {
    const int width = viewport()->width() > 1 ? viewport()->width() : 300;
    const int text = widget() ? widget()->heightForWidth(width) : 0;
    return {QScrollArea::sizeHint().width(), qMin(kMaxMessageHeight, text + 2 * frameWidth())};
  }
  // The minimum height equals the preferred one, so a tight layout can narrow the area down to 60
  // but not cut lines off a short message.
  QSize minimumSizeHint() const override { return {60, qMin(kMaxMessageHeight, sizeHint().height())}; }

 protected:
  // A new width wraps the text differently, so the layout must ask for the height again or it
  // would keep the one for the old width.
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    updateGeometry();
  }
};

QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

HostResultView::HostResultView(HostManager& host, QWidget* parent) : QWidget(parent), host_(host) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  progressRow_ = new QWidget;
  auto* progress = new QHBoxLayout(progressRow_);
  progress->setContentsMargins(10, 10, 10, 10);
  progress->setSpacing(8);
  progress->addWidget(new kit::ActivityIndicator(16), 0, Qt::AlignVCenter);
  progressLabel_ = new TalvoLabel(TextStyle::caption);
  progressLabel_->setWordWrap(true);
  progress->addWidget(progressLabel_, 1, Qt::AlignVCenter);
  layout->addWidget(progressRow_);

  signIn_ = new CommandSignInView(host_, false);
  // No top margin, since the progress row above already ends with 10 of padding.
  signIn_->layout()->setContentsMargins(10, 0, 10, 10);
  layout->addWidget(signIn_);

  resultRow_ = new QWidget;
  auto* result = new QHBoxLayout(resultRow_);
  result->setContentsMargins(10, 10, 10, 10);
  result->setSpacing(8);
  symbol_ = new SymbolView(QStringLiteral("checkmark.circle"), 16, [] { return TalvoPalette::text2(); });
  result->addWidget(symbol_, 0, Qt::AlignTop);

  message_ = new MessageLabel;
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  // Selectable with the pointer; no Tab stop (a screen reader reads it in
  // place, and hears it when it changes).
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont mono = textFont(TextStyle::caption);
  mono.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  mono.setStyleHint(QFont::Monospace);
  message_->setFont(mono);
  const auto colorMessage = [this] {
    QPalette palette = message_->palette();
    palette.setColor(QPalette::WindowText, TalvoPalette::text2());
    message_->setPalette(palette);
  };
  colorMessage();
  Appearance::whenChanged(message_, colorMessage);

  scroll_ = new MessageArea;
  scroll_->setWidget(message_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setAccessibleName(QStringLiteral("Command output"));
  scroll_->viewport()->setAutoFillBackground(false);
  // Must follow setWidget(), which turns the label's background filling on.
  message_->setAutoFillBackground(false);
  result->addWidget(scroll_, 1, Qt::AlignTop);

  dismiss_ = new QToolButton;
  dismiss_->setAutoRaise(true);
  dismiss_->setIconSize(QSize(16, 16));
  dismiss_->setToolTip(QStringLiteral("Dismiss command output"));
  dismiss_->setAccessibleName(QStringLiteral("Dismiss command output"));
  const auto paintDismiss = [this] {
    dismiss_->setIcon(Icons::current().icon(QStringLiteral("xmark.circle"), TalvoPalette::text2()));
  };
  paintDismiss();
  Appearance::whenChanged(dismiss_, paintDismiss);
  // Both have to go: with the error alone cleared, message() falls back to the output and the
  // strip stays up.
  connect(dismiss_, &QToolButton::clicked, this, [this] {
    host_.clearLastError();
    host_.clearLastOutput();
  });
  result->addWidget(dismiss_, 0, Qt::AlignTop);
  layout->addWidget(resultRow_);

  connect(&host_, &HostManager::changed, this, &HostResultView::refresh);
  // Picks up what the host already holds, which no signal will announce. It touches every row, so
  // it has to come after they are built.
  refresh();
}

ClaudeSignInProgress* HostResultView::signIn() const { return signIn_->signIn(); }

// The tool search takes precedence, then the output so far, then a fixed line when there is none.
QString HostResultView::progressText() const {
  if (host_.isResolving()) return QStringLiteral("Finding command-line tools\u2026");
  if (host_.lastOutput()) return text(host_.lastOutput());
  return QStringLiteral("Running context command\u2026");
}

// An error hides any output the host also holds.
QString HostResultView::message() const {
  return host_.lastError() ? text(host_.lastError()) : text(host_.lastOutput());
}

QString HostResultView::symbol() const {
  return host_.lastError() ? QStringLiteral("exclamationmark.triangle") : QStringLiteral("checkmark.circle");
}

// Work under way is tested first, so output already on the host appears as progress text and not
// as a finished result.
void HostResultView::refresh() {
  if (host_.isRunning() || host_.isResolving()) {
    shown_ = Shown::progress;
    progressLabel_->setText(progressText());
  } else if (!message().isEmpty()) {
    // A command that ends as the one before did is news too.
    const bool fresh = shown_ != Shown::result || message_->text() != message();
    // Set only after the comparison above has used the old state: "done" after a progress phase is
    // fresh even if the last result was "done" too, while another change signal with the same text
    // is not.
    shown_ = Shown::result;
    const bool failed = host_.lastError().has_value();
    symbol_->setSymbol(symbol());
    // The two lambdas have different types, so each is wrapped to give the conditional a common
    // one.
    symbol_->setColor(failed ? std::function<QColor()>([] { return TalvoPalette::amber(); })
                             : std::function<QColor()>([] { return TalvoPalette::text2(); }));
    if (message_->text() != message()) message_->setText(message());
    // The user may be anywhere in the window: say it without moving the focus.
    if (fresh && voice_.speaks()) kit::announce(this, message());
    scroll_->verticalScrollBar()->setValue(0);
  } else {
    // The label keeps its old text, but the same message coming back still counts as fresh because
    // the state is no longer result.
    shown_ = Shown::nothing;
  }
  progressRow_->setVisible(shown_ == Shown::progress);
  resultRow_->setVisible(shown_ == Shown::result);
  setVisible(shown_ != Shown::nothing);
  // The area's height derives from the label's text, so the layout is told to measure again after
  // a message change.
  scroll_->updateGeometry();
}

}  // namespace talvo::mac
