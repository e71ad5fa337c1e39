/*
 * Stands in for the host that finds and installs Claude Code: calls are counted, and state set by
 * the test is published through changed().
 */
#include "TalvoMacTestSupport/Host/FakeClaudeAccountHost.h"

#include <QCoro/QCoroFuture>

namespace talvo::mac {

QCoro::Task<void> FakeClaudeAccountHost::resolveTools(bool) {
  ++resolutions;
  co_return;
}

QCoro::Task<void> FakeClaudeAccountHost::installClaude() {
  ++installs;
  // Waits before touching any state, so a test can look at the host while the install is still
  // under way.
  if (installHeld) co_await QFuture<void>(*installHeld);
  // Also clears an earlier error when installError is empty.
  setLastError(installError);
  if (installedPath) setClaudePath(installedPath);
  co_return;
}

void FakeClaudeAccountHost::setClaudePath(std::optional<std::string> path) {
  if (!path) {
    setTools(std::nullopt);
    return;
  }
  // Starts from an empty HostTools, so tools set earlier are dropped.
  HostTools tools;
  tools.paths["claude"] = *path;
  setTools(tools);
}

void FakeClaudeAccountHost::setTools(std::optional<HostTools> tools) {
  tools_ = std::move(tools);
  Q_EMIT changed();
}

void FakeClaudeAccountHost::setBusy(bool running, bool resolving) {
  running_ = running;
  resolving_ = resolving;
  Q_EMIT changed();
}

void FakeClaudeAccountHost::setLastError(std::optional<std::string> error) {
  lastError_ = std::move(error);
  Q_EMIT changed();
}

}  // namespace talvo::mac
