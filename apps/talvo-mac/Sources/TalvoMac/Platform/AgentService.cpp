#include "TalvoMac/Platform/AgentService.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <QFile>
#include <QProcessEnvironment>
#include <system_error>
#include <utility>

#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Platform/JobStop.h"
#include "TalvoMac/Platform/PlatformError.h"

namespace talvo::mac {

namespace fs = std::filesystem;

namespace {

// One word of a unit's command line: quoted, with systemd's specifier (%) and
// variable ($) expansion and the quote's own escapes disarmed.
std::string unitWord(const std::string& word) {
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '\n' || c == '\r' || c == '\0') throw PlatformError("The runtime's path cannot be used in a service.");
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

// One Environment= assignment: quoted, with the quote's own escapes and
// systemd's specifiers disarmed (variables are not expanded there).
std::string environmentAssignment(const std::string& name, const std::string& value) {
  std::string quoted = "\"";
  for (const char c : name + "=" + value) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return "Environment=" + quoted + "\"\n";
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

SystemdAgentService::SystemdAgentService(fs::path runtime, runtime::RuntimeRunner run, ManagerProbe managerRuns)
    : runtime_(std::move(runtime)), run_(std::move(run)), managerRuns_(std::move(managerRuns)) {}

bool SystemdAgentService::userManagerRuns() {
  // systemctl's own words for this case vary with the system (no bus, a bus
  // whose activation of systemd fails, no runtime directory): asked directly.
  const QByteArray directory = qgetenv("XDG_RUNTIME_DIR");
  if (directory.isEmpty()) return false;
  const std::string path = directory.toStdString() + "/systemd/private";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return true;  // cannot tell: systemctl's answer stands
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const runtime::RuntimeDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return true;
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

runtime::RuntimeRunner SystemdAgentService::liveRunner() {
  return [](const runtime::RuntimeCommand& command, std::chrono::duration<double> timeout) {
    return runtime::RuntimeProcess::run(command, timeout, currentJobStop());
  };
}

fs::path SystemdAgentService::unitPath() {
  const fs::path base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
  return base / "systemd" / "user" / unitName;
}

std::string SystemdAgentService::unitText(const fs::path& runtime, const runtime::EnvironmentLookup& environment) {
  QFile file(QStringLiteral(":/units/io.talvo.mac.runtime.service"));
  if (!file.open(QIODevice::ReadOnly)) throw PlatformError("The service template is missing.");
  std::string text = file.readAll().toStdString();
  const std::string placeholder = "@EXEC_START@";
  const std::size_t at = text.find(placeholder);
  text.replace(at, placeholder.size(), unitWord(runtime.string()) + " supervise");
  // The service runs with the manager's environment, not the app's: where only
  // a proxy reaches the backend, the supervisor needs the app's proxy (and the
  // certificates the app trusts) too.
  std::string assignments;
  for (const auto& [name, value] : runtime::networkEnvironment(environment)) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) continue;  // cannot be a unit line
    assignments += environmentAssignment(name, value);
  }
  text.insert(text.find('\n', at) + 1, assignments);
  return text;
}

runtime::RuntimeResult SystemdAgentService::runSystemctl(const runtime::RuntimeRunner& run,
                                                         std::vector<std::string> arguments) {
  runtime::RuntimeCommand command;
  command.executable = "/usr/bin/systemctl";
  command.arguments = {"--user"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.directory = "/";
  // systemctl finds the user manager through XDG_RUNTIME_DIR and the session bus.
  const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& key : environment.keys()) {
    command.environment[key.toStdString()] = environment.value(key).toStdString();
  }
  return run(command, runtime::RuntimeProcess::defaultTimeout);
}

runtime::RuntimeResult SystemdAgentService::systemctl(std::vector<std::string> arguments) const {
  return runSystemctl(run_, std::move(arguments));
}

ServiceStatus SystemdAgentService::status() {
  runtime::RuntimeResult result;
  try {
    result = systemctl({"is-enabled", std::string(unitName)});
  } catch (const std::exception&) {
    return ServiceStatus::notFound;
  }
  const std::string state = firstLine(result.output);
  if (result.status == 0 && state.rfind("enabled", 0) == 0) return ServiceStatus::enabled;
  if (result.status != 0 && !managerRuns_()) return ServiceStatus::notFound;
  return ServiceStatus::notRegistered;
}

void SystemdAgentService::registerService() {
  const fs::path path = unitPath();
  const std::string text = unitText(runtime_);
  try {
    runtime::RuntimeFiles::directory(path.parent_path().string());
    runtime::RuntimeFiles::data(text, path.string());
  } catch (const std::exception& error) {
    throw PlatformError(error.what());
  }
  for (std::vector<std::string> step : {std::vector<std::string>{"daemon-reload"},
                                        std::vector<std::string>{"enable", "--now", std::string(unitName)}}) {
    runtime::RuntimeResult result;
    try {
      result = systemctl(std::move(step));
    } catch (const std::exception&) {
      // No systemctl to run: nothing manages user services here.
      throw PlatformError(std::string(noUserManager));
    }
    if (result.status == 0) continue;
    if (!managerRuns_()) throw PlatformError(std::string(noUserManager));
    throw PlatformError(result.output.empty() ? "systemctl failed." : result.output);
  }
}

namespace {

// Runs on the runtime worker: only copies reach it.
void disableAndRemove(const runtime::RuntimeRunner& run, const fs::path& unit) {
  const runtime::RuntimeResult disabled = SystemdAgentService::runSystemctl(
      run, std::vector<std::string>{"disable", "--now", std::string(SystemdAgentService::unitName)});
  std::error_code error;
  const bool removed = fs::remove(unit, error);
  if (error) throw PlatformError(error.message());
  if (disabled.status != 0 && !removed) {
    throw PlatformError(disabled.output.empty() ? "systemctl failed." : disabled.output);
  }
  SystemdAgentService::runSystemctl(run, std::vector<std::string>{"daemon-reload"});
}

}  // namespace

QCoro::Task<void> SystemdAgentService::unregisterService() {
  const auto job = [run = run_, unit = unitPath()](std::stop_token) { disableAndRemove(run, unit); };
  co_await onRuntimeWorker(job);
}

}  // namespace talvo::mac
