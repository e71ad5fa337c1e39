#include "TalvoMac/Voice/PulseLibrary.h"

#include <dlfcn.h>

#include <memory>

namespace talvo::mac {

const PulseLibrary* PulseLibrary::get() {
  static const std::unique_ptr<PulseLibrary> loaded = []() -> std::unique_ptr<PulseLibrary> {
    void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto functions = std::make_unique<PulseLibrary>();
    bool complete = true;
#define TALVO_PULSE_RESOLVE(name) \
  complete = complete && (functions->name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)));
    TALVO_PULSE_FUNCTIONS(TALVO_PULSE_RESOLVE)
#undef TALVO_PULSE_RESOLVE
    if (!complete) return nullptr;
    return functions;
  }();
  return loaded.get();
}

}  // namespace talvo::mac
