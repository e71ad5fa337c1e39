#pragma once
// libsystemd (the journal and sd-bus), loaded when first needed: most runs of
// the runtime never log or touch a bus, and loading it with its compression
// and crypto libraries costs more than their whole work.
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>

namespace talvo::platform {

struct SystemdLibrary {
  decltype(&sd_journal_sendv) journalSendv = nullptr;
  decltype(&sd_bus_open_system) busOpenSystem = nullptr;
  decltype(&sd_bus_open_user) busOpenUser = nullptr;
  decltype(&sd_bus_flush_close_unref) busFlushCloseUnref = nullptr;
  decltype(&sd_bus_set_method_call_timeout) busSetMethodCallTimeout = nullptr;
  decltype(&sd_bus_get_property_trivial) busGetPropertyTrivial = nullptr;
  decltype(&sd_bus_call_methodv) busCallMethodv = nullptr;
  decltype(&sd_bus_match_signal) busMatchSignal = nullptr;
  decltype(&sd_bus_process) busProcess = nullptr;
  decltype(&sd_bus_get_events) busGetEvents = nullptr;
  decltype(&sd_bus_get_fd) busGetFd = nullptr;
  decltype(&sd_bus_get_timeout) busGetTimeout = nullptr;
  decltype(&sd_bus_message_readv) busMessageReadv = nullptr;
  decltype(&sd_bus_message_unref) busMessageUnref = nullptr;
  decltype(&sd_bus_error_free) busErrorFree = nullptr;

  /// sd_bus_call_method, with its arguments after `types`.
  int busCallMethod(sd_bus* bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* error, sd_bus_message** reply, const char* types, ...) const;
  /// sd_bus_message_read, with its arguments after `types`.
  int busMessageRead(sd_bus_message* message, const char* types, ...) const;

  /// The library, loaded on the first call; null when it cannot be loaded.
  static const SystemdLibrary* get();
};

}  // namespace talvo::platform
