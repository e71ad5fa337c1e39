#include "TalvoMac/App/LaunchGate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace talvo::mac {

LaunchGate::LaunchGate(std::shared_ptr<kit::AsyncClock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

void LaunchGate::hold(std::function<void()> start) {
  if (open_) {
    start();
    return;
  }
  held_.push_back(std::move(start));
}

void LaunchGate::open() {
  if (open_) return;
  open_ = true;
  if (window_) QCoreApplication::instance()->removeEventFilter(this);
  // Each start only queues its work, so nothing runs inside the paint that opened the gate.
  const std::vector<std::function<void()>> held = std::exchange(held_, {});
  for (const auto& start : held) start();
}

void LaunchGate::openAfterFirstPaint(QWidget& window) {
  if (open_) return;
  window_ = &window;
  // Children paint without the window seeing an event: watch the application.
  QCoreApplication::instance()->installEventFilter(this);
  const QPointer self(this);
  clock_->singleShot(deadline, this, [self] {
    if (self) self->open();
  });
}

bool LaunchGate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && watched->isWidgetType() && window_ &&
      static_cast<QWidget*>(watched)->window() == window_) {
    open();
  }
  return false;
}

}  // namespace talvo::mac
