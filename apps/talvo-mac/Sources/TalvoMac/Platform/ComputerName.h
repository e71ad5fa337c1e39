#pragma once
// This computer's name as its user knows it, for the pairing screen and the
// setup guide: the "pretty" name set in the desktop's settings, else the
// network host name.
#include <functional>

#include <QDBusConnection>
#include <QFuture>
#include <QString>

namespace talvo::mac::ComputerName {

/// hostname1's PrettyHostname on `bus` when it is set and not blank, else
/// QSysInfo::machineHostName(). Waits at most `timeoutMs` for the bus.
QString lookUp(const QDBusConnection& bus, int timeoutMs = 1000);

/// The installed provider's answer; without one, the name looked up once per
/// process (see resolved()), or the host name while that lookup still runs.
/// Never waits.
QString current();

/// The name as current() will give it: the first call starts the one lookup
/// on a thread of its own (the system bus may be slow), later calls share it.
/// With a provider installed, its answer at once.
QFuture<QString> resolved();

/// Replaces the provider (tests install a fixed name); an empty function
/// restores the live lookup.
void install(std::function<QString()> provider);

/// Forgets the looked-up name and replaces how it is looked up (tests); an
/// empty function restores lookUp() on the system bus.
void replaceLookUp(std::function<QString()> lookUpOnce);

}  // namespace talvo::mac::ComputerName
