#pragma once
#include "TalvoMac/Platform/AgentService.h"

namespace talvo::mac {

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
