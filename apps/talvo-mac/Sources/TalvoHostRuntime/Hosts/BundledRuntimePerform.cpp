// The single entry of every context action of an account: list, start,
// restart, stop, delete, clear, clear-now and set-host, one at a time across
// all processes of the account.
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"

namespace talvo::runtime {

// Holds only references, so an Action must not outlive the arguments of the perform call that
// built it. Apart from the first gate, its methods run while perform holds the operation lock.
struct BundledRuntime::Action {
  const BundledRuntime& runtime;
  const std::string& name;
  const BundledRuntime::PerformOptions& options;

  const RuntimeConnection& connection() const { return runtime.connection(); }

  // Throws on a requested cancellation or when the recoveryAllowed callback says no; an unset
  // callback counts as permission.
  void gate() const {
    if (options.cancel.stop_requested()) throw RuntimeCancellation();
    if (options.recoveryAllowed && !options.recoveryAllowed())
      throw RuntimeFailure("Automatic recovery was disabled.");
  }

  std::string list() const {
    std::string text;
    for (const auto& context : runtime.contexts()) {
      if (!text.empty()) text += '\n';
      // "started" shows the stored intent, not a live session: a context whose agent died still
      // reads as started.
      text += context.name + " · " + (context.desiredRunning ? "started" : "stopped") + " · " +
              context.workspace(connection());
    }
    return text;
  }

  RuntimeContext created() const {
    // An explicit host option wins, then the connection's setting, then the built-in default.
    const RuntimeHostKind host = options.host.value_or(connection().newContextHost.value_or(defaultForNewContexts));
    return RuntimeContext(name, RuntimeFiles::freePort(), "", "", options.charter, host,
                          connection().newContextsInheritUserSettings.value_or(false));
  }

  /// Brings a sign-in report left from earlier in line with the started context.
  void followUpSignIn(const RuntimeContext& context) const {
    // Without a saved report there is nothing to bring in line, so the health check is skipped.
    if (!runtime.authReporter().saved(context)) return;
    const RuntimeLocalHealth local = runtime.localHealth(context);
    runtime.reconcileAuth(context, local, runtime.clock().now());
  }

  std::string start(RuntimeContext& context) const {
    // An empty option keeps the context's own value. Both are set before generate, so that it sees
    // the new choice.
    if (!options.model.empty()) context.model = options.model;
    if (!options.effort.empty()) context.effort = options.effort;
    context.desiredRunning = true;
    context.generate(connection());
    std::string text = runtime.start(context, options.cancel);
    followUpSignIn(context);
    return text;
  }

  /// The recovery checks of a restart: refuse to disturb a session that may be working.
  void requireRecoverable(const RuntimeContext& context) const {
    if (context.host == RuntimeHostKind::headless) {
      runtime.requireHeadlessIdle(context);
      return;
    }
    // No session means nothing to disturb. The "=" makes tmux match the whole name; without it, a
    // longer name with the same beginning could match.
    if (runtime.tmux({"has-session", "-t", "=" + context.session(connection())}).status != 0) return;
    // remain-on-exit keeps the pane of an agent that has exited; nothing can be working there.
    if (runtime.tmux({"display-message", "-p", "-t", context.target(connection()), "#{pane_dead}"}).output == "1")
      return;
    std::optional<RuntimeProgress> progress;
    try {
      progress = RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection()));
    } catch (const std::exception&) {
      // An unreadable state counts as possibly busy, so the restart fails before anything is
      // stopped.
      throw RuntimeFailure("Session state is unknown; recovery was cancelled.");
    }
    // Reads the state file again and throws if the session is busy or its ID is no longer the one
    // just read.
    runtime.idle(context, progress->sessionID);
  }

  std::string restart(RuntimeContext& context) const {
    context.desiredRunning = true;
    context.generate(connection());
    // Before any stop: without a sign-in the running session is left alone.
    runtime.checkClaudeAuth(context);
    // Other restarts skip these checks and stop the session even in the middle of a turn.
    if (options.requiringRunningIntent) {
      requireRecoverable(context);
      // Asked again because permission may have been withdrawn during the checks; this is the last
      // point before the session is stopped.
      gate();
    }
    // Keeping the intent leaves desiredRunning true, and keeping the sign-in report lets
    // followUpSignIn reconcile it after the start.
    runtime.stop(context, /*preservingIntent=*/true, /*clearAuth=*/false, options.cancel);
    std::string text = runtime.start(context, options.cancel);
    followUpSignIn(context);
    return text;
  }

  std::string setHost(RuntimeContext& context) const {
    if (!options.host) throw RuntimeFailure("Choose headless or tmux.");
    // Both tests are needed: a context may be meant to run without a live session, or the reverse.
    // Since stop chooses its path by context.host, changing the host under a live session would
    // leave that session out of its reach.
    if (context.desiredRunning || runtime.isRunning(context))
      throw RuntimeFailure("Stop " + name + " before changing its session host.");
    context.host = *options.host;
    context.generate(connection());
    return name + " will use the " + toString(*options.host) + " host when it next starts.";
  }
};

std::string BundledRuntime::perform(const std::string& action, const std::string& name,
                                    const PerformOptions& options) const {
  // The action is named first: a name cannot make an unknown action mean something.
  static constexpr std::array<std::string_view, 8> known{"list",  "start", "restart",   "stop",
                                                         "delete", "clear", "clear-now", "set-host"};
  if (std::find(known.begin(), known.end(), action) == known.end()) {
    throw RuntimeFailure("Unknown context action: " + action);
  }
  const Action run{*this, name, options};
  // Refuses a recovery that is no longer wanted before the connection is saved or the lock taken.
  if (options.requiringRunningIntent) run.gate();
  connection_.save();
  // Held until perform returns. nudge takes the same lock file, so its typing cannot fall into the
  // middle of a restart.
  const RuntimeLock lock((std::filesystem::path(connection_.accountDirectory()) / RuntimeLockFile::operation).string());

  if (action == "list") return run.list();

  RuntimeContext::validateName(name);
  std::optional<RuntimeContext> found;
  for (auto& context : contexts()) {
    if (context.name == name) {
      found = std::move(context);
      break;
    }
  }
  if (!found) {
    // Only start may bring a new name into being; a mistyped name in another action fails here.
    if (action != "start")
      throw RuntimeFailure(name +
                           " is not owned by this Mac's bundled runtime. Use Developer mode for repository sessions.");
    found = run.created();
  }
  RuntimeContext& context = *found;
  // Tested on the context read under the lock, so a stop that finished before the lock was gained
  // still prevents the recovery.
  if (options.requiringRunningIntent && !context.desiredRunning)
    throw RuntimeFailure("The user stopped this context; recovery was cancelled.");

  if (action == "start") return run.start(context);
  if (action == "restart") return run.restart(context);
  if (action == "stop" || action == "delete") {
    // Dropping the intent makes a later recovery fail the test above.
    stop(context, /*preservingIntent=*/false, /*clearAuth=*/true, options.cancel);
    return "Stopped " + name + ".";
  }
  if (action == "clear" || action == "clear-now") return clear(context, action == "clear-now", options.cancel);
  // Only set-host is left: the list of known actions and the branches above account for the other
  // seven.
  return run.setHost(context);
}

}  // namespace talvo::runtime
