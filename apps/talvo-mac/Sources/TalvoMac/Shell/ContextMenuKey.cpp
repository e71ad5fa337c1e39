#include "TalvoMac/Shell/ContextMenuKey.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QWidget>

namespace talvo::mac {

ContextMenuKey::ContextMenuKey(QObject* parent) : QObject(parent) { qApp->installEventFilter(this); }

ContextMenuKey::~ContextMenuKey() {
  if (qApp) qApp->removeEventFilter(this);
}

bool ContextMenuKey::eventFilter(QObject* watched, QEvent* event) {
  // A key reaches the window first, then the focus widget: only the widget's copy counts.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_F10 || (key->modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (!widget->isEnabled()) return true;
  // Where the Menu key's request points: a text field's caret, else the widget's middle.
  const QPoint at = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
  QContextMenuEvent request(QContextMenuEvent::Keyboard, at, widget->mapToGlobal(at), key->modifiers());
  // Unanswered, the request goes on to the parents, as any context menu request does.
  QApplication::sendEvent(widget, &request);
  return true;
}

}  // namespace talvo::mac
