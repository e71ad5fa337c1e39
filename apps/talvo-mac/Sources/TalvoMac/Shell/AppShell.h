#pragma once
// The app's entry: one instance per desktop session, the one AppModel, the
// main window and the tray icon with its panel, and the snapshot mode.
#include <functional>
#include <memory>
#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include "TalvoMac/App/AppEnvironment.h"
#include "TalvoMac/Window/ContentView.h"
#include "TalvoMac/Window/HostMenuView.h"

namespace talvo::mac {

class AppModel;
class ContextMenuKey;
class MacActionsService;
class MainWindow;
class TrayIcon;

struct AppShellOptions {
  /// Starts the update checker's loop (the app's one checker).
  bool checkForUpdates = true;
  /// Ends the app; the application's quit unless given.
  std::function<void()> quit;
  /// The window's and the tray panel's seams.
  ContentServices content;
  HostMenuServices menu;
};

class AppShell : public QObject {
  Q_OBJECT
 public:
  using Options = AppShellOptions;

  /// Builds the app model over `environment`, then the window and the tray
  /// icon; shows nothing yet.
  explicit AppShell(AppEnvironment environment, Options options = {}, QObject* parent = nullptr);
  ~AppShell() override;

  AppModel& model() const { return *model_; }
  MainWindow& window() const { return *window_; }
  TrayIcon& tray() const { return *tray_; }

  /// Shows, raises and activates "main" (after it was closed, too).
  void showMain();
  /// Presents the setup guide and shows "main".
  void presentSetup();

  /// Offers the actions service on `bus` (its hooks show "main"); false
  /// when there is no bus or another instance holds the name.
  bool serveActions(const QDBusConnection& bus);
  MacActionsService* actions() const { return actions_.get(); }

  /// The process: application, single instance, shell, snapshot mode, event loop.
  static int main(int argc, char** argv);

 private:
  Options options_;
  std::unique_ptr<ContextMenuKey> contextMenuKey_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<MacActionsService> actions_;
};

}  // namespace talvo::mac
