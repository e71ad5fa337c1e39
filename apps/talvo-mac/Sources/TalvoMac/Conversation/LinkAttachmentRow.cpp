/*
 * Presents one link as a card that behaves as a single button. The constructor builds the symbol,
 * title and trailing hint as children that let the mouse through, so presses, releases and the
 * cursor belong to the card. A left click, Space, Return, Enter, the first menu entry and the
 * accessible press lead to open(), which hands the link to the actions object. That object is held
 * by a QPointer and may go away before the card does.
 */
#include "TalvoMac/Conversation/LinkAttachmentRow.h"

#include <QContextMenuEvent>
#include <QFileInfo>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Style/MenuHighlight.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoTextStyle.h"

namespace talvo::mac {

LinkAttachmentRow::LinkAttachmentRow(kit::LedgerEvent::LinkAttachment link, AttachmentActions& actions,
                                     QWidget* parent)
    : AttachmentCard(parent), link_(std::move(link)), actions_(&actions) {
  // Decides the trailing symbol and the hint: a files link is shown in Files, other links are
  // opened.
  const bool files = link_.isFilesLink();
  const auto glow = [] { return TalvoPalette::glow(); };

  auto* symbol = new SymbolView(icon(link_), 16, glow);
  symbol->setObjectName(QStringLiteral("LinkIcon"));
  // A fixed column of 18 around the symbol makes titles start at the same place from card to card.
  auto* symbolFrame = new QWidget;
  symbolFrame->setFixedWidth(18);
  auto* frameLayout = new QHBoxLayout(symbolFrame);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  frameLayout->addWidget(symbol, 0, Qt::AlignCenter);

  title_ = new ElidedTextLabel;
  title_->setObjectName(QStringLiteral("LinkTitle"));
  title_->setFont(textFont(TextStyle::body, QFont::Medium));
  title_->setText(QString::fromStdString(link_.title()));
  title_->setMaxLines(1);
  title_->setElideMode(Qt::ElideMiddle);
  // A selectable title would treat the mouse as text selection; here the press is meant for the
  // card.
  title_->setSelectable(false);
  title_->setColor(glow);

  // The symbol at the caption's size.
  const int captionSize = QFontInfo(textFont(TextStyle::caption, QFont::DemiBold)).pixelSize();
  auto* trailing = new SymbolView(files ? QStringLiteral("magnifyingglass") : QStringLiteral("arrow.up.right"),
                                  captionSize, [] { return TalvoPalette::text2(); });
  trailing->setObjectName(QStringLiteral("LinkTrailing"));

  for (QWidget* part : {static_cast<QWidget*>(symbolFrame), static_cast<QWidget*>(title_),
                        static_cast<QWidget*>(trailing)}) {
    // Keeps mouse events off the children, so that the card gets both press and release and tests
    // them against its own rect().
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(8);
  row->addWidget(symbolFrame, 0, Qt::AlignVCenter);
  row->addWidget(title_, 1, Qt::AlignVCenter);
  row->addWidget(trailing, 0, Qt::AlignVCenter);
  setMinimumHeight(36);

  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  // One button to assistive tools too: Press opens the link as a click does.
  kit::setAccessibleElement(this, {QAccessible::Button, [this] { open(); }, {}});
  setAccessibleName(QString::fromStdString(link_.title()));
  // A files link gets a fixed phrase; another link shows its encoded address, which goes through
  // plainToolTip() for the tooltip.
  const QString hint = files ? QStringLiteral("Show in Files") : link_.url.toString(QUrl::FullyEncoded);
  setToolTip(files ? hint : plainToolTip(hint));
  // Read as it is, not as the tooltip's markup.
  setAccessibleDescription(hint);
}

// Judges a files link by its name alone, without looking at the disk: "/a/report.pdf" gives "doc",
// "/a/Photos/" loses its slash and gives "folder". A path of slashes only ends up empty, which has
// no suffix and counts as a folder too.
QString LinkAttachmentRow::icon(const kit::LedgerEvent::LinkAttachment& link) {
  if (link.isFilesLink()) {
    QString path = link.url.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    // Taking the last component keeps a dot in a parent folder out of the decision: "/v1.2/notes"
    // is judged as "notes".
    const QString last = path.section(QLatin1Char('/'), -1);
    return QFileInfo(last).suffix().isEmpty() ? QStringLiteral("folder") : QStringLiteral("doc");
  }
  const QString scheme = link.url.scheme().toLower();
  if (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) return QStringLiteral("safari");
  return QStringLiteral("arrow.up.forward.app");
}

QMenu* LinkAttachmentRow::makeContextMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->addAction(link_.isFilesLink() ? QStringLiteral("Show in Files") : QStringLiteral("Open"), this,
                  &LinkAttachmentRow::open);
  menu->addAction(QStringLiteral("Copy Link"), this, [this] {
    // Null once the actions object is destroyed; the entry then does nothing.
    if (actions_) actions_->copyLink(link_);
  });
  return menu;
}

void LinkAttachmentRow::open() {
  if (actions_) actions_->open(link_);
}

void LinkAttachmentRow::mousePressEvent(QMouseEvent* event) {
  // Pressing another button overwrites the flag and so cancels a click that was under way.
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void LinkAttachmentRow::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs a left press and a left release inside the card; dragging out before letting go
  // cancels it. The result is kept in a local because the flag is reset before open() runs.
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (click) open();
}

void LinkAttachmentRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    open();
    return;
  }
  // Other keys keep the card's usual handling, since open() is bound to these three only.
  AttachmentCard::keyPressEvent(event);
}

void LinkAttachmentRow::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
  // With no pointer over the menu, a keyboard user needs an entry highlighted to start from.
  if (event->reason() == QContextMenuEvent::Keyboard) highlightFirstPickable(*menu);
}

}  // namespace talvo::mac
