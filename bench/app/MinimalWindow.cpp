// The yardstick of the app's start-up and idle figures: a Qt Widgets program
// that opens one QMainWindow of the app's size and reports its first paint
// exactly as the app does when TALVO_MAC_REPORT_FIRST_PAINT is set.
#include <cstdio>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>

namespace {

class Watcher : public QObject {
 public:
  explicit Watcher(QWidget& window) : window_(&window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == window_) {
      QCoreApplication::instance()->removeEventFilter(this);
      const bool handled = watched->event(event);
      std::fputs("first paint\n", stderr);
      std::fflush(stderr);
      return handled;
    }
    return false;
  }

 private:
  QWidget* window_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Minimal"));
  window.resize(1040, 740);
  Watcher watcher(window);
  if (qEnvironmentVariableIsSet("TALVO_MAC_REPORT_FIRST_PAINT")) app.installEventFilter(&watcher);
  window.show();
  window.raise();
  window.activateWindow();
  return QApplication::exec();
}
