/*
 * Builds the row's widgets once, then lets render() derive each text, symbol, visibility and
 * accessible name from the row's state. The reveal and expand buttons flip one flag and call
 * render(); copying also starts a timer that later clears its flag and renders again. Nothing else
 * brings the widgets in line with the flags, so a new flag or handler must go through render() as
 * well. While a sensitive value is hidden, value_ receives only a mask, so neither its painting,
 * its selection nor its accessible name can give the text away.
 */
#include "TalvoMac/Conversation/CopyableAttachmentRow.h"

#include <QHBoxLayout>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "TalvoKit/Cards/CardStyle.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

namespace {

constexpr int kButtonFrame = 28;
constexpr int kCopySymbolSize = 15;
// Both limits still count as short: 240 clusters or 3 pieces are not long, 241 or 4 are.
constexpr int kLongLength = 240;
constexpr int kLongPieces = 3;

}  // namespace

// "a\nb\nc" makes three pieces and is short; one more line feed, even at the very end, makes four
// and the text is long.
bool CopyableAttachmentRow::isLong(const QString& text) {
  // A line feed right after a carriage return is part of one character and splits nothing.
  int pieces = 1;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('\n') && (i == 0 || text[i - 1] != QLatin1Char('\r'))) ++pieces;
  }
  if (pieces > kLongPieces) return true;
  int clusters = 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // toNextBoundary() returns -1 past the end. The loop stops at cluster 241, so a huge text costs
  // no more than a slightly long one.
  while (finder.toNextBoundary() > 0) {
    if (++clusters > kLongLength) return true;
  }
  return false;
}

// Members initialise in the order the header declares them, so long_ may read attachment_, while
// the parameter has already been moved from. Keep attachment_ declared before long_.
CopyableAttachmentRow::CopyableAttachmentRow(kit::LedgerEvent::CopyableAttachment attachment,
                                             AttachmentActions& actions, std::shared_ptr<kit::AsyncClock> clock,
                                             QWidget* parent)
    : AttachmentCard(parent),
      attachment_(std::move(attachment)),
      actions_(&actions),
      clock_(clock ? std::move(clock) : kit::AsyncClock::system()),
      long_(isLong(QString::fromStdString(attachment_.text))) {
  const auto secondary = [] { return TalvoPalette::text2(); };

  label_ = new TalvoLabel(QString::fromStdString(attachment_.label.value_or(std::string())), TextStyle::caption,
                          QFont::Normal, TalvoPalette::Role::text2);
  label_->setObjectName(QStringLiteral("CopyableLabel"));
  label_->setVisible(attachment_.label && !attachment_.label->empty());

  value_ = new ElidedTextLabel;
  value_->setObjectName(QStringLiteral("CopyableValue"));
  // Painted text: screen readers read it through its accessible name.
  kit::setAccessibleElement(value_, {QAccessible::StaticText, {}, {}});
  value_->setFont(kit::CardStyle::monospaced(kit::CardStyle::Text::body, font()));
  if (const auto link = attachment_.linkURL()) {
    value_->setColor([] { return TalvoPalette::glow(); });
    value_->setCursor(Qt::PointingHandCursor);
    // activated comes only from a left press and release without a drag, so selecting part of a
    // link does not open it. The handler keeps its own copy of the URL, and actions_ turns null if
    // the actions are destroyed before the row.
    connect(value_, &ElidedTextLabel::activated, this, [this, url = *link] {
      if (actions_) actions_->openWebLink(url);
    });
  } else {
    value_->setColor([] { return TalvoPalette::text(); });
  }

  reveal_ = new SymbolButton(QStringLiteral("eye"), kButtonFrame, kCopySymbolSize, secondary);
  reveal_->setObjectName(QStringLiteral("RevealButton"));
  connect(reveal_, &QAbstractButton::clicked, this, [this] {
    revealed_ = !revealed_;
    render();
  });
  expand_ = new SymbolButton(QStringLiteral("chevron.down"), kButtonFrame, kCopySymbolSize, secondary);
  expand_->setObjectName(QStringLiteral("ExpandButton"));
  connect(expand_, &QAbstractButton::clicked, this, [this] {
    expanded_ = !expanded_;
    render();
  });
  copy_ = new SymbolButton(QStringLiteral("doc.on.doc"), kButtonFrame, kCopySymbolSize, secondary);
  copy_->setObjectName(QStringLiteral("CopyButton"));
  copy_->setToolTip(QStringLiteral("Copy"));
  connect(copy_, &QAbstractButton::clicked, this, &CopyableAttachmentRow::copy);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(label_);
  column->addWidget(value_);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 7, 6, 7);
  row->setSpacing(4);
  // The stretch of 1 gives the spare width to the text; the buttons keep their own size.
  row->addLayout(column, 1);
  row->setAlignment(column, Qt::AlignVCenter);
  row->addWidget(reveal_, 0, Qt::AlignVCenter);
  row->addWidget(expand_, 0, Qt::AlignVCenter);
  row->addWidget(copy_, 0, Qt::AlignVCenter);

  // A repaint is enough for value_, because it calls its colour function anew in each paintEvent.
  Appearance::whenChanged(this, [this] { update(); });
  // Has to come after all widgets exist, since render() touches each of them.
  render();
}

