#pragma once
// The composer's text field: plain text, Return sends, Shift+Return breaks
// the line, and a Return that ends an input method's composition never sends.
#include <functional>

#include <QPlainTextEdit>

namespace talvo::mac {

class ComposerTextView : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ComposerTextView(QWidget* parent = nullptr);

  /// Called for Return or Enter; none: the key does nothing.
  std::function<void()> onSend;

  /// An input method is composing text (preedit shown, not committed yet).
  bool isComposing() const { return composing_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool composing_ = false;
};

}  // namespace talvo::mac
