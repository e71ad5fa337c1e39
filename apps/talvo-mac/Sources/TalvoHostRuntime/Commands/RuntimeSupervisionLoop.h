#pragma once
// The background agent's loop (`TalvoRuntime supervise`): every 20 seconds it
// follows keep-alive.json, holds or drops the idle-sleep assertion, polls the
// context-command channel, settles progress records that no hook event will
// end, posts progress events that no poster is left to post and, every 60
// seconds, runs a supervision pass.
// Also the one-shot pass of `TalvoRuntime supervise-once`.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimePowerAssertion.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

/// Whether keep-alive still allows acting for the cycle's connection.
using RuntimeKeepAliveCheck = std::function<bool()>;

/// One context-command poll over the connection at `now`.
using RuntimeCommandPoll = std::function<void(const RuntimeConnection& connection, platform::TimePoint now,
                                              const RuntimeKeepAliveCheck& isEnabled, std::stop_token stop)>;
/// Brings the connection's progress records, and what the backend heard of
/// them, in line with what the agents show (BundledRuntime::settleWithdrawnPrompts
/// and postQueuedProgress).
using RuntimeProgressSettle = std::function<void(const RuntimeConnection& connection)>;
/// One supervision pass over the connection at `now`; true when a context wants to run.
using RuntimeSupervisionPass = std::function<bool(const RuntimeConnection& connection, platform::TimePoint now,
                                                  const RuntimeKeepAliveCheck& isEnabled, std::stop_token stop)>;

class RuntimeSupervisionLoop final {
 public:
  struct Options {
    /// Whose keep-alive.json is followed; without one, the current user's.
    std::optional<std::string> home;
    std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared();
    /// The power bus of the idle-sleep assertion; without one, the system's.
    std::shared_ptr<RuntimePowerBus> powerBus;
    /// Without one, a poll of RuntimeCommands over a new runtime of the connection.
    RuntimeCommandPoll poll;
    /// Run every cycle after the poll; without one, liveSettle on the loop's clock.
    RuntimeProgressSettle settle;
    /// Without one, a RuntimeSupervisor pass over a new runtime of the connection.
    RuntimeSupervisionPass pass;
    /// Without one, RuntimeKeepAliveConfiguration::allows.
    std::function<bool(const RuntimeConnection&)> allows;
  };

  explicit RuntimeSupervisionLoop(Options options);

  /// The default poll: RuntimeCommands over a new runtime of the connection, in the "Bundled" mode.
  static void livePoll(const RuntimeConnection& connection, platform::TimePoint now,
                       const RuntimeKeepAliveCheck& isEnabled, std::stop_token stop);
  /// The default settle: a prompt taken back while its hooks ran leaves a
  /// "busy" that no event ends; it is recorded idle within a cycle of being
  /// seen, not at the next pass a minute on. Ages are read on `clock`. Then
  /// the events a poster left queued (it was killed, or never started) are
  /// posted, so a turn's Stop reaches the backend without another hook.
  static void liveSettle(const RuntimeConnection& connection, std::shared_ptr<platform::Clock> clock);
  /// The default pass: RuntimeSupervisor over the connection.
  static bool livePass(const RuntimeConnection& connection, platform::TimePoint now,
                       const RuntimeKeepAliveCheck& isEnabled, std::stop_token stop);

  /// Cycles until `stop` is requested; nothing is reported, every failure of a
  /// cycle is dropped.
  void run(std::stop_token stop);
  /// One cycle without its sleep.
  void cycle(std::stop_token stop = {});

  const RuntimePowerAssertion& assertion() const { return *assertion_; }

 private:
  Options options_;
  std::unique_ptr<RuntimePowerAssertion> assertion_;
  /// Monotonic, so a wall clock set back cannot hold passes off.
  std::optional<platform::MonotonicPoint> nextPass_;
};

namespace RuntimeSupervisionTexts {
inline constexpr std::string_view supervised = "Supervised active contexts.";
inline constexpr std::string_view nothingToDo = "No recovery needed.";
}  // namespace RuntimeSupervisionTexts

/// supervise-once: runs the pass and returns the line to print.
std::string superviseOnce(const std::function<bool()>& pass);

}  // namespace talvo::runtime