// The announcement contains the plain value, so it should not stay queued once a revealed row goes
// away. For a hidden row, render() has already asked for the withdrawal.
CopyableAttachmentRow::~CopyableAttachmentRow() {
  if (isRevealed()) kit::withdrawAnnouncement(this, revealedAnnouncement());
}

// Announcing and withdrawing both build their text here, so the two strings match. A value "abc"
// gives "Hide value, abc".
QString CopyableAttachmentRow::revealedAnnouncement() const {
  return QStringLiteral("Hide value, ") + QString::fromStdString(attachment_.text);
}

QString CopyableAttachmentRow::valueName() const {
  return attachment_.label ? QString::fromStdString(*attachment_.label) : QStringLiteral("value");
}

// Hands over the attachment itself rather than the masked or cut text in value_, so copying does
// not depend on revealing or expanding first.
void CopyableAttachmentRow::copy() {
  if (actions_) actions_->copy(attachment_);
  didCopy_ = true;
  render();
  // Each click sets its own end; the first to come clears the confirmation.
  clock_->singleShot(confirmationTime, this, [this] {
    // With clicks at 0 and 1000 ms, the confirmation ends at 1500 ms; the second timer at 2500 ms
    // finds the flag already false and changes nothing.
    didCopy_ = false;
    render();
  });
}

void CopyableAttachmentRow::render() {
  const bool hidden = isHidden();
  if (hidden) {
    // Always ten bullets, so the mask does not tell how long the value is.
    value_->setText(QString(10, QChar(0x2022)));
    value_->setMaxLines(1);
  } else {
    value_->setText(QString::fromStdString(attachment_.text));
    // ElidedTextLabel takes 0 as no limit on lines.
    value_->setMaxLines(expanded_ ? 0 : maxCollapsedLines);
  }
  // A long text is cut at its end and reads on from the start; a short one that still does not fit
  // keeps both its beginning and its end.
  value_->setElideMode(long_ ? Qt::ElideRight : Qt::ElideMiddle);
  value_->setSelectable(!hidden);
  // Read whole (not cut to the lines shown), and never the secret while it is hidden.
  const QString spokenValue = hidden ? QStringLiteral("Hidden value") : QString::fromStdString(attachment_.text);
  value_->setAccessibleName(spokenValue);
  // Someone who reaches the buttons by Tab hears which value they act on.
  for (SymbolButton* button : {reveal_, expand_, copy_}) button->setAccessibleDescription(spokenValue);

  reveal_->setVisible(attachment_.sensitive);
  reveal_->setSymbol(revealed_ ? QStringLiteral("eye.slash") : QStringLiteral("eye"));
  reveal_->setToolTip(revealed_ ? QStringLiteral("Hide") : QStringLiteral("Show"));
  const QString revealName = revealed_ ? QStringLiteral("Hide value") : QStringLiteral("Show value");
  // Renders caused by expanding or copying leave this name as it is and so announce nothing about
  // the reveal state.
  if (reveal_->accessibleName() != revealName) {
    // An empty name means the first render, which is no press; the focus test limits speech to
    // someone working on this button.
    const bool pressed = !reveal_->accessibleName().isEmpty() && reveal_->hasFocus();
    reveal_->setAccessibleName(revealName);
    if (pressed && revealed_) {
      // Whoever revealed it hears it; hidden again before that, nothing is said.
      kit::announce(reveal_, revealedAnnouncement(), [row = QPointer(this)] { return row && row->isRevealed(); });
    } else if (pressed) {
      kit::announce(reveal_, revealName);
    }
  }
  if (hidden) kit::withdrawAnnouncement(this, revealedAnnouncement());

  // expanded_ survives hiding, so a value that was expanded comes back expanded when it is
  // revealed again.
  expand_->setVisible(long_ && !hidden);
  expand_->setSymbol(expanded_ ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"));
  expand_->setToolTip(expanded_ ? QStringLiteral("Collapse") : QStringLiteral("Show all"));
  expand_->setAccessibleName((expanded_ ? QStringLiteral("Collapse ") : QStringLiteral("Show all of ")) + valueName());

  copy_->setSymbol(didCopy_ ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"));
  const QString copyName = didCopy_ ? QStringLiteral("Copied") : QStringLiteral("Copy ") + valueName();
  // "Copied" is news to the one who pressed; its return to "Copy …" is not.
  if (didCopy_) {
    kit::setSpokenName(copy_, copyName);
  } else {
    copy_->setAccessibleName(copyName);
  }
  // The number of lines may have changed, so the surrounding layout has to ask for the height
  // again.
  updateGeometry();
}

}  // namespace talvo::mac
