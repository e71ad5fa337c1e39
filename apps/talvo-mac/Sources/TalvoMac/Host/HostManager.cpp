/*
 * Holds the host settings, finds the command-line tools for the chosen run mode and decides from
 * both whether the background keep-alive runs. Setters change a member through state_, store it in
 * the defaults and, where the keep-alive depends on it, call refreshKeepAlive(). That method
 * judges mode, credentials and account environment afresh on each call and gets its connection
 * from bundledRuntime(), whose exceptions become the status text. Tool lookup is a coroutine that
 * may outlive a mode change or the manager itself, so its result is checked before use. begin()
 * and fail() bracket a run, and isRunning_ holds off tool lookups meanwhile.
 */
#include "TalvoMac/Host/HostManager.h"

#include <system_error>
#include <utility>

#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoMac/App/AppBundle.h"
#include "TalvoMac/App/LaunchGate.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Platform/TerminalLauncher.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace fs = std::filesystem;
using runtime::RuntimeHostKind;
using runtime::RuntimeMode;
using runtime::RuntimePermission;

namespace {

std::optional<std::string> storedString(const Defaults& defaults, QLatin1String name) {
  const auto value = defaults.stringValue(name);
  if (!value) return std::nullopt;
  return value->toStdString();
}

// Fills each empty option with the live implementation and leaves those the caller set, so a test
// can replace just one of them.
HostManager::Options withDefaults(HostManager::Options options) {
  if (!options.runCommand) {
    options.runCommand = [](HostCommand command, HostEnvironment environment) {
      return HostProcess::run(std::move(command), std::move(environment));
    };
  }
  if (!options.runtimeFactory) options.runtimeFactory = BundledHostRuntime::factory();
  if (!options.runtimeDirectory) options.runtimeDirectory = [] { return AppBundle::current().runtimeDirectory(); };
  if (!options.bundledTools) options.bundledTools = [] { return HostTools::bundled(); };
  if (!options.discoverTools) options.discoverTools = [] { return HostTools::discover(); };
  if (!options.environment) options.environment = [] { return HostTools::processEnvironment(); };
  if (!options.opener) options.opener = std::make_shared<DesktopOpener>();
  if (!options.terminal) options.terminal = std::make_shared<DesktopTerminalLauncher>();
  if (options.network == nullptr) options.network = kit::TalvoBackend::sharedSession();
  if (!options.installer) options.installer = ClaudeInstaller::configured();
  if (!options.clock) options.clock = BootClock::shared();
  if (!options.claudeSignIn) {
    // The clock is captured by value here, so its own default has to be filled in before this
    // point; otherwise the driver would get an empty one.
    options.claudeSignIn = [clock = options.clock](const std::string& claude) {
      auto driver = ClaudeSignInDriver::create(
          std::make_shared<LiveClaudeSignInProcess>(claude), false,
          [claude] { return ClaudeAccountModel::statusWith(ClaudeAccountModel::liveRun(), claude); }, clock);
      driver->start();
      return driver;
    };
  }
  return options;
}

}  // namespace

std::string HostManager::defaultRepositoryPath(const std::string& home) {
  return (fs::path(home) / "src/talvo").string();
}

HostManager::HostManager(Defaults& defaults, QObject* parent) : HostManager(defaults, Options(), parent) {}

