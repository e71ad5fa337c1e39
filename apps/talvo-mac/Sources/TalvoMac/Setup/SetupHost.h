#pragma once
// What the setup guide needs of the host manager: the run mode, the
// keep-running switch, this computer's contexts, starting the default
// context, the last error and the app's event poster.
#include <optional>
#include <string>
#include <vector>

#include <QFuture>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoMac/Host/HostCommand.h"
#include "TalvoPlatform/Json.h"

namespace talvo::mac {

class HostManager;

class SetupHost {
 public:
  virtual ~SetupHost() = default;

  virtual runtime::RuntimeMode mode() const = 0;
  virtual bool keepAliveEnabled() const = 0;
  /// Stores the switch under "talvo.host.keepAlive" and refreshes keep-alive.
  virtual void setKeepAliveEnabled(bool enabled) = 0;
  /// This computer's contexts that want to run (none outside the Bundled mode).
  virtual std::vector<std::string> localContextNames() const = 0;
  /// Whether the context started; a failure leaves its sentence in lastError().
  virtual QCoro::Task<bool> start(ContextStartOptions options) = 0;
  virtual std::optional<std::string> lastError() const = 0;
  /// Posts an event body in the background; dropped without a complete link.
  virtual void report(platform::Json body) = 0;
};

/// The live host: the app's HostManager.
class HostManagerSetupHost final : public SetupHost {
 public:
  explicit HostManagerSetupHost(HostManager& host) : host_(host) {}

  runtime::RuntimeMode mode() const override;
  bool keepAliveEnabled() const override;
  void setKeepAliveEnabled(bool enabled) override;
  std::vector<std::string> localContextNames() const override;
  QCoro::Task<bool> start(ContextStartOptions options) override;
  std::optional<std::string> lastError() const override;
  void report(platform::Json body) override;

 private:
  HostManager& host_;
};

}  // namespace talvo::mac
