#pragma once
// Keeps the background agent registered for the installed build: registers it
// again (unregistering first when needed) whenever it is not registered or the
// record of the last registration names another build.
#include <memory>
#include <string>

#include <QCoro/QCoroTask>

#include "TalvoMac/Host/RuntimeAgentBuild.h"
#include "TalvoMac/Platform/AgentService.h"

namespace talvo::mac {

struct RuntimeAgentRegistration {
  /// "supervisor-registration.json", beside keep-alive.json under `home`.
  static std::string recordFile(const std::string& home);

  /// Status and registration run on the runtime worker. The record is removed
  /// before the service is changed and written only after a successful
  /// registration, so any failure leaves no record and the next call registers
  /// again. Throws the failing step's error unchanged.
  static QCoro::Task<void> ensureCurrent(std::shared_ptr<AgentService> service, RuntimeAgentBuild build,
                                         std::string record);
};

}  // namespace talvo::mac
