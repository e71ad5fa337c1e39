#pragma once
// The setup guide's view of the account session: its health rows, its
// refresh and its conversation. Lives as the session's child, so it never
// outlasts what it reads.
#include <string>
#include <unordered_map>
#include <vector>

#include "TalvoMac/App/Session.h"
#include "TalvoMac/Setup/SetupSession.h"

namespace talvo::mac {

class SessionSetup final : public SetupSession {
  Q_OBJECT

 public:
  explicit SessionSetup(Session& session);

  std::vector<kit::SlowAgentContext> health() const override { return session_.health(); }
  QCoro::Task<void> refresh() override { return session_.refresh(); }
  const std::vector<kit::LedgerEvent>& events() const override { return session_.conversation().events(); }
  const std::unordered_map<std::string, kit::LedgerEvent>& byID() const override {
    return session_.conversation().byID();
  }

 private:
  Session& session_;
};

}  // namespace talvo::mac
