/*
 * Measures how far a widget's top lies above the central area of its main window and signals when
 * that distance changes. Events from the widget, its window and the central widget ask for a
 * measurement, which runs once control is back in the event loop. Each measurement first checks
 * which window and central widget to watch.
 */
#include "TalvoMac/Style/SidebarTitlebarInset.h"

#include <QEvent>
#include <QMainWindow>
#include <QTimer>
#include <QWidget>

namespace talvo::mac {

SidebarTitlebarInset::SidebarTitlebarInset(QWidget* measured) : QObject(measured), measured_(measured) {
  measured->installEventFilter(this);
  watchWindow();
  scheduleMeasurement();
}

void SidebarTitlebarInset::watchWindow() {
  QWidget* window = measured_ ? measured_->window() : nullptr;
  auto* main = qobject_cast<QMainWindow*>(window);
  QWidget* central = main ? main->centralWidget() : nullptr;
  if (window_ != window) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    // The measured widget has its filter from the constructor; skipping it here and on removal
    // keeps that one in place.
    if (window_ && window_ != measured_) window_->installEventFilter(this);
  }
  if (central_ != central) {
    if (central_ && central_ != measured_) central_->removeEventFilter(this);
    central_ = central;
    // Tool bars shown, hidden or moved shift the central area.
    if (central_ && central_ != measured_) central_->installEventFilter(this);
  }
}

bool SidebarTitlebarInset::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
      if (watched == measured_) watchWindow();
      scheduleMeasurement();
      break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::LayoutRequest:
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
      scheduleMeasurement();
      break;
    default:
      break;
  }
  // Events are only observed, so they go on to their widgets.
  return false;
}

void SidebarTitlebarInset::scheduleMeasurement() {
  // A burst of events, such as the many resizes of one layout pass, leads to a single measurement.
  if (measurementScheduled_) return;
  measurementScheduled_ = true;
  QTimer::singleShot(0, this, [this] { measure(); });
}

void SidebarTitlebarInset::measure() {
  measurementScheduled_ = false;
  if (!measured_) return;
  // Moving an ancestor to another window sends the measured widget no ParentChange, so the window
  // is looked up again.
  watchWindow();
  auto* main = qobject_cast<QMainWindow*>(window_.data());
  // Not in a main window (yet): nothing to measure, nothing written.
  if (!main || !central_ || main == measured_) return;
  ++measurements_;
  const int widgetTop = measured_->mapTo(main, QPoint(0, 0)).y();
  const int centralTop = central_->mapTo(main, QPoint(0, 0)).y();
  // With the widget at 0 and the central area at 52 the inset is 52; a widget starting lower than
  // the central area gets 0.
  const int inset = qMax(0, centralTop - widgetTop);
  if (reportedInset_ == inset) return;
  reportedInset_ = inset;
  Q_EMIT insetChanged(inset);
}

}  // namespace talvo::mac
