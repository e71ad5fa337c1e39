/*
 * Holds off idle sleep and desktop suspend while the owner needs it and the power source reads as
 * AC. The owner's setNeeded and a watcher thread both end in State::refreshLocked, which reads the
 * power source again under one mutex and takes or drops the two holds. The watcher shares
 * ownership of State, and the destructor joins it before the final release, so no late refresh can
 * take a hold again. The system bus class opens a connection of its own for each operation and
 * falls back to sysfs when UPower gives no answer.
 */
#include "TalvoHostRuntime/System/RuntimePowerAssertion.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "TalvoPlatform/SystemdLibrary.h"

namespace talvo::runtime {

namespace {

constexpr std::string_view batteryPower = "Battery Power";
constexpr std::string_view inhibitorWho = "Talvo";
// A hung service must not stall the supervision loop for sd-bus's default 25 s.
constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;

// Loaded with the first bus opened: without libsystemd there is no bus.
const platform::SystemdLibrary& systemd() { return *platform::SystemdLibrary::get(); }

struct BusDeleter {
  void operator()(sd_bus* bus) const { systemd().busFlushCloseUnref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* message) const { systemd().busMessageUnref(message); }
};

// Frees whatever a failed call stored in the error, on each way out of the caller's scope.
struct BusError {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C99 compound literal
  ~BusError() { systemd().busErrorFree(&error); }
};

Bus openSystemBus() {
  // Must come before any use of systemd(), which dereferences the same pointer unchecked.
  if (platform::SystemdLibrary::get() == nullptr) return nullptr;
  sd_bus* bus = nullptr;
  if (systemd().busOpenSystem(&bus) < 0) return nullptr;
  systemd().busSetMethodCallTimeout(bus, callTimeoutMicroseconds);
  return Bus(bus);
}

Bus openSessionBus() {
  if (platform::SystemdLibrary::get() == nullptr) return nullptr;
  sd_bus* bus = nullptr;
  if (systemd().busOpenUser(&bus) < 0) return nullptr;
  systemd().busSetMethodCallTimeout(bus, callTimeoutMicroseconds);
  return Bus(bus);
}

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
/// The portal's inhibit flag for suspending; idle (8) stays off, so the
/// screen may still blank and lock.
constexpr std::uint32_t portalSuspendFlag = 4;

/// A portal inhibition: held while its request stands and our connection is
/// open (the portal drops it when the connection closes).
class PortalHold final : public RuntimePowerHold {
 public:
  PortalHold(Bus bus, std::string handle) : bus_(std::move(bus)), handle_(std::move(handle)) {}
  // Runs while the connection is still open, since bus_ is destroyed only after this body. The
  // result is ignored: the closing connection ends the inhibition anyway.
  ~PortalHold() override {
    BusError error;
    systemd().busCallMethod(bus_.get(), portalService, handle_.c_str(), "org.freedesktop.portal.Request", "Close",
                            &error.error, nullptr, "");
  }
  PortalHold(const PortalHold&) = delete;
  PortalHold& operator=(const PortalHold&) = delete;

 private:
  Bus bus_;
  std::string handle_;
};

// A missing or unreadable file gives an empty string. For "scope" this means that a battery
// without that file counts as a system battery.
std::string readLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

/// The kernel's view: a mains supply online means AC; otherwise a system
/// battery means battery; a machine without one runs on mains.
std::string sysfsPowerSource(const std::string& directory) {
  bool mainsOnline = false;
  bool systemBattery = false;
  std::error_code error;
  // With the error_code overload a missing directory gives an empty loop instead of an exception,
  // and the answer is then AC.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string type = readLine(entry.path() / "type");
    if (type == "Mains") {
      if (readLine(entry.path() / "online") == "1") mainsOnline = true;
    } else if (type == "Battery") {
      // Mice and headsets report batteries too ("Device" scope); they do not power the machine.
      if (readLine(entry.path() / "scope") != "Device") systemBattery = true;
    }
  }
  if (mainsOnline || !systemBattery) return std::string(RuntimePowerAssertion::acPower);
  return std::string(batteryPower);
}

// Only sets a flag, because it runs inside busProcess; the watch loop calls `changed` after that
// has returned.
int markChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  // Zero lets sd-bus go on to other handlers of the message.
  return 0;
}

