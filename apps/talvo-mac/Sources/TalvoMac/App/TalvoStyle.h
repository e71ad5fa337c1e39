#pragma once
// The app's widget style: Fusion under Talvo's palette and glass.
class QApplication;

namespace talvo::mac {

/// Installs the style on the application; call once, before any window shows.
void installTalvoStyle(QApplication& app);

}  // namespace talvo::mac
