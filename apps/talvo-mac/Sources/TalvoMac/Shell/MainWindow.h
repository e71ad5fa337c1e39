#pragma once
// The app's one main window, "main": the content view, the "Talvo" menu
// with "Set Up Talvo…" and Quit. Closing it only hides it; the tray stays.
// Titled "Talvo", or "Set Up Talvo" while it shows the setup guide.
#include <functional>

#include <QMainWindow>

#include "TalvoMac/Window/ContentView.h"

class QAction;

namespace talvo::mac {

class AppModel;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr QSize minimumContentSize{760, 480};
  static constexpr QSize defaultSize{1040, 740};

  /// `quit` ends the app (the application's quit unless given).
  explicit MainWindow(AppModel& app, std::function<void()> quit = {}, ContentServices services = {},
                      QWidget* parent = nullptr);

  ContentView& content() const { return *content_; }
  QAction* setUpAction() const { return setUp_; }
  QAction* quitAction() const { return quit_; }

  /// Shows the window (also after it was closed), un-minimised, raised and active.
  void showMain();
  /// Presents the setup guide and shows the window.
  void presentSetup();

 private:
  AppModel& app_;
  ContentView* content_;
  QAction* setUp_;
  QAction* quit_;
};

}  // namespace talvo::mac
