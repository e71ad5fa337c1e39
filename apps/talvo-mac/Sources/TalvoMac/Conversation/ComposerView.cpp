/*
 * Draws the message box and keeps it in step with the conversation store, which holds the text and
 * send state under context_. An edit goes from the editor to the store's draft, and the store's
 * signals come back through render(), which sets the text, button, hint, slow line and error block
 * from what the store says. The button and Return both lead to send(), which hands the stored
 * draft to the store with the current target. The constructor must build the widgets before
 * describeTarget() and the first render(), since both use them without checks.
 */
#include "TalvoMac/Conversation/ComposerView.h"

#include <utility>

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoTextStyle.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

// Halved when painted: the widest shadow layer reaches 6 px past the card on each side before the
// downward offset.
constexpr int kShadowBlur = 12;
constexpr int kShadowOffset = 5;

// Multiplies the alpha instead of replacing it, so a colour that is already translucent stays in
// proportion: 0.5 with a factor of 0.6 becomes 0.3.
QColor composerWithAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

/// The card: surface at 65 % under the glass, a faint hairline inside the edge.
class ComposerCard final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(box, ComposerView::cardRadius, ComposerView::cardRadius);
    painter.fillPath(shape, composerWithAlpha(TalvoPalette::surface(), 0.65));
    paintGlass(painter, box, ComposerView::cardRadius, isOpaqueGlass(this));
    painter.setPen(QPen(composerWithAlpha(TalvoPalette::hairline(), 0.6), 0.5));
    painter.setBrush(Qt::NoBrush);
    // A 0.5 px pen is centred on its path, so the path is inset by half of that to keep the stroke
    // inside the card. The radius shrinks by the same amount to keep the corners parallel.
    painter.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), ComposerView::cardRadius - 0.25,
                            ComposerView::cardRadius - 0.25);
  }
};

/// The round send button: violet when it can send, a faint disc when not,
/// a spinner in place of the arrow while the turn is in flight.
class SendButton final : public QAbstractButton {
 public:
  explicit SendButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setFixedSize(ComposerView::sendButtonSize, ComposerView::sendButtonSize);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Send message"));
    setAccessibleName(QStringLiteral("Send message"));
    spinner_ = new kit::ActivityIndicator(16, this);
    // Centred by hand because the button has no layout: (40 - 16) / 2 puts it at 12, 12. The fixed
    // size set above makes width() and height() right already.
    spinner_->move((width() - 16) / 2, (height() - 16) / 2);
    spinner_->hide();
  }

  void setSending(bool sending) {
    spinner_->setVisible(sending);
    update();
  }
  // Asks for the spinner's own hidden flag, not isVisible(), which would be false while a parent
  // is not on screen yet.
  bool isSending() const { return !spinner_->isHidden(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    painter.setPen(Qt::NoPen);
    painter.setBrush(enabled ? TalvoPalette::violet() : composerWithAlpha(TalvoPalette::hairline(), 0.35));
    painter.drawEllipse(QRectF(rect()));
    // The spinner is a child widget and paints itself over the disc.
    if (isSending()) return;
    const QColor tint = enabled ? TalvoPalette::onUser() : TalvoPalette::text3();
    const int side = QFontMetrics(textFont(TextStyle::body, QFont::DemiBold)).ascent() + 2;
    const QRect box((width() - side) / 2, (height() - side) / 2, side, side);
    Icons::current().icon(QStringLiteral("arrow.up"), tint).paint(&painter, box);
  }

 private:
  kit::ActivityIndicator* spinner_;
};

}  // namespace

