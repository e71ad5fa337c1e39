#pragma once
#include "TalvoMac/Setup/SetupSession.h"

namespace talvo::mac {

/// For tests: rows and events by hand; `onRefresh` runs inside refresh().
class FakeSetupSession final : public SetupSession {
  Q_OBJECT

 public:
  using SetupSession::SetupSession;

  std::vector<kit::SlowAgentContext> health() const override { return rows; }
  QCoro::Task<void> refresh() override;
  const std::vector<kit::LedgerEvent>& events() const override { return conversation; }
  const std::unordered_map<std::string, kit::LedgerEvent>& byID() const override { return eventsByID; }

  /// Appends to the conversation and the map.
  void add(kit::LedgerEvent event);

  std::vector<kit::SlowAgentContext> rows;
  std::vector<kit::LedgerEvent> conversation;
  std::unordered_map<std::string, kit::LedgerEvent> eventsByID;
  std::function<void()> onRefresh;
  int refreshes = 0;
};

}  // namespace talvo::mac
