#include "TalvoMac/Shell/ScreenReaderKeyGuard.h"

#include <QAccessible>
#include <QKeyEvent>

namespace talvo::mac {

ScreenReaderKeyGuard::ScreenReaderKeyGuard(std::function<bool()> readerListening, QObject* parent)
    : QObject(parent),
      readerListening_(readerListening ? std::move(readerListening) : std::function<bool()>(&QAccessible::isActive)) {}

bool ScreenReaderKeyGuard::isReadersKey(const QKeyEvent& event) {
  if (!event.modifiers().testFlag(Qt::KeypadModifier)) return false;
  switch (event.key()) {
    case Qt::Key_Enter:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Clear:
    case Qt::Key_Insert:
    case Qt::Key_Delete:
    case Qt::Key_Plus:
    case Qt::Key_Minus:
    case Qt::Key_Asterisk:
    case Qt::Key_Slash:
      return true;
    default:
      return false;
  }
}

bool ScreenReaderKeyGuard::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) {
    return QObject::eventFilter(watched, event);
  }
  return isReadersKey(*static_cast<QKeyEvent*>(event)) && readerListening_();
}

}  // namespace talvo::mac
