#pragma once
// Functions of a library loaded when first needed (dlopen), looked up by name.
#include <dlfcn.h>

namespace talvo::platform {

/// Sets `function` to `name` in `library`; false when the library lacks it.
template <class Function>
bool resolveSymbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace talvo::platform
