#include "TalvoMac/Shell/ScreenReaderKeyGuard.h"

#include <algorithm>

#include <QKeyEvent>

namespace talvo::mac {

namespace {

// The keyboard's Num Lock modifier in the window system's state (Mod2 in
// every standard X and xkb keymap).
constexpr quint32 kNumLockModifier = 0x10;

bool typesCharacters(const QKeyEvent& event) {
  const QString text = event.text();
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

}  // namespace

ScreenReaderKeyGuard::ScreenReaderKeyGuard(std::function<bool()> readerRunning, QObject* parent)
    : QObject(parent), readerRunning_(std::move(readerRunning)) {}

bool ScreenReaderKeyGuard::isReadersKey(const QKeyEvent& event) {
  if (!event.modifiers().testFlag(Qt::KeypadModifier) || typesCharacters(event)) return false;
  switch (event.key()) {
    // Keypad keys that only come as these with Num Lock off.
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
      return true;
    // The same with Num Lock on or off; a reader takes it only with Num Lock off.
    case Qt::Key_Enter:
      return (event.nativeModifiers() & kNumLockModifier) == 0;
    default:
      return false;
  }
}

bool ScreenReaderKeyGuard::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) {
    return QObject::eventFilter(watched, event);
  }
  return isReadersKey(*static_cast<QKeyEvent*>(event)) && readerRunning_ && readerRunning_();
}

}  // namespace talvo::mac
