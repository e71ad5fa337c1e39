#pragma once
// What the setup guide needs of the Claude Code account model.
#include <functional>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "TalvoMac/Host/ClaudeAuthStatus.h"

namespace talvo::mac {

class ClaudeAccountModel;

class SetupClaude {
 public:
  virtual ~SetupClaude() = default;

  /// A browser sign-in is waiting.
  virtual bool isSigningIn() const = 0;
  /// Re-reads the tools, the status and the version.
  virtual QCoro::Task<void> refresh() = 0;
  /// Claude Code counts as installed exactly when present.
  virtual std::optional<std::string> claudePath() const = 0;
  virtual std::optional<ClaudeAuthStatus> status() const = 0;
  virtual std::optional<std::string> version() const = 0;
};

/// The live account: the app's ClaudeAccountModel.
class ClaudeAccountSetupClaude final : public SetupClaude {
 public:
  explicit ClaudeAccountSetupClaude(ClaudeAccountModel& claude) : claude_(claude) {}

  bool isSigningIn() const override;
  QCoro::Task<void> refresh() override;
  std::optional<std::string> claudePath() const override;
  std::optional<ClaudeAuthStatus> status() const override;
  std::optional<std::string> version() const override;

 private:
  ClaudeAccountModel& claude_;
};

/// For tests: values by hand; `onRefresh` runs inside refresh().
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
  int refreshes = 0;
};

}  // namespace talvo::mac
