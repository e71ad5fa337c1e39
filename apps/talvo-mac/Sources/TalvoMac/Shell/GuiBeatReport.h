#pragma once
// For stall measurements: with TALVO_MAC_REPORT_GUI_BEAT set (any value), a
// 2 ms timer beats on the GUI thread and, once a second, the app writes
// "gui beat worst N ms at T, R ms running, W ms waiting for a core" and a
// line feed to standard error: the longest gap between two beats since the
// last line, when it ended (seconds on the monotonic clock, as
// `perf record -k CLOCK_MONOTONIC` stamps its samples), and how much of it the
// GUI thread ran and waited for a core (the rest it was blocked or asleep).
// Off by default.
namespace talvo::mac::GuiBeatReport {

inline constexpr const char* variable = "TALVO_MAC_REPORT_GUI_BEAT";
inline constexpr const char* prefix = "gui beat worst ";

/// Starts the beat when the environment asks for it.
void installFromEnvironment();

}  // namespace talvo::mac::GuiBeatReport
