#pragma once
// Functions of a library loaded when first needed (dlopen), looked up by name.
#include <dlfcn.h>

#include <memory>

namespace talvo::platform {

/// Sets `function` to `name` in `library`; false when the library lacks it.
template <class Function>
bool resolveSymbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

/// Opens `soname` and fills a `Functions` with `resolve(library, functions)`; null when the
/// library is missing or `resolve` says it lacks something. The library stays loaded for the
/// life of the process: a call left behind at exit may still use it.
template <class Functions, class Resolve>
std::unique_ptr<Functions> loadFunctions(const char* soname, Resolve resolve) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto functions = std::make_unique<Functions>();
  if (!resolve(library, *functions)) return nullptr;
  return functions;
}

}  // namespace talvo::platform
