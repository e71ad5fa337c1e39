// TalvoMac: the desktop app's entry.
#include <csignal>

#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>

#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/TalvoStyle.h"

int main(int argc, char** argv) {
  // A peer closing a pipe or socket must fail the write, not end the app.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  talvo::mac::AppIdentity::apply(app);
  talvo::mac::installTalvoStyle(app);
  // Closing the window leaves the app in the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Talvo"));
  window.setMinimumSize(760, 480);
  window.resize(1040, 740);
  window.show();

  QMenu trayMenu;
  trayMenu.addAction(QStringLiteral("Quit Talvo"), &app, &QCoreApplication::quit);
  QSystemTrayIcon tray(QIcon(QStringLiteral(":/icons/pawprint.svg")));
  tray.setToolTip(QStringLiteral("Talvo"));
  tray.setContextMenu(&trayMenu);
  tray.show();

  return app.exec();
}
