/*
 * Records registration calls and moves the service status without touching the system.
 */
#include "TalvoMacTestSupport/Platform/FakeAgentService.h"

#include "TalvoMac/Platform/PlatformError.h"

namespace talvo::mac {

void FakeAgentService::registerService() {
  calls.push_back("register");
  // The exchange empties failure before the throw, so one call fails, the status stays as it was
  // and a retry succeeds.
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
