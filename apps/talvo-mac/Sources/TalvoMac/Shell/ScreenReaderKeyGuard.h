#pragma once
// While a screen reader runs, some keypad keys may be its own: with Num Lock
// off, a reader's desktop layout reviews the screen with the keypad's
// navigation keys and says where the focus is on keypad Enter; its laptop
// layout leaves them all to the app. Which layout runs, the app cannot know:
// the reader's answer for each key says it. Qt's bridge asks the reader about
// every key and drops the ones it takes; it hands the others to the app once
// the reader has answered, and also, after waiting 100 ms for one, that one and
// every other it still waits on. Only those unanswered keys stop here: acting
// on them could press a sheet's default button, send a draft or move a list's
// selection under a reader that took them. A key the reader answered for in time, one the
// bridge did not ask about (it asks nothing while no reader listens) and a
// keypad key that types a character (a digit with Num Lock on, + - * /) reach
// the app as they are.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include "TalvoKit/Support/AsyncClock.h"

class QKeyEvent;

namespace talvo::mac {

class ScreenReaderKeyGuard : public QObject, public QAbstractNativeEventFilter {
 public:
  /// How long Qt's bridge waits for the reader's answer about a key before it
  /// hands the key to the app anyway.
  static constexpr std::chrono::milliseconds bridgeWait{100};

  /// `readerRunning` says whether a screen reader runs now; the live clock when `clock` is null.
  explicit ScreenReaderKeyGuard(std::function<bool()> readerRunning, std::shared_ptr<kit::AsyncClock> clock = {},
                                QObject* parent = nullptr);

  /// A keypad key a screen reader's desktop layout takes for its own.
  static bool isReadersKey(const QKeyEvent& event);

  /// Notes when each key press and release came from the window system
  /// (install with QCoreApplication::installNativeEventFilter).
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Arrival {
    QEvent::Type type;
    quint32 scanCode;
    kit::AsyncClock::Instant at;
    bool handedOnUnanswered = false;
  };
  /// Whether the bridge handed `event` on within its wait: the reader answered and left it.
  bool answeredInTime(const QKeyEvent& event);

  /// The key last judged and where, while it goes on from the window to the
  /// widget it hands it to, and from a widget to its parents.
  struct Judged {
    const QEvent* event = nullptr;
    QPointer<QObject> watched;
    bool leftToTheApp = true;
  };
  bool passedOn(const QObject* watched, const QEvent* event) const;

  std::function<bool()> readerRunning_;
  Judged judged_;
  std::shared_ptr<kit::AsyncClock> clock_;
  /// The last keys from the window system, oldest first.
  std::deque<Arrival> arrivals_;
};

}  // namespace talvo::mac
