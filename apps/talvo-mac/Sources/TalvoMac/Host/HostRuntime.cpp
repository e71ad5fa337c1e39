/*
 * Passes each call of the host runtime interface straight to the BundledRuntime it owns. It adds
 * no locking, caching or error handling, so results and exceptions arrive as the runtime gives
 * them, and the blocking calls block the calling thread.
 */
#include "TalvoMac/Host/HostRuntime.h"

#include <utility>

namespace talvo::mac {

BundledHostRuntime::BundledHostRuntime(runtime::RuntimeConnection connection) : runtime_(std::move(connection)) {}

HostRuntimeFactory BundledHostRuntime::factory() {
  // The returned function captures nothing and makes a new, independent runtime on each call, so
  // no state carries over from one use to the next through this object.
  return [](const runtime::RuntimeConnection& connection) { return std::make_shared<BundledHostRuntime>(connection); };
}

std::string BundledHostRuntime::perform(const std::string& action, const std::string& name,
                                        const runtime::RuntimePerformOptions& options) const {
  return runtime_.perform(action, name, options);
}

std::string BundledHostRuntime::attachCommand(const std::string& name) const { return runtime_.attachCommand(name); }

std::optional<runtime::RuntimeContext> BundledHostRuntime::context(const std::string& name) const {
  return runtime_.context(name);
}

std::vector<runtime::RuntimeContext> BundledHostRuntime::contexts() const { return runtime_.contexts(); }

std::optional<runtime::HeadlessProgress> BundledHostRuntime::headlessProgress(const std::string& name) const {
  return runtime_.headlessProgress(name);
}

bool BundledHostRuntime::hostStopped(const std::string& name) const { return runtime_.hostStopped(name); }

std::vector<std::string> BundledHostRuntime::tmuxHostsDown() const { return runtime_.tmuxHostsDown(); }

}  // namespace talvo::mac
