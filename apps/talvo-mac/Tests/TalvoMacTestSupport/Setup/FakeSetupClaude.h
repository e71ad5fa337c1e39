#pragma once
#include <functional>
#include <optional>

#include <QFuture>

#include "TalvoMac/Setup/SetupClaude.h"

namespace talvo::mac {

/// For tests: values by hand; `onRefresh` runs inside refresh(), which then
/// waits for `answered` when set (a slow status check).
class FakeSetupClaude final : public SetupClaude {
 public:
  bool isSigningIn() const override { return signingIn; }
  QCoro::Task<void> refresh() override;
  std::optional<std::string> claudePath() const override { return path; }
  std::optional<ClaudeAuthStatus> status() const override { return authStatus; }
  std::optional<std::string> version() const override { return claudeVersion; }

  bool signingIn = false;
  std::optional<std::string> path;
  std::optional<ClaudeAuthStatus> authStatus;
  std::optional<std::string> claudeVersion;
  std::function<void()> onRefresh;
  std::optional<QFuture<void>> answered;
  int refreshes = 0;
};

}  // namespace talvo::mac
