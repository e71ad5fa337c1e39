/*
 * Runs a private dbus-daemon and the services a test puts on it, as child processes owned by one
 * object. The constructor starts the daemon and reads its address; startService() then launches
 * programs with that address as their session bus and polls until the wanted name is owned. The
 * process list is kept in start order with the daemon first, which both freezing and shutdown rely
 * on. On top of this sits a keyring service, started on first use and shared until
 * stopSharedServices() drops it.
 */
#include "PrivateBus.h"

#include <csignal>

#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

namespace talvo::mac::testing {

namespace fs = std::filesystem;

// Does not throw when the daemon is missing or fails to start: each early return leaves `address_`
// empty, which is what isRunning() tests. Callers must check that before using the bus.
PrivateBus::PrivateBus(const fs::path& directory) {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) return;
  fs::create_directories(directory);
  const QString socket = QString::fromStdString((directory / "bus").string());
  auto daemon = std::make_unique<QProcess>();
  // Only standard error is passed on; standard output stays readable here because the address
  // arrives on it.
  daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  daemon->start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                 QStringLiteral("--print-address"), QStringLiteral("--address=unix:path=") + socket});
  if (!daemon->waitForStarted(5000)) return;
  // The daemon prints its address once it listens.
  QByteArray printed;
  QDeadlineTimer deadline(10000);
  while (!printed.contains('\n') && !deadline.hasExpired()) {
    daemon->waitForReadyRead(100);
    printed += daemon->readAllStandardOutput();
  }
  // Stored before the address is checked, so that a daemon that started but printed nothing is
  // still stopped by the destructor.
  processes_.push_back(std::move(daemon));
  if (!printed.contains('\n')) return;
  address_ = QString::fromUtf8(printed.left(printed.indexOf('\n')).trimmed());
  // Qt keeps connections in a process-wide table by name, so a fixed name would hand a second bus
  // the connection of the first.
  connectionName_ = QStringLiteral("talvo-test-") + QUuid::createUuid().toString(QUuid::Id128);
}

PrivateBus::~PrivateBus() {
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
  // A stopped service would hold its SIGTERM until it goes on.
  freezeServices(false);
  // Services first, the bus last.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    (*it)->terminate();
    // Up to 3 seconds for a clean exit, then a kill and up to 3 more, for each process in turn.
    if (!(*it)->waitForFinished(3000)) {
      (*it)->kill();
      (*it)->waitForFinished(3000);
    }
  }
}

// Qt returns the existing connection for a name it already knows, so repeated calls share one
// until the destructor closes it.
QDBusConnection PrivateBus::connection() const { return QDBusConnection::connectToBus(address_, connectionName_); }

bool PrivateBus::startService(const QString& program, const QStringList& arguments, const QString& busName,
                              const QStringList& environment, const QByteArray& input) {
  if (!isRunning()) return false;
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
  childEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
  for (const QString& entry : environment) {
    // Splits at the first equals sign, so a value may contain more of them: "A=b=c" sets A to
    // "b=c".
    const qsizetype equals = entry.indexOf(QLatin1Char('='));
    childEnvironment.insert(entry.left(equals), entry.mid(equals + 1));
  }
  process->setProcessEnvironment(childEnvironment);
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->start(program, arguments);
  if (!process->waitForStarted(5000)) return false;
  if (!input.isEmpty()) {
    process->write(input);
    process->waitForBytesWritten(5000);
  }
  // Gives the service end-of-file on its input, so a program that reads to the end does not wait
  // for more.
  process->closeWriteChannel();
  QProcess* started = process.get();
  // Handed over before the wait, so a service that never takes its name is still stopped with the
  // bus. `started` stays valid, since moving the unique_ptr does not move the process.
  processes_.push_back(std::move(process));
  const QDBusConnection bus = connection();
  QDeadlineTimer deadline(15000);
  while (!deadline.hasExpired()) {
    if (bus.interface()->isServiceRegistered(busName)) return true;
    if (started->state() == QProcess::NotRunning) return false;
    QThread::msleep(50);
  }
  return false;
}

void PrivateBus::freezeServices(bool frozen) {
  // The first process is the bus.
  for (std::size_t i = 1; i < processes_.size(); ++i) {
    // processId() is 0 for a process that is not running, and kill() with 0 would signal the
    // test's own process group.
    if (processes_[i]->state() == QProcess::Running) {
      ::kill(static_cast<pid_t>(processes_[i]->processId()), frozen ? SIGSTOP : SIGCONT);
    }
  }
}

namespace {

// Members are destroyed in reverse order: the bus and its services stop first, then their
// directory is removed.
struct SharedKeyring {
  QTemporaryDir directory;
  std::unique_ptr<PrivateBus> bus;
};

std::unique_ptr<SharedKeyring>& sharedKeyringState() {
  static std::unique_ptr<SharedKeyring> state;
  return state;
}

}  // namespace

// HOME and the XDG directories all point below `root`, which keeps the user's own keyring out of
// the test. When any step fails, `bus` goes out of scope and takes down whatever had started.
std::unique_ptr<PrivateBus> startKeyring(const fs::path& root) {
  const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  auto bus = std::make_unique<PrivateBus>(root / "run");
  const QStringList environment = {
      QStringLiteral("HOME=") + QString::fromStdString(root.string()),
      QStringLiteral("XDG_DATA_HOME=") + QString::fromStdString((root / "data").string()),
      QStringLiteral("XDG_RUNTIME_DIR=") + QString::fromStdString((root / "run").string())};
  // --unlock reads the new login keyring's password from standard input.
  if (keyring.isEmpty() || !bus->isRunning() ||
      !bus->startService(keyring,
                         {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"),
                          QStringLiteral("--unlock")},
                         QStringLiteral("org.freedesktop.secrets"), environment, QByteArrayLiteral("talvo-test"))) {
    return nullptr;
  }
  return bus;
}

// The state is stored even when the keyring fails to start, so later calls return null at once
// instead of trying again.
PrivateBus* sharedKeyring() {
  auto& state = sharedKeyringState();
  if (!state) {
    state = std::make_unique<SharedKeyring>();
    state->bus = startKeyring(state->directory.path().toStdString());
  }
  return state->bus.get();
}

void stopSharedServices() { sharedKeyringState().reset(); }

bool haveKeyringPrograms() {
  return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty() &&
         !QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty();
}

bool haveDbusMock() {
  // Asked once per run, since it starts an interpreter. QProcess::execute() returns a negative
  // code when the program cannot start or crashes, so a missing python3 also reads as unavailable.
  static const bool available =
      QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) == 0;
  return available;
}

}  // namespace talvo::mac::testing
