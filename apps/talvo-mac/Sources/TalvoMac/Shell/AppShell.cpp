#include "TalvoMac/Shell/AppShell.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <utility>

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScopeGuard>
#include <QSslSocket>

#include <fontconfig/fontconfig.h>

#include "TalvoKit/Support/ScrollAreaAccessible.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/App/LaunchGate.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/ApplicationQuit.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Platform/ProxyChoice.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Platform/TerminationSignal.h"
#include "TalvoMac/Shell/AppSnapshot.h"
#include "TalvoMac/Shell/ContextMenuKey.h"
#include "TalvoMac/Shell/FirstPaintReport.h"
#include "TalvoMac/Shell/GuiBeatReport.h"
#include "TalvoMac/Shell/MacActionsService.h"
#include "TalvoMac/Shell/MainWindow.h"
#include "TalvoMac/Shell/ScreenReaderKeyGuard.h"
#include "TalvoMac/Shell/ScreenReaderStatus.h"
#include "TalvoMac/Shell/TrayIcon.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Voice/PulseLibrary.h"

namespace talvo::mac {

AppShell::AppShell(AppEnvironment environment, Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), contextMenuKey_(std::make_unique<ContextMenuKey>()) {
  if (!options_.quit) options_.quit = [] { quitApplication(); };
  model_ = std::make_unique<AppModel>(std::move(environment));
  if (options_.checkForUpdates) {
    UpdateChecker* updates = &UpdateChecker::shared();
    startAfterLaunch(model_->launchGate(), updates, [updates] { updates->start(); });
  }
  window_ = std::make_unique<MainWindow>(*model_, options_.quit, options_.content);

  TrayIcon::Actions actions;
  actions.open = [this] { showMain(); };
  actions.setUp = [this] { presentSetup(); };
  actions.quit = options_.quit;
  if (!options_.menu.quit) options_.menu.quit = options_.quit;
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
  actions_.reset();
  // Views go before the models they show.
  tray_.reset();
  window_.reset();
  model_.reset();
}

void AppShell::showMain() { window_->showMain(); }

void AppShell::presentSetup() { window_->presentSetup(); }

bool AppShell::serveActions(const QDBusConnection& bus) {
  if (!actions_) actions_ = std::make_unique<MacActionsService>(MacActionsService::Hooks{[this] { showMain(); }});
  return actions_->isRegistered() || actions_->registerOn(bus);
}

int AppShell::main(int argc, char** argv) {
  // A peer closing a pipe or socket must fail the write, not end the app.
  std::signal(SIGPIPE, SIG_IGN);
  {
    // The usage and the version need no display: answered before the application is made.
    QStringList raw;
    for (int index = 0; index < argc; ++index) raw << QString::fromLocal8Bit(argv[index]);
    LaunchFlags early = parseLaunchFlags(raw);
    if (early.help || early.version) {
      // Qt's own options are still in the raw arguments: only the two answers count here.
      early.unknownOption.reset();
      early.error.reset();
      return answerFromCommandLine(early, std::cout, std::cerr).value_or(0);
    }
  }
  // The font database (fontconfig's set-up and the list of faces) is most of the first layout's
  // cost: filled on a thread while the rest starts, fontconfig's part even before the application
  // exists; the first text measured waits for it if need be. The default face's fallback list is
  // shared too: asked for here, it is ready for the first label.
  std::promise<void> applicationMade;
  std::promise<void> fontconfigReady;
  const std::future<void> fontconfig = fontconfigReady.get_future();
  std::future<void> fonts = std::async(std::launch::async, [made = applicationMade.get_future(), &fontconfigReady] {
    FcInit();
    fontconfigReady.set_value();
    made.wait();
    (void)QFontDatabase::families();
    (void)QFontMetrics(QGuiApplication::font()).height();
  });
  // The keyring library loads while the application is made: loading holds the loader's lock,
  // which a thread started meanwhile waits for, and the GUI thread starts several soon after.
  std::future<void> secretLibrary = std::async(std::launch::async, [] { LiveSecretStore::loadLibrary(); });
  // Deleted before a quick exit: its end hands the clipboard to the clipboard manager and ends
  // what lives on it.
  auto application = std::make_unique<QApplication>(argc, argv);
  QApplication& app = *application;
  applicationMade.set_value();
  const auto joinFonts = qScopeGuard([&fonts] { fonts.wait(); });
  AppIdentity::applyNames(app);
  // Closing the window leaves the app in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  auto* screenReader = new ScreenReaderStatus(&app);
  auto* keyGuard = new ScreenReaderKeyGuard([screenReader] { return screenReader->running(); }, {}, &app);
  app.installEventFilter(keyGuard);
  app.installNativeEventFilter(keyGuard);

  // One instance per desktop session: a later start hands its flags (or just
  // "show yourself") to the running one and ends. No session bus: unguarded.
  // The bus is reached and the running instance asked on a thread while the style, the
  // environment and the window are made; a second instance drops them unseen.
  const LaunchFlags flags = parseLaunchFlags(QApplication::arguments());
  if (const auto answered = answerFromCommandLine(flags, std::cout, std::cerr)) return *answered;
  // The first start in a session holds the instance lock for its life: it is the one that stays
  // unless the bus says otherwise, and reads the keyring at once instead of after the bus's answer.
  const std::unique_ptr<runtime::RuntimeLock> sole = takeInstanceLock();
  struct Instance {
    QDBusConnection bus;
    std::optional<int> forwarded;
    // Asked as soon as the bus is there, so the first frame has the desktop's look.
    QList<QDBusPendingCall> portal;
  };
  std::future<Instance> instance = std::async(std::launch::async, [&flags] {
    Instance found{QDBusConnection::sessionBus(), std::nullopt, {}};
    found.portal = PortalAppearance::ask(found.bus);
    found.forwarded = forwardToRunningInstance(flags, found.bus, std::cout, std::cerr);
    return found;
  });

  PortalAppearance appearance;
  Appearance::setCurrent(&appearance);
  const ThemeIcons icons;
  Icons::setCurrent(&icons);
  const auto uninstall = qScopeGuard([] {
    Icons::setCurrent(nullptr);
    Appearance::setCurrent(nullptr);
  });
  installTalvoStyle(app);
  kit::installScrollAreaAccessibility();
  provideKitSymbols();
  provideKitProxyChoice();
  AppEnvironment environment = AppEnvironment::live();

  // The window paints before the work its first screen does not need starts.
  std::future<void> tls;
  LaunchGate launch;
  const auto run = [&]() -> int {
    environment.launch = &launch;
    // The link is read on the runtime worker: the window shows its checking screen until the
    // keyring answers, and quitting cancels a keyring that hangs or waits on its unlock prompt.
    environment.startLater = true;
    // Text measured before fontconfig is set up would set it up a second time beside the thread.
    fontconfig.wait();
    AppShell shell(std::move(environment));
    if (sole) shell.model().start();
    const Instance found = instance.get();
    if (found.forwarded) return *found.forwarded;
    const QDBusConnection& bus = found.bus;
    appearance.follow(bus, found.portal);
    screenReader->follow(bus);
    // A logout or `systemctl --user stop` quits as the Quit command does.
    const TerminationSignal terminate([] { quitApplication(); });
    if (!shell.serveActions(bus) && bus.isConnected()) {
      // Another instance took the name while this one started: it is the app.
      if (const auto status = forwardToRunningInstance(flags, bus, std::cout, std::cerr)) return *status;
    }
    shell.model().start();
    FirstPaintReport::installFromEnvironment(shell.window());
    GuiBeatReport::installFromEnvironment();
    launch.openAfterFirstPaint(shell.window());
    shell.showMain();
    launch.whenOpen(&shell.tray(), [&shell] { shell.tray().show(); });
    // The theme look-up and the drawing of the icon are not needed by the first frame.
    launch.whenOpen(&shell.window(), [] { QGuiApplication::setWindowIcon(AppIdentity::icon()); });
    // The TLS backend the backend's requests load, and libpulse, which the session's first look
    // at the sound server would otherwise load on the GUI thread. Loading holds the loader's
    // lock, which every thread started meanwhile waits for: not before the first frame.
    launch.whenOpen(&shell.window(), [&tls] {
      tls = std::async(std::launch::async, [] {
        QSslSocket::supportsSsl();
        PulseLibrary::get();
      });
    });
    shell.actions()->performLaunchFlags(flags, std::cout, std::cerr);
    AppSnapshot::scheduleFromEnvironment();
    return QApplication::exec();
  };
  const int status = run();
  // A job that ended as the event loop did has its caller's resumption still queued: the caller
  // finishes now (its owner is gone and it drops the result) rather than leak at exit.
  if (!RuntimeWorker::shared().settle()) {
    // A job left behind at quit may still be inside code whose statics a normal exit
    // destroys: no static destructors. The at-quit duties ran on aboutToQuit; the
    // application still ends first.
    fonts.wait();
    if (tls.valid()) tls.wait();
    application.reset();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace talvo::mac
