#pragma once
// Waiting for the app's own work to end, in place of a pause: before a check
// that nothing more happened, before a snapshot, or before a fixture goes.
#include <chrono>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "KitTestSupport.h"
#include "TalvoMac/App/AppTasks.h"

namespace talvo::mac::testing {

/// Nothing started on this thread is still on its way: the runtime worker's
/// jobs have ended and their callers run on, the requests sent through
/// `network` (when given) are answered and taken in, and what all that posted
/// has run. False when that takes past `limit`. Timers not yet due (a manual
/// clock's, a real one's) are not waited for.
inline bool workSettled(const QNetworkAccessManager* network = nullptr,
                        std::chrono::milliseconds limit = kit::testing::stateWaitLimit) {
  const RuntimeWorker& worker = RuntimeWorker::shared();
  const auto busy = [&] {
    // A job posts its caller's resumption before it counts as ended: drain after.
    if (worker.hasJobsRunning()) return true;
    kit::testing::flushEvents();
    return worker.hasJobsRunning() || (network && !network->findChildren<QNetworkReply*>().isEmpty());
  };
  // A job's caller may send a request whose answer starts another job: settled once a
  // drain finds neither.
  return kit::testing::waitUntil([&] { return !busy(); }, limit);
}

}  // namespace talvo::mac::testing
