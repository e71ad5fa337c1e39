#pragma once
// The background agent: a systemd user unit that runs `TalvoRuntime supervise`
// after the app quits, managed with `systemctl --user`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoMac/Platform/ServiceStatus.h"

namespace talvo::mac {

class AgentService {
 public:
  virtual ~AgentService() = default;
  /// Never requiresApproval here; notFound when no user service manager answers.
  virtual ServiceStatus status() = 0;
  /// Writes and enables the unit; throws PlatformError with the system's words
  /// (without a user service manager, noUserManager).
  virtual void registerService() = 0;
  /// Disables and removes the unit; throws PlatformError.
  virtual QCoro::Task<void> unregisterService() = 0;
};

class SystemdAgentService final : public AgentService {
 public:
  static constexpr std::string_view unitName = runtime::RuntimeKeepAliveConfiguration::agentName;
  static constexpr std::string_view noUserManager =
      "systemd is not running for this user, so recovery stops when Talvo quits.";

  /// Whether this user's service manager runs.
  using ManagerProbe = std::function<bool()>;

  /// `runtime` is the bundle's TalvoRuntime; `run` runs systemctl (the live runner by default);
  /// `managerRuns` is asked when systemctl fails (the live probe by default).
  explicit SystemdAgentService(std::filesystem::path runtime, runtime::RuntimeRunner run = liveRunner(),
                               ManagerProbe managerRuns = userManagerRuns);

  /// Whether the user's systemd instance accepts connections on its private
  /// socket ($XDG_RUNTIME_DIR/systemd/private), which systemctl --user uses.
  static bool userManagerRuns();

  /// The live runner, also ending systemctl once the current job is asked to stop.
  static runtime::RuntimeRunner liveRunner();

  ServiceStatus status() override;
  void registerService() override;
  QCoro::Task<void> unregisterService() override;

  /// $XDG_CONFIG_HOME/systemd/user/io.talvo.mac.runtime.service
  static std::filesystem::path unitPath();
  /// The unit text for a runtime at `runtime`: the template with ExecStart
  /// quoted and its `%`, `$`, `"` and `\` escaped (throws on a line break),
  /// and an Environment= line for each network variable (runtime::networkVariables)
  /// set in `environment`.
  static std::string unitText(const std::filesystem::path& runtime,
                              const runtime::EnvironmentLookup& environment = runtime::processEnvironment());

  /// `systemctl --user <arguments>` through `run`, with this process's environment.
  static runtime::RuntimeResult runSystemctl(const runtime::RuntimeRunner& run, std::vector<std::string> arguments);

 private:
  runtime::RuntimeResult systemctl(std::vector<std::string> arguments) const;

  std::filesystem::path runtime_;
  runtime::RuntimeRunner run_;
  ManagerProbe managerRuns_;
};

}  // namespace talvo::mac
