/*
 * Starts a microphone that tests can hold or fail.
 */
#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"

#include "TalvoKit/Support/Async.h"

namespace talvo::mac {

QCoro::Task<void> FakeMacMicrophone::start() {
  ++startCount;
  // Copied before the hold, so changing `startError` during the wait does not affect this start.
  const std::exception_ptr error = startError;
  if (holdStart) co_await kit::awaitSignal(this, &FakeMacMicrophone::startReleased);
  if (error) std::rethrow_exception(error);
}

}  // namespace talvo::mac
