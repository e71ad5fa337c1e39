#include "TalvoMac/Conversation/ComposerTextView.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QScrollBar>

#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoTextStyle.h"

namespace talvo::mac {

ComposerTextView::ComposerTextView(QWidget* parent) : QPlainTextEdit(parent) {
  setAccessibleName(QStringLiteral("Message"));
  setFrameShape(QFrame::NoFrame);
  setFont(textFont(TextStyle::body));
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setTabChangesFocus(true);
  // No background of its own: the composer's card shows through.
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  // A thin scroller without arrows that fits the short field, drawn over
  // the text's margin.
  // The handle's colour is written into the sheet, which is set again for
  // each appearance: a sheet keeps the colours it was polished with.
  const auto styleScroller = [scroller = verticalScrollBar()] {
    scroller->setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; border: none; }"
            "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 12px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(TalvoPalette::color(TalvoPalette::Role::text3).name(QColor::HexArgb)));
  };
  styleScroller();
  Appearance::whenChanged(verticalScrollBar(), styleScroller);
  document()->setDocumentMargin(4);
  setViewportMargins(5, 4, 5, 4);
  QPalette colors = palette();
  colors.setColor(QPalette::Base, Qt::transparent);
  setPalette(colors);
}

void ComposerTextView::keyPressEvent(QKeyEvent* event) {
  const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (!isReturn || composing_) {
    QPlainTextEdit::keyPressEvent(event);
    return;
  }
  event->accept();
  if (isReadOnly()) return;
  if (event->modifiers() & Qt::ShiftModifier) {
    insertPlainText(QStringLiteral("\n"));
    return;
  }
  // Alt, Control or Meta held: still a send.
  if (onSend) onSend();
}

void ComposerTextView::inputMethodEvent(QInputMethodEvent* event) {
  composing_ = !event->preeditString().isEmpty();
  QPlainTextEdit::inputMethodEvent(event);
}

void ComposerTextView::focusOutEvent(QFocusEvent* event) {
  // Leaving the field ends any composition.
  composing_ = false;
  QPlainTextEdit::focusOutEvent(event);
}

}  // namespace talvo::mac
