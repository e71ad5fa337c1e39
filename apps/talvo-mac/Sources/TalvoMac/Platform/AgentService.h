#pragma once
// The background agent: a systemd user unit that runs `TalvoRuntime supervise`
// after the app quits, managed with `systemctl --user`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoMac/Platform/ServiceStatus.h"

namespace talvo::mac {

class AgentService {
 public:
  virtual ~AgentService() = default;
  /// Never requiresApproval here; notFound when no user service manager answers.
  virtual ServiceStatus status() = 0;
  /// Writes and enables the unit; throws PlatformError with the system's words.
  virtual void registerService() = 0;
  /// Disables and removes the unit; throws PlatformError.
  virtual QCoro::Task<void> unregisterService() = 0;
};

class SystemdAgentService final : public AgentService {
 public:
  static constexpr const char* unitName = "io.talvo.mac.runtime.service";

  /// `runtime` is the bundle's TalvoRuntime; `run` runs systemctl (the live runner by default).
  explicit SystemdAgentService(std::filesystem::path runtime,
                               runtime::RuntimeRunner run = runtime::RuntimeProcess::liveRunner());

  ServiceStatus status() override;
  void registerService() override;
  QCoro::Task<void> unregisterService() override;

  /// $XDG_CONFIG_HOME/systemd/user/io.talvo.mac.runtime.service
  static std::filesystem::path unitPath();
  /// The unit text for a runtime at `runtime`: the template with ExecStart
  /// quoted and its `%`, `$`, `"` and `\` escaped; throws on a line break.
  static std::string unitText(const std::filesystem::path& runtime);

 private:
  runtime::RuntimeResult systemctl(std::vector<std::string> arguments) const;

  std::filesystem::path runtime_;
  runtime::RuntimeRunner run_;
};

class FakeAgentService final : public AgentService {
 public:
  ServiceStatus status() override { return current; }
  void registerService() override;
  QCoro::Task<void> unregisterService() override;

  ServiceStatus current = ServiceStatus::notRegistered;
  /// When set, the next register or unregister throws PlatformError with it.
  std::optional<std::string> failure;
  std::vector<std::string> calls;  // "register", "unregister"
};

}  // namespace talvo::mac
