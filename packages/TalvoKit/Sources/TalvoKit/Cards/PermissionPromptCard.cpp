/*
 * Shows one permission request with its input preview, countdown and answer buttons, and the
 * outcome once it is settled. The widgets are built once in the constructor; render() then
 * rewrites their text and visibility from the model and faceTime_. It runs on the model's changed
 * signal and, while the card is shown, on a one-second loop that first moves faceTime_ forward. A
 * button press goes only to the model, and the card follows when the model reports a change.
 * showEvent starts the loop and the model's refreshing and hideEvent ends both, with ticking_
 * keeping the two paired.
 */
#include "TalvoKit/Cards/PermissionPromptCard.h"

#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextEdit>
#include <QVBoxLayout>

#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Cards/CardStyle.h"
#include "TalvoKit/Cards/SymbolLabel.h"
#include "TalvoKit/Support/Async.h"

namespace talvo::kit {

namespace {

using Status = PermissionPrompt::Status;
using CardStyle::Text;

constexpr int kPadding = 18;
constexpr int kSpacing = 14;
constexpr double kRadius = 16;
constexpr int kPreviewPadding = 10;
constexpr double kPreviewRadius = 8;

QLabel* plainLabel(QWidget* parent, Text style, std::optional<QFont::Weight> weight = std::nullopt) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  CardStyle::apply(label, style, weight);
  return label;
}

void setTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

/// The rounded box behind the input preview.
class PreviewBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    CardStyle::paintRoundedBox(painter, QRectF(rect()), kPreviewRadius, CardStyle::primary(palette(), 0.05));
  }
};

}  // namespace

PermissionPromptCard::PermissionPromptCard(PermissionPrompt prompt, Respond respond, Refresh refresh,
                                           std::shared_ptr<AsyncClock> clock, QWidget* parent)
    : QWidget(parent),
      model_(new PermissionPromptCardModel(std::move(prompt), std::move(respond), std::move(refresh), std::move(clock),
                                           this)) {
  // Must be set before the render() at the end, which judges the deadline by it. The clock is read
  // through the model because the `clock` argument has been moved from.
  faceTime_ = model_->clock()->now();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(kSpacing);
  layout->setAlignment(Qt::AlignTop);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  title_ = plainLabel(this, Text::headline);
  // The symbol takes its size from the title's font, so the title label has to exist and be styled
  // first.
  titleRow->addWidget(new SymbolLabel(QStringLiteral("hand.raised.fill"), title_->fontMetrics().height(), this),
                      0, Qt::AlignTop);
  titleRow->addWidget(title_, 1);
  layout->addLayout(titleRow);

  description_ = plainLabel(this, Text::body, QFont::Medium);
  layout->addWidget(description_);

  toolName_ = plainLabel(this, Text::caption, QFont::DemiBold);
  CardStyle::secondary(toolName_);
  layout->addWidget(toolName_);

  previewBox_ = new PreviewBox(this);
  auto* previewLayout = new QVBoxLayout(previewBox_);
  previewLayout->setContentsMargins(kPreviewPadding, kPreviewPadding, kPreviewPadding, kPreviewPadding);
  preview_ = new QTextEdit(previewBox_);
  preview_->setObjectName(QStringLiteral("PermissionPreview"));
  preview_->setReadOnly(true);
  preview_->setAcceptRichText(false);
  preview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  preview_->setFrameShape(QFrame::NoFrame);
  preview_->setLineWrapMode(QTextEdit::WidgetWidth);
  preview_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  preview_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  preview_->setFont(CardStyle::monospaced(Text::caption, font()));
  preview_->document()->setDocumentMargin(0);
  // The viewport and the Base colour are both made see-through so that the tint painted by
  // PreviewBox shows behind the text.
  preview_->viewport()->setAutoFillBackground(false);
  QPalette transparent = preview_->palette();
  transparent.setColor(QPalette::Base, Qt::transparent);
  preview_->setPalette(transparent);
  // The layout may stretch the width only; the height is whatever fitPreview() fixes.
  preview_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  preview_->installEventFilter(this);
  previewLayout->addWidget(preview_);
  layout->addWidget(previewBox_);

  instruction_ = plainLabel(this, Text::caption);
  CardStyle::secondary(instruction_);
  instruction_->setText(QStringLiteral("Say “approve it” or “deny”. Approval is for this action only."));
  layout->addWidget(instruction_);

  countdown_ = plainLabel(this, Text::caption);
  countdown_->setObjectName(QStringLiteral("PermissionCountdown"));
  CardStyle::secondary(countdown_);
  layout->addWidget(countdown_);

  controls_ = new QWidget(this);
  auto* controlsLayout = new QHBoxLayout(controls_);
  controlsLayout->setContentsMargins(0, 0, 0, 0);
  controlsLayout->setSpacing(12);
  deny_ = new QPushButton(QStringLiteral("Deny"), controls_);
  deny_->setObjectName(QStringLiteral("PermissionDeny"));
  approve_ = new QPushButton(QStringLiteral("Approve once"), controls_);
  approve_->setObjectName(QStringLiteral("PermissionApprove"));
  // The app's style draws buttons with this property filled with its accent colour.
  approve_->setProperty("talvoProminent", true);
  for (QPushButton* button : {deny_, approve_}) {
    // Return must never answer a request by accident.
    button->setAutoDefault(false);
    controlsLayout->addWidget(button, 0, Qt::AlignVCenter);
  }
  progress_ = new ActivityIndicator(16, controls_);
  controlsLayout->addWidget(progress_, 0, Qt::AlignVCenter);
  controlsLayout->addStretch(1);
  layout->addWidget(controls_);
  connect(deny_, &QPushButton::clicked, this, [this] { model_->answer(false); });
  connect(approve_, &QPushButton::clicked, this, [this] { model_->answer(true); });

  result_ = new QWidget(this);
  auto* resultLayout = new QHBoxLayout(result_);
  resultLayout->setContentsMargins(0, 0, 0, 0);
  resultLayout->setSpacing(6);
  resultText_ = plainLabel(result_, Text::subheadline, QFont::DemiBold);
  resultText_->setObjectName(QStringLiteral("PermissionResult"));
  // A label takes no focus by default; render() needs this one to accept it when the buttons
  // disappear.
  resultText_->setFocusPolicy(Qt::StrongFocus);
  resultSymbol_ = new SymbolLabel(QString(), resultText_->fontMetrics().height(), result_);
  resultLayout->addWidget(resultSymbol_, 0, Qt::AlignVCenter);
  resultLayout->addWidget(resultText_, 1);
  layout->addWidget(result_);

  error_ = plainLabel(this, Text::caption);
  error_->setObjectName(QStringLiteral("PermissionError"));
  CardStyle::secondary(error_);
  layout->addWidget(error_);

  connect(model_, &PermissionPromptCardModel::changed, this, &PermissionPromptCard::render);
  connect(model_, &PermissionPromptCardModel::shownPromptChanged, this, &PermissionPromptCard::shownPromptChanged);
  render();
}

void PermissionPromptCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window coming back from the dock is not the card coming on screen.
  if (event->spontaneous() || ticking_) return;
  ticking_ = true;
  // The time stood still while the card was hidden, so it is brought up to date before drawing;
  // otherwise an expired request could show live buttons until the first tick.
  faceTime_ = model_->clock()->now();
  render();
  // Each showing gets its own ticket. hideEvent draws another, so a loop left over from an earlier
  // showing does not hold the latest one.
  const Generation::Ticket ticket = ticks_.next();
  detach(this, [this, ticket] { return tickLoop(ticket); });
  model_->startRefreshing();
}

void PermissionPromptCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous() || !ticking_) return;
  ticking_ = false;
  // The ticket is dropped on purpose: drawing it is what outdates the one the running loop holds.
  ticks_.next();
  model_->stopRefreshing();
}

QCoro::Task<void> PermissionPromptCard::tickLoop(Generation::Ticket ticket) {
  // The card can be destroyed during the sleep, so `self` is tested before any member is touched,
  // and the clock is held by its own shared pointer rather than reached through the model.
  const QPointer self(this);
  const std::shared_ptr<AsyncClock> clock = model_->clock();
  for (;;) {
    const bool slept = co_await clock->sleep(std::chrono::seconds(1), this, ticket);
    if (!self || !slept) co_return;
    faceTime_ = clock->now();
    render();
  }
}

