#pragma once
// One supervision pass over an account's contexts: reconcile sign-in reports,
// fetch the backend's health report, then nudge, restart or give up on each
// context it lists, and report every action to the backend.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/Supervision/RuntimeHealth.h"
#include "TalvoHostRuntime/Supervision/RuntimeLocalHealth.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

class BundledRuntime;

/// Whether keep-alive still allows acting for the connection; asked often.
using RuntimeRecoveryPermission = std::function<bool()>;

/// Local health of one context.
using RuntimeLocalHealthQuery = std::function<RuntimeLocalHealth(const RuntimeContext&)>;

/// What a pass asks of the account's context host (BundledRuntime). Every
/// member may throw except reconcileAuth.
struct RuntimeSupervisorHost {
  /// The stored contexts, sorted by name.
  std::function<std::vector<RuntimeContext>()> contexts;
  RuntimeLocalHealthQuery localHealth;
  /// Optional: a query that takes what every context shares (one listing of
  /// the tmux server's panes) once, on its first use; without it, or for a
  /// context checked right before a restart, the pass uses localHealth.
  std::function<RuntimeLocalHealthQuery()> localHealthRound;
  /// Brings the context's sign-in report in line with its local health.
  std::function<void(const RuntimeContext&, const RuntimeLocalHealth&, platform::TimePoint)> reconcileAuth;
  /// Optional: records as idle the "busy" of a prompt withdrawn before its
  /// turn began (RuntimeLocalHealth::promptWithdrawn), so that the backend
  /// and every reader of the record see it idle too.
  std::function<void(const RuntimeContext&)> settleWithdrawnPrompt;
  /// Types the text into the context's pane if it is still idle in that agent session.
  std::function<void(const std::string& text, const std::string& name, const std::string& sessionID)> nudge;
  /// The recovery restart of a context still desired running; returns the text for a user.
  std::function<std::string(const std::string& name, const RuntimeRecoveryPermission& recoveryAllowed,
                            std::stop_token stop)>
      restart;
};

class RuntimeSupervisor final {
 public:
  /// The body of the health request.
  using Report = RuntimeHealthReport;

  static constexpr const char* healthPath = "/api/v1/contexts/health";
  static constexpr const char* actionsPath = "/api/v1/context_supervisor/actions";
  static constexpr const char* announcePath = "/api/v1/announce";
  /// How long a pass waits for supervisor.lock (the command poll shares it).
  static constexpr std::chrono::seconds lockWait{2};

  /// `clock` times the lock wait and gives the default `now` of a pass.
  RuntimeSupervisor(RuntimeConnection connection, RuntimeSupervisorHost runtime, HTTPSend send = liveHTTPSend(),
                    std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared());
  /// Over the account's context host; the pass uses the runtime's clock.
  explicit RuntimeSupervisor(std::shared_ptr<const BundledRuntime> runtime, HTTPSend send = liveHTTPSend());
  /// Over a new BundledRuntime of the connection with the live runner,
  /// transport and clock (the keep-alive loops build one per pass).
  explicit RuntimeSupervisor(const RuntimeConnection& connection);

  /// The pass's view of a BundledRuntime: restarts are its "restart" action in
  /// recovery mode, with the pass's permission and stop token.
  static RuntimeSupervisorHost host(std::shared_ptr<const BundledRuntime> runtime);

  const RuntimeConnection& connection() const { return connection_; }

  /// One pass. `now` (default: the clock's) is the time of every stamp and age
  /// of the pass; `isEnabled` (default: always) is asked before and after
  /// taking the lock, before each context of both loops and before each
  /// restart, and is the restart's recovery permission. A stop request throws
  /// RuntimeCancellation at the next check. Returns true only when the pass
  /// went through every listed context and some context is desired running.
  /// `accountRecovery`, when given, receives the account's recovery switch
  /// from the health report, when the pass gets that far; a pass without
  /// contexts then fetches the report for it alone (a failed fetch throws and
  /// leaves the state file alone) and still acts on nothing.
  bool tick(std::optional<platform::TimePoint> now = std::nullopt, RuntimeRecoveryPermission isEnabled = {},
            std::stop_token stop = {}, std::optional<bool>* accountRecovery = nullptr) const;

 private:
  friend class RuntimeSupervisorPass;
  /// GET without a body, POST with one; a status outside 2xx throws
  /// "Supervisor backend is unavailable; leaving sessions alone.".
  std::string request(const std::string& path, const std::optional<platform::Json>& body = std::nullopt) const;
  /// Reports an action, and announces a completed one or a give-up.
  void audit(const std::string& action, const std::string& name, const std::string& problem,
             const std::string& outcome, const std::string& detail) const;

  RuntimeConnection connection_;
  RuntimeSupervisorHost runtime_;
  HTTPSend send_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace talvo::runtime
