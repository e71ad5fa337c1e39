#pragma once
#include <cstddef>
#include <vector>

#include "TalvoKit/Backend/LedgerEvent.h"

namespace talvo::kit {

/// One page of the ledger as the backend sent it.
struct LedgerPage {
  /// The entries that decoded, in the answer's order.
  std::vector<LedgerEvent> events;
  /// How many entries the answer held before decoding: a caller paging back
  /// tells a full page from the start of the ledger by this, even when an
  /// entry did not decode.
  std::size_t entryCount = 0;
};

}  // namespace talvo::kit
