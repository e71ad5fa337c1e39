#include "TalvoPlatform/SystemdLibrary.h"

#include <dlfcn.h>

#include <cstdarg>
#include <memory>

#include "TalvoPlatform/LoadedLibrary.h"

namespace talvo::platform {

int SystemdLibrary::busCallMethod(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                  const char* member, sd_bus_error* error, sd_bus_message** reply, const char* types,
                                  ...) const {
  va_list arguments;
  va_start(arguments, types);
  const int result = busCallMethodv(bus, destination, path, interface, member, error, reply, types, arguments);
  va_end(arguments);
  return result;
}

int SystemdLibrary::busMessageRead(sd_bus_message* message, const char* types, ...) const {
  va_list arguments;
  va_start(arguments, types);
  const int result = busMessageReadv(message, types, arguments);
  va_end(arguments);
  return result;
}

const SystemdLibrary* SystemdLibrary::get() {
  static const std::unique_ptr<SystemdLibrary> loaded = []() -> std::unique_ptr<SystemdLibrary> {
    // Stays loaded for the life of the process.
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto functions = std::make_unique<SystemdLibrary>();
    const bool complete = resolveSymbol(library, "sd_journal_sendv", functions->journalSendv) &&
                          resolveSymbol(library, "sd_bus_open_system", functions->busOpenSystem) &&
                          resolveSymbol(library, "sd_bus_open_user", functions->busOpenUser) &&
                          resolveSymbol(library, "sd_bus_flush_close_unref", functions->busFlushCloseUnref) &&
                          resolveSymbol(library, "sd_bus_set_method_call_timeout", functions->busSetMethodCallTimeout) &&
                          resolveSymbol(library, "sd_bus_get_property_trivial", functions->busGetPropertyTrivial) &&
                          resolveSymbol(library, "sd_bus_call_methodv", functions->busCallMethodv) &&
                          resolveSymbol(library, "sd_bus_match_signal", functions->busMatchSignal) &&
                          resolveSymbol(library, "sd_bus_process", functions->busProcess) &&
                          resolveSymbol(library, "sd_bus_get_events", functions->busGetEvents) &&
                          resolveSymbol(library, "sd_bus_get_fd", functions->busGetFd) &&
                          resolveSymbol(library, "sd_bus_get_timeout", functions->busGetTimeout) &&
                          resolveSymbol(library, "sd_bus_message_readv", functions->busMessageReadv) &&
                          resolveSymbol(library, "sd_bus_message_unref", functions->busMessageUnref) &&
                          resolveSymbol(library, "sd_bus_error_free", functions->busErrorFree);
    if (!complete) return nullptr;
    return functions;
  }();
  return loaded.get();
}

}  // namespace talvo::platform
