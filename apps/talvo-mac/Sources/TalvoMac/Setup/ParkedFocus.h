#pragma once

#include <QPointer>
#include <QWidget>

namespace talvo::mac {

/// Keeps the keyboard's place while a control is disabled for a moment (a
/// tools lookup): a disabled control hands the focus on to the next stop, a
/// button Return would press or the tab bar. Parked instead, the focus comes
/// back to the control once it works again.
class ParkedFocus {
 public:
  /// Before `scope` (a control, or a form holding it) is disabled: takes the
  /// focus off it, onto its window, when it is on it or inside it.
  void parkIfIn(QWidget* scope);
  /// After it is enabled again: gives the focus back, unless the user has
  /// put it somewhere else meanwhile.
  void restore();

 private:
  QPointer<QWidget> parked_;
};

}  // namespace talvo::mac
