#include "TalvoMac/App/AppIdentity.h"

#include <QGuiApplication>

namespace talvo::mac::AppIdentity {

QString bundleIdentifier() { return QStringLiteral("io.talvo.mac"); }
QString shortVersion() { return QStringLiteral(TALVO_SHORT_VERSION); }
QString bundleVersion() { return QStringLiteral(TALVO_BUNDLE_VERSION); }

QIcon icon() { return QIcon::fromTheme(bundleIdentifier(), QIcon(QStringLiteral(":/appicon/io.talvo.mac.svg"))); }

void applyNames(QCoreApplication& app) {
  app.setApplicationName(QStringLiteral("Talvo"));
  app.setOrganizationDomain(QStringLiteral("talvo.io"));
  app.setApplicationVersion(shortVersion());
  // The desktop entry is named after the identifier; Wayland compositors use it as the app ID.
  // On X11 the window class is the application name, the entry's StartupWMClass.
  if (qobject_cast<QGuiApplication*>(&app)) QGuiApplication::setDesktopFileName(bundleIdentifier());
}

void apply(QCoreApplication& app) {
  applyNames(app);
  if (qobject_cast<QGuiApplication*>(&app)) QGuiApplication::setWindowIcon(icon());
}

}  // namespace talvo::mac::AppIdentity
