#pragma once
// The in-process host runtime of one account as the host manager uses it: a
// context action (blocking: run it on the runtime worker) and the file reads
// behind the terminal and the views' queries. Built afresh for every use.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"

namespace talvo::mac {

class HostRuntime {
 public:
  virtual ~HostRuntime() = default;

  virtual const runtime::RuntimeConnection& connection() const = 0;
  /// One context action under the account's operation lock; returns the text
  /// for the user. Blocking: only on the runtime worker.
  virtual std::string perform(const std::string& action, const std::string& name,
                              const runtime::RuntimePerformOptions& options) const = 0;
  /// The shell line that attaches a terminal to a tmux context's session.
  virtual std::string attachCommand(const std::string& name) const = 0;
  /// The stored context of that name; nothing on any failure.
  virtual std::optional<runtime::RuntimeContext> context(const std::string& name) const = 0;
  /// The stored contexts, by name; throws when they cannot be read.
  virtual std::vector<runtime::RuntimeContext> contexts() const = 0;
  /// The progress the app may show for a headless context meant to run.
  virtual std::optional<runtime::HeadlessProgress> headlessProgress(const std::string& name) const = 0;
  /// Whether this computer hosts the context and knows its host is down.
  virtual bool hostStopped(const std::string& name) const = 0;
  /// The tmux-hosted contexts meant to run whose session has gone or whose
  /// agent has exited. Blocking (runs tmux): only on the runtime worker.
  virtual std::vector<std::string> tmuxHostsDown() const = 0;
};

/// Makes the runtime of a connection; the host manager calls it once per use.
using HostRuntimeFactory = std::function<std::shared_ptr<HostRuntime>(const runtime::RuntimeConnection&)>;

/// BundledRuntime with its own sign-in reporter and command runner.
class BundledHostRuntime final : public HostRuntime {
 public:
  explicit BundledHostRuntime(runtime::RuntimeConnection connection);
  static HostRuntimeFactory factory();

  const runtime::RuntimeConnection& connection() const override { return runtime_.connection(); }
  std::string perform(const std::string& action, const std::string& name,
                      const runtime::RuntimePerformOptions& options) const override;
  std::string attachCommand(const std::string& name) const override;
  std::optional<runtime::RuntimeContext> context(const std::string& name) const override;
  std::vector<runtime::RuntimeContext> contexts() const override;
  std::optional<runtime::HeadlessProgress> headlessProgress(const std::string& name) const override;
  bool hostStopped(const std::string& name) const override;
  std::vector<std::string> tmuxHostsDown() const override;

 private:
  runtime::BundledRuntime runtime_;
};

}  // namespace talvo::mac
