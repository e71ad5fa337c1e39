#pragma once
// Who the app is: its identifier and versions, set once at start-up.
#include <QIcon>
#include <QString>

class QCoreApplication;

namespace talvo::mac::AppIdentity {

/// "io.talvo.mac": the secrets service, the log subsystem and the D-Bus name derive from it.
QString bundleIdentifier();
/// The project version ("0.1.0").
QString shortVersion();
/// The build number; the background agent is registered again when it changes.
QString bundleVersion();

/// The app's icon: "io.talvo.mac" of the icon theme (installed with the app),
/// else the same drawing from the resources, for a build-tree run.
QIcon icon();

/// Names the application after the identity (application name, version,
/// desktop file name) so windows, the tray and the portal see one app.
void applyNames(QCoreApplication& app);

/// applyNames, and the window icon for a GUI application.
void apply(QCoreApplication& app);

}  // namespace talvo::mac::AppIdentity
