/*
 * Wires one account's services together on construction, then keeps them fresh from a coroutine
 * loop until stop(). The loop and outside callers share refreshOnce, which renews contexts, then
 * the message hold, then health, and either publishes the result or reports a rejected account.
 * Since each await may outlast the session or a stop, the coroutines check a QPointer first and
 * then the stop flag or the loop's ticket before going on. Stopping is final and also runs from
 * the destructor.
 */
#include "TalvoMac/App/Session.h"

#include <exception>
#include <utility>

#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Voice/MacVoiceActions.h"

namespace talvo::mac {

namespace {

// Only a 401 or 403 answer counts as the account being refused; a network failure or any other
// status leaves the session linked.
bool rejectsAccount(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const kit::TalvoHTTPError& http) {
    return http.statusCode() == 401 || http.statusCode() == 403;
  } catch (...) {
    return false;
  }
}

}  // namespace

Session::Session(const Credentials& credentials, QUrl baseURL, std::function<void()> onInvalidSession,
                 SessionEnvironment environment, QObject* parent)
    : QObject(parent),
      baseURL_(std::move(baseURL)),
      onInvalidSession_(std::move(onInvalidSession)),
      api_(baseURL_, environment.network ? environment.network : kit::TalvoBackend::sharedSession(),
           kit::TalvoBackend::authorizing(kit::TalvoBackend::betaAuthHeaders(credentials.userID, credentials.token))),
      stream_(environment.stream ? environment.stream : &kit::LedgerStreamClient::shared()),
      clock_(environment.clock ? environment.clock : std::shared_ptr<kit::AsyncClock>(BootClock::shared())),
      devices_(environment.devices ? environment.devices : std::make_shared<LiveVoiceDevices>()) {
  contexts_ = std::make_unique<kit::ContextPickerModel>(nullptr, stream_.data(), clock_);

  // The stream's requests carry the account only to an address that may have it.
  const kit::HeaderMap headers = kit::TalvoBackend::betaAuthHeaders(credentials.userID, credentials.token);
  // The stream can outlive this session, so the step captures the headers and a shared flag
  // instead of the session itself. Clearing the flag in stop() silences this step without
  // replacing one that a newer session has installed.
  stream_->setAuthorizeRequest([headers, live = streamAuthorized_](QNetworkRequest& request) {
    if (*live && kit::TalvoBackend::isAcceptedBaseURL(request.url())) kit::TalvoBackend::apply(headers, request);
  });
  stream_->setAccountID(credentials.userID);

  hostID_ = environment.hostID ? *environment.hostID : CredentialStore::hostID();

  levels_ = std::make_shared<kit::RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  recorder_ = devices_->makeRecorder(levels_);
  player_ = devices_->makePlayer();
  output_ = devices_->makeOutputRoute();
  audio_ = std::make_unique<MacAudioController>(api_, hostID_, *recorder_, *player_, clock_->now(), levels_,
                                                output_.get(), clock_, stream_.data());
  conversation_ = std::make_unique<ConversationStore>(api_, stream_.data(), clock_, std::move(environment.cache));

  contexts_->configure(std::make_shared<kit::TalvoAPI>(api_));
  contexts_->startObserving(baseURL_, environment.foreground ? std::move(environment.foreground)
                                                              : kit::ContextPickerModel::applicationBecameActive());
  conversation_->start();
  audio_->observe();
  MacVoiceActions::session = this;

  // The callback holds a weak pointer, so a press delivered after the session is gone does
  // nothing.
  hotKey_ = devices_->makeHotKey([self = QPointer(this)] {
    if (self) self->hotKeyPressed();
  });
  kit::detach(this, [this] { return grabHotKey(); });

  const auto ticket = loop_.next();
  kit::detach(this, [this, ticket] { return runLoop(ticket); });
}

Session::~Session() { stop(); }

QCoro::Task<void> Session::grabHotKey() {
  const QPointer self(this);
  const bool grabbed = co_await hotKey_->start();
  // The session may be gone or stopped by the time the grab answers; the pointer is tested first
  // because stopped_ is a member.
  if (!self || stopped_) co_return;
  hotKeyUnavailable_ = !grabbed;
  hotKeyProblem_ = grabbed ? std::nullopt : hotKey_->unavailableReason();
  Q_EMIT changed();
}

void Session::hotKeyPressed() {
  if (stopped_) return;
  audio_->toggleRecording(contexts_->active());
}

void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (hotKey_) hotKey_->stop();
  if (audio_) audio_->stop();
  // A newer session may already have registered itself here, and its entry must survive this one's
  // stop.
  if (MacVoiceActions::session == this) MacVoiceActions::session = nullptr;
  // Drawing a new ticket makes the loop's ticket stale, so runLoop ends at its next check.
  loop_.next();
  if (contexts_) contexts_->stopObserving();
  if (conversation_) conversation_->stop();
  // Nothing from this account rides on a later stream request; a newer
  // session's own step stays as it is.
  *streamAuthorized_ = false;
}

QCoro::Task<void> Session::runLoop(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  // A local copy keeps the clock alive while the loop sleeps, even if the session is destroyed
  // meanwhile.
  const std::shared_ptr<kit::AsyncClock> clock = clock_;
  while (self && ticket.isCurrent()) {
    co_await refreshOnce(ticket);
    if (!self || !ticket.isCurrent()) co_return;
    // The interval starts when a refresh ends: if one takes 3 seconds, the next begins about 23
    // seconds after it began.
    co_await clock->sleep(refreshInterval, this, ticket);
  }
}

QCoro::Task<void> Session::refresh() {
  if (stopped_) co_return;
  // Without a ticket only the session's destruction cuts this refresh short, not a stop() that
  // comes while it runs.
  co_await refreshOnce(std::nullopt);
}

QCoro::Task<void> Session::refreshOnce(std::optional<kit::Generation::Ticket> loop) {
  const QPointer self(this);
  co_await contexts_->refresh();
  if (!self || (loop && !loop->isCurrent())) co_return;
  co_await audio_->refreshHold();
  if (!self || (loop && !loop->isCurrent())) co_return;

  // The copy lives in the coroutine's frame, so the request does not depend on the session's own
  // client staying alive.
  const kit::TalvoAPI api = api_;
  std::vector<kit::SlowAgentContext> rows;
  std::exception_ptr failure;
  try {
    rows = co_await api.fetchContextHealth();
  } catch (...) {
    // The error is kept rather than handled here, so that the check for a live session comes
    // before any member is touched.
    failure = std::current_exception();
  }
  if (!self || (loop && !loop->isCurrent())) co_return;

  if (!failure) {
    state_.assign(health_, std::move(rows));
    state_.assign(healthError_, std::optional<std::string>());
    state_.publish();
    co_return;
  }
  if (rejectsAccount(failure)) {
    // A refresh called from outside can get here after stop(), hence the flag. The callback may
    // lead to this session being torn down, so nothing of it is used afterwards.
    if (!stopped_ && onInvalidSession_) onInvalidSession_();
    co_return;
  }
  // Old rows are dropped so that outdated health does not stand beside the error.
  state_.assign(health_, std::vector<kit::SlowAgentContext>());
  state_.assign(healthError_, std::optional<std::string>(healthLeadIn + kit::userSentence(failure)));
  state_.publish();
}

}  // namespace talvo::mac
