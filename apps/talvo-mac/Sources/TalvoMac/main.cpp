// TalvoMac: the desktop app's entry.
#include <csignal>
#include <iostream>

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>

#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/MacActionsService.h"
#include "TalvoMac/App/TalvoStyle.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"

int main(int argc, char** argv) {
  // A peer closing a pipe or socket must fail the write, not end the app.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  talvo::mac::AppIdentity::apply(app);
  // A running instance takes the launch flags over; this process then ends.
  const talvo::mac::LaunchFlags flags = talvo::mac::parseLaunchFlags(QCoreApplication::arguments());
  if (const auto code = talvo::mac::forwardToRunningInstance(flags, QDBusConnection::sessionBus(), std::cout, std::cerr)) {
    return *code;
  }
  talvo::mac::PortalAppearance appearance;
  talvo::mac::Appearance::setCurrent(&appearance);
  const talvo::mac::ThemeIcons icons;
  talvo::mac::Icons::setCurrent(&icons);
  talvo::mac::installTalvoStyle(app);
  talvo::mac::provideKitSymbols();
  // Closing the window leaves the app in the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Talvo"));
  window.setMinimumSize(760, 480);
  window.resize(1040, 740);
  window.show();

  talvo::mac::MacActionsService actions({[&window] {
    window.show();
    window.raise();
    window.activateWindow();
  }});
  actions.registerOn(QDBusConnection::sessionBus());
  actions.performLaunchFlags(flags, std::cout, std::cerr);

  QMenu trayMenu;
  trayMenu.addAction(QStringLiteral("Quit Talvo"), &app, &QCoreApplication::quit);
  const QColor trayColor = QApplication::palette().color(QPalette::WindowText);
  QSystemTrayIcon tray(talvo::mac::Icons::current().icon(QStringLiteral("pawprint"), trayColor));
  tray.setToolTip(QStringLiteral("Talvo"));
  tray.setContextMenu(&trayMenu);
  tray.show();

  return app.exec();
}