// With a null store the view is laid out but no store signals are connected, and render() returns
// at once.
ComposerView::ComposerView(std::string context, std::string target, ConversationStore* store, bool canSend,
                           QWidget* parent)
    : QWidget(parent), context_(std::move(context)), target_(std::move(target)), store_(store), canSend_(canSend) {
  setObjectName(QStringLiteral("Composer"));
  // Inside the composer the tint is the accent.
  QPalette tinted = palette();
  tinted.setColor(QPalette::Highlight, TalvoPalette::violet());
  setPalette(tinted);

  card_ = new ComposerCard;
  card_->setObjectName(QStringLiteral("ComposerCard"));
  card_->setMaximumWidth(maxCardWidth);
  auto* stack = new QVBoxLayout(card_);
  stack->setContentsMargins(12, 12, 12, 12);
  stack->setSpacing(8);

  // The editor and the send button, bottom-aligned.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  editor_ = new ComposerTextView;
  editor_->setObjectName(QStringLiteral("ComposerEditor"));
  editor_->setFixedHeight(editorHeight);
  // Return reaches send() without passing through the button, so the button's disabled state does
  // not hold it back; send() checks canSend_ itself.
  editor_->onSend = [this] { send(); };
  // The placeholder sits in no layout, so the editor's resizes are watched to place it again.
  editor_->installEventFilter(this);
  row->addWidget(editor_, 1, Qt::AlignBottom);

  auto* sendBox = new QWidget;
  auto* sendLayout = new QVBoxLayout(sendBox);
  sendLayout->setContentsMargins(0, 0, 0, 4);  // lifted off the row's bottom
  send_ = new SendButton;
  send_->setObjectName(QStringLiteral("SendButton"));
  sendLayout->addWidget(send_);
  row->addWidget(sendBox, 0, Qt::AlignBottom);
  stack->addLayout(row);

  // Over the editor's top-leading corner while the draft is empty; clicks go through.
  placeholder_ = new ElidedTextLabel(editor_);
  placeholder_->setObjectName(QStringLiteral("ComposerPlaceholder"));
  placeholder_->setFont(textFont(TextStyle::body));
  placeholder_->setMaxLines(1);
  placeholder_->setElideMode(Qt::ElideMiddle);
  placeholder_->setSelectable(false);
  placeholder_->setColor([] { return TalvoPalette::text2(); });
  placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
  placeholder_->setFocusPolicy(Qt::NoFocus);
  placeholder_->setProperty("talvoMayOverlap", true);
  placeholder_->setText(QStringLiteral("Message ") + displayName() + QStringLiteral("…"));

  hint_ = new QWidget;
  hint_->setObjectName(QStringLiteral("ComposerHint"));
  auto* hint = new QHBoxLayout(hint_);
  hint->setContentsMargins(12, 0, 12, 0);
  hint->setSpacing(4);
  for (const QString& part : {QStringLiteral("Return to send"), QStringLiteral("·"),
                              QStringLiteral("Shift+Return for a new line")}) {
    hint->addWidget(new TalvoLabel(part, TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2), 0,
                    Qt::AlignVCenter);
  }
  hint->addStretch(1);
  stack->addWidget(hint_);
  slowLine_ = new TalvoLabel(TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  slowLine_->setObjectName(QStringLiteral("ComposerSlow"));
  slowLine_->setContentsMargins(12, 0, 12, 0);
  slowLine_->hide();
  stack->addWidget(slowLine_);

  errorBlock_ = new QWidget;
  errorBlock_->setObjectName(QStringLiteral("ComposerError"));
  auto* errorLayout = new QVBoxLayout(errorBlock_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(8);
  notice_ = new InlineNotice(QString(), QStringLiteral("exclamationmark.triangle"));
  errorLayout->addWidget(notice_);
  details_ = new kit::DisclosureGroup(QStringLiteral("Details"));
  details_->setContentsMargins(12, 0, 12, 0);
  details_->setFont(textFont(TextStyle::caption));
  QPalette secondary = details_->palette();
  secondary.setColor(QPalette::ButtonText, TalvoPalette::text2());
  details_->setPalette(secondary);
  detailsText_ = new QLabel;
  detailsText_->setObjectName(QStringLiteral("ComposerErrorDetails"));
  detailsText_->setTextFormat(Qt::PlainText);
  detailsText_->setWordWrap(true);
  detailsText_->setFont(textFont(TextStyle::caption));
  detailsText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  detailsText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Reached by Tab once open, so a screen reader reads why the send failed.
  detailsText_->setFocusPolicy(Qt::StrongFocus);
  detailsText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  details_->addWidget(detailsText_);
  // "Details" alone does not say of what.
  details_->headerButton()->setAccessibleName(QStringLiteral("Error details"));
  errorLayout->addWidget(details_);
  errorBlock_->hide();
  stack->addWidget(errorBlock_);

  // Up to its maximum width, centred: the card's stretch wins over the sides'.
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(24, 10, 24, 16);
  outer->setSpacing(0);
  outer->addStretch(1);
  // The side stretches get room once the card has reached its maximum. A composer 1048 wide leaves
  // 1000 inside the margins: 716 for the card and 142 on each side.
  outer->addWidget(card_, 10000);
  outer->addStretch(1);
  // Given more height than it needs, the card keeps its own and sits at the bottom.
  outer->setAlignment(card_, Qt::AlignBottom);
  card_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Maximum makes the size hint the upper limit for the height, so a parent layout gives spare
  // height to its other widgets.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    // While render() writes the store's text into the editor, syncing_ is set, and that text must
    // not go back to the store as if the user had typed it.
    if (syncing_ || !store_) return;
    store_->setDraft(context_, editor_->toPlainText().toStdString());
  });
  connect(send_, &QAbstractButton::clicked, this, [this] { send(); });
  if (store_) {
    connect(store_, &ConversationStore::changed, this, &ComposerView::render);
    connect(store_, &ConversationStore::draftChanged, this, [this](const std::string& from) {
      // A draft change under another pick does not concern this editor.
      if (from == context_) render();
    });
  }
  describeTarget();
  // These palettes hold finished colours, not roles, so they are filled again whenever the
  // appearance changes.
  Appearance::whenChanged(this, [this] {
    QPalette colors = palette();
    colors.setColor(QPalette::Highlight, TalvoPalette::violet());
    setPalette(colors);
    QPalette group = details_->palette();
    group.setColor(QPalette::ButtonText, TalvoPalette::text2());
    details_->setPalette(group);
    update();
  });
  render();
}

