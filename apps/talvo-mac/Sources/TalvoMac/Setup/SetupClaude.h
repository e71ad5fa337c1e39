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

}  // namespace talvo::mac
