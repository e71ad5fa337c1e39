#pragma once
#include <QFuture>

#include "TalvoMac/Host/ClaudeAccountHost.h"

namespace talvo::mac {

/// For tests: tools, flags and the installer's outcome set by hand.
class FakeClaudeAccountHost final : public ClaudeAccountHost {
  Q_OBJECT

 public:
  using ClaudeAccountHost::ClaudeAccountHost;

  std::optional<HostTools> tools() const override { return tools_; }
  bool isRunning() const override { return running_; }
  bool isResolving() const override { return resolving_; }
  std::optional<std::string> lastError() const override { return lastError_; }

  QCoro::Task<void> resolveTools(bool force) override;
  QCoro::Task<void> installClaude() override;

  /// A `claude` at the path, or no tools at all when nothing.
  void setClaudePath(std::optional<std::string> path);
  void setTools(std::optional<HostTools> tools);
  void setBusy(bool running, bool resolving);
  void setLastError(std::optional<std::string> error);

  /// What installClaude() leaves: the `claude` path it finds and the error text.
  std::optional<std::string> installedPath;
  std::optional<std::string> installError;
  /// installClaude() finishes only once this has, when set.
  std::optional<QFuture<void>> installHeld;
  int resolutions = 0;
  int installs = 0;

 private:
  std::optional<HostTools> tools_;
  bool running_ = false;
  bool resolving_ = false;
  std::optional<std::string> lastError_;
};

}  // namespace talvo::mac
