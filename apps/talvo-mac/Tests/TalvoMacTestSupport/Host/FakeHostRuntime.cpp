/*
 * Lets tests script what a host runtime does while its files are still read through
 * BundledHostRuntime. The factory gives its runtimes one shared Script, which records connections
 * and calls and supplies the answers.
 */
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"

#include <utility>

namespace talvo::mac {

std::string FakeHostRuntime::Script::perform(const Call& call) {
  Handler handler;
  {
    // The call is recorded before the handler runs, so one that throws is still listed. The
    // handler is copied under the lock and run outside it, so it can use the script, calls() for
    // instance, without a deadlock.
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    handler = handler_;
  }
  return handler ? handler(call) : std::string();
}

void FakeHostRuntime::Script::setHostsDown(HostsDown hostsDown) {
  std::lock_guard lock(mutex_);
  hostsDown_ = std::move(hostsDown);
}

std::vector<std::string> FakeHostRuntime::Script::hostsDown() const {
  HostsDown hostsDown;
  {
    // Copied out for the same reason: the callback runs unlocked and may even call setHostsDown().
    std::lock_guard lock(mutex_);
    hostsDown = hostsDown_;
  }
  return hostsDown ? hostsDown() : std::vector<std::string>();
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
  // Reads the connection from files_, since the parameter has been moved from by now. The script
  // must not be null.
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
