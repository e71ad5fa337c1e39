/*
 * Carries the account link from stored credentials to a running Session. Loading ends in
 * linkLoaded(), saving in update(), and both lead to startSession(), which retires the old session
 * and schedules validate(); only a successful validation builds the next one. Two generations
 * discard late results: validation_ for checks overtaken by a newer start, accountChanges_ for an
 * unlink overtaken by a save. The coroutines watch the model through a QPointer, since it can go
 * away while they wait, and blocking keyring work inside them goes to the runtime worker.
 */
#include "TalvoMac/App/AppModel.h"

#include <exception>
#include <functional>
#include <utility>

#include <QFuture>
#include <QPromise>
#include <QScopeGuard>

#include <QCoro/QCoroFuture>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/App/AttachmentCache.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/App/LaunchGate.h"
#include "TalvoMac/App/SessionSetup.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Host/ClaudeInstaller.h"
#include "TalvoMac/Host/HostManagerAccountHost.h"
#include "TalvoPlatform/Text.h"
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {

namespace {

// Rethrows to learn the type. Anything but an HTTP error gives no value, so a failed connection
// can never compare equal to 401 or 403.
std::optional<std::int64_t> httpStatus(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const kit::TalvoHTTPError& http) {
    return http.statusCode();
  } catch (...) {
    return std::nullopt;
  }
}

// The headers come from the credentials passed in, not from the model, so a request keeps the link
// it began with even if another is saved meanwhile.
kit::TalvoAPI accountClient(const QUrl& baseURL, QNetworkAccessManager* network, const Credentials& credentials) {
  return kit::TalvoAPI(baseURL, network ? network : kit::TalvoBackend::sharedSession(),
                       kit::TalvoBackend::authorizing(kit::TalvoBackend::betaAuthHeaders(credentials.userID,
                                                                                         credentials.token)));
}

}  // namespace

AppModel::AppModel(AppEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  if (!environment_.session.network) environment_.session.network = environment_.network;
  // The gaps are filled before anything is built: liveSetup() dereferences the opener, and the
  // host manager and setup model are handed a reference to the defaults.
  if (!environment_.defaults) environment_.defaults = std::make_shared<FileDefaults>();
  if (!environment_.opener) environment_.opener = std::make_shared<DesktopOpener>();
  if (!environment_.setup.agent || !environment_.setup.loginItem) {
    const SetupModel::Options live = AppEnvironment::liveSetup(*environment_.opener);
    if (!environment_.setup.agent) environment_.setup.agent = live.agent;
    if (!environment_.setup.loginItem) environment_.setup.loginItem = live.loginItem;
  }

  if (!environment_.host.launch) environment_.host.launch = environment_.launch;
  if (!environment_.host.claudeSignIn) {
    // A start's sign-in is the account model's: the settings and the setup guide show it too.
    environment_.host.claudeSignIn = [this](const std::string& claude) -> std::shared_ptr<ClaudeSignInDriver> {
      // Looked up at call time, because claudeAccount_ is built after host_; a call before that
      // gets null.
      return claudeAccount_ ? claudeAccount_->signInFor(claude) : nullptr;
    };
  }
  // Each object takes references to earlier ones, so this order matters. The members are declared
  // in the same order and are therefore destroyed in reverse.
  host_ = std::make_unique<HostManager>(*environment_.defaults, environment_.host);
  claudeHost_ = std::make_unique<HostManagerAccountHost>(*host_);
  claudeAccount_ = std::make_unique<ClaudeAccountModel>(*claudeHost_, environment_.claudeRun,
                                                        environment_.claudeProcess, environment_.claudeClock);
  setupHost_ = std::make_unique<HostManagerSetupHost>(*host_);
  setupClaude_ = std::make_unique<ClaudeAccountSetupClaude>(*claudeAccount_);
  setup_ = std::make_unique<SetupModel>(*setupHost_, *setupClaude_, *environment_.defaults, environment_.setup);
  if (!environment_.startLater) start();
  if (UpdateChecker* updates = environment_.updates) {
    // Type-erased: GCC 12 at -O3 otherwise warns, wrongly, of an uninitialized logger inlined from detach.
    startAfterLaunch(environment_.launch, updates, std::function<void()>([updates] { updates->start(); }));
  }
  // What downloads of earlier runs left half-written goes once the window is up.
  const AttachmentCache cache = environment_.session.cache.value_or(AttachmentCache::standard());
  detachAfterLaunch(environment_.launch, this, [cache] { return cache.sweepLeftovers(); });
  // And what installer runs of earlier runs left in the temporary directory.
  detachAfterLaunch(environment_.launch, this, [] { return ClaudeInstaller::sweepLeftovers(); });
}

