/*
 * Keeps what the app knows of the `claude` program and announces changes through `changed()`. A
 * refresh resolves the host's tools, asks the program for its status and then, once per path, for
 * its version; tickets from `refreshes_` keep an overtaken refresh from writing. Commands are
 * built on the runtime worker, and without an injected `Run` they run there too. Sign-ins are left
 * to a driver that reaches the model only through weak pointers; its success shows the confirmed
 * status and starts a refresh. Coroutines that use members after a wait first check that the model
 * still exists.
 */
#include "TalvoMac/Host/ClaudeAccountModel.h"

#include <QPointer>

#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

QCoro::Task<std::optional<ClaudeAuthStatus>> statusThrough(QPointer<ClaudeAccountModel> model, std::string claude) {
  // The sign-in driver is shared and can outlive the model; its status question then gets no
  // answer.
  if (!model) co_return std::nullopt;
  co_return co_await model->fetchStatus(std::move(claude));
}

// Built apart: GCC 12 miscompiles a braced list inside a co_await.
std::vector<std::string> statusArguments() { return {"auth", "status", "--json"}; }
std::vector<std::string> versionArguments() { return {"--version"}; }

QCoro::Task<void> refreshThrough(QPointer<ClaudeAccountModel> model) {
  if (!model) co_return;
  co_await model->refresh();
}

}  // namespace

ClaudeAccountModel::ClaudeAccountModel(ClaudeAccountHost& host, Run run, MakeProcess makeProcess,
                                       std::shared_ptr<kit::AsyncClock> clock, QObject* parent)
    : QObject(parent),
      host_(host),
      run_(run ? std::move(run) : liveRun()),
      makeProcess_(makeProcess ? std::move(makeProcess)
                               : MakeProcess([](const std::string& claude) -> std::shared_ptr<ClaudeSignInProcess> {
                                   return std::make_shared<LiveClaudeSignInProcess>(claude);
                                 })),
      clock_(clock ? std::move(clock) : std::shared_ptr<kit::AsyncClock>(BootClock::shared())) {
  // claudePath follows the host's tools.
  connect(&host_, &ClaudeAccountHost::changed, this, &ClaudeAccountModel::changed);
}

// Looked up in the host's tools on each call and never stored, so two calls around a wait may
// differ.
std::optional<std::string> ClaudeAccountModel::claudePath() const {
  const std::optional<HostTools> tools = host_.tools();
  if (!tools) return std::nullopt;
  const auto found = tools->paths.find("claude");
  if (found == tools->paths.end()) return std::nullopt;
  return found->second;
}

// An ended attempt stays in `signIn_`, so the pointer alone does not mean that a sign-in is under
// way.
bool ClaudeAccountModel::isSigningIn() const { return signIn_ && signIn_->isWaiting(); }

runtime::RuntimeCommand ClaudeAccountModel::command(const std::string& claude, std::vector<std::string> arguments) {
  runtime::RuntimeCommand command;
  command.executable = claude;
  command.arguments = std::move(arguments);
  command.directory = HostAccount::homeDirectory();
  command.environment = HostTools::vendorEnvironment(claude);
  return command;
}

ClaudeAccountModel::Run ClaudeAccountModel::liveRun() {
  return [](runtime::RuntimeCommand command) -> QCoro::Task<std::string> {
    // The command is captured by value because the worker uses it after this call has returned.
    return onRuntimeWorker([command](std::stop_token stop) {
      return runtime::RuntimeProcess::run(command, runtime::RuntimeProcess::defaultTimeout, stop).output;
    });
  };
}

QCoro::Task<runtime::RuntimeCommand> ClaudeAccountModel::commandOnWorker(std::string claude,
                                                                        std::vector<std::string> arguments) {
  // Its environment names the account, and that lookup may wait on the network (LDAP, sssd).
  return onRuntimeWorker([claude = std::move(claude), arguments = std::move(arguments)](std::stop_token) {
    // `command` is static, so the worker thread touches nothing of the model.
    return command(claude, arguments);
  });
}

QCoro::Task<std::optional<ClaudeAuthStatus>> ClaudeAccountModel::fetchStatus(std::string claude) {
  // `run_` is copied into the other coroutine's frame, and no member is used after the wait, so no
  // check for the model is needed here.
  co_return co_await statusWith(run_, std::move(claude));
}

QCoro::Task<std::optional<ClaudeAuthStatus>> ClaudeAccountModel::statusWith(Run run, std::string claude) {
  const runtime::RuntimeCommand statusCommand = co_await commandOnWorker(claude, statusArguments());
  std::string output;
  try {
    output = co_await run(statusCommand);
  } catch (...) {
    // A command that could not run and an output that does not parse look the same to the caller:
    // no status.
    co_return std::nullopt;
  }
  // The text alone decides: a non-zero exit that printed a status still counts.
  co_return ClaudeAuthStatus::parse(output);
}

