#pragma once
// For start-up measurements: with TALVO_MAC_REPORT_FIRST_PAINT set (any
// value), the app writes "first paint" and a line feed to standard error as
// soon as anything of the main window has been painted. Off by default.
class QWidget;

namespace talvo::mac::FirstPaintReport {

inline constexpr const char* variable = "TALVO_MAC_REPORT_FIRST_PAINT";
inline constexpr const char* line = "first paint\n";

/// Watches `window` and its children when the environment asks for it.
void installFromEnvironment(QWidget& window);

}  // namespace talvo::mac::FirstPaintReport
