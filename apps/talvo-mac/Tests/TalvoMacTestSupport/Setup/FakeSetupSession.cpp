/*
 * Serves setup tests with a conversation filled by hand.
 */
#include "TalvoMacTestSupport/Setup/FakeSetupSession.h"

namespace talvo::mac {

QCoro::Task<void> FakeSetupSession::refresh() {
  ++refreshes;
  if (onRefresh) onRefresh();
  co_return;
}

void FakeSetupSession::add(kit::LedgerEvent event) {
  // The map copies the event first; after the move below its contents could be gone.
  eventsByID.insert_or_assign(event.id(), event);
  conversation.push_back(std::move(event));
}

}  // namespace talvo::mac
