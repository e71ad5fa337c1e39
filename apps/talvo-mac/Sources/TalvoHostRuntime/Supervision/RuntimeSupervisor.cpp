/*
 * Runs supervision passes over an account's contexts: each compares local health with the
 * backend's report and lets the policy choose a nudge, a restart or giving up. tick builds a
 * RuntimeSupervisorPass, which holds the account's supervisor lock while it loads the state file,
 * works through the contexts and saves the state again, also after a failure. Sessions are reached
 * through the functions of RuntimeSupervisorHost, which host() binds to a BundledRuntime, and the
 * backend through request and audit. Sign-in state is reconciled before the report is fetched, so
 * that part runs even when the backend is down. Permission and cancellation are asked again before
 * each context, as both can change during a pass.
 */
#include "TalvoHostRuntime/Supervision/RuntimeSupervisor.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/System/RuntimeEvents.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorState.h"
#include "TalvoPlatform/Log.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

namespace Policy = RuntimeSupervisorPolicy;
using platform::Json;
using platform::TimePoint;
using RuntimeSupervisorPolicy::secondsBetween;

constexpr const char* unavailable = "Supervisor backend is unavailable; leaving sessions alone.";
constexpr const char* gaveUpDetail = "Restart limit reached; stopped retrying for now.";
constexpr const char* provider = "claude";
constexpr std::size_t detailLength = 500;

const platform::Logger& supervisorLogger() {
  static const platform::Logger instance("io.talvo.mac", "supervisor");
  return instance;
}

double seconds(std::chrono::seconds duration) { return static_cast<double>(duration.count()); }

// Cuts between whole characters, so a long restart output or error text never ends in half of one.
std::string detail(const std::string& text) { return platform::graphemePrefix(text, detailLength); }

}  // namespace

// The values that live for one pass.
class RuntimeSupervisorPass {
 public:
  // The supervisor and isEnabled are kept by reference and must outlive the pass. accountRecovery
  // may be null; otherwise it is written only once a report has been fetched, so a caller's value
  // stays as it was when the pass ends earlier.
  RuntimeSupervisorPass(const RuntimeSupervisor& supervisor, TimePoint now, const RuntimeRecoveryPermission& isEnabled,
                        std::stop_token stop, std::optional<bool>* accountRecovery)
      : supervisor_(supervisor),
        accountRecovery_(accountRecovery),
        runtime_(supervisor.runtime_),
        connection_(supervisor.connection_),
        now_(now),
        isEnabled_(isEnabled),
        stop_(std::move(stop)),
        statePath_((std::filesystem::path(connection_.accountDirectory()) / RuntimeSupervisorState::fileName).string()) {}

  // True only when the pass got through its contexts and at least one of them is meant to run.
  // False covers the quiet ends: no permission, no account directory, no contexts, recovery
  // switched off, or a backend still in its grace time. Failures and cancellation are thrown.
  bool run() {
    if (!isEnabled_()) return false;
    if (!std::filesystem::exists(connection_.accountDirectory())) return false;
    // Waiting for the lock can take up to lockWait, so cancellation and permission are checked
    // again once it is held. The state file is read and written only under this lock.
    const auto lock = takeLock();
    checkCancelled();
    if (!isEnabled_()) return false;

    contexts_ = runtime_.contexts();
    if (contexts_.empty()) {
      // Nothing to supervise, and no state to keep; a caller that shows the
      // account's switch still learns it (a fresh link has no contexts yet).
      if (accountRecovery_ != nullptr) *accountRecovery_ = fetchReport().settings.enabled;
      return false;
    }

    state_ = RuntimeSupervisorState::load(statePath_);
    // Saved on the failing path as well: otherwise backendSickAt, set just before a failed fetch
    // is thrown on, would be lost and the next pass would know of no grace time.
    try {
      const bool result = supervise();
      saveQuietly();
      return result;
    } catch (...) {
      saveQuietly();
      throw;
    }
  }

