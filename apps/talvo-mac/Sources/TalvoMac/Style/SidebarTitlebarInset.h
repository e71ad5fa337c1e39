#pragma once
// How far a widget's top lies above the main window's central area (the part
// below the menu bar and tool bars): a sidebar that reaches up beside the tool
// bar starts its own content that much lower. Window decorations belong to the
// window manager and never cover content, so only the window's own bars count.
// 0 for a widget inside the central area. Layout bursts collapse into one
// measurement, queued to the next turn of the event loop; insetChanged is
// emitted only when the value changes.
#include <optional>

#include <QObject>
#include <QPointer>

class QWidget;

namespace talvo::mac {

class SidebarTitlebarInset : public QObject {
  Q_OBJECT
 public:
  /// Measures `measured` for as long as both live.
  explicit SidebarTitlebarInset(QWidget* measured);

  /// The inset last reported; nothing before the first measurement in a window.
  std::optional<int> inset() const { return reportedInset_; }
  /// Measurements run so far (bursts coalesce; for diagnostics).
  int measurementCount() const { return measurements_; }

  void scheduleMeasurement();

 Q_SIGNALS:
  void insetChanged(int inset);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void measure();
  void watchWindow();

  QPointer<QWidget> measured_;
  QPointer<QWidget> window_;
  QPointer<QWidget> central_;
  std::optional<int> reportedInset_;
  bool measurementScheduled_ = false;
  int measurements_ = 0;
};

}  // namespace talvo::mac