void ClaudeAccountModel::showStatus(ClaudeAuthStatus status) {
  // A refresh already on its way asked before the sign-in: its answer is older.
  refreshes_.next();
  state_.assign(status_, std::optional<ClaudeAuthStatus>(std::move(status)));
  state_.publish();
}

QCoro::Task<void> ClaudeAccountModel::refresh() {
  const QPointer self(this);
  // Only the newest refresh applies its answers: an older one's may come last.
  const kit::Generation::Ticket ticket = refreshes_.next();
  co_await host_.resolveTools(false);
  if (!self || !refreshes_.isCurrent(ticket)) co_return;
  // Taken once, so that the status, the version and `versionPath_` describe the same program even
  // if the host's tools change during a wait.
  const std::optional<std::string> path = claudePath();
  if (!path) {
    auto batch = state_.batch();
    state_.assign(status_, std::nullopt);
    state_.assign(version_, std::nullopt);
    state_.assign(versionPath_, std::nullopt);
    co_return;
  }
  const std::optional<ClaudeAuthStatus> status = co_await fetchStatus(*path);
  if (!self || !refreshes_.isCurrent(ticket)) co_return;
  // Published before the version is asked, so the status does not wait for a second command. An
  // empty answer replaces the old status as well.
  state_.assign(status_, status);
  state_.publish();
  // After a version was asked for /a/claude, later refreshes with that path stop here; /b/claude
  // asks again, and so does any path after a refresh that found none.
  if (versionPath_ == path) co_return;

  const runtime::RuntimeCommand versionCommand = co_await commandOnWorker(*path, versionArguments());
  if (!self || !refreshes_.isCurrent(ticket)) co_return;
  // A copy, since the model may go away while the command runs.
  const Run run = run_;
  std::optional<std::string> version;
  try {
    std::string output = co_await run(versionCommand);
    version = platform::trimWhitespace(output);
  } catch (...) {
    // The version becomes empty but the path is still recorded below, so a failed question is not
    // repeated at each refresh.
    version.reset();
  }
  if (!self || !refreshes_.isCurrent(ticket)) co_return;
  auto batch = state_.batch();
  state_.assign(version_, version);
  state_.assign(versionPath_, path);
}

QCoro::Task<void> ClaudeAccountModel::install() {
  const QPointer self(this);
  {
    // The inner scope ends the batch before the wait, so "installing" shows while the installer
    // runs.
    auto batch = state_.batch();
    state_.assign(installing_, true);
    state_.assign(installError_, std::nullopt);
  }
  co_await host_.installClaude();
  if (!self) co_return;
  {
    auto batch = state_.batch();
    // Whether `claude` is there decides, not the host's error text: an error beside a found
    // program is not shown, and a missing program without an error gets the fixed sentence.
    if (!claudePath()) state_.assign(installError_, host_.lastError().value_or(installFailedSentence));
    state_.assign(installing_, false);
  }
  co_await refresh();
}

void ClaudeAccountModel::startSignIn() {
  const std::optional<std::string> path = claudePath();
  if (!path || isSigningIn()) return;
  beginSignIn(*path);
}

std::shared_ptr<ClaudeSignInDriver> ClaudeAccountModel::signInFor(const std::string& claude) {
  // A waiting sign-in is returned even if it was started for another path; `claude` counts only
  // when a new one begins.
  if (!isSigningIn()) beginSignIn(claude);
  return signIn_;
}

void ClaudeAccountModel::beginSignIn(const std::string& claude) {
  std::shared_ptr<ClaudeSignInProcess> process = makeProcess_(claude);
  // Read from the last known status, so it is false when none has been fetched yet.
  const bool alreadySignedIn = status_ && status_->loggedIn;
  const QPointer<ClaudeAccountModel> model(this);
  auto driver = ClaudeSignInDriver::create(
      std::move(process), alreadySignedIn, [model, claude] { return statusThrough(model, claude); }, clock_);
  // The status that proved the sign-in is shown at once: the refresh after it
  // takes seconds, and "signed out" meanwhile would not be so.
  driver->setOnSignedIn([model, proof = driver.get()] {
    // `proof` is a plain pointer because the driver holds this callback: a shared pointer in it
    // would keep the driver alive through itself.
    if (!model) return;
    if (proof->confirmedStatus()) model->showStatus(*proof->confirmedStatus());
    kit::detach(model, [model] { return refreshThrough(model); });
  });
  // Others may still hold the replaced driver; its later changes must no longer count as the
  // model's.
  if (signIn_) disconnect(signIn_.get(), nullptr, this, nullptr);
  connect(driver.get(), &ClaudeSignInDriver::changed, this, &ClaudeAccountModel::changed);
  signIn_ = driver;
  // `signIn_` is set directly and not through `assign`, so the change has to be marked by hand.
  state_.markChanged();
  state_.publish();
  // Started last, when the callback, the connection and `signIn_` are in place, so that nothing it
  // reports early is missed.
  driver->start();
}

}  // namespace talvo::mac
