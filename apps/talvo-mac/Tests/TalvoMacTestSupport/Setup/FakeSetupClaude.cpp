#include "TalvoMacTestSupport/Setup/FakeSetupClaude.h"

namespace talvo::mac {

QCoro::Task<void> FakeSetupClaude::refresh() {
  ++refreshes;
  if (onRefresh) onRefresh();
  co_return;
}

}  // namespace talvo::mac
