#include "TalvoMac/Host/RuntimeAgentRegistration.h"

#include <filesystem>
#include <optional>
#include <stop_token>

#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoMac/App/AppTasks.h"

namespace talvo::mac {

namespace fs = std::filesystem;

std::string RuntimeAgentRegistration::recordFile(const std::string& home) {
  return (fs::path(runtime::RuntimeKeepAliveConfiguration::file(home)).parent_path() / "supervisor-registration.json")
      .string();
}

QCoro::Task<void> RuntimeAgentRegistration::ensureCurrent(std::shared_ptr<AgentService> service,
                                                          RuntimeAgentBuild build, std::string record) {
  // Jobs are built in their own statements: GCC 12 destroys a closure made
  // inside a co_await expression twice.
  const auto readStatus = [service](std::stop_token) { return service->status(); };
  const ServiceStatus status = co_await onRuntimeWorker(readStatus);
  bool unregisterFirst = false;
  if (status == ServiceStatus::enabled || status == ServiceStatus::requiresApproval) {
    std::optional<RuntimeAgentBuild> recorded;
    try {
      recorded = runtime::RuntimeFiles::read<RuntimeAgentBuild>(record);
    } catch (const std::exception&) {
      // Missing or unreadable: registered by an unknown build.
    }
    if (recorded == build) co_return;
    unregisterFirst = true;
  }

  runtime::RuntimeFiles::directory(fs::path(record).parent_path().string());
  fs::remove(record);  // throws filesystem_error when it exists and cannot go
  if (unregisterFirst) {
    co_await service->unregisterService();
  }
  const auto registerAgent = [service](std::stop_token) { service->registerService(); };
  co_await onRuntimeWorker(registerAgent);
  runtime::RuntimeFiles::write(build, record);
}

}  // namespace talvo::mac