// Turns sd-bus's absolute CLOCK_MONOTONIC deadline in microseconds into poll's relative
// milliseconds. UINT64_MAX means no deadline, and -1 makes poll wait without one.
int pollTimeoutMilliseconds(sd_bus* bus) {
  std::uint64_t deadline = 0;
  if (systemd().busGetTimeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowMicroseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
  if (deadline <= nowMicroseconds) return 0;
  // Rounded up: 1'500 µs left gives 2 ms. Rounding down would wake poll before the deadline, and
  // the last fraction of a millisecond would become a busy loop of zero waits.
  return static_cast<int>((deadline - nowMicroseconds + 999) / 1'000);
}

class SystemPowerBus final : public RuntimePowerBus {
 public:
  explicit SystemPowerBus(std::string powerSupplyDirectory) : powerSupplyDirectory_(std::move(powerSupplyDirectory)) {}

  std::optional<std::string> powerSourceType() override {
    if (Bus bus = openSystemBus()) {
      BusError error;
      // sd-bus stores a D-Bus boolean as an int, so a bool here would be overrun.
      int onBattery = 0;
      if (systemd().busGetPropertyTrivial(bus.get(), "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                      "org.freedesktop.UPower", "OnBattery", &error.error, 'b', &onBattery) >= 0) {
        return std::string(onBattery ? batteryPower : RuntimePowerAssertion::acPower);
      }
    }
    return sysfsPowerSource(powerSupplyDirectory_);
  }

  int inhibitIdleSleep(const std::string& who, const std::string& why) override {
    Bus bus = openSystemBus();
    if (!bus) return -1;
    BusError error;
    sd_bus_message* raw = nullptr;
    // The strings are what, who, why and mode, in logind's order. The inhibitor lasts until the
    // last copy of the returned descriptor is closed.
    if (systemd().busCallMethod(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error.error, &raw, "ssss", "idle",
                           who.c_str(), why.c_str(), "block") < 0) {
      return -1;
    }
    std::unique_ptr<sd_bus_message, MessageDeleter> reply(raw);
    int fd = -1;
    if (systemd().busMessageRead(reply.get(), "h", &fd) < 0) return -1;
    // The message owns its descriptor; ours must outlive it.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }

  std::unique_ptr<RuntimePowerHold> inhibitDesktopSuspend(const std::string& why) override {
    Bus bus = openSessionBus();
    if (!bus) return nullptr;
    BusError error;
    sd_bus_message* raw = nullptr;
    // In this variadic form the options dictionary is written as its entry count (1u), then the
    // key, the type of the variant and its value.
    if (systemd().busCallMethod(bus.get(), portalService, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Inhibit", "Inhibit", &error.error, &raw, "sua{sv}", "",
                                portalSuspendFlag, 1u, "reason", "s", why.c_str()) < 0) {
      return nullptr;
    }
    std::unique_ptr<sd_bus_message, MessageDeleter> reply(raw);
    const char* handle = nullptr;
    if (systemd().busMessageRead(reply.get(), "o", &handle) < 0 || handle == nullptr) return nullptr;
    // The hold takes over the connection, as closing it here would end the inhibition. The handle
    // points into the reply and is copied into a string before the reply is freed.
    return std::make_unique<PortalHold>(std::move(bus), handle);
  }

  void watchPowerSource(const std::function<void()>& changed, std::stop_token stop) override {
    Bus bus = openSystemBus();
    if (!bus) return;
    bool fired = false;
    // Matches a change of any property on that object, not only OnBattery; an unrelated one merely
    // costs the owner another look at the source.
    if (systemd().busMatchSignal(bus.get(), nullptr, nullptr, "/org/freedesktop/UPower",
                                 "org.freedesktop.DBus.Properties", "PropertiesChanged", markChanged, &fired) < 0) {
      return;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return;
    changed();  // covers a change between the owner's refresh and the subscription
    {
      // Makes a stop request readable to poll, which may be waiting without a time-out. The inner
      // scope destroys the callback, waiting for one that is running, before the eventfd is
      // closed.
      std::stop_callback onStop(stop, [wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
      });
      while (!stop.stop_requested()) {
        int processed = 0;
        // Drains the queue before polling: messages sd-bus has already read from the socket would
        // not make poll return.
        while ((processed = systemd().busProcess(bus.get(), nullptr)) > 0) {
          if (fired) {
            fired = false;
            changed();
          }
        }
        if (processed < 0) break;  // the bus went away; the owner starts a new watch later
        const int events = systemd().busGetEvents(bus.get());
        if (events < 0) break;
        // The event mask and time-out are asked for anew on each round, as they change with the
        // state of the connection. The eventfd is never read, because a stop request also ends the
        // loop.
        pollfd fds[2] = {{systemd().busGetFd(bus.get()), static_cast<short>(events), 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, pollTimeoutMilliseconds(bus.get())) < 0 && errno != EINTR) break;
      }
    }
    ::close(wake);
  }

 private:
  std::string powerSupplyDirectory_;
};

}  // namespace

std::shared_ptr<RuntimePowerBus> RuntimePowerBus::system(std::string powerSupplyDirectory) {
  return std::make_shared<SystemPowerBus>(std::move(powerSupplyDirectory));
}

// Shared by the owner and the watcher thread. The mutex guards the fields declared after it; bus
// is set once and used without the lock, so an implementation must accept other calls while
// watchPowerSource blocks.
struct RuntimePowerAssertion::State {
  explicit State(std::shared_ptr<RuntimePowerBus> b) : bus(std::move(b)) {}

  void setNeeded(bool value) {
    std::lock_guard lock(mutex);
    needed = value;
    refreshLocked();
  }
  void refresh() {
    std::lock_guard lock(mutex);
    refreshLocked();
  }
  void release() {
    std::lock_guard lock(mutex);
    releaseLocked();
  }
  bool holding() const {
    std::lock_guard lock(mutex);
    return descriptor >= 0 || desktopHold != nullptr;
  }

  std::shared_ptr<RuntimePowerBus> bus;

 private:
  // The caller must hold the mutex, which is not recursive. The bus calls are made under it, so
  // isHolding can wait as long as they take.
  void refreshLocked() {
    if (!needed) {
      releaseLocked();
      return;
    }
    if (shouldPreventSleep(needed, bus->powerSourceType())) {
      // A failed attempt holds nothing; the next refresh tries again.
      if (descriptor < 0) descriptor = bus->inhibitIdleSleep(std::string(inhibitorWho), std::string(name));
      // The two holds are independent: if only one was granted, the next refresh asks for the
      // missing one alone.
      if (!desktopHold) desktopHold = bus->inhibitDesktopSuspend(std::string(name));
    } else {
      releaseLocked();
    }
  }
  // Setting the descriptor back to -1 makes a second release do nothing, where it could otherwise
  // close a number that has since been reused.
  void releaseLocked() {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
    desktopHold.reset();
  }

  mutable std::mutex mutex;
  bool needed = false;
  int descriptor = -1;
  std::unique_ptr<RuntimePowerHold> desktopHold;
};

RuntimePowerAssertion::RuntimePowerAssertion(std::shared_ptr<RuntimePowerBus> bus)
    : state_(std::make_shared<State>(std::move(bus))) {}

RuntimePowerAssertion::~RuntimePowerAssertion() {
  stopWatcher();
  state_->release();
}

// An unknown source compares unequal to acPower, so sleep is then not prevented.
bool RuntimePowerAssertion::shouldPreventSleep(bool needed, const std::optional<std::string>& source) {
  return needed && source == acPower;
}

// A repeated true is not idle: it restarts a watch that ended and retries missing holds. On false
// the holds go first; a refresh the watcher still makes before it is joined finds needed false and
// takes nothing.
void RuntimePowerAssertion::setNeeded(bool needed) {
  if (needed) ensureWatcher();
  state_->setNeeded(needed);
  if (!needed) stopWatcher();
}

bool RuntimePowerAssertion::isHolding() const { return state_->holding(); }

// watcher_ and watcherDone_ have no lock, so setNeeded must not run on two threads at once.
void RuntimePowerAssertion::ensureWatcher() {
  // A finished thread stays joinable until it is joined, so the flag is what tells a running watch
  // from an ended one.
  if (watcher_.joinable() && !watcherDone_->load()) return;
  stopWatcher();
  // A watch that ended (no bus yet, or the bus went away) is tried again here.
  watcherDone_ = std::make_shared<std::atomic<bool>>(false);
  watcher_ = std::jthread([state = state_, done = watcherDone_](std::stop_token stop) {
    try {
      state->bus->watchPowerSource([&state] { state->refresh(); }, stop);
    } catch (...) {
      // Watching is a convenience: the owner's next setNeeded refreshes anyway.
    }
    done->store(true);
  });
}

// The join waits out any bus call the watcher is in. It must not be reached from the watcher
// itself, which would be joining its own thread.
void RuntimePowerAssertion::stopWatcher() {
  if (!watcher_.joinable()) return;
  watcher_.request_stop();
  watcher_.join();
}

}  // namespace talvo::runtime
