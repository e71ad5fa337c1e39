#pragma once
// Keeps this computer's contexts looked after while the app is open: every
// 20 seconds an in-process loop polls context commands, settles progress
// records that no hook event will end, posts progress events that no poster
// is left to post and, while keep running is on, holds
// the idle-sleep inhibitor and runs a supervision pass every 60 seconds. It
// also writes keep-alive.json for the background agent and keeps that agent
// registered for the installed build.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/Commands/RuntimeSupervisionLoop.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/System/RuntimePowerAssertion.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Host/RuntimeAgentBuild.h"
#include "TalvoMac/Platform/AgentService.h"

namespace talvo::mac {

namespace RuntimeKeepAliveTexts {
inline constexpr const char* off = "Automatic recovery is off.";
inline constexpr const char* staysOn = "Automatic recovery stays on after you quit Talvo.";
inline constexpr const char* needsApproval =
    "Automatic recovery is running while Talvo is open. Allow its background item to keep it running after quit.";
inline constexpr const char* registrationFailed =
    "Automatic recovery is running while Talvo is open. Background registration failed: ";
inline constexpr const char* offForAccount = "Automatic recovery is off. Your Talvo account has it switched off.";
}  // namespace RuntimeKeepAliveTexts

class RuntimeKeepAlivePower;

class RuntimeKeepAliveController final : public QObject {
  Q_OBJECT
 public:
  /// One supervision pass over the connection; answers the account's recovery
  /// switch as the backend's health report gave it (none when the pass read none).
  using Pass = std::function<std::optional<bool>(const runtime::RuntimeConnection& connection, platform::TimePoint now,
                                                 const runtime::RuntimeKeepAliveCheck& isEnabled, std::stop_token stop)>;

  struct Options {
    /// The background agent that runs a runtime executable; by default its systemd user unit.
    std::function<std::shared_ptr<AgentService>(const std::string& runtime)> agent;
    /// The installed build's fingerprint for a runtime executable; blocking, run
    /// on the runtime worker. By default the runtime's digest and the app's bundle version.
    std::function<RuntimeAgentBuild(const std::string& runtime)> build;
    /// The 20-second sleeps and the 60-second spacing of passes.
    std::shared_ptr<AsyncClock> clock;
    /// The idle-sleep inhibitor's system side; by default the system bus.
    std::shared_ptr<runtime::RuntimePowerBus> powerBus;
    /// Without one, a context-command poll over a new runtime of the connection.
    runtime::RuntimeCommandPoll poll;
    /// Run every cycle after the poll; without one, the runtime's settle of
    /// withdrawn prompts and of queued progress on the system clock.
    runtime::RuntimeProgressSettle settle;
    /// Without one, a supervision pass over a new runtime of the connection.
    Pass pass;
    /// The pass's switch; without one, RuntimeKeepAliveConfiguration::allows.
    std::function<bool(const runtime::RuntimeConnection&)> allows;
    /// The connection's contexts; without one, BundledRuntime::contexts.
    std::function<std::vector<runtime::RuntimeContext>(const runtime::RuntimeConnection&)> contexts;
    /// Whose keep-alive.json is written; without one, the current user's.
    std::optional<std::string> home;
  };

  explicit RuntimeKeepAliveController(Options options = {}, QObject* parent = nullptr);
  ~RuntimeKeepAliveController() override;

  /// The status line of the keep-running view. Recovery switched off for the
  /// account says so, whatever the registration left.
  QString status() const;
  /// The background agent waits for the user's approval.
  bool requiresApproval() const { return requiresApproval_; }

  /// Re-evaluates the inhibitor; when the connection or the switch changed,
  /// saves the connection, writes keep-alive.json, restarts the loop and, with
  /// the switch on, makes sure the agent is registered. Throws the error of
  /// saving the connection or writing keep-alive.json before anything changes.
  void configure(const runtime::RuntimeConnection& connection, bool supervisionEnabled);
  /// Ends the loop, forgets the connection, drops the inhibitor and disables an
  /// enabled keep-alive.json. Never fails.
  void stop();
  /// As stop(), when the loop could not be configured: the status line gives
  /// the failure's sentence after the "off" line.
  void stop(const std::string& failure);
  /// While the account link is being checked: as stop(), but keeps the status
  /// line and leaves a keep-alive.json naming this connection's file as it is.
  void standBy(const runtime::RuntimeConnection& connection);
  /// Reads the agent's status again (the app became active).
  QCoro::Task<void> refreshStatus();

  bool isLooping() const { return loopStop_ != nullptr; }
  bool isRegistering() const { return registering_; }
  bool isHoldingPower() const;

 Q_SIGNALS:
  void changed();

 private:
  void endLoop();
  /// Ends the loop, forgets the connection, drops the inhibitor and disables
  /// an enabled keep-alive.json when `disable` says so.
  void leave(const std::function<bool(const runtime::RuntimeKeepAliveConfiguration&)>& disable);
  void setPowerNeeded(bool needed);
  void evaluatePower(const runtime::RuntimeConnection& connection, bool supervisionEnabled);
  QCoro::Task<void> runLoop(runtime::RuntimeConnection connection, bool supervisionEnabled, Generation::Ticket ticket,
                            std::shared_ptr<std::stop_source> loopStop);
  QCoro::Task<void> runRegistration(runtime::RuntimeConnection connection);
  std::shared_ptr<AgentService> agentFor(const runtime::RuntimeConnection& connection) const;

  Options options_;
  ModelState state_;
  QString status_;
  bool requiresApproval_ = false;
  bool registering_ = false;
  bool registrationFailed_ = false;
  /// The last pass found recovery switched off on the backend for this connection.
  bool offForAccount_ = false;
  std::optional<runtime::RuntimeConnection> connection_;
  bool supervisionEnabled_ = false;
  std::shared_ptr<RuntimeKeepAlivePower> power_;
  Generation loop_;
  Generation statusReads_;
  std::shared_ptr<std::stop_source> loopStop_;
};

}  // namespace talvo::mac
