#include "TalvoMac/Shell/ScreenReaderKeyGuard.h"

#include <algorithm>

#include <QByteArray>
#include <QKeyEvent>

#include <xcb/xcb.h>

namespace talvo::mac {

namespace {

// The keyboard's Num Lock modifier in the window system's state (Mod2 in
// every standard X and xkb keymap).
constexpr quint32 kNumLockModifier = 0x10;
// Keys kept to match the bridge's copies against; it hands them on in order,
// and drops the ones the reader takes.
constexpr std::size_t kArrivalsKept = 64;

bool typesCharacters(const QKeyEvent& event) {
  const QString text = event.text();
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

}  // namespace

ScreenReaderKeyGuard::ScreenReaderKeyGuard(std::function<bool()> readerRunning,
                                           std::shared_ptr<kit::AsyncClock> clock, QObject* parent)
    : QObject(parent),
      readerRunning_(std::move(readerRunning)),
      clock_(clock ? std::move(clock) : kit::AsyncClock::system()) {}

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

bool ScreenReaderKeyGuard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* generic = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t kind = generic->response_type & 0x7f;
  if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
  const auto* key = static_cast<const xcb_key_press_event_t*>(message);
  arrivals_.push_back({kind == XCB_KEY_PRESS ? QEvent::KeyPress : QEvent::KeyRelease, key->detail,
                       clock_->monotonicNow()});
  if (arrivals_.size() > kArrivalsKept) arrivals_.pop_front();
  return false;
}

bool ScreenReaderKeyGuard::answeredInTime(const QKeyEvent& event) {
  const auto match = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& arrival) {
    return arrival.type == event.type() && arrival.scanCode == event.nativeScanCode();
  });
  if (match == arrivals_.end()) return false;
  const bool inTime = clock_->monotonicNow() - match->at < bridgeWait;
  // The keys before it were the reader's, or came on already.
  arrivals_.erase(arrivals_.begin(), match + 1);
  return inTime;
}

bool ScreenReaderKeyGuard::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) {
    return QObject::eventFilter(watched, event);
  }
  const auto& key = *static_cast<QKeyEvent*>(event);
  if (!isReadersKey(key) || !readerRunning_ || !readerRunning_()) return false;
  // No shortcut acts on a key the reader may take: the widget is left to it.
  if (type == QEvent::ShortcutOverride) return true;
  // Straight from the window system: the bridge asked the reader nothing.
  if (event->spontaneous()) return false;
  return !answeredInTime(key);
}

}  // namespace talvo::mac
