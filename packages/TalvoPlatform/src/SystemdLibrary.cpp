/*
 * Loads libsystemd at run time and offers its journal and bus functions through one table of
 * pointers. The table is filled on the first request, and the outcome of that attempt stands for
 * the rest of the process. The two variadic methods are thin wrappers over entries of that table
 * and pass its result codes on unchanged.
 */
#include "TalvoPlatform/SystemdLibrary.h"

#include <cstdarg>
#include <memory>

#include "TalvoPlatform/LoadedLibrary.h"

namespace talvo::platform {

// C variadic arguments cannot be passed on directly, so they travel as a va_list to the v form of
// the function. The compiler does not check them against types: for "su" the caller must pass a
// string and a uint32_t, in that order.
int SystemdLibrary::busCallMethod(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                  const char* member, sd_bus_error* error, sd_bus_message** reply, const char* types,
                                  ...) const {
  va_list arguments;
  va_start(arguments, types);
  const int result = busCallMethodv(bus, destination, path, interface, member, error, reply, types, arguments);
  va_end(arguments);
  return result;
}

// Here the arguments are pointers that receive the values, so "u" needs a uint32_t*.
int SystemdLibrary::busMessageRead(sd_bus_message* message, const char* types, ...) const {
  va_list arguments;
  va_start(arguments, types);
  const int result = busMessageReadv(message, types, arguments);
  va_end(arguments);
  return result;
}

const SystemdLibrary* SystemdLibrary::get() {
  static const std::unique_ptr<SystemdLibrary> loaded =
      loadFunctions<SystemdLibrary>("libsystemd.so.0", [](void* library, SystemdLibrary& f) {
        // The chain stops at the first symbol that cannot be resolved, and the callback then
        // returns false for the table as a whole, journal entry included.
        return resolveSymbol(library, "sd_journal_sendv", f.journalSendv) &&
               resolveSymbol(library, "sd_bus_open_system", f.busOpenSystem) &&
               resolveSymbol(library, "sd_bus_open_user", f.busOpenUser) &&
               resolveSymbol(library, "sd_bus_flush_close_unref", f.busFlushCloseUnref) &&
               resolveSymbol(library, "sd_bus_set_method_call_timeout", f.busSetMethodCallTimeout) &&
               resolveSymbol(library, "sd_bus_get_property_trivial", f.busGetPropertyTrivial) &&
               resolveSymbol(library, "sd_bus_call_methodv", f.busCallMethodv) &&
               resolveSymbol(library, "sd_bus_match_signal", f.busMatchSignal) &&
               resolveSymbol(library, "sd_bus_process", f.busProcess) &&
               resolveSymbol(library, "sd_bus_get_events", f.busGetEvents) &&
               resolveSymbol(library, "sd_bus_get_fd", f.busGetFd) &&
               resolveSymbol(library, "sd_bus_get_timeout", f.busGetTimeout) &&
               resolveSymbol(library, "sd_bus_message_readv", f.busMessageReadv) &&
               resolveSymbol(library, "sd_bus_message_unref", f.busMessageUnref) &&
               resolveSymbol(library, "sd_bus_error_free", f.busErrorFree);
      });
  return loaded.get();
}

}  // namespace talvo::platform
