/*
 * Runs the pairing job as one coroutine, link(), from checking the stored backend URL to saving
 * the approved credentials. start() detaches it with a ticket from generation_, and taking a newer
 * ticket, as start(), stop() and the destructor do, makes the running job end at its next check.
 * After its own waits and requests the job first tests that the model still exists and then that
 * its ticket is current, before it touches a member. Results go through state_, whose publish()
 * tells the screen.
 */
#include "TalvoMac/Setup/DesktopLinkModel.h"

#include <chrono>
#include <exception>
#include <utility>

#include <QNetworkReply>

#include <QCoro/QCoroFuture>
#include <QPointer>
#include <QUrl>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/Platform/ComputerName.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

using namespace std::chrono_literals;

constexpr auto pollInterval = 2s;

// While a code is polled, cancelled ends the job silently, connection keeps it going, and other
// ends it with a message.
enum class Failure { cancelled, connection, other };

/// A reply torn down is the silent way out; every other transfer failure
/// (time-outs included) is an outage that polling rides out.
Failure classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const kit::TalvoNetworkError& network) {
    return network.code() == QNetworkReply::OperationCanceledError ? Failure::cancelled : Failure::connection;
  } catch (...) {
    return Failure::other;
  }
}

std::string toStd(const QString& text) { return text.toStdString(); }

}  // namespace

DesktopLinkModel::DesktopLinkModel(AppModel& app, Environment environment, QObject* parent)
    : QObject(parent),
      app_(app),
      clock_(environment.clock ? std::move(environment.clock) : kit::AsyncClock::system()),
      appVersion_(environment.appVersion ? std::move(environment.appVersion) : &AppIdentity::shortVersion),
      network_(environment.network),
      ownHostname_(static_cast<bool>(environment.hostname)),
      hostname_(environment.hostname ? environment.hostname() : ComputerName::current()) {}

DesktopLinkModel::~DesktopLinkModel() { generation_.next(); }

void DesktopLinkModel::start() {
  const auto ticket = generation_.next();
  kit::detach(this, [this, ticket] { return link(ticket); });
}

void DesktopLinkModel::stop() { generation_.next(); }

// Tests only that the model still exists, not a ticket, so stop() or a new start() does not
// discard the outcome of a save under way.
QCoro::Task<void> DesktopLinkModel::saveReceivedCredentials() {
  if (!receivedCredentials_) co_return;
  const QPointer self(this);
  // A copy in the coroutine's frame, so the save does not depend on the member while it is
  // suspended.
  const Credentials received = *receivedCredentials_;
  AppModel* app = &app_;
  std::exception_ptr failure;
  try {
    co_await app->update(received);
  } catch (...) {
    failure = std::current_exception();
  }
  // The app model announces the new link at once; whoever shows the screen may drop it meanwhile.
  if (!self) co_return;
  if (failure) {
    state_.assign(error_, std::optional<std::string>(kit::userSentence(failure)));
  } else {
    state_.assign(receivedCredentials_, std::optional<Credentials>());
  }
  state_.publish();
}

