#pragma once
// Snapshot mode for automated screenshots: with TALVO_MAC_SNAPSHOT set (to a
// file path, any value), a picture of the main window is saved there as PNG
// 10 seconds after launch and the app quits: status 0 when the file was
// written, 1 when it could not be (automation must not take a missing
// picture for success). Without a window to draw it says so on standard
// error and keeps running.
#include <chrono>
#include <optional>

#include <QList>
#include <QString>

class QWidget;

namespace talvo::mac::AppSnapshot {

inline constexpr const char* variable = "TALVO_MAC_SNAPSHOT";
inline constexpr std::chrono::seconds delay{10};

struct Outcome {
  /// The status to quit with; none: keep running.
  std::optional<int> exitCode;
  /// What goes to standard error; empty on success.
  QString message;
};

/// The first window titled exactly "Talvo", else the first main window, among `windows` in their order.
QWidget* pickWindow(const QList<QWidget*>& windows);
/// Draws the picked window and writes it to `path`.
Outcome take(const QList<QWidget*>& windows, const QString& path);

/// Schedules the snapshot when the environment asks for one: after `delay`,
/// take() over the application's windows, print its message, and quit with
/// its status when it has one.
void scheduleFromEnvironment();

}  // namespace talvo::mac::AppSnapshot
