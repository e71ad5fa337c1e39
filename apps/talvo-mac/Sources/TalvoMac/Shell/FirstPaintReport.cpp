#include "TalvoMac/Shell/FirstPaintReport.h"

#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace talvo::mac::FirstPaintReport {

namespace {

/// Watches every event until the first paint of the window or a child, then goes away.
class Watcher : public QObject {
 public:
  explicit Watcher(QWidget& window) : QObject(qApp), window_(&window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // After the paint went through, so the line follows the drawing.
    if (event->type() == QEvent::Paint && watched->isWidgetType() && window_ &&
        static_cast<QWidget*>(watched)->window() == window_) {
      QCoreApplication::instance()->removeEventFilter(this);
      const bool handled = watched->event(event);
      std::fwrite(line, 1, std::strlen(line), stderr);
      std::fflush(stderr);
      deleteLater();
      return handled;
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
};

}  // namespace

void installFromEnvironment(QWidget& window) {
  if (!qEnvironmentVariableIsSet(variable)) return;
  QCoreApplication::instance()->installEventFilter(new Watcher(window));
}

}  // namespace talvo::mac::FirstPaintReport
