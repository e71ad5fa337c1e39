/*
 * Fills one table of libpulse functions on the first get(), where concurrent first callers wait
 * for it; the static keeps the outcome, so a failed load is not tried again.
 */
#include "TalvoMac/Voice/PulseLibrary.h"

#include <memory>

#include "TalvoPlatform/LoadedLibrary.h"

namespace talvo::mac {

const PulseLibrary* PulseLibrary::get() {
  static const std::unique_ptr<PulseLibrary> loaded =
      platform::loadFunctions<PulseLibrary>("libpulse.so.0", [](void* library, PulseLibrary& f) {
        bool complete = true;
#define TALVO_PULSE_RESOLVE(name) complete = complete && platform::resolveSymbol(library, #name, f.name);
        TALVO_PULSE_FUNCTIONS(TALVO_PULSE_RESOLVE)
#undef TALVO_PULSE_RESOLVE
        return complete;
      });
  return loaded.get();
}

}  // namespace talvo::mac
