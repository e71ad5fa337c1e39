#pragma once
// The one way the app quits: Quit in a menu, the tray panel's Quit, SIGTERM.

namespace talvo::mac {

/// Ends the event loop without asking any window: a sheet that refuses its
/// close (a command running) must not hold the quit back, nor drop it.
void quitApplication();

}  // namespace talvo::mac
