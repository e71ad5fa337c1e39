#include "TalvoMac/Shell/ScreenReaderKeyGuard.h"

#include <algorithm>

#include <QByteArray>
#include <QKeyEvent>
#include <QWidget>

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
  const bool inTime = !match->handedOnUnanswered && clock_->monotonicNow() - match->at < bridgeWait;
  // The keys before it were the reader's, or came on already.
  arrivals_.erase(arrivals_.begin(), match + 1);
  // Giving up on one key, the bridge hands on every key it still waits on.
  if (!inTime) {
    for (Arrival& arrival : arrivals_) arrival.handedOnUnanswered = true;
  }
  return inTime;
}

bool ScreenReaderKeyGuard::passedOn(const QObject* watched, const QEvent* event) const {
  const auto* widget = qobject_cast<const QWidget*>(watched);
  const QObject* before = judged_.watched.data();
  if (judged_.event != event || widget == nullptr || before == nullptr) return false;
  // A window hands its key on to a widget (the focused one, an open popup's, a grabber).
  if (before->isWindowType()) return true;
  // Strictly a parent: a new key may come at the last one's address to the same widget.
  const auto* child = qobject_cast<const QWidget*>(before);
  return child != nullptr && widget != child && widget->isAncestorOf(child);
}

bool ScreenReaderKeyGuard::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) {
    return QObject::eventFilter(watched, event);
  }
  const auto& key = *static_cast<QKeyEvent*>(event);
  bool leftToTheApp = true;
  if (type != QEvent::ShortcutOverride) {
    // A key goes from its window to the focused widget, and on to the widget's
    // parents when it leaves it, no longer marked as from the window system:
    // it is judged once, at its first stop. Straight from the window system,
    // the bridge asked the reader nothing. Every key the bridge hands on
    // settles its own arrival, whatever the key, so that a later press of the
    // same key is never judged by this one's.
    if (!passedOn(watched, event)) {
      judged_.leftToTheApp = event->spontaneous() || answeredInTime(key);
    }
    judged_.event = event;
    judged_.watched = watched;
    leftToTheApp = judged_.leftToTheApp;
  }
  if (!isReadersKey(key) || !readerRunning_ || !readerRunning_()) return false;
  // No shortcut acts on a key the reader may take: the widget is left to it.
  if (type == QEvent::ShortcutOverride) return true;
  // Held here, the key goes no further: a later key at its address starts afresh.
  if (!leftToTheApp) judged_ = {};
  return !leftToTheApp;
}

}  // namespace talvo::mac
