/*
 * Counts a refresh and runs the hook before reading `answered`, so the hook can set it.
 */
#include "TalvoMacTestSupport/Setup/FakeSetupClaude.h"

#include <QCoro/QCoroFuture>

namespace talvo::mac {

QCoro::Task<void> FakeSetupClaude::refresh() {
  ++refreshes;
  if (onRefresh) onRefresh();
  if (answered) co_await QFuture<void>(*answered);
}

}  // namespace talvo::mac
