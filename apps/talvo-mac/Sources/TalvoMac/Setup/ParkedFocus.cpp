#include "TalvoMac/Setup/ParkedFocus.h"

#include <QApplication>

namespace talvo::mac {

void ParkedFocus::parkIfIn(QWidget* scope) {
  QWidget* focused = QApplication::focusWidget();
  if (focused == nullptr || !scope->isEnabled() || (focused != scope && !scope->isAncestorOf(focused))) return;
  parked_ = focused;
  focused->clearFocus();
}

void ParkedFocus::restore() {
  QWidget* parked = parked_;
  if (parked == nullptr || !parked->isEnabled()) return;
  parked_ = nullptr;
  if (parked->isVisible() && QApplication::focusWidget() == nullptr) parked->setFocus(Qt::OtherFocusReason);
}

}  // namespace talvo::mac
