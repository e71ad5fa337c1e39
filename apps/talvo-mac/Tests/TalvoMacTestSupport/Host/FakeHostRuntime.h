#pragma once
#include "TalvoMac/Host/HostRuntime.h"

namespace talvo::mac {

/// Reads the connection's files as the live runtime does; actions go to the
/// script's handler. The script outlives the runtimes and is shared with the
/// worker, so it locks.
class FakeHostRuntime final : public HostRuntime {
 public:
  struct Call {
    std::string action;
    std::string name;
    runtime::RuntimePerformOptions options;
  };

  class Script {
   public:
    /// Answers one action; may throw. Runs on the worker.
    using Handler = std::function<std::string(const Call&)>;
    explicit Script(Handler handler = {}) : handler_(std::move(handler)) {}

    /// What tmuxHostsDown() answers (on the worker; may throw); none down by default.
    using HostsDown = std::function<std::vector<std::string>()>;
    void setHostsDown(HostsDown hostsDown);
    std::vector<std::string> hostsDown() const;

    std::string perform(const Call& call);
    void built(const runtime::RuntimeConnection& connection);
    std::vector<Call> calls() const;
    /// The connection of every runtime made, in order.
    std::vector<runtime::RuntimeConnection> connections() const;

   private:
    Handler handler_;
    HostsDown hostsDown_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<runtime::RuntimeConnection> connections_;
  };

  FakeHostRuntime(runtime::RuntimeConnection connection, std::shared_ptr<Script> script);
  static HostRuntimeFactory factory(std::shared_ptr<Script> script);

  const runtime::RuntimeConnection& connection() const override { return files_.connection(); }
  std::string perform(const std::string& action, const std::string& name,
                      const runtime::RuntimePerformOptions& options) const override;
  std::string attachCommand(const std::string& name) const override { return files_.attachCommand(name); }
  std::optional<runtime::RuntimeContext> context(const std::string& name) const override {
    return files_.context(name);
  }
  std::vector<runtime::RuntimeContext> contexts() const override { return files_.contexts(); }
  std::optional<runtime::HeadlessProgress> headlessProgress(const std::string& name) const override {
    return files_.headlessProgress(name);
  }
  bool hostStopped(const std::string& name) const override { return files_.hostStopped(name); }
  std::vector<std::string> tmuxHostsDown() const override { return script_->hostsDown(); }

 private:
  BundledHostRuntime files_;
  std::shared_ptr<Script> script_;
};

}  // namespace talvo::mac