HostManager::HostManager(Defaults& defaults, Options options, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      options_(withDefaults(std::move(options))),
      home_(HostAccount::homeDirectory()),
      state_([this] { Q_EMIT changed(); }) {
  keepAlive_ = new RuntimeKeepAliveController(options_.keepAlive, this);

  keepAliveEnabled_ = defaults_.boolValue(keepAliveKey).value_or(true);

  const auto savedRoot = storedString(defaults_, repoRootKey);
  std::error_code ignored;
  // Tools stored by an earlier run together with a checkout at the default path suggest a
  // developer's machine. The error_code overload keeps an unreadable path from throwing out of the
  // constructor.
  const bool developerHint = defaults_.value(toolsKey).has_value() && fs::exists(defaultRepositoryPath(home_), ignored);

  const auto storedMode = storedString(defaults_, modeKey);
  // A stored mode that does not parse is treated like a missing one and falls through to the guess
  // below.
  if (const auto parsed = storedMode ? runtime::runtimeModeFromString(*storedMode) : std::nullopt) {
    mode_ = *parsed;
  } else if ((savedRoot && !savedRoot->empty()) || developerHint) {
    mode_ = RuntimeMode::developer;
  } else {
    mode_ = RuntimeMode::bundled;
  }

  const auto storedPermission = storedString(defaults_, permissionKey);
  permission_ = storedPermission
                    ? runtime::runtimePermissionFromString(*storedPermission).value_or(RuntimePermission::automatic)
                    : RuntimePermission::automatic;
  const auto storedHost = storedString(defaults_, newContextHostKey);
  newContextHost_ = storedHost
                        ? runtime::runtimeHostKindFromString(*storedHost).value_or(runtime::defaultForNewContexts)
                        : runtime::defaultForNewContexts;
  repoRoot_ = savedRoot.value_or(defaultRepositoryPath(home_));
  if (const auto stored = defaults_.value(toolsKey)) tools_ = HostTools::fromJson(*stored);

  // Writing the mode back makes the guess a one-time decision: if developer was inferred from a
  // checkout that is deleted later, the next launch still reads developer.
  defaults_.setValue(modeKey, QString::fromStdString(runtime::toString(mode_)));

  if (options_.manageBackgroundServices) {
    const auto ticket = terminalWatch_.next();
    detach(this, [this, ticket] { return watchTerminalHosts(ticket); });
  }
}

HostManager::~HostManager() {
  // A start waiting on it ends with the manager; the sign-in with it.
  if (claudeSignIn_) claudeSignIn_->cancel();
}

void HostManager::configure(Credentials credentials) {
  state_.assign(credentials_, std::optional<Credentials>(std::move(credentials)));
  // A rejection belonged to the earlier credentials; left set, it would stop the keep-alive while
  // the new ones are being checked.
  accountRejected_ = false;
  state_.publish();
  detachAfterLaunch(options_.launch, this, [this] { return resolveThenRefresh(); });
}

// Only stores the value; the keep-alive takes it up at the next refreshKeepAlive(). An empty
// environment counts there as an account still being checked.
void HostManager::setAccountEnvironment(HostEnvironment environment) { accountEnvironment_ = std::move(environment); }

void HostManager::accountRejected() {
  accountRejected_ = true;
  refreshKeepAlive();
}

// The refresh also runs when resolveTools() returns at once because the tools are already known,
// which is the usual case for new credentials. The manager may be destroyed during the wait, hence
// the check before any member is touched.
QCoro::Task<void> HostManager::resolveThenRefresh() {
  const QPointer self(this);
  co_await resolveTools(false);
  if (!self) co_return;
  refreshKeepAlive();
}

void HostManager::setMode(RuntimeMode mode) {
  state_.assign(mode_, mode);
  defaults_.setValue(modeKey, QString::fromStdString(runtime::toString(mode)));
  // The tools belong to the old mode. If they stayed, resolveTools(false) would see them and
  // return without looking for the new mode's.
  state_.assign(tools_, std::optional<HostTools>());
  state_.publish();
  refreshKeepAlive();
  detach(this, [this] { return resolveThenRefresh(); });
}

void HostManager::setPermission(RuntimePermission permission) {
  state_.assign(permission_, permission);
  state_.publish();
  defaults_.setValue(permissionKey, QString::fromStdString(runtime::toString(permission)));
  refreshKeepAlive();
}

void HostManager::setNewContextHost(RuntimeHostKind host) {
  state_.assign(newContextHost_, host);
  state_.publish();
  // Has to be stored before the refresh: bundledRuntime() reads this key from the defaults, not
  // newContextHost_.
  defaults_.setValue(newContextHostKey, QString::fromStdString(runtime::toString(host)));
  refreshKeepAlive();
}

void HostManager::setRepoRoot(const std::string& path) {
  // Throws on a relative path before anything is assigned, so the old root stays both in memory
  // and in the defaults.
  const std::string root = HostCommand::absolutePath(path);
  state_.assign(repoRoot_, root);
  state_.publish();
  defaults_.setValue(repoRootKey, QString::fromStdString(root));
}

void HostManager::setKeepAliveEnabled(bool enabled) {
  state_.assign(keepAliveEnabled_, enabled);
  state_.publish();
  defaults_.setValue(keepAliveKey, enabled);
  refreshKeepAlive();
}

// Finds the tools of the current mode. Returns without doing anything while another lookup or a
// run is in progress, even with force; force only overrides tools that are already known.
QCoro::Task<void> HostManager::resolveTools(bool force) {
  if (isResolving_ || isRunning_) co_return;
  if (!force && tools_) co_return;
  const QPointer self(this);
  // Remembered because setMode() may run during the wait below, and the result must be matched to
  // the mode it was looked up for.
  const RuntimeMode resolvingMode = mode_;
  state_.assign(isResolving_, true);
  state_.publish();

  std::optional<HostTools> found;
  std::optional<std::string> failure;
  if (resolvingMode == RuntimeMode::bundled) {
    found = options_.bundledTools();
  } else {
    try {
      found = co_await options_.discoverTools();
    } catch (...) {
      failure = std::string(HostManagerTexts::resolveFailed) + userSentence(std::current_exception());
    }
    // Only this branch suspends, so only here can the manager have gone away meanwhile.
    if (!self) co_return;
  }

  // Compares the modes and does not count changes: switching from developer to bundled and back
  // during one lookup leaves them equal, and the result is used.
  const bool superseded = mode_ != resolvingMode;
  {
    // The block ends the batch before the follow-up below. A failed lookup sets only the error and
    // leaves tools_ as it was.
    auto batch = state_.batch();
    state_.assign(isResolving_, false);
    if (superseded) {
      // The mode changed meanwhile: these tools belong to the other one.
    } else if (found) {
      defaults_.setValue(toolsKey, found->toJson());
      state_.assign(tools_, found);
      assignShown(lastError_, std::optional<std::string>());
    } else if (failure) {
      assignShown(lastError_, failure);
    }
  }
  // The new mode's resolution was refused while this one ran.
  if (superseded) {
    // setMode() started its own lookup, but that one returned early because isResolving_ was still
    // set. The flag is cleared by now, so a new lookup can go ahead.
    detach(this, [this] { return resolveThenRefresh(); });
  } else if (found) {
    // A claude found now (after an install, say) lets keep-alive run, and its status say so.
    refreshKeepAlive();
  }
}

// Ends in one of three states. Without bundled mode or complete credentials the keep-alive stops.
// While the account is being checked it stands by if enabled and not rejected, else it stops.
// After the check it is configured, and a disabled setting is then passed on as false instead of
// stopping it here.
void HostManager::refreshKeepAlive() {
  if (!options_.manageBackgroundServices) return;
  const bool linked = credentials_ && credentials_->isComplete();
  const bool checking = accountEnvironment_.empty();
  // While the link is being checked, keep what the background agent has, unless it is not to run.
  if (mode_ != RuntimeMode::bundled || !linked || (checking && (!keepAliveEnabled_ || accountRejected_))) {
    keepAlive_->stop();
    return;
  }
  try {
    const auto runtime = bundledRuntime();
    if (checking) {
      keepAlive_->standBy(runtime->connection());
    } else {
      keepAlive_->configure(runtime->connection(), keepAliveEnabled_);
    }
  } catch (...) {
    // The status line is where the user looks for why contexts are not kept running.
    keepAlive_->stop(userSentence(std::current_exception()));
  }
}

// Builds a runtime from the current settings on each call. The order of the checks decides which
// sentence the user reads: with neither an account nor claude, connecting the account is asked for
// first.
std::shared_ptr<HostRuntime> HostManager::bundledRuntime() const {
  if (!credentials_ || !credentials_->isComplete()) throw HostError(HostManagerTexts::connectAccount);
  if (!tools_ || !tools_->paths.contains("claude")) throw HostError(HostManagerTexts::installClaude);
  const auto directory = options_.runtimeDirectory();
  if (!directory) throw HostError(HostManagerTexts::packagedApp);

  std::optional<std::string> hostID;
  if (const auto found = accountEnvironment_.find("TALVO_HOST_ID"); found != accountEnvironment_.end()) {
    hostID = found->second;
  }
  // Read afresh: an unset key leaves the runtime's own default.
  std::optional<RuntimeHostKind> newContextHost;
  // newContextHost_ cannot serve here, since the constructor gives it a value even when nothing is
  // stored. A stored value that does not parse also leaves the optional empty.
  if (const auto stored = storedString(defaults_, newContextHostKey)) {
    newContextHost = runtime::runtimeHostKindFromString(*stored);
  }
  const Credentials& link = *credentials_;
  runtime::RuntimeConnection connection(
      link.backendURL, link.userID, kit::TalvoBackend::betaAuthHeaders(link.userID, link.token), directory->string(),
      (fs::path(home_) / ".talvo/mac-runtime").string(), tools_->paths.at("claude"), permission_, home_, hostID,
      newContextHost, mode_ == RuntimeMode::bundled);
  return options_.runtimeFactory(connection);
}

// For callers that only want to ask and can do without an answer: developer mode, an unlinked
// account and a missing claude all give a null pointer instead of an error.
std::shared_ptr<HostRuntime> HostManager::queryRuntime() const {
  if (mode_ != RuntimeMode::bundled) return nullptr;
  try {
    return bundledRuntime();
  } catch (...) {
    return nullptr;
  }
}

HostEnvironment HostManager::vendorEnvironment(const std::string& claude) const {
  HostAccount account = HostAccount::current();
  // HostAccount::current() prefers the password database's home, while home_ prefers an absolute
  // $HOME. With HOME=/tmp/h and a database entry of /home/u, the vendor program gets /tmp/h like
  // the rest of the manager.
  account.home = home_;
  return HostTools::vendorEnvironment(claude, account, options_.environment());
}

void HostManager::clearLastError() {
  assignShown(lastError_, std::optional<std::string>());
  state_.publish();
}

void HostManager::clearLastOutput() {
  assignShown(lastOutput_, std::optional<std::string>());
  state_.publish();
}

// Marks a run as started and clears the previous error and output, so that whatever is shown
// afterwards belongs to this run.
void HostManager::begin(std::optional<std::string> starting) {
  auto batch = state_.batch();
  state_.assign(isRunning_, true);
  state_.assign(runningStart_, std::move(starting));
  assignShown(lastError_, std::optional<std::string>());
  assignShown(lastOutput_, std::optional<std::string>());
}

// Sets the message and ends the run in one batch, which also lets resolveTools() work again.
void HostManager::fail(std::string message) {
  auto batch = state_.batch();
  assignShown(lastError_, std::optional<std::string>(std::move(message)));
  state_.assign(isRunning_, false);
}

// The one way into lastError_ and lastOutput_ here, so that command output and error texts pass
// through hideURLPasswords() before a view can read them. An empty optional skips that and clears
// the text. Publishing is left to the caller or its batch.
void HostManager::assignShown(std::optional<std::string>& text, std::optional<std::string> value) {
  if (value) value = platform::hideURLPasswords(*value);
  state_.assign(text, std::move(value));
}

}  // namespace talvo::mac