 private:
  // Never returns null: a lock that cannot be had is logged and ends the pass with an exception,
  // before any state is loaded.
  std::unique_ptr<RuntimeLock> takeLock() const {
    try {
      return std::make_unique<RuntimeLock>(
          (std::filesystem::path(connection_.accountDirectory()) / RuntimeLockFile::supervisor).string(),
          RuntimeSupervisor::lockWait, *supervisor_.clock_, stop_);
    } catch (const RuntimeFailure& failure) {
      supervisorLogger().error("Skipping supervisor pass: " + failure.message());
      throw RuntimeFailure(failure.message());
    }
  }

  bool supervise() {
    // After a gap longer than runGap nobody knows how the contexts fared in between, so a bad
    // spell from before it must not count as unbroken.
    if (state_.lastRun && secondsBetween(now_, *state_.lastRun) > seconds(Policy::runGap)) clearBadSince();
    state_.lastRun = now_;

    RuntimeLocalHealthQuery localHealth = round();
    for (const auto& context : contexts_) {
      checkCancelled();
      if (!isEnabled_()) return false;
      const auto local = localHealth(context);
      runtime_.reconcileAuth(context, local, now_);
      // settleWithdrawnPrompt may be unset in a host. Its failure is swallowed so that the
      // contexts after this one still get their turn, whereas a failure of reconcileAuth ends the
      // pass.
      if (local.promptWithdrawn && runtime_.settleWithdrawnPrompt)
        ignoringErrors([&] { runtime_.settleWithdrawnPrompt(context); });
    }

    RuntimeHealthReport report;
    try {
      report = fetchReport();
    } catch (...) {
      // Marks the start of the grace time and drops all bad spells, since time without a report
      // proves nothing about a context. run saves both changes before the exception reaches the
      // caller of tick.
      state_.backendSickAt = now_;
      clearBadSince();
      throw;
    }
    // Set before the two early returns below, so the caller learns the switch also during the
    // grace time or when recovery is off.
    if (accountRecovery_ != nullptr) *accountRecovery_ = report.settings.enabled;
    // A backend that just recovered gets time to hear from its contexts again.
    if (state_.backendSickAt && secondsBetween(now_, *state_.backendSickAt) < seconds(Policy::recoveryGrace)) {
      return false;
    }
    // With recovery off the bad spells are forgotten, so switching it on again starts their count
    // afresh instead of restarting at once.
    if (!report.settings.enabled) {
      clearBadSince();
      return false;
    }

    // The first view was taken before the backend was asked, which can take seconds, so the
    // decisions get a new one.
    localHealth = round();
    for (const auto& context : contexts_) {
      checkCancelled();
      if (!isEnabled_()) return false;
      const RuntimeHealth* health = report.entry(context.name);
      if (health == nullptr) continue;
      const auto local = localHealth(context);
      const auto stored = state_.contexts.find(context.name);
      // A copy, so that nudge and decision can change it; it counts only once it is put back into
      // state_.contexts.
      auto memo = stored == state_.contexts.end() ? RuntimeSupervisorMemo{} : stored->second;

      if (context.host == RuntimeHostKind::tmux &&
          Policy::shouldNudge(local, *health, context.desiredRunning, memo, now_) && local.sessionID) {
        nudge(context, local, *health, memo);
        // Time passed while it typed: the contexts after it are seen afresh.
        localHealth = round();
        continue;
      }

      // decision may change memo. The old one is kept for giveUp, which has to restore gaveUpAt
      // when its report fails.
      const auto before = memo;
      const auto decision = Policy::decision(local, *health, context.desiredRunning, report.settings, memo, now_);
      // Stored even when there is nothing to do, so that what decision noted lasts until the next
      // pass.
      state_.contexts[context.name] = memo;
      if (!decision) continue;
      // Replaced before acting, which costs nothing yet: the host's round lists tmux panes only
      // when the next context asks, and by then the restart is over.
      localHealth = round();
      const std::string problem = memo.problem.value_or("unknown");
      if (*decision == Policy::Decision::restart) {
        restart(context, *health, problem);
      } else {
        giveUp(context, *decision, problem, before);
      }
    }
    return std::any_of(contexts_.begin(), contexts_.end(), [](const auto& c) { return c.desiredRunning; });
  }

