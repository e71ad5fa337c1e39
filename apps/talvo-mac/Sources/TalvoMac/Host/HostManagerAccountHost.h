/*
 * Forwards each call straight to one host manager and caches nothing, so every answer is the
 * manager's state at that moment; the manager's change signal is relayed as this object's own.
 */
#pragma once
// What the Claude Code account model needs of the host manager.
#include "TalvoMac/Host/ClaudeAccountHost.h"
#include "TalvoMac/Host/HostManager.h"

namespace talvo::mac {

class HostManagerAccountHost final : public ClaudeAccountHost {
 public:
  explicit HostManagerAccountHost(HostManager& host) : host_(host) {
    // Signal to signal: Qt drops the connection when either object is destroyed.
    connect(&host, &HostManager::changed, this, &ClaudeAccountHost::changed);
  }

  std::optional<HostTools> tools() const override { return host_.tools(); }
  bool isRunning() const override { return host_.isRunning(); }
  bool isResolving() const override { return host_.isResolving(); }
  std::optional<std::string> lastError() const override { return host_.lastError(); }
  QCoro::Task<void> resolveTools(bool force) override { return host_.resolveTools(force); }
  QCoro::Task<void> installClaude() override { return host_.installClaude(); }

 private:
  // Held by reference, so the manager must outlive this adapter.
  HostManager& host_;
};

}  // namespace talvo::mac
