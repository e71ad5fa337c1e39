#include "TalvoMac/Setup/SetupHost.h"

#include <QCoro/QCoroFuture>

#include "TalvoMac/Host/HostManager.h"

namespace talvo::mac {

runtime::RuntimeMode HostManagerSetupHost::mode() const { return host_.mode(); }
bool HostManagerSetupHost::keepAliveEnabled() const { return host_.keepAliveEnabled(); }
void HostManagerSetupHost::setKeepAliveEnabled(bool enabled) { host_.setKeepAliveEnabled(enabled); }
std::vector<std::string> HostManagerSetupHost::localContextNames() const { return host_.localContextNames(); }
QCoro::Task<bool> HostManagerSetupHost::start(ContextStartOptions options) { return host_.start(std::move(options)); }
std::optional<std::string> HostManagerSetupHost::lastError() const { return host_.lastError(); }
void HostManagerSetupHost::report(platform::Json body) { host_.report(body); }

void FakeSetupHost::setKeepAliveEnabled(bool enabled) {
  keepAlive = enabled;
  keepAliveWrites.push_back(enabled);
}

QCoro::Task<bool> FakeSetupHost::start(ContextStartOptions options) {
  starts.push_back(options);
  bool started = startResult;
  if (gate) {
    const QFuture<bool> waiting = *gate;
    started = co_await waiting;
  }
  if (started) {
    error.reset();
    localContexts.push_back(options.name);
  } else {
    error = startFailure;
  }
  co_return started;
}

}  // namespace talvo::mac