  RuntimeHealthReport fetchReport() const {
    return RuntimeHealthReport::fromJson(platform::parseJson(supervisor_.request(RuntimeSupervisor::healthPath)));
  }

  /// One view of every context's local health for the contexts that follow.
  RuntimeLocalHealthQuery round() const {
    // A host without rounds is asked context by context. Callers must take a new round after
    // anything slow, since a round may keep what it saw first.
    return runtime_.localHealthRound ? runtime_.localHealthRound() : runtime_.localHealth;
  }

  void nudge(const RuntimeContext& context, const RuntimeLocalHealth& local, const RuntimeHealth& health,
             RuntimeSupervisorMemo memo) {
    // Saved before typing: a limit is nudged at most once, also when the nudge fails.
    memo.nudgedLimit = local.limit;
    state_.contexts[context.name] = memo;
    // Not wrapped like the report below: if the state cannot be written, nothing is typed and the
    // pass ends, as the next one would not know of this nudge.
    state_.save(statePath_);

    const std::string text = Policy::limitNudge(health);
    std::string outcome = "completed";
    try {
      runtime_.nudge(text, context.name, *local.sessionID);
    } catch (const std::exception&) {
      outcome = "failed";
    }
    // Posted directly and not through audit, which would also announce a completed action as a
    // restart. A lost report is let go, as the nudge cannot be taken back.
    ignoringErrors([&] {
      supervisor_.request(RuntimeSupervisor::actionsPath,
                          Json{{"action", "limit_nudge"},
                               {"context", context.name},
                               {"provider", provider},
                               {"problem", "limit_reset"},
                               {"reason", "Bundled Mac runtime: usage limit reset with " +
                                              std::to_string(health.claimed) + " claimed turns unanswered"},
                               {"outcome", outcome},
                               {"detail", detail(text)}});
    });
  }

  // Everything the decision rested on is checked again first: cancellation, permission, the
  // connection, the intent to run and the problem itself. A change in any of them leaves the
  // context alone until a later pass.
  void restart(const RuntimeContext& context, const RuntimeHealth& health, const std::string& problem) {
    checkCancelled();
    if (!isEnabled_()) return;
    // The account may have been signed in again or switched since the pass began.
    if (RuntimeFiles::read<RuntimeConnection>(connection_.file()) != connection_) return;
    // Asked directly, past the round, because an earlier context's restart may have taken long.
    const auto local = runtime_.localHealth(context);
    const auto current = runtime_.contexts();
    const auto same = std::find_if(current.begin(), current.end(),
                                   [&](const RuntimeContext& c) { return c.name == context.name; });
    if (same == current.end() || !same->desiredRunning) return;
    // Only the local half is new here; health is still the report of this pass. A context that
    // recovered, or now fails in another way, is not restarted for the old reason.
    if (Policy::problem(local, health) != problem) return;

    auto& memo = state_.contexts[context.name];
    // Counted and saved before the attempt, so a restart that fails, or a process that ends
    // midway, still uses up one try towards the limit. Clearing badSince makes the context start a
    // new bad spell before it is judged again.
    memo.restarts.push_back(now_);
    memo.badSince.reset();
    state_.save(statePath_);

    std::string text;
    try {
      text = runtime_.restart(context.name, isEnabled_, stop_);
    } catch (const std::exception& error) {
      const std::string description = error.what();
      // Both reports are tried on their own, so one that fails does not hold back the other. The
      // method then returns normally and the pass goes on with the next context.
      ignoringErrors([&] { postContextStart(context.name, description); });
      ignoringErrors([&] { supervisor_.audit("restart", context.name, problem, "failed", description); });
      return;
    }
    ignoringErrors([&] { postContextStart(context.name, std::nullopt); });
    // The restart happened: a failed report of it must not claim otherwise.
    try {
      supervisor_.audit("restart", context.name, problem, "completed", text);
    } catch (const std::exception& error) {
      supervisorLogger().error("Cannot report the restart of " + context.name + ": " + error.what());
    }
  }

