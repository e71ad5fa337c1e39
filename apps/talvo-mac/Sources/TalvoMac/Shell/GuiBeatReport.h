#pragma once
// For stall measurements: with TALVO_MAC_REPORT_GUI_BEAT set (any value), a
// 2 ms timer beats on the GUI thread and, once a second, the app writes
// "gui beat worst N ms" and a line feed to standard error: the longest gap
// between two beats since the last line. Off by default.
namespace talvo::mac::GuiBeatReport {

inline constexpr const char* variable = "TALVO_MAC_REPORT_GUI_BEAT";
inline constexpr const char* prefix = "gui beat worst ";

/// Starts the beat when the environment asks for it.
void installFromEnvironment();

}  // namespace talvo::mac::GuiBeatReport
