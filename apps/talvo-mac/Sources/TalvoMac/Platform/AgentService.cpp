#include "TalvoMac/Platform/AgentService.h"

#include <QFile>
#include <QProcessEnvironment>
#include <system_error>
#include <utility>

#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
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

}  // namespace

SystemdAgentService::SystemdAgentService(fs::path runtime, runtime::RuntimeRunner run)
    : runtime_(std::move(runtime)), run_(std::move(run)) {}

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

runtime::RuntimeResult SystemdAgentService::systemctl(std::vector<std::string> arguments) const {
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
  return run_(command, runtime::RuntimeProcess::defaultTimeout);
}

ServiceStatus SystemdAgentService::status() {
  runtime::RuntimeResult result;
  try {
    result = systemctl({"is-enabled", unitName});
  } catch (const std::exception&) {
    return ServiceStatus::notFound;
  }
  const std::string state = firstLine(result.output);
  if (result.status == 0 && state.rfind("enabled", 0) == 0) return ServiceStatus::enabled;
  // No user manager to ask (no session bus, no runtime directory).
  if (result.output.find("Failed to connect") != std::string::npos ||
      result.output.find("not defined") != std::string::npos) {
    return ServiceStatus::notFound;
  }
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
                                        std::vector<std::string>{"enable", "--now", unitName}}) {
    const runtime::RuntimeResult result = systemctl(std::move(step));
    if (result.status != 0) throw PlatformError(result.output.empty() ? "systemctl failed." : result.output);
  }
}

QCoro::Task<void> SystemdAgentService::unregisterService() {
  const runtime::RuntimeResult disabled = systemctl({"disable", "--now", unitName});
  std::error_code error;
  const bool removed = fs::remove(unitPath(), error);
  if (error) throw PlatformError(error.message());
  if (disabled.status != 0 && !removed) {
    throw PlatformError(disabled.output.empty() ? "systemctl failed." : disabled.output);
  }
  systemctl({"daemon-reload"});
  co_return;
}

void FakeAgentService::registerService() {
  calls.push_back("register");
  if (failure) throw PlatformError(*std::exchange(failure, std::nullopt));
  current = ServiceStatus::enabled;
}

QCoro::Task<void> FakeAgentService::unregisterService() {
  calls.push_back("unregister");
  if (failure) throw PlatformError(*std::exchange(failure, std::nullopt));
  current = ServiceStatus::notRegistered;
  co_return;
}

}  // namespace talvo::mac
