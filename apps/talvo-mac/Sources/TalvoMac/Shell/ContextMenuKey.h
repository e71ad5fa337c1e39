#pragma once
// Shift+F10 opens the context menu of the widget with the keyboard focus, as
// the Menu key does: the window system turns only the Menu key into a
// context menu request, and keyboard users (screen reader users above all)
// reach for either.
#include <QObject>

namespace talvo::mac {

class ContextMenuKey : public QObject {
  Q_OBJECT
 public:
  /// Watches every widget of the application for as long as it lives.
  explicit ContextMenuKey(QObject* parent = nullptr);
  ~ContextMenuKey() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace talvo::mac
