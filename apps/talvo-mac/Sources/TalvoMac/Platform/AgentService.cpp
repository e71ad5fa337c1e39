#include "TalvoMac/Platform/AgentService.h"

#include <QFile>
#include <QProcessEnvironment>
#include <system_error>
#include <utility>

#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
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

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// systemctl's words when there is no user manager to talk to (no session bus,
// no runtime directory).
bool reportsNoUserManager(const std::string& output) {
  return output.find("Failed to connect") != std::string::npos || output.find("not defined") != std::string::npos;
}

}  // namespace

SystemdAgentService::SystemdAgentService(fs::path runtime, runtime::RuntimeRunner run)
    : runtime_(std::move(runtime)), run_(std::move(run)) {}

runtime::RuntimeRunner SystemdAgentService::liveRunner() {
  return [](const runtime::RuntimeCommand& command, std::chrono::duration<double> timeout) {
    return runtime::RuntimeProcess::run(command, timeout, currentJobStop());
  };
}

fs::path SystemdAgentService::unitPath() {
  const fs::path base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
  return base / "systemd" / "user" / unitName;
}

std::string SystemdAgentService::unitText(const fs::path& runtime) {
  QFile file(QStringLiteral(":/units/io.talvo.mac.runtime.service"));
  if (!file.open(QIODevice::ReadOnly)) throw PlatformError("The service template is missing.");
  std::string text = file.readAll().toStdString();
  const std::string placeholder = "@EXEC_START@";
  text.replace(text.find(placeholder), placeholder.size(), unitWord(runtime.string()) + " supervise");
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
  if (reportsNoUserManager(result.output)) return ServiceStatus::notFound;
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
    if (reportsNoUserManager(result.output)) throw PlatformError(std::string(noUserManager));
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
