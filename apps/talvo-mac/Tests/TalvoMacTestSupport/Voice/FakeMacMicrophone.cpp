#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"

#include <QCoro/QCoroSignal>

namespace talvo::mac {

QCoro::Task<void> FakeMacMicrophone::start() {
  ++startCount;
  const std::exception_ptr error = startError;
  if (holdStart) co_await qCoro(this, &FakeMacMicrophone::startReleased);
  if (error) std::rethrow_exception(error);
}

}  // namespace talvo::mac