QString ComposerView::displayName() const {
  if (context_ == kit::SlowAgentContext::autoPick) return QStringLiteral("Talvo");
  return QString::fromStdString(context_);
}

// True when sending is held back, a turn of this context is in flight, or the draft is missing or
// blank. A draft of three spaces trims to nothing and counts as blank.
bool ComposerView::sendDisabled() const {
  if (!canSend_ || !store_ || store_->sending().contains(context_)) return true;
  const auto draft = store_->drafts().find(context_);
  return draft == store_->drafts().end() || platform::trimWhitespace(draft->second).empty();
}

// The target is read at the moment of sending, so a change affects the next turn and leaves the
// draft, which is kept under context_, alone.
void ComposerView::setTarget(std::string target) {
  if (target_ == target) return;
  target_ = std::move(target);
  describeTarget();
}

void ComposerView::describeTarget() {
  // The placeholder names the pick ("Talvo" for the automatic one); a screen
  // reader also hears which context the turn will reach.
  const QString where = QStringLiteral("Sends to ") + QString::fromStdString(target_);
  editor_->setAccessibleDescription(where);
  send_->setAccessibleDescription(where);
}

// Only the button depends on this flag in render(); the editor turns read-only for a send in
// flight, so typing goes on here.
void ComposerView::setCanSend(bool canSend) {
  canSend_ = canSend;
  render();
}

// Takes the text from the store, not from the editor: textChanged has written each edit there
// already. A context without a draft sends an empty string on to the store.
void ComposerView::send() {
  if (!canSend_ || !store_) return;
  const auto draft = store_->drafts().find(context_);
  store_->send(draft == store_->drafts().end() ? std::string() : draft->second, context_, target_);
}

