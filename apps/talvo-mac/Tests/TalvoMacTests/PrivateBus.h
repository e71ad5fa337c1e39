#pragma once
// A private D-Bus session bus for one test (or, shared, for the whole run),
// with the services a test starts on it. Everything stops with the object.
#include <filesystem>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

class QProcess;

namespace talvo::mac::testing {

class PrivateBus {
 public:
  /// Starts dbus-daemon listening on `directory`/bus.
  explicit PrivateBus(const std::filesystem::path& directory);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool isRunning() const { return !address_.isEmpty(); }
  QString address() const { return address_; }
  /// A connection of our own to the bus (not the process-wide session bus).
  QDBusConnection connection() const;

  /// Starts `program` with the bus as its session bus (and `environment`
  /// added), writes `input` to it, and waits until it owns `busName`.
  bool startService(const QString& program, const QStringList& arguments, const QString& busName,
                    const QStringList& environment = {}, const QByteArray& input = {});

  /// Stops (SIGSTOP) or lets go on (SIGCONT) every service started on the bus, the bus itself
  /// not: calls to them wait unanswered, as with a hung service.
  void freezeServices(bool frozen);

 private:
  QString address_;
  QString connectionName_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

/// gnome-keyring on a private bus under `root`, with an unlocked login keyring;
/// null when it could not be started.
std::unique_ptr<PrivateBus> startKeyring(const std::filesystem::path& root);
/// startKeyring() on first use, kept for the whole run (libsecret keeps its first bus).
/// Nothing when it could not be started.
PrivateBus* sharedKeyring();
/// dbus-daemon and gnome-keyring-daemon are installed (bootstrap installs them).
bool haveKeyringPrograms();
/// Stops what sharedKeyring() started; main calls it at the end of the run.
void stopSharedServices();

/// python3-dbusmock, when installed (the system's python3, not a user's).
bool haveDbusMock();

}  // namespace talvo::mac::testing
