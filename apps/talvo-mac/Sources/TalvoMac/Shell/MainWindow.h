#pragma once
// The app's one main window, "main": the content view, the "Talvo" menu
// with "Set Up Talvo…" and Quit. Closing it only hides it; the tray stays.
// Titled "Talvo", or "Set Up Talvo" while it shows the setup guide.
#include <functional>

#include <QMainWindow>
#include <QMargins>
#include <QRect>

#include "TalvoMac/Window/ContentView.h"

class QAction;

namespace talvo::mac {

class AppModel;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr QSize minimumContentSize{760, 480};
  static constexpr QSize defaultSize{1040, 740};
  /// Room kept around the content for the window manager's title bar and borders.
  static constexpr QMargins frameAllowance{8, 40, 8, 8};

  /// Where the window first opens on a screen whose free area (panels left out)
  /// is `available`: the default size, smaller where the area less the frame's
  /// allowance is, never below `minimum`; centred, its top-left never outside.
  static QRect firstGeometry(const QRect& available, QSize minimum);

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