void ComposerView::render() {
  if (!store_) return;
  const auto found = store_->drafts().find(context_);
  const std::string draft = found == store_->drafts().end() ? std::string() : found->second;
  const QString text = QString::fromStdString(draft);
  // Replaced only when it differs, so typing never moves the caret.
  if (editor_->toPlainText() != text) {
    // setPlainText() emits textChanged before it returns, so the flag has to be up around the
    // call.
    syncing_ = true;
    editor_->setPlainText(text);
    // setPlainText() leaves the caret at the start; a restored draft should go on at its end.
    editor_->moveCursor(QTextCursor::End);
    syncing_ = false;
  }
  const bool sending = store_->sending().contains(context_);
  // A read-only editor swallows Return too, so the key cannot send the same turn twice while it is
  // in flight.
  editor_->setReadOnly(sending);
  placeholder_->setVisible(draft.empty());
  placePlaceholder();

  // The member has the base type because SendButton is local to this file; the constructor creates
  // no other kind.
  auto* button = static_cast<SendButton*>(send_);
  button->setSending(sending);
  button->setEnabled(!sendDisabled());

  const auto error = store_->sendErrors().find(context_);
  const bool failed = error != store_->sendErrors().end();
  // Has to run before the lines below: it sets the notice text that the announcement reads, and it
  // shows the hint that a slow send then hides again.
  showError(failed ? &error->second : nullptr);

  // While the turn is long in flight, the hint (Return cannot send now) gives
  // way to saying so; a screen reader hears it as it comes.
  SendAnnouncer::News news;
  const bool slow = store_->slowSends().contains(context_);
  if (slow) news.slow = QStringLiteral("Still sending to ") + displayName() + QStringLiteral("…");
  slowLine_->setText(news.slow.value_or(QString()));
  slowLine_->setVisible(slow && !failed);
  if (!failed) hint_->setVisible(!slow);
  if (failed) news.failure = notice_->text();
  // Gone without a new send: the turn showed up in the conversation after all.
  if (!sending) news.afterAll = QStringLiteral("Sent to ") + displayName() + QStringLiteral(" after all.");
  announcer_.update(std::move(news));
}

// A null pointer means there is no failure. Forgetting the shown text then makes a later failure
// with the same words count as new.
void ComposerView::showError(const std::string* error) {
  if (error == nullptr) {
    errorBlock_->hide();
    hint_->show();
    shownError_.clear();
    return;
  }
  // render() runs on store changes such as typing, so a failure already on show is left as it is
  // and details the user opened stay open. The hidden check covers an empty error text, which
  // equals the initial shownError_.
  if (*error != shownError_ || errorBlock_->isHidden()) {
    // A new failure starts with its details closed.
    shownError_ = *error;
    notice_->setText(QStringLiteral("Couldn’t send to ") + displayName() +
                     QStringLiteral(". Your draft is still here. Try sending again."));
    detailsText_->setText(QString::fromStdString(*error));
    details_->setExpanded(false);
  }
  hint_->hide();
  errorBlock_->show();
}

void ComposerView::placePlaceholder() {
  // The text inside the editor starts at 9, 8: viewport margins of 5 and 4 plus the document
  // margin of 4. Taking 9 off both sides turns an editor 600 wide into 582; the lower bound covers
  // an editor not laid out yet.
  const int width = std::max(0, editor_->width() - 18);
  const int height = QFontMetrics(placeholder_->font()).height();
  placeholder_->setGeometry(9, 8, width, height);
}

bool ComposerView::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed; the editor still handles it itself.
  if (watched == editor_ && event->type() == QEvent::Resize) placePlaceholder();
  return QWidget::eventFilter(watched, event);
}

void ComposerView::paintEvent(QPaintEvent*) {
  // A soft shadow under the card: black at 8 %, blurred, 5 down.
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF card = QRectF(card_->geometry()).translated(0, kShadowOffset);
  constexpr int steps = 6;
  // Stacks six translucent shapes from the widest (6 px out) to the narrowest (1 px out), so the
  // overlap darkens towards the card. Each has alpha 3, from 255 * 0.08 / 6 = 3.4 cut to an
  // integer. With the offset of 5 the lowest edge lies 11 px below the card, inside the bottom
  // margin of 16.
  for (int i = steps; i >= 1; --i) {
    const qreal grow = kShadowBlur * i / static_cast<qreal>(steps) / 2;
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.08 / steps)));
    painter.drawRoundedRect(card.adjusted(-grow, -grow, grow, grow), cardRadius + grow, cardRadius + grow);
  }
}

}  // namespace talvo::mac
