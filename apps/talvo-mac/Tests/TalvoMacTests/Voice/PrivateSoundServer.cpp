/*
 * Runs a pulseaudio daemon for one test, along with the command-line tools that talk to it. The
 * constructor builds the module list, starts the process with its home, config and runtime folders
 * inside the given directory, points PULSE_SERVER of the test process at the new socket and polls
 * until a client gets through. After that pactl and paplay find the daemon through the inherited
 * variable, so no address is passed to them. Errors travel as strings in which empty means
 * success, and the constructor leaves its own in failure_.
 */
#include "Voice/PrivateSoundServer.h"

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <QProcessEnvironment>

#include "TalvoMac/Voice/PulseConnection.h"

namespace talvo::mac::testing {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PulseServerAddress::PulseServerAddress(const std::string& address) {
  // Copied before setenv, which may invalidate the pointer that getenv returned. A variable that
  // was set but empty is kept apart from one that was not set.
  if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
  ::setenv("PULSE_SERVER", address.c_str(), 1);
}

PulseServerAddress::~PulseServerAddress() {
  if (saved_) {
    ::setenv("PULSE_SERVER", saved_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

PrivateSoundServer::PrivateSoundServer(const fs::path& directory, std::vector<Output> outputs, bool microphone)
    : directory_(directory) {
  for (const char* sub : {"home", "config", "runtime"}) fs::create_directories(directory_ / sub);
  // The XDG rules want a runtime directory that only its owner can enter, so the bits left by the
  // umask are replaced with 0700.
  fs::permissions(directory_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path socket = directory_ / "native";

  // -n skips the default startup script, so the modules loaded are the ones named here with -L.
  // Without daemonizing, the server stays a direct child that signals and terminate() can reach,
  // and an idle time of -1 keeps it up between clients.
  QStringList arguments{QStringLiteral("-n"),
                        QStringLiteral("--daemonize=no"),
                        QStringLiteral("--use-pid-file=no"),
                        QStringLiteral("--system=no"),
                        QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--disable-shm=yes"),
                        QStringLiteral("--realtime=no"),
                        QStringLiteral("--high-priority=no"),
                        QStringLiteral("--log-target=stderr"),
                        QStringLiteral("-L"),
                        q("module-native-protocol-unix auth-anonymous=1 socket=" + socket.string())};
  for (const Output& output : outputs) {
    std::string properties = "device.description=" + output.name;
    if (!output.properties.empty()) properties += " " + output.properties;
    // The single quotes keep a property list with spaces together as one module argument: name "a"
    // with properties "x=1" gives sink_properties='device.description=a x=1'. Names must therefore
    // hold no spaces or quotes.
    arguments << QStringLiteral("-L") << q("module-null-sink sink_name=" + output.name + " sink_properties='" + properties + "'");
  }
  // A sink's monitor source carries whatever is played into that sink. This module comes after the
  // sinks because its master has to exist when it loads.
  if (microphone && !outputs.empty()) {
    arguments << QStringLiteral("-L")
              << q("module-remap-source master=" + outputs.front().name +
                   ".monitor source_name=talvo_microphone source_properties=device.description=Microphone");
  }

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove(QStringLiteral("PULSE_SERVER"));
  environment.insert(QStringLiteral("HOME"), q((directory_ / "home").string()));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), q((directory_ / "config").string()));
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), q((directory_ / "runtime").string()));
  server_.setProcessEnvironment(environment);
  server_.setStandardOutputFile(q((directory_ / "server.log").string()));
  // Both streams share one file, so standard error appends instead of truncating it. The daemon
  // logs to standard error, which is what log() reads back.
  server_.setStandardErrorFile(q((directory_ / "server.log").string()), QIODevice::Append);
  // A crashed test must not leave its server behind.
  server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  server_.start(QStringLiteral("pulseaudio"), arguments);
  if (!server_.waitForStarted(5000)) {
    failure_ = "pulseaudio did not start (is it installed?): " + server_.errorString().toStdString();
    return;
  }
  // Set only once the process has started, so a failed start leaves PULSE_SERVER untouched.
  address_.emplace("unix:" + socket.string());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // A started process does not yet have its socket, hence the polling. It ends early when the
  // daemon exits, and otherwise gives up at the first failed probe after 15 seconds.
  while (!PulseConnection::open("Talvo test probe", std::chrono::milliseconds(500))) {
    if (server_.state() != QProcess::Running || std::chrono::steady_clock::now() > deadline) {
      failure_ = "pulseaudio did not answer:\n" + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!outputs.empty()) failure_ = pactl({QStringLiteral("set-default-sink"), q(outputs.front().name)});
  // Runs only while failure_ is empty, so that it cannot overwrite an earlier error.
  if (failure_.empty() && microphone) failure_ = pactl({QStringLiteral("set-default-source"), QStringLiteral("talvo_microphone")});
}

void PrivateSoundServer::freeze() {
  // processId() is 0 when nothing runs, and kill() with pid 0 would stop the test's own process
  // group.
  if (server_.state() == QProcess::Running) ::kill(static_cast<pid_t>(server_.processId()), SIGSTOP);
}

void PrivateSoundServer::thaw() {
  if (server_.state() == QProcess::Running) ::kill(static_cast<pid_t>(server_.processId()), SIGCONT);
}

PrivateSoundServer::~PrivateSoundServer() {
  if (server_.state() != QProcess::NotRunning) {
    // A stopped process does not act on SIGTERM until it continues, so without this the wait below
    // would run its full five seconds. address_ is destroyed after this body, which puts
    // PULSE_SERVER back once the daemon has been dealt with.
    thaw();
    server_.terminate();
    if (!server_.waitForFinished(5000)) {
      server_.kill();
      server_.waitForFinished(5000);
    }
  }
}

std::string PrivateSoundServer::log() const {
  std::ifstream in(directory_ / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PrivateSoundServer::run(const QString& program, const QStringList& arguments, int timeoutMs) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  // False for a program that could not be started as well as for a timeout.
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    return program.toStdString() + " did not finish: " + process.errorString().toStdString();
  }
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
  const std::string output = process.readAll().toStdString();
  return program.toStdString() + " " + arguments.join(QLatin1Char(' ')).toStdString() + " failed: " +
         (output.empty() ? std::string("no output") : output);
}

std::string PrivateSoundServer::pactl(const QStringList& arguments) {
  return run(QStringLiteral("pactl"), arguments, 10000);
}

std::string PrivateSoundServer::play(const fs::path& file, const std::string& output) {
  // paplay runs as long as the sound lasts, so the 30-second limit also bounds the length of the
  // file.
  return run(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=50"), QStringLiteral("-d"), q(output), q(file.string())}, 30000);
}

fs::path spokenPhrase(const fs::path& directory) {
  const fs::path file = directory / "phrase.wav";
  QProcess process;
  process.start(QStringLiteral("espeak-ng"),
                {QStringLiteral("-w"), q(file.string()), QStringLiteral("Start the build, please.")});
  if (!process.waitForFinished(20000) || process.exitCode() != 0 || !fs::exists(file)) return {};
  return file;
}

}  // namespace talvo::mac::testing
