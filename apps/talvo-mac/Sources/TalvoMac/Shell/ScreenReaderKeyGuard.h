#pragma once
// While a screen reader listens, the keypad is its own (review keys, Where Am
// I on keypad Enter). Qt's bridge asks the reader about every key and hands
// the key to the app anyway when the answer is late, so a reader's keypad
// Enter would press a sheet's default button or send a draft, and its review
// keys would move a list's selection. Such keys stop here; Return and the
// keypad's digits still reach the app, and without a reader the keypad works.
#include <functional>

#include <QObject>

class QKeyEvent;

namespace talvo::mac {

class ScreenReaderKeyGuard : public QObject {
 public:
  /// `readerListening` says whether an assistive tool listens now
  /// (QAccessible::isActive when omitted).
  explicit ScreenReaderKeyGuard(std::function<bool()> readerListening = {}, QObject* parent = nullptr);

  /// A keypad key a screen reader's desktop layout takes for its own.
  static bool isReadersKey(const QKeyEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool()> readerListening_;
};

}  // namespace talvo::mac
