/*
 * Records setup writes and starts, settling each start from a preset result or a future.
 */
#include "TalvoMacTestSupport/Setup/FakeSetupHost.h"

#include <QCoro/QCoroFuture>

namespace talvo::mac {

void FakeSetupHost::setKeepAliveEnabled(bool enabled) {
  keepAlive = enabled;
  keepAliveWrites.push_back(enabled);
}

QCoro::Task<bool> FakeSetupHost::start(ContextStartOptions options) {
  starts.push_back(options);
  bool started = startResult;
  if (gate) {
    // A copy keeps the awaited future alive if the test resets or replaces `gate` meanwhile.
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