QCoro::Task<void> DesktopLinkModel::link(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  if (!generation_.isCurrent(ticket)) co_return;
  {
    // receivedCredentials_ is left out of this reset: an approved link still waiting to be saved
    // survives a new job.
    auto batch = state_.batch();
    state_.assign(pair_, std::optional<kit::DesktopPairCode>());
    state_.assign(expired_, false);
    state_.assign(error_, std::optional<std::string>());
  }

  // The poll answer carries the account's token: only a backend that may
  // receive it is asked.
  const Credentials stored = app_.credentials();
  // Trimmed for this check only; a URL of nothing but spaces counts as empty and is refused here.
  const std::string trimmed = platform::trimWhitespace(stored.backendURL);
  if (trimmed.empty() || !QUrl(QString::fromStdString(trimmed), QUrl::StrictMode).isValid()) {
    state_.assign(error_, std::optional<std::string>(DesktopLinkTexts::invalidBackendURL));
    state_.publish();
    co_return;
  }
  const std::optional<QUrl> baseURL = stored.tokenBaseURL();
  if (!baseURL) {
    state_.assign(error_, std::optional<std::string>(Credentials::insecureBackendSentence));
    state_.publish();
    co_return;
  }
  // Pairing carries no account headers.
  const kit::TalvoAPI api(*baseURL, network_ ? network_ : kit::TalvoBackend::sharedSession());

  std::optional<kit::DesktopPairCode> created;
  std::exception_ptr failure;
  std::string hostID;
  // The lookup writes to a local, so a superseded job cannot change the name on screen.
  QString hostname = hostname_;
  const bool lookUpName = !ownHostname_;
  try {
    // The keyring and the system bus may be slow: both are awaited off the GUI thread.
    const auto readHostID = [](std::stop_token) { return CredentialStore::hostID(); };
    hostID = co_await onRuntimeWorker(readHostID);
    if (lookUpName) hostname = co_await ComputerName::resolved();
  } catch (...) {
    failure = std::current_exception();
  }
  // The order matters: generation_ is a member, so it may be read only once self is known to be
  // alive.
  if (!self || !generation_.isCurrent(ticket)) co_return;
  state_.assign(hostname_, hostname);
  if (!failure) {
    try {
      std::string version = toStd(appVersion_());
      if (version.empty()) version = DesktopLinkTexts::developmentVersion;
      created = co_await api.createDesktopPairCode(toStd(hostname_), hostID, version);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self || !generation_.isCurrent(ticket)) co_return;
  }
  if (failure) {
    // A lost connection ends the job here, unlike during polling: there is no code yet to keep
    // waiting for.
    if (classify(failure) == Failure::cancelled) co_return;
    state_.assign(error_, std::optional<std::string>(kit::userSentence(failure)));
    state_.publish();
    co_return;
  }
  const kit::DesktopPairCode code = *created;
  state_.assign(pair_, created);
  state_.publish();

  const std::optional<platform::TimePoint> expiry = code.expiration();
  // The time is checked before the wait, so the last poll can fall after the expiry: with 5
  // seconds left and instant answers, polls go out at 2, 4 and 6 seconds. A code without an
  // expiration is never polled and goes straight to the expired state.
  while (expiry && *expiry > clock_->now()) {
    const bool waited = co_await clock_->sleep(pollInterval, this, ticket);
    if (!self || !waited || !generation_.isCurrent(ticket)) co_return;

    std::optional<kit::DesktopPairPoll> poll;
    std::exception_ptr pollFailure;
    try {
      poll = co_await api.pollDesktopPairCode(code.pollSecret);
    } catch (...) {
      pollFailure = std::current_exception();
    }
    if (!self || !generation_.isCurrent(ticket)) co_return;

    if (pollFailure) {
      switch (classify(pollFailure)) {
        case Failure::cancelled:
          co_return;
        case Failure::connection:
          state_.assign(error_, std::optional<std::string>(DesktopLinkTexts::waitingForConnection));
          state_.publish();
          // Continues the while loop, not the switch, so the expiry is checked again and an outage
          // does not prolong the code.
          continue;
        case Failure::other:
          // The code stays on screen, but nobody polls it any more.
          state_.assign(error_, std::optional<std::string>(kit::userSentence(pollFailure)));
          state_.publish();
          co_return;
      }
    }
    if (poll->isApproved()) {
      // The link keeps the URL exactly as it was stored when this job asked that backend.
      state_.assign(receivedCredentials_, std::optional<Credentials>(Credentials{stored.backendURL, *poll->userID,
                                                                                 *poll->token}));
      state_.publish();
      // The model may be gone once this returns, so nothing of it is touched afterwards.
      co_await saveReceivedCredentials();
      co_return;
    }
    if (poll->isExpired()) break;
    // An answer that is neither approved nor expired proves the backend is reachable again, so the
    // waiting notice goes.
    state_.assign(error_, std::optional<std::string>());
    state_.publish();
  }
  // Reached when the time ran out or the backend reported the code expired; pair_ stays set beside
  // expired_.
  if (!generation_.isCurrent(ticket)) co_return;
  state_.assign(expired_, true);
  state_.publish();
}

}  // namespace talvo::mac
