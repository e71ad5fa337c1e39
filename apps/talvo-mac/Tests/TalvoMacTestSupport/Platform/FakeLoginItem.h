#pragma once
#include "TalvoMac/Platform/LoginItem.h"

namespace talvo::mac {

class FakeLoginItem final : public LoginItem {
 public:
  ServiceStatus status() override { return current; }
  void registerService() override;
  void unregisterService() override;
  /// Records the call; tells `nothingOpened` the sentence in `nothingOpenedSentence` when set.
  void openSettings(NothingOpened nothingOpened) override;

  ServiceStatus current = ServiceStatus::notRegistered;
  /// When set, the next register or unregister throws PlatformError with it.
  std::optional<std::string> failure;
  std::vector<std::string> calls;
  std::optional<QString> nothingOpenedSentence;
};

}  // namespace talvo::mac
