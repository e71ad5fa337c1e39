#pragma once
// Keeps the machine from idle-sleeping while contexts want to run and it is
// on mains power: a logind "idle" inhibitor lock, held as a descriptor, and,
// where the session has a desktop portal, its suspend inhibition (desktops
// run their own automatic suspend, which does not ask logind).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace talvo::runtime {

/// Something the system holds for us until this object ends.
class RuntimePowerHold {
 public:
  virtual ~RuntimePowerHold() = default;
};

/// What the assertion needs from the system; tests replace it.
class RuntimePowerBus {
 public:
  virtual ~RuntimePowerBus() = default;
  /// "AC Power", "Battery Power", or nothing when the source is unknown.
  virtual std::optional<std::string> powerSourceType() = 0;
  /// Takes an idle-sleep inhibitor lock; its descriptor (close it to release),
  /// or -1 when none could be had.
  virtual int inhibitIdleSleep(const std::string& who, const std::string& why) = 0;
  /// Asks the desktop portal to hold off suspending (not the screen's idle
  /// blanking and locking); nothing when there is no session bus or portal.
  virtual std::unique_ptr<RuntimePowerHold> inhibitDesktopSuspend(const std::string& why) = 0;
  /// Blocks, calling `changed` once when watching has begun and then after each
  /// power-source change, until `stop` is requested or watching is not
  /// possible (then it returns at once).
  virtual void watchPowerSource(const std::function<void()>& changed, std::stop_token stop) = 0;

  /// The system bus (UPower, logind), with the sysfs power-supply folder as the
  /// fallback for the power source, and the session bus (the desktop portal).
  static std::shared_ptr<RuntimePowerBus> system(std::string powerSupplyDirectory = "/sys/class/power_supply");
};

class RuntimePowerAssertion {
 public:
  static constexpr std::string_view acPower = "AC Power";
  static constexpr std::string_view name = "Talvo bundled contexts are listening on AC power";

  /// Never takes the lock by itself.
  explicit RuntimePowerAssertion(std::shared_ptr<RuntimePowerBus> bus = RuntimePowerBus::system());
  /// Releases a held lock.
  ~RuntimePowerAssertion();
  RuntimePowerAssertion(const RuntimePowerAssertion&) = delete;
  RuntimePowerAssertion& operator=(const RuntimePowerAssertion&) = delete;

  /// Records the owner's word and brings the lock in line with it. While
  /// needed, power-source changes are followed by a watcher thread.
  void setNeeded(bool needed);
  bool isHolding() const;

  static bool shouldPreventSleep(bool needed, const std::optional<std::string>& source);

 private:
  struct State;
  void ensureWatcher();
  void stopWatcher();

  std::shared_ptr<State> state_;
  std::jthread watcher_;
  std::shared_ptr<std::atomic<bool>> watcherDone_;
};

}  // namespace talvo::runtime
