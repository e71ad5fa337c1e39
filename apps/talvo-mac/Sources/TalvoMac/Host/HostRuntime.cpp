#include "TalvoMac/Host/HostRuntime.h"

#include <utility>

namespace talvo::mac {

BundledHostRuntime::BundledHostRuntime(runtime::RuntimeConnection connection) : runtime_(std::move(connection)) {}

HostRuntimeFactory BundledHostRuntime::factory() {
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

std::string FakeHostRuntime::Script::perform(const Call& call) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    handler = handler_;
  }
  return handler ? handler(call) : std::string();
}

void FakeHostRuntime::Script::built(const runtime::RuntimeConnection& connection) {
  std::lock_guard lock(mutex_);
  connections_.push_back(connection);
}

std::vector<FakeHostRuntime::Call> FakeHostRuntime::Script::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<runtime::RuntimeConnection> FakeHostRuntime::Script::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

FakeHostRuntime::FakeHostRuntime(runtime::RuntimeConnection connection, std::shared_ptr<Script> script)
    : files_(std::move(connection)), script_(std::move(script)) {
  script_->built(files_.connection());
}

HostRuntimeFactory FakeHostRuntime::factory(std::shared_ptr<Script> script) {
  return [script](const runtime::RuntimeConnection& connection) {
    return std::make_shared<FakeHostRuntime>(connection, script);
  };
}

std::string FakeHostRuntime::perform(const std::string& action, const std::string& name,
                                     const runtime::RuntimePerformOptions& options) const {
  return script_->perform(Call{action, name, options});
}

}  // namespace talvo::mac
