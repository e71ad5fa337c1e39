#include "TalvoMac/Setup/ParkedFocus.h"

#include <QWidget>

namespace talvo::mac {

// The window's own focus child, not the application's: while a picker's list
// is open the list holds the keyboard, and the picker takes it back on close.
// The window itself holds the place meanwhile: with no focus child at all, the
// window coming back to the front would hand the keyboard to its first stop.
void ParkedFocus::parkIfIn(QWidget* scope) {
  QWidget* window = scope->window();
  QWidget* focused = window->focusWidget();
  if (focused == nullptr || !scope->isEnabled() || (focused != scope && !scope->isAncestorOf(focused))) return;
  parked_ = focused;
  window->setFocus(Qt::OtherFocusReason);
}

void ParkedFocus::restore() {
  QWidget* parked = parked_;
  if (parked == nullptr || !parked->isEnabled()) return;
  parked_ = nullptr;
  QWidget* holder = parked->window()->focusWidget();
  if (parked->isVisible() && (holder == nullptr || holder == parked->window())) parked->setFocus(Qt::OtherFocusReason);
}

}  // namespace talvo::mac
