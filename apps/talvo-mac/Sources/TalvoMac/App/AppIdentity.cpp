#include "TalvoMac/App/AppIdentity.h"

#include <QGuiApplication>

namespace talvo::mac::AppIdentity {

QString bundleIdentifier() { return QStringLiteral("io.talvo.mac"); }
QString shortVersion() { return QStringLiteral(TALVO_SHORT_VERSION); }
QString bundleVersion() { return QStringLiteral(TALVO_BUNDLE_VERSION); }

void apply(QCoreApplication& app) {
  app.setApplicationName(QStringLiteral("Talvo"));
  app.setOrganizationDomain(QStringLiteral("talvo.io"));
  app.setApplicationVersion(shortVersion());
  // The desktop entry is named after the identifier; Wayland compositors use it as the app ID.
  if (qobject_cast<QGuiApplication*>(&app)) QGuiApplication::setDesktopFileName(bundleIdentifier());
}

}  // namespace talvo::mac::AppIdentity
