/*
 * Plays a login item whose status the test sets, logging each call before it can fail.
 */
#include "TalvoMacTestSupport/Platform/FakeLoginItem.h"

#include "TalvoMac/Platform/PlatformError.h"

namespace talvo::mac {

void FakeLoginItem::openSettings(NothingOpened nothingOpened) {
  calls.push_back("openSettings");
  if (nothingOpenedSentence && nothingOpened) nothingOpened(*nothingOpenedSentence);
}

void FakeLoginItem::registerService() {
  calls.push_back("register");
  // The exchange clears `failure` before the throw, so `current` keeps its value and a retry
  // succeeds.
  if (failure) throw PlatformError(*std::exchange(failure, std::nullopt));
  current = ServiceStatus::enabled;
}

void FakeLoginItem::unregisterService() {
  calls.push_back("unregister");
  if (failure) throw PlatformError(*std::exchange(failure, std::nullopt));
  current = ServiceStatus::notRegistered;
}

}  // namespace talvo::mac