// The session is a child QObject, which the base destructor would delete only after members such
// as host_ were gone. It is stopped and deleted here while they still exist.
AppModel::~AppModel() {
  validation_.next();
  if (session_) {
    session_->stop();
    delete session_.data();
  }
}

void AppModel::start() {
  // started_ turns true only once the credentials are in, so reading_ covers the time of the
  // worker's read; without it a second call would start a second read.
  if (started_ || reading_) return;
  if (!environment_.startLater) {
    linkLoaded(environment_.loadCredentials ? environment_.loadCredentials() : CredentialStore::load());
    return;
  }
  reading_ = true;
  // Called, not detached: the read is on its way before the event loop runs. The task
  // runs to its end on its own once dropped.
  readLinkOnWorker();
}

// The job copies the loader and never touches the model, which may be destroyed while the keyring
// waits.
QCoro::Task<void> AppModel::readLinkOnWorker() {
  const QPointer self(this);
  const auto read = [load = environment_.loadCredentials](std::stop_token) {
    return load ? load() : CredentialStore::load();
  };
  Credentials loaded;
  try {
    loaded = co_await onRuntimeWorker(read);
  } catch (...) {
    // A failed read counts as having no link, so the model still becomes started and a screen can
    // be chosen.
    loaded = Credentials();
  }
  if (!self) co_return;
  linkLoaded(std::move(loaded));
}

void AppModel::linkLoaded(Credentials credentials) {
  auto batch = state_.batch();
  state_.assign(started_, true);
  credentials_ = std::move(credentials);
  state_.markChanged();
  startSession();
}

// Both pointers are cleared before stop(), so whatever stop() sets off finds no session. Deletion
// is deferred because the session's own callback can lead here, with its code still on the stack.
void AppModel::dropSession() {
  if (!session_) return;
  Session* old = session_.data();
  session_ = nullptr;
  setupSession_ = nullptr;
  old->stop();
  old->deleteLater();
  state_.markChanged();
}

void AppModel::startSession() {
  auto batch = state_.batch();
  host_->configure(credentials_);
  // Drawn before the completeness check, so an incomplete link also retires a validation still in
  // flight.
  const auto ticket = validation_.next();
  dropSession();
  // The host gets an account environment again only when validate() has accepted the link.
  host_->setAccountEnvironment({});
  host_->refreshKeepAlive();
  state_.assign(checkingSession_, false);
  state_.assign(accountError_, std::optional<std::string>());
  if (!credentials_.isComplete()) return;

  state_.assign(checkingSession_, true);
  detachAfterLaunch(environment_.launch, this,
                    [this, ticket, credentials = credentials_] { return validate(credentials, ticket); });
}