  // Unlike restart, a failed report is thrown on and ends the pass. Only gaveUpAt is put back, and
  // the rest of the memo stays as decision left it; run then saves the result.
  void giveUp(const RuntimeContext& context, const std::string& decision, const std::string& problem,
              const RuntimeSupervisorMemo& before) {
    try {
      supervisor_.audit(decision, context.name, problem, "gave_up", gaveUpDetail);
    } catch (...) {
      // Unreported, so the next pass gives up, and reports it, again.
      state_.contexts[context.name].gaveUpAt = before.gaveUpAt;
      throw;
    }
  }

  // Without an error the event tells of a start that worked; with one it carries the failure's
  // text.
  void postContextStart(const std::string& name, const std::optional<std::string>& error) const {
    supervisor_.request(std::string(RuntimeEvents::path), RuntimeEvents::contextStart(name, error));
  }

  template <class F>
  static void ignoringErrors(F&& action) {
    try {
      action();
    } catch (const std::exception&) {
    }
  }

  // Only the bad spells go: restarts already counted and limits already nudged stay in the memo.
  void clearBadSince() {
    for (auto& [name, memo] : state_.contexts) memo.badSince.reset();
  }

  void saveQuietly() const {
    try {
      state_.save(statePath_);
    } catch (const std::exception&) {
      // The next pass starts from the previous file.
    }
  }

  // The exception leaves through run, so what the pass has recorded so far is still saved.
  void checkCancelled() const {
    if (stop_.stop_requested()) throw RuntimeCancellation();
  }

  const RuntimeSupervisor& supervisor_;
  std::optional<bool>* accountRecovery_;
  const RuntimeSupervisorHost& runtime_;
  const RuntimeConnection& connection_;
  // One time for the whole pass: every gap and restart is measured from it, however long the pass
  // takes.
  const TimePoint now_;
  const RuntimeRecoveryPermission& isEnabled_;
  const std::stop_token stop_;
  // Members are initialised in the order they are declared, and this one reads connection_, so it
  // must stay below it.
  const std::string statePath_;
  std::vector<RuntimeContext> contexts_;
  RuntimeSupervisorState state_;
};

RuntimeSupervisor::RuntimeSupervisor(RuntimeConnection connection, RuntimeSupervisorHost runtime, HTTPSend send,
                                     std::shared_ptr<platform::Clock> clock)
    : connection_(std::move(connection)), runtime_(std::move(runtime)), send_(std::move(send)), clock_(std::move(clock)) {}

// runtime is copied into each argument, never moved: the arguments may be evaluated in any order,
// and three of them read it.
RuntimeSupervisor::RuntimeSupervisor(std::shared_ptr<const BundledRuntime> runtime, HTTPSend send)
    : RuntimeSupervisor(runtime->connection(), host(runtime), std::move(send),
                        // Shares the runtime's ownership, so the clock lives as long as this supervisor.
                        std::shared_ptr<platform::Clock>(runtime, &runtime->clock())) {}

RuntimeSupervisor::RuntimeSupervisor(const RuntimeConnection& connection)
    : RuntimeSupervisor(std::make_shared<const BundledRuntime>(connection)) {}

