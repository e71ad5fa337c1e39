/*
 * Assembles the application and runs its event loop. main() sets up Qt and the process-wide
 * appearance, icons and style, then creates an AppShell, which owns the model, the window and the
 * tray icon. Window and tray both show the one model, and the tray reaches the window through
 * callbacks into the shell.
 */
#include "TalvoMac/App/AppShell.h"

#include <csignal>
#include <utility>

#include <QApplication>

#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/AppSnapshot.h"
#include "TalvoMac/App/MainWindow.h"
#include "TalvoMac/App/TalvoStyle.h"
#include "TalvoMac/App/TrayIcon.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"

namespace talvo::mac {

AppShell::AppShell(AppEnvironment environment, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // The default is filled in first, because the window, the tray and the menu each take a copy
  // below.
  if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
  model_ = std::make_unique<AppModel>(std::move(environment));
  if (options_.checkForUpdates) UpdateChecker::shared().start();
  window_ = std::make_unique<MainWindow>(*model_, options_.quit, options_.content);

  TrayIcon::Actions actions;
  actions.open = [this] { showMain(); };
  actions.setUp = [this] { presentSetup(); };
  actions.quit = options_.quit;
  if (!options_.menu.quit) options_.menu.quit = options_.quit;
  // The panel's content is built by this factory when the tray calls it. The inner callback looks
  // up tray_ at the time it runs, since the factory is handed over before tray_ is assigned.
  tray_ = std::make_unique<TrayIcon>(*model_, actions, [this]() -> QWidget* {
    // Opening the window from the panel puts the panel away.
    auto* view = new HostMenuView(*model_, [this] {
      showMain();
      if (tray_ && tray_->panel()) tray_->panel()->close();
    }, options_.menu);
    return view;
  });
}

AppShell::~AppShell() {
  // Views go before the models they show.
  tray_.reset();
  window_.reset();
  model_.reset();
}

void AppShell::showMain() { window_->showMain(); }

void AppShell::presentSetup() { window_->presentSetup(); }

std::optional<int> AppShell::joinRunningInstance(const QStringList& arguments) {
  (void)arguments;
  return std::nullopt;
}

int AppShell::main(int argc, char** argv) {
  // A peer closing a pipe or socket must fail the write, not end the app.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  AppIdentity::apply(app);
  // Closing the window leaves the app in the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  if (const auto status = joinRunningInstance(QApplication::arguments())) return *status;

  // These locals are registered by address, so they must outlive everything that draws with them.
  PortalAppearance appearance;
  Appearance::setCurrent(&appearance);
  const ThemeIcons icons;
  Icons::setCurrent(&icons);
  installTalvoStyle(app);
  provideKitSymbols();

  int status = 0;
  {
    // The inner block destroys the shell, with its views, while appearance and icons are still
    // registered; only afterwards are the pointers reset.
    AppShell shell(AppEnvironment::live());
    shell.showMain();
    shell.tray().show();
    AppSnapshot::scheduleFromEnvironment();
    status = QApplication::exec();
  }
  Icons::setCurrent(nullptr);
  Appearance::setCurrent(nullptr);
  return status;
}

}  // namespace talvo::mac
