#pragma once
// While a screen reader runs, some keypad keys are its own: with Num Lock off,
// the keypad's navigation keys review the screen and keypad Enter says where
// the focus is. Qt's bridge asks the reader about every key and hands the key
// to the app anyway when the answer is late, so a reader's keypad Enter would
// press a sheet's default button or send a draft, and its review keys would
// move a list's selection. Such keys stop here. A key that types a character
// (a digit with Num Lock on, + - * /) always reaches the app, and without a
// reader the keypad works as it is.
#include <functional>

#include <QObject>

class QKeyEvent;

namespace talvo::mac {

class ScreenReaderKeyGuard : public QObject {
 public:
  /// `readerRunning` says whether a screen reader runs now.
  explicit ScreenReaderKeyGuard(std::function<bool()> readerRunning, QObject* parent = nullptr);

  /// A keypad key a screen reader's desktop layout takes for its own.
  static bool isReadersKey(const QKeyEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool()> readerRunning_;
};

}  // namespace talvo::mac