void PermissionPromptCard::render() {
  const PermissionPrompt& shown = model_->shown();
  // Uses the time of the face, not a fresh reading, so status and countdown agree within one pass.
  // A pending request turns into a timed-out one here on a tick, without any message from the
  // model.
  const Status status = shown.effectiveStatus(faceTime_);

  setTextIfChanged(title_, QStringLiteral("Permission · ") + QString::fromStdString(shown.context));
  setTextIfChanged(description_, QString::fromStdString(shown.description));
  setTextIfChanged(toolName_, QString::fromStdString(shown.toolName));
  // Only a change is sent: the face ticks every second.
  const QString previewName = QString::fromStdString(shown.toolName) + QStringLiteral(" input");
  if (preview_->accessibleName() != previewName) preview_->setAccessibleName(previewName);
  // The buttons say what they answer, for someone who reaches them by Tab.
  QString request = QString::fromStdString(shown.description);
  if (!shown.toolName.empty()) request += QStringLiteral(" (") + QString::fromStdString(shown.toolName) + QStringLiteral(")");
  for (QPushButton* button : {deny_, approve_}) {
    if (button->accessibleDescription() != request) button->setAccessibleDescription(request);
  }

  const QString preview = QString::fromStdString(shown.inputPreview);
  previewBox_->setVisible(!preview.isEmpty());
  // Setting the text resets selection and scroll position, so an unchanged preview is left alone
  // on each tick. A new text may need another height without the widget being resized, hence the
  // direct fitPreview() call.
  if (preview_->toPlainText() != preview) {
    preview_->setPlainText(preview);
    fitPreview();
  }

  const bool pending = status == Status::pending;
  // Taken before anything below is disabled or hidden, since either can move the focus away from
  // the buttons.
  const bool focusOnControls = controls_->isAncestorOf(QApplication::focusWidget());
  instruction_->setVisible(pending);
  const auto left = PermissionPromptCardModel::secondsLeft(shown, faceTime_);
  countdown_->setVisible(pending && left.has_value());
  if (left) setTextIfChanged(countdown_, PermissionPromptCardModel::countdownText(*left));
  // While an answer goes out the focused button keeps the focus (a disabled
  // one would hand it on); a second press does nothing then.
  controls_->setEnabled((focusOnControls || !model_->isSending()) && model_->canRespond());
  progress_->setVisible(model_->isSending());

  // The order matters: the result is shown first so that it can take the focus, and only then are
  // the controls hidden, which would otherwise pass the focus to some other widget.
  result_->setVisible(!pending);
  // Answered or timed out under the user's keyboard: the focus moves to the
  // outcome, which a screen reader then reads, instead of vanishing with the button.
  if (!pending && focusOnControls) resultText_->setFocus(Qt::OtherFocusReason);
  controls_->setVisible(pending);
  switch (status) {
    // The result row is hidden while pending, so its old symbol and text may stay.
    case Status::pending:
      break;
    case Status::approved:
      resultSymbol_->setSymbol(QStringLiteral("checkmark.circle.fill"));
      setTextIfChanged(resultText_, QStringLiteral("Approved once"));
      break;
    case Status::denied:
      resultSymbol_->setSymbol(QStringLiteral("xmark.circle"));
      setTextIfChanged(resultText_, QStringLiteral("Denied"));
      break;
    case Status::timedOut:
      resultSymbol_->setSymbol(QStringLiteral("xmark.circle"));
      setTextIfChanged(resultText_, QStringLiteral("Timed out · denied"));
      break;
  }

  const auto& error = model_->error();
  error_->setVisible(error.has_value());
  setTextIfChanged(error_, error ? QString::fromStdString(*error) : QString());
}

bool PermissionPromptCard::eventFilter(QObject* watched, QEvent* event) {
  // A new width wraps the text differently and so changes the height it needs. fitPreview() itself
  // causes a resize when the height changes; the next pass arrives at the same height and the
  // cycle ends. The event is still passed on to the preview.
  if (watched == preview_ && event->type() == QEvent::Resize) fitPreview();
  return QWidget::eventFilter(watched, event);
}

void PermissionPromptCard::fitPreview() {
  // As tall as the text, up to the limit; beyond it the text scrolls.
  QTextDocument* document = preview_->document();
  // The width must be set before the size is read, because the height follows from the line
  // wrapping.
  document->setTextWidth(preview_->viewport()->width());
  // Rounded up so that the last line is not cut: a text 40.2 high asks for 41, plus the frame on
  // both edges, which is zero with NoFrame.
  const int wanted = static_cast<int>(std::ceil(document->size().height())) + 2 * preview_->frameWidth();
  preview_->setFixedHeight(std::clamp(wanted, 1, previewMaxHeight));
}

void PermissionPromptCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The platform's quaternary fill is the text colour at about 8 %; the card uses 60 % of it.
  CardStyle::paintRoundedBox(painter, QRectF(rect()), kRadius, CardStyle::primary(palette(), 0.08 * 0.6),
                             CardStyle::secondaryColor(palette(), 0.3));
}

}  // namespace talvo::kit