// Each function holds its own share of the runtime, so the host stays usable after the caller has
// let go of it.
RuntimeSupervisorHost RuntimeSupervisor::host(std::shared_ptr<const BundledRuntime> runtime) {
  RuntimeSupervisorHost host;
  host.contexts = [runtime] { return runtime->contexts(); };
  host.localHealth = [runtime](const RuntimeContext& context) { return runtime->localHealth(context); };
  // A round lists the tmux panes at most once, when its first tmux context is asked about. Three
  // tmux contexts share one listing; a round with none takes no listing at all.
  host.localHealthRound = [runtime]() -> RuntimeLocalHealthQuery {
    struct Listing {
      // Kept apart from panes, so a listing that gave nothing is not tried again for every context
      // of the round.
      bool taken = false;
      std::optional<RuntimeTmuxPanes> panes;
    };
    // Shared, because the query can be copied: all copies then use the one listing.
    auto listing = std::make_shared<Listing>();
    return [runtime, listing](const RuntimeContext& context) {
      if (context.host != RuntimeHostKind::tmux) return runtime->localHealth(context);
      if (!listing->taken) {
        listing->panes = runtime->tmuxPanes();
        listing->taken = true;
      }
      // Without a listing each context is looked up by itself.
      return listing->panes ? runtime->localHealth(context, *listing->panes) : runtime->localHealth(context);
    };
  };
  host.reconcileAuth = [runtime](const RuntimeContext& context, const RuntimeLocalHealth& local, TimePoint now) {
    runtime->reconcileAuth(context, local, now);
  };
  host.settleWithdrawnPrompt = [runtime](const RuntimeContext& context) { runtime->settleWithdrawnPrompt(context); };
  host.nudge = [runtime](const std::string& text, const std::string& name, const std::string& sessionID) {
    runtime->nudge(text, name, sessionID);
  };
  // Hands the permission and the stop token on to perform, as either can change while the restart
  // runs.
  host.restart = [runtime](const std::string& name, const RuntimeRecoveryPermission& recoveryAllowed,
                           std::stop_token stop) {
    BundledRuntime::PerformOptions options;
    options.requiringRunningIntent = true;
    options.recoveryAllowed = recoveryAllowed;
    options.cancel = std::move(stop);
    return runtime->perform("restart", name, options);
  };
  return host;
}

// Without a time the supervisor's clock is read once. An empty permission means allowed. isEnabled
// is a parameter by value, which keeps it alive for the pass that refers to it.
bool RuntimeSupervisor::tick(std::optional<TimePoint> now, RuntimeRecoveryPermission isEnabled,
                             std::stop_token stop, std::optional<bool>* accountRecovery) const {
  if (!isEnabled) isEnabled = [] { return true; };
  RuntimeSupervisorPass pass(*this, now.value_or(clock_->now()), isEnabled, std::move(stop), accountRecovery);
  return pass.run();
}

// A body makes it a POST, none a GET. Any status that is not ok is thrown, so callers that can
// live without the answer have to catch it themselves.
std::string RuntimeSupervisor::request(const std::string& path, const std::optional<Json>& body) const {
  HTTPRequest request;
  request.method = body ? "POST" : "GET";
  request.url = connection_.backendURL + path;
  request.timeout = std::chrono::milliseconds(10'000);
  for (const auto& [name, value] : connection_.headers) {
    // With a body, ours is the one Content-Type.
    if (body && strcasecmp(name.c_str(), "Content-Type") == 0) continue;
    request.headers.emplace_back(name, value);
  }
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = platform::dumpJson(*body);
  }
  const HTTPResponse response = send_(request);
  if (!response.ok()) throw RuntimeFailure(unavailable);
  return response.body;
}

// Reports an action, then has it announced when it completed or when the supervisor gave up. A
// "restart" with outcome "failed" is reported but not spoken; "gave_up" from giveUp is both. A
// failure of either request is thrown.
void RuntimeSupervisor::audit(const std::string& action, const std::string& name, const std::string& problem,
                              const std::string& outcome, const std::string& detailText) const {
  request(actionsPath, Json{{"action", action},
                            {"context", name},
                            {"provider", provider},
                            {"problem", problem},
                            {"reason", "Bundled Mac runtime: " + problem},
                            {"outcome", outcome},
                            {"detail", detail(detailText)}});
  const bool gaveUp = action == Policy::Decision::gaveUp;
  if (outcome != "completed" && !gaveUp) return;
  // Any completed action other than giving up is worded as a restart, so a new kind of action
  // needs a text of its own here.
  const std::string text =
      name + (gaveUp ? " keeps failing, so I've stopped restarting it for now." : " had stopped responding. I've restarted it.");
  request(announcePath, Json{{"text", text}, {"voice", "auto"}});
}

}  // namespace talvo::runtime
