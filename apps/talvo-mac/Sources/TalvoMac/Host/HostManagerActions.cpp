// Context actions: in process through the runtime (Bundled) or through the
// repository's context script (developer mode), and the views' queries.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "TalvoHostRuntime/Hosts/HeadlessActivity.h"
#include "TalvoHostRuntime/Hosts/HeadlessHost.h"
#include "TalvoHostRuntime/System/RuntimeEvents.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Host/HostManager.h"

namespace talvo::mac {

namespace fs = std::filesystem;
using runtime::RuntimeHostKind;
using runtime::RuntimeMode;

namespace {

/// Only the user (or root) may be able to change what we hand to bash.
bool isOwnedSafely(const std::string& path) {
  // stat follows symbolic links, so owner and mode are those of the target. A path that cannot be
  // examined is refused.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (info.st_uid != ::getuid() && info.st_uid != 0) return false;
  // Mode 0755 passes; 0775 leaves the group write bit (020) set and is refused.
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The error_code overload makes a missing path answer false instead of throwing. The regular-file
// test also keeps out directories, which can pass the R_OK check.
bool isReadableFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

// Picks the route by mode: outside Bundled the action goes to the script unchanged, otherwise it
// becomes a runtime request. Only a restart sets requireClaude here, so a stop or clear that meets
// a signed-out Claude reports a failure and does not wait for the browser.
QCoro::Task<bool> HostManager::perform(ContextAction action) {
  if (mode_ != RuntimeMode::bundled) {
    ScriptRequest request;
    request.action = std::move(action);
    const bool ok = co_await execute(std::move(request));
    co_return ok;
  }
  BundledRequest request;
  request.name = action.name;
  bool requireClaude = false;
  switch (action.kind) {
    case ContextAction::Kind::stop:
      request.action = "stop";
      break;
    case ContextAction::Kind::restart:
      request.action = "restart";
      requireClaude = true;
      break;
    case ContextAction::Kind::clear:
      request.action = action.now ? "clear-now" : "clear";
      break;
    case ContextAction::Kind::list:
      request.action = "list";
      // A list concerns no single context, so a name left in the action is not passed on.
      request.name.clear();
      break;
    case ContextAction::Kind::show:
      request.show = true;
      break;
  }
  const bool ok = co_await bundledOperation(requireClaude, std::move(request));
  co_return ok;
}

// Wraps startContext so that success, failure and refusal all reach the report. The options are
// copied into the call because the name is needed again after the wait.
QCoro::Task<bool> HostManager::start(ContextStartOptions options) {
  const QPointer self(this);
  const bool ok = co_await startContext(options);
  if (!self) co_return ok;
  std::optional<std::string> error;
  // A refused start returns false without setting an error; the busy sentence then stands in for
  // it.
  if (!ok) error = lastError_.value_or(HostManagerTexts::busy);
  report(runtime::RuntimeEvents::contextStart(options.name, error));
  co_return ok;
}

QCoro::Task<bool> HostManager::startContext(ContextStartOptions options) {
  if (mode_ != RuntimeMode::bundled) {
    ScriptRequest request;
    request.start = std::move(options);
    const bool ok = co_await execute(std::move(request));
    co_return ok;
  }
  BundledRequest request;
  request.action = "start";
  request.name = options.name;
  request.options.model = options.model;
  request.options.effort = options.effort;
  request.options.charter = options.charter;
  const bool ok = co_await bundledOperation(true, std::move(request));
  co_return ok;
}

// Runs one runtime request from start to finish: resolve tools, mark as running, run, and if
// Claude is signed out and requireClaude is set, sign in and run once more. A refusal because
// another command or a tool resolve is under way returns false and leaves both texts alone. The
// manager can be destroyed during any co_await, so self is tested before a member is touched
// again.
QCoro::Task<bool> HostManager::bundledOperation(bool requireClaude, BundledRequest request) {
  if (isRunning_ || isResolving_) co_return false;
  const QPointer self(this);
  co_await resolveTools(false);
  if (!self) co_return false;
  // Another command may have begun while the tools were looked up.
  if (isRunning_ || isResolving_) co_return false;
  // Only a start is named here, so runningStart() stays empty during a restart or any other
  // action.
  begin(request.action == "start" ? std::optional<std::string>(request.name) : std::nullopt);
  state_.publish();

  std::shared_ptr<HostRuntime> runtime;
  try {
    runtime = bundledRuntime();
  } catch (...) {
    fail(userSentence(std::current_exception()));
    co_return false;
  }

  std::optional<std::string> text;
  // Exceptions are carried out of the handlers in this variable because C++ forbids co_await
  // inside a catch block, and the sign-in has to be awaited.
  std::exception_ptr failure;
  bool signIn = false;
  try {
    text = co_await runBody(runtime, request);
  } catch (const runtime::RuntimeAuthenticationRequired&) {
    failure = std::current_exception();
    signIn = requireClaude;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;

  if (signIn) {
    // isRunning_ stays true through the sign-in, so other context commands are refused until it
    // ends.
    assignShown(lastOutput_, std::optional<std::string>(HostManagerTexts::signingIn));
    state_.publish();
    const std::optional<std::string> refusal = co_await signInToClaude(runtime->connection().claude, request.name);
    if (!self) co_return false;
    if (refusal) {
      // The sign-in text promised a start that will not come: say it did not.
      assignShown(lastOutput_, std::optional<std::string>());
      const char* outcome = request.action == "restart" ? HostManagerTexts::notRestarted : HostManagerTexts::notStarted;
      fail(request.name + outcome + *refusal);
      co_return false;
    }
    // Signed in: the line asking to finish signing in is no longer so.
    state_.assign(lastOutput_, std::optional<std::string>());
    state_.publish();
    failure = nullptr;
    try {
      // The second and last try, on the same runtime. Another authentication error lands in the
      // general handler and is reported as a failure; it does not open a second sign-in.
      text = co_await runBody(runtime, request);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return false;
  }

  // The action may have started, stopped or lost a session: look again.
  if (!request.show) detach(this, [this] { return checkTerminalHosts(); });
  if (failure) {
    assignShown(lastOutput_, std::optional<std::string>());  // a sign-in's promise, if any
    fail(userSentence(failure));
    co_return false;
  }
  assignShown(lastOutput_, text);
  state_.publish();
  // Reached only on success. isRunning_ is cleared after the refresh, so no other command can
  // begin before it has been called.
  refreshKeepAlive();
  state_.assign(isRunning_, false);
  state_.publish();
  co_return true;
}

// An empty result means signed in, but it is also returned when the manager is gone, so the caller
// must test its own pointer before trusting it.
QCoro::Task<std::optional<std::string>> HostManager::signInToClaude(std::string claude, std::string name) {
  const QPointer self(this);
  std::shared_ptr<ClaudeSignInDriver> driver;
  std::exception_ptr failure;
  try {
    driver = options_.claudeSignIn(claude);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return userSentence(failure);
  if (!driver) co_return std::string(HostManagerTexts::signInIncomplete);
  {
    auto batch = state_.batch();
    state_.assign(claudeSignIn_, driver);
    state_.assign(claudeSignInContext_, std::move(name));
    // The same span arms the timer below, so the published deadline and the real one agree: a wait
    // begun at 1000 s on this clock ends at 1300 s.
    state_.assign(claudeSignInDeadline_, options_.clock->monotonicNow() + signInTimeout);
  }
  // Context commands wait while this one does: a sign-in nobody finishes ends.
  const auto timedOut = std::make_shared<bool>(false);
  // The timer may fire after this coroutine has finished. It therefore holds the driver weakly,
  // shares the flag by pointer, and does nothing if the driver is gone or no longer waiting.
  options_.clock->singleShot(signInTimeout, this, [weak = std::weak_ptr(driver), timedOut] {
    const auto waiting = weak.lock();
    if (!waiting || !waiting->isWaiting()) return;
    *timedOut = true;
    waiting->cancel();
  });
  // The signal says only that something changed, so the phase is tested again after each one. A
  // driver that has already finished skips the loop.
  while (driver->isWaiting()) {
    co_await kit::awaitSignal(driver.get(), &ClaudeSignInDriver::changed);
    if (!self) co_return std::nullopt;
  }
  // Ends waitsOnClaudeSignIn(). The local driver keeps the object alive for reading its phase
  // below.
  state_.assign(claudeSignIn_, std::shared_ptr<ClaudeSignInDriver>());
  state_.publish();
  switch (driver->phase().kind) {
    case ClaudeSignInDriver::Phase::Kind::signedIn:
      co_return std::nullopt;
    case ClaudeSignInDriver::Phase::Kind::failed:
      co_return driver->phase().failure;
    case ClaudeSignInDriver::Phase::Kind::waiting:
    case ClaudeSignInDriver::Phase::Kind::cancelled:
      break;
  }
  // The flag tells a wait that ran out of time from one cancelled in another way, so each gets its
  // own sentence.
  co_return std::string(*timedOut ? ClaudeSignInDriver::unfinishedSentence : HostManagerTexts::signInIncomplete);
}

// A show is answered directly, without the worker. Everything else runs on the runtime worker, and
// the job owns copies of the runtime pointer and the request, so it needs nothing from the
// manager.
QCoro::Task<std::string> HostManager::runBody(std::shared_ptr<HostRuntime> runtime, BundledRequest request) {
  if (request.show) co_return show(*runtime, request.name);
  auto job = [runtime, request](std::stop_token stop) {
    runtime::RuntimePerformOptions options = request.options;
    // Hands the worker's stop token to the runtime as its cancel signal.
    options.cancel = stop;
    return runtime->perform(request.action, request.name, options);
  };
  std::string text = co_await onRuntimeWorker(std::move(job));
  co_return text;
}

// The request must hold an action or a start; with no action, start is dereferenced unchecked.
// Exceptions thrown here become the failure text in execute().
HostCommand HostManager::buildScript(const ScriptRequest& request) const {
  if (request.action) return HostCommand::context(*request.action, repoRoot_);
  HostCommand command = HostCommand::start(*request.start, repoRoot_);
  // Argument 0 is the script and argument 3 of a start is the context's directory. It is checked
  // here so that a missing one gives a clear sentence before anything runs.
  const std::string& directory = command.arguments.at(3);
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw HostError("The context directory does not exist: " + directory);
  return command;
}

// The developer-mode counterpart of bundledOperation, with the same two busy checks around the
// tool resolve. It checks the script, runs the tmux preamble if there is one, then the command,
// and turns the exit status into the result.
QCoro::Task<bool> HostManager::execute(ScriptRequest request) {
  if (isRunning_ || isResolving_) co_return false;
  const QPointer self(this);
  co_await resolveTools(false);
  if (!self) co_return false;
  if (!tools_ || isRunning_ || isResolving_) co_return false;
  // A copy, so a later change of tools_ during the waits below cannot alter this run.
  const HostTools tools = *tools_;
  begin(request.start ? std::optional<std::string>(request.start->name) : std::nullopt);
  state_.publish();

  HostCommand command;
  std::optional<HostCommand> preamble;
  try {
    command = buildScript(request);
    const std::string& script = command.arguments.front();
    if (!isReadableFile(script)) {
      throw HostError("Cannot read " + script + ". Check the repository path in Settings.");
    }
    // The folder is checked as well, since whoever can write to it could replace the script
    // without being able to write to the file.
    const fs::path folder = fs::path(script).parent_path();
    if (!isOwnedSafely(script) || !isOwnedSafely(folder.string())) {
      throw HostError(script +
                      " can be changed by other users, so Talvo will not run it. Check the repository "
                      "path in Settings.");
    }
    preamble = command.tmuxEnvironment(tools);
  } catch (...) {
    fail(userSentence(std::current_exception()));
    co_return false;
  }

  HostEnvironment environment = options_.environment();
  // Account values replace those of the same name from the process; the tools' search path is
  // applied last, on top of both.
  for (const auto& [name, value] : accountEnvironment_) environment[name] = value;
  environment = HostTools::commandEnvironment(std::move(environment), tools.searchPath());

  std::optional<std::string> earlier;
  HostProcessResult result;
  std::exception_ptr failure;
  try {
    if (preamble) {
      const HostProcessResult set = co_await options_.runCommand(*preamble, environment);
      if (!self) co_return false;
      if (set.status != 0) {
        throw HostError("Could not set tmux PATH (exit " + std::to_string(set.status) + ").\n" + set.output());
      }
      // A preamble that succeeds may still have warned. The warning is shown at once and kept in
      // earlier, so the command's own output is added to it and does not replace it.
      if (!set.stderr.empty()) {
        earlier = set.stderr;
        assignShown(lastOutput_, earlier);
        state_.publish();
      }
    }
    result = co_await options_.runCommand(command, environment);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (failure) {
    fail(userSentence(failure));
    co_return false;
  }

  const std::string output = result.output();
  std::vector<std::string> texts;
  if (earlier && !earlier->empty()) texts.push_back(*earlier);
  if (!output.empty()) texts.push_back(output);
  auto batch = state_.batch();
  // Empty parts are left out: "warn" and "ok" give "warn\nok", "ok" alone gives no leading line
  // break, and nothing at all gives no text.
  assignShown(lastOutput_, texts.empty() ? std::nullopt : std::optional<std::string>(joined(texts, "\n")));
  state_.assign(isRunning_, false);
  if (result.status != 0) {
    // Drops the script's path from the message. If the arguments after it were "stop" and "web"
    // and the status 2, the error begins "stop web exited with status 2." The output then appears
    // in both texts.
    const std::vector<std::string> verb(command.arguments.begin() + 1, command.arguments.end());
    assignShown(lastError_, std::optional<std::string>(joined(verb, " ") + " exited with status " +
                                                         std::to_string(result.status) + ".\n" + output));
    co_return false;
  }
  co_return true;
}

// -- Queries --------------------------------------------------------------------

std::optional<runtime::HeadlessProgress> HostManager::localProgress(const std::string& name) const {
  const auto runtime = queryRuntime();
  if (!runtime) return std::nullopt;
  return runtime->headlessProgress(name);
}

// Joins what the runtime answers now with the list stored by the last terminal look. False can
// also mean unknown, as when no runtime can be had.
bool HostManager::localHostStopped(const std::string& name) const {
  const auto runtime = queryRuntime();
  if (!runtime) return false;
  return runtime->hostStopped(name) ||
         std::find(terminalHostsDown_.begin(), terminalHostsDown_.end(), name) != terminalHostsDown_.end();
}

QCoro::Task<void> HostManager::checkTerminalHosts() {
  const QPointer self(this);
  // Taken before the look begins, so that a later call makes this one's answer stale.
  const auto ticket = terminalChecks_.next();
  std::vector<std::string> down;
  if (const auto runtime = queryRuntime()) {
    // Named, not a temporary in the co_await: GCC destroys such a temporary twice.
    auto job = [runtime](std::stop_token) { return runtime->tmuxHostsDown(); };
    try {
      down = co_await onRuntimeWorker(std::move(job));
    } catch (...) {
      // Not knowing is not down: the backend's word stands.
    }
  }
  // Without a runtime, or after a failed look, down is still empty here and clears the earlier
  // list.
  if (!self || !ticket.isCurrent()) co_return;
  state_.assign(terminalHostsDown_, std::move(down));
  state_.publish();
}

// Looks, sleeps and repeats until its ticket is replaced or the manager is gone. The interval is
// counted from the end of a look: one that takes 3 s puts the starts 23 s apart.
QCoro::Task<void> HostManager::watchTerminalHosts(Generation::Ticket ticket) {
  const QPointer self(this);
  // Shares ownership of the clock, so it outlives a manager destroyed during the sleep.
  const std::shared_ptr<AsyncClock> clock = options_.clock;
  while (self && ticket.isCurrent()) {
    co_await checkTerminalHosts();
    if (!self || !ticket.isCurrent()) co_return;
    co_await clock->sleep(terminalCheckInterval, this, ticket);
  }
}

// Works on its own copy and only ever lowers the state: a host not known to be down leaves the
// backend's row as it came.
kit::SlowAgentContext HostManager::withLocalFacts(kit::SlowAgentContext context) const {
  if (localHostStopped(context.name)) {
    context.state = std::string(kit::toString(kit::SlowAgentContext::Health::offline));
    context.live = false;
  }
  return context;
}

bool HostManager::isHeadless(const std::string& name) const {
  const auto runtime = queryRuntime();
  if (!runtime) return false;
  const auto stored = runtime->context(name);
  // A name the runtime does not store counts as not headless.
  return stored && stored->host == RuntimeHostKind::headless;
}

bool HostManager::needsClaudeSignIn(const std::string& name) const {
  const auto progress = localProgress(name);
  return progress && progress->state == "auth_required";
}

// An error while reading gives an empty list, not the names gathered so far.
std::vector<std::string> HostManager::localContextNames() const {
  const auto runtime = queryRuntime();
  if (!runtime) return {};
  std::vector<std::string> names;
  try {
    for (const auto& context : runtime->contexts())
      if (context.desiredRunning) names.push_back(context.name);
  } catch (...) {
    return {};
  }
  return names;
}

// Gives a default snapshot unless the context is stored here and headless, since all three
// readings come from the headless host's records.
ActivitySnapshot HostManager::activitySnapshot(const std::string& name) const {
  const auto runtime = queryRuntime();
  if (!runtime) return {};
  const auto stored = runtime->context(name);
  if (!stored || stored->host != RuntimeHostKind::headless) return {};
  ActivitySnapshot snapshot;
  snapshot.activity = runtime::HeadlessActivity::read(*stored, runtime->connection());
  snapshot.progress = runtime::HeadlessProgress::read(*stored, runtime->connection());
  // Having a process id is what counts as running.
  snapshot.running = runtime::HeadlessHost::pid(*stored, runtime->connection()).has_value();
  return snapshot;
}

}  // namespace talvo::mac
