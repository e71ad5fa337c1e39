#pragma once
// This computer's name as its user knows it, for the pairing screen and the
// setup guide: the "pretty" name set in the desktop's settings, else the
// network host name.
#include <functional>

#include <QDBusConnection>
#include <QString>

namespace talvo::mac::ComputerName {

/// hostname1's PrettyHostname on `bus` when it is set and not blank, else
/// QSysInfo::machineHostName(). Waits at most `timeoutMs` for the bus.
QString lookUp(const QDBusConnection& bus, int timeoutMs = 1000);

/// The installed provider's answer; without one, lookUp() on the system bus.
QString current();

/// Replaces the provider (tests install a fixed name); an empty function
/// restores the live lookup.
void install(std::function<QString()> provider);

}  // namespace talvo::mac::ComputerName