QCoro::Task<void> AppModel::validate(Credentials credentials, kit::Generation::Ticket ticket) {
  // The task starts on a later turn, by which time another startSession() may have drawn a newer
  // ticket.
  if (!validation_.isCurrent(ticket)) co_return;
  const QPointer self(this);
  // Failures are kept rather than thrown, so each stage ends in the same reporting code at the
  // bottom.
  std::exception_ptr failure;
  QUrl baseURL;
  std::string userID;
  try {
    baseURL = credentials.requireTokenBaseURL();
    const kit::TalvoAPI api = accountClient(baseURL, environment_.network, credentials);
    userID = co_await api.authenticatedUserID();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !validation_.isCurrent(ticket)) co_return;

  bool rejected = false;
  // Surrounding whitespace is ignored: an answer of "u1" with a trailing newline matches a saved
  // "u1", while "u2" marks the link as rejected.
  if (!failure && platform::trimWhitespace(userID) != platform::trimWhitespace(credentials.userID)) {
    failure = std::make_exception_ptr(platform::UserFacingError(AppModelTexts::anotherUser));
    rejected = true;
  }
  std::string hostID;
  if (!failure) {
    try {
      // A locked keyring prompts meanwhile: the wait stays off the GUI thread.
      const auto readHostID = [](std::stop_token) { return CredentialStore::hostID(); };
      hostID = co_await onRuntimeWorker(readHostID);
    } catch (...) {
      failure = std::current_exception();
    }
    // Checked again, since another link may have been saved while the keyring prompted.
    if (!self || !validation_.isCurrent(ticket)) co_return;
  }
  if (!failure) {
    try {
      host_->setAccountEnvironment(credentials.hostEnvironment(hostID));
      host_->refreshKeepAlive();
      const QPointer weak(this);
      SessionEnvironment sessionEnvironment = environment_.session;
      sessionEnvironment.hostID = hostID;
      auto* made = new Session(
          credentials, baseURL,
          [weak] {
            if (weak) weak->startSession();
          },
          std::move(sessionEnvironment), this);
      // The session is set before checkingSession_ is cleared, so linkInUse() does not turn false
      // in between.
      session_ = made;
      setupSession_ = new SessionSetup(*made);
      state_.markChanged();
      state_.assign(checkingSession_, false);
      state_.publish();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
  }

  // Only 401, 403 and a foreign user ID reject the link. A 500 or a lost connection is reported
  // with its own sentence, and the host is not told of a rejection.
  const auto status = httpStatus(failure);
  if (status == 401 || status == 403) {
    state_.assign(accountError_, std::optional<std::string>(AppModelTexts::expired));
    rejected = true;
  } else {
    state_.assign(accountError_,
                  std::optional<std::string>(AppModelTexts::checkFailed + kit::userSentence(failure)));
  }
  state_.assign(checkingSession_, false);
  state_.publish();
  // The background agent no longer stands by for a link the backend refused.
  if (rejected) host_->accountRejected();
}

// The guard holds a null pointer, yet shared_ptr still runs its deleter when the last copy goes.
// Nested changes announce only the ends: unlink() counts 1, its update() 2, then back to 1 and 0,
// with changed() due at the first and last step.
std::shared_ptr<void> AppModel::accountChangeRunning() {
  if (accountChangesRunning_++ == 0) {
    state_.markChanged();
    state_.publish();
  }
  const QPointer self(this);
  return std::shared_ptr<void>(nullptr, [self](void*) {
    if (!self || --self->accountChangesRunning_ > 0) return;
    self->state_.markChanged();
    self->state_.publish();
  });
}

QCoro::Task<void> AppModel::update(Credentials credentials) {
  const QPointer self(this);
  std::shared_ptr<void> running = accountChangeRunning();
  // Encoded first: if this throws, no ticket is drawn, no turn is queued, and a waiting unlink
  // stays valid.
  const QByteArray bytes = credentials.toJson();
  accountChanges_.next();
  // Saves reach the keyring, and are published, in the order they were asked for.
  auto turn = std::make_shared<QPromise<void>>();
  // Each save leaves its own future in lastSave_ and waits for the one it displaced. With saves A,
  // B and C, B waits for A and C waits for B.
  turn->start();
  const QFuture<void> previous = std::exchange(lastSave_, turn->future());
  // Runs on every exit, including a keyring error, so a failed save does not block those queued
  // behind it.
  const auto done = qScopeGuard([turn] { turn->finish(); });
  if (!previous.isFinished()) co_await previous;
  if (!self) co_return;
  // A locked keyring prompts meanwhile: the wait stays off the GUI thread.
  const auto write = [bytes](std::stop_token) {
    CredentialStore::writeKeychain(bytes, QString::fromUtf8(CredentialStore::credentialsAccount.data(),
                                                            CredentialStore::credentialsAccount.size()));
  };
  // An exception leaves from here with credentials_ and the running session untouched.
  co_await onRuntimeWorker(write);
  if (!self) co_return;
  auto batch = state_.batch();
  // The change ends with the link it made: one announcement for both.
  running.reset();
  credentials_ = std::move(credentials);
  state_.markChanged();
  startSession();
}

QCoro::Task<void> AppModel::unlink() {
  const QPointer self(this);
  const Credentials current = credentials_;
  // Nothing to tell a backend that cannot even be named; a URL that parses
  // but may not carry the token is refused below.
  if (!current.backendURLParses()) co_return;
  // Held to the end, across the nested update(), so changingAccount() stays true from the backend
  // call to the cleared link.
  const std::shared_ptr<void> running = accountChangeRunning();
  const QUrl baseURL = current.requireTokenBaseURL();
  const kit::TalvoAPI api = accountClient(baseURL, environment_.network, current);
  // A link saved while the backend answers is not the one this unlink removes.
  const kit::Generation::Ticket ticket = accountChanges_.next();
  const auto readHostID = [](std::stop_token) { return CredentialStore::hostID(); };
  const std::string hostID = co_await onRuntimeWorker(readHostID);
  std::exception_ptr failure;
  try {
    co_await api.unlinkDesktop(hostID);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && httpStatus(failure) != 401) std::rethrow_exception(failure);
  if (!self || !accountChanges_.isCurrent(ticket)) co_return;
  Credentials cleared;
  cleared.backendURL = credentials_.backendURL;
  co_await update(std::move(cleared));
}

}  // namespace talvo::mac
