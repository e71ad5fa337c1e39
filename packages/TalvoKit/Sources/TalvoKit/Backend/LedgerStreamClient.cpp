/*
 * Keeps one server-sent-event connection to the ledger open for all lease holders and emits each
 * decoded event as a signal. Changes of leases or account pass through
 * reconcileStreamConfiguration, which keeps the stream, stops it or starts a new generation.
 * Within a generation, attempts run one after another: each reports its end to attemptEnded, which
 * schedules the next after a growing delay. Callbacks carry their generation number, so late
 * results of a replaced stream are dropped. lastEventID_ passes the resume point between attempts
 * and is cleared when the stream is invalidated.
 */
#include "TalvoKit/Backend/LedgerStreamClient.h"

#include <algorithm>

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>

#include "TalvoKit/Backend/ReplyFailure.h"
#include "TalvoKit/Backend/SSEReader.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Log.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit {

namespace {

using namespace std::chrono_literals;

const platform::Logger& streamLog() {
  static const platform::Logger logger("io.talvo", "LedgerStreamClient");
  return logger;
}

constexpr auto kHeartbeatInterval = 10s;
// The stream's own resource limit: no request lives longer than a day.
constexpr auto kResourceTimeout = 24h;

// The idle time-out carries no text of its own: this is the generic
// description of an error value.
const QString& idleTimeoutDescription() {
  static const QString text = QStringLiteral("The operation couldn’t be completed. (LedgerStreamClient.IdleTimeoutError error 1.)");
  return text;
}

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Reserved characters are escaped, so "a&b=c" becomes "a%26b%3Dc". The result is plain ASCII,
// which makes the Latin-1 conversion lossless.
QString percentEncoded(const std::string& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(fromStd(value)));
}

// Event data holds conversation text and secret values: log its size only.
void logUnreadableEvent(std::size_t length, const std::optional<std::string>& eventID) {
  streamLog().error("failed to parse SSE chunk: length=" + std::to_string(length) + " id=" + eventID.value_or("none"));
}

}  // namespace

// One connection attempt: the request, the status check, the body reader,
// the hand-over of each event and the idle watchdog. It reports its end to
// the client once, on a later turn of the event loop, and then deletes itself.
class LedgerStreamClient::Attempt final : public QObject, private SSEReaderSink {
 public:
  Attempt(LedgerStreamClient& client, int generation, std::function<QUrl()> backendBaseURL,
          std::optional<EventTypes> includedEventTypes)
      : client_(&client),
        clock_(client.clock_),
        generation_(generation),
        backendBaseURL_(std::move(backendBaseURL)),
        includedEventTypes_(std::move(includedEventTypes)),
        reader_(*this),
        lastSeen_(clock_->monotonicNow()),
        lastHeartbeat_(lastSeen_) {}

  void start();
  // A cancelled outcome makes attemptEnded return at once, with no signal and no reconnection.
  void cancel() { finish({Outcome::Kind::cancelled, {}}); }

 private:
  void watchForIdle();
  void checkStatus();
  void readAvailable();
  void replyFinished();
  void finish(const Outcome& outcome);

  void lineCompleted() override;
  void lineOverflowed() override;
  void eventOverflowed(std::size_t length, const std::optional<std::string>& eventID) override;
  bool eventDispatched(std::string_view data, const std::optional<std::string>& eventID) override;

  // Becomes null when the client is destroyed first, and finish then skips its report.
  QPointer<LedgerStreamClient> client_;
  // Must stay declared before lastSeen_, and lastSeen_ before lastHeartbeat_: members are
  // initialised in declaration order and each of these reads the one before.
  std::shared_ptr<AsyncClock> clock_;
  const int generation_;
  std::function<QUrl()> backendBaseURL_;
  const std::optional<EventTypes> includedEventTypes_;
  SSEReader reader_;
  AsyncClock::Instant lastSeen_;
  AsyncClock::Instant lastHeartbeat_;
  // Null until the request is sent; finish and watchForIdle can both run before that.
  QNetworkReply* reply_ = nullptr;
  // Set once the status of the final answer is in, even if that status is then refused. No body is
  // read before it is set.
  bool statusChecked_ = false;
  // The object outlives finish until the event loop deletes it, so callbacks test this flag before
  // they act.
  bool finished_ = false;
};

// Failures before the request is sent also end through finish, so a bad URL or a failed
// authorisation gets the same report and back-off as a network error.
void LedgerStreamClient::Attempt::start() {
  // The watchdog's clock starts before connecting.
  watchForIdle();
  // Counted from the start of the attempt, not from the last event: a stream that is still
  // delivering is ended too, and the next attempt resumes after its last event.
  clock_->singleShot(kResourceTimeout, this, [this] {
    finish({Outcome::Kind::failed, QStringLiteral("The request timed out.")});
  });

  const auto resumeID = client_->resumeEventID(generation_);
  QUrl url;
  try {
    // The base URL is asked for on each attempt, so a changed address takes effect at the next
    // reconnection.
    url = streamURL(backendBaseURL_(), resumeID, includedEventTypes_, excludedEventTypes(includedEventTypes_));
  } catch (const LedgerStreamURLError& error) {
    finish({Outcome::Kind::failed, QString::fromUtf8(error.what())});
    return;
  }

  QNetworkRequest request(url);
  request.setTransferTimeout(0);  // the watchdog ends silent connections
  TalvoBackend::setHeader(request, "Accept", "text/event-stream");
  TalvoBackend::setHeader(request, "Cache-Control", "no-cache");
  // An ID that would break the header line resumes without it (the query still carries it).
  if (resumeID && TalvoBackend::isValidHeader("Last-Event-ID", *resumeID)) {
    TalvoBackend::setHeader(request, "Last-Event-ID", *resumeID);
  }
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, false);
  // Auth headers never follow a redirect to another origin.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  if (client_->authorizeRequest_) {
    try {
      client_->authorizeRequest_(request);
    } catch (const std::exception& error) {
      finish({Outcome::Kind::failed, QString::fromUtf8(error.what())});
      return;
    }
  }
  // The authorisation callback may have changed the leases or the account, which cancels this
  // attempt; without this check a request would go out for a stream that has ended.
  if (finished_) return;

  streamLog().info("SSE connecting to " + url.toString(QUrl::FullyEncoded).toStdString());
  reply_ = client_->network_->get(request);
  // The reply would otherwise belong to the network manager and outlive the attempt.
  reply_->setParent(this);
  connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { checkStatus(); });
  connect(reply_, &QNetworkReply::readyRead, this, [this] { readAvailable(); });
  connect(reply_, &QNetworkReply::finished, this, [this] { replyFinished(); });
}

// One timer re-arms itself for the time left instead of being restarted with each line. If
// idleTimeout were 60 s and the last line came 20 s ago, the next check would be 40 s away.
void LedgerStreamClient::Attempt::watchForIdle() {
  const auto idle = clock_->monotonicNow() - lastSeen_;
  if (idle >= idleTimeout) {
    // Before any answer through a proxy, the silence is the proxy's: say so.
    const auto silence = reply_ != nullptr && !statusChecked_ ? proxySilence(*reply_, idleTimeout) : std::nullopt;
    finish({Outcome::Kind::failed, silence ? QString::fromStdString(*silence) : idleTimeoutDescription()});
    return;
  }
  // Rounded up so that the timer does not wake just short of the limit; rounding down could give 0
  // ms and repeated needless checks.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(idleTimeout - idle);
  clock_->singleShot(remaining, this, [this] {
    if (!finished_) watchForIdle();
  });
}

// Reached from metaDataChanged, readAvailable and replyFinished, whichever sees the headers first.
// statusChecked_ makes the later calls do nothing.
void LedgerStreamClient::Attempt::checkStatus() {
  if (statusChecked_ || finished_) return;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return;  // headers not in yet
  // Ended at its head: the status is no answer (an interim reply's, say).
  if (headWasRefused(*reply_)) {
    finish({Outcome::Kind::failed, QString::fromStdString(replyFailureSentence(*reply_))});
    return;
  }
  // Passed over (over HTTP/2): the answer's own head is still to come.
  if (isInterim(*reply_)) return;
  statusChecked_ = true;
  const int code = status.toInt();
  if (code < 200 || code > 299) {
    finish({Outcome::Kind::failed, QStringLiteral("stream HTTP %1").arg(code)});
    return;
  }
  // This emits connectionChanged synchronously, and an observer may release its lease or switch
  // account in response. Hence both checks below before the attempt goes on.
  client_->connectionOpened(generation_);
  if (finished_) return;
  if (!client_ || !client_->isCurrent(generation_)) {
    finish({Outcome::Kind::failed, QStringLiteral("cancelled")});
    return;
  }
  lastHeartbeat_ = clock_->monotonicNow();
}

void LedgerStreamClient::Attempt::readAvailable() {
  if (finished_) return;
  if (!statusChecked_) {
    checkStatus();
    if (finished_ || !statusChecked_) return;
  }
  while (!finished_ && reply_->bytesAvailable() > 0) {
    // Reading at most 65,536 bytes at a time lets the loop notice between chunks that an event's
    // observer has ended the attempt.
    const QByteArray chunk = reply_->read(64 * 1024);
    if (!reader_.feed(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())))) return;
  }
}

// The reply can finish before its headers or last bytes were handled, so the status is checked and
// the body drained before the end is reported. Events that arrived with the final bytes are still
// delivered that way.
void LedgerStreamClient::Attempt::replyFinished() {
  if (finished_) return;
  checkStatus();
  if (finished_) return;
  if (!statusChecked_) {
    // No HTTP status: the request failed before an answer, or the answer was
    // not HTTP.
    if (reply_->error() != QNetworkReply::NoError) {
      finish({Outcome::Kind::failed, QString::fromStdString(replyFailureSentence(*reply_))});
    } else {
      finish({Outcome::Kind::failed, QStringLiteral("stream HTTP -1")});
    }
    return;
  }
  readAvailable();
  if (finished_) return;
  if (reply_->error() == QNetworkReply::NoError) {
    finish({Outcome::Kind::ended, {}});
  } else {
    finish({Outcome::Kind::failed, QString::fromStdString(replyFailureSentence(*reply_))});
  }
}

// The first outcome wins and later calls are ignored, so a timer firing after the end cannot
// report twice.
void LedgerStreamClient::Attempt::finish(const Outcome& outcome) {
  if (finished_) return;
  finished_ = true;
  if (reply_ != nullptr) {
    // Without this, the abort below would come back as a finished signal.
    disconnect(reply_, nullptr, this, nullptr);
    // Aborting from inside the reply's own signal upsets its bookkeeping: abort
    // on the next turn (deleting the attempt deletes the reply in any case).
    if (reply_->isRunning()) QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
  }
  if (client_) {
    // The lambda holds copies of the generation and outcome because the attempt may be deleted
    // before it runs.
    QMetaObject::invokeMethod(
        client_, [client = client_, generation = generation_, outcome] {
          if (client) client->attemptEnded(generation, outcome);
        },
        Qt::QueuedConnection);
  }
  // finish is often called from deep inside this object's own methods, which read finished_ after
  // it returns, so an immediate delete would pull the object from under them.
  deleteLater();
}

void LedgerStreamClient::Attempt::lineCompleted() {
  const auto now = clock_->monotonicNow();
  // Only a completed line counts as a sign of life: neither the response head nor bytes without a
  // line end postpone the idle time-out.
  lastSeen_ = now;
  // No timer drives this entry: it is written when a line arrives more than 10 s after the
  // previous one, so a silent stream logs nothing.
  if (now - lastHeartbeat_ > kHeartbeatInterval) {
    streamLog().info("SSE heartbeat: bytes=" + std::to_string(reader_.bytesReceived()) +
                     " events=" + std::to_string(reader_.eventsDispatched()));
    lastHeartbeat_ = now;
  }
}

void LedgerStreamClient::Attempt::lineOverflowed() {
  streamLog().error("SSE line buffer > 2MB without newline, resetting");
}

void LedgerStreamClient::Attempt::eventOverflowed(std::size_t length, const std::optional<std::string>& eventID) {
  logUnreadableEvent(length, eventID);
}

// The result tells the reader whether to go on. An unreadable event returns true, so one bad entry
// does not end the stream; it also leaves the resume ID where it was.
bool LedgerStreamClient::Attempt::eventDispatched(std::string_view data, const std::optional<std::string>& eventID) {
  if (finished_ || !client_) return false;
  std::optional<LedgerEvent> event;
  if (const auto json = platform::tryParseJson(data); json && json->is_object()) {
    event = LedgerEvent::fromDict(*json);
  }
  if (!event) {
    logUnreadableEvent(data.size(), eventID);
    return true;
  }
  client_->deliverEvent(generation_, *event, eventID);
  // Observers run inside deliverEvent and may have cancelled this attempt.
  return !finished_;
}

// MARK: - Client

const std::vector<std::string>& LedgerStreamClient::serverExcludedEventTypes() {
  static const std::vector<std::string> types = {
      "codex_progress",     "codex_progress_burst", "codex_tool_use",     "codex_tool_result",
      "codex_token_count",  "codex_run_started",    "codex_run_completed",
  };
  return types;
}

// Created on first use and never deleted, so its destructor does not run at exit. As a QObject it
// belongs to the thread that first calls this.
LedgerStreamClient& LedgerStreamClient::shared() {
  static auto* const instance = new LedgerStreamClient();
  return *instance;
}

LedgerStreamClient::LedgerStreamClient(std::shared_ptr<AsyncClock> clock, QObject* parent)
    : QObject(parent),
      clock_(clock ? std::move(clock) : AsyncClock::system()),
      network_(TalvoBackend::makeSession(this)) {
  network_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

// The generation moves on first so that callbacks see a stale number. The attempt is deleted
// directly because a cancelled one would wait for the event loop and outlive the network manager.
LedgerStreamClient::~LedgerStreamClient() {
  ++streamGeneration_;
  delete attempt_.data();  // before the network manager its reply belongs to
  streamTask_.reset();
}

QUuid LedgerStreamClient::retain(std::function<QUrl()> backendBaseURL, std::optional<EventTypes> eventTypes) {
  const QUuid token = QUuid::createUuid();
  streamLeases_.emplace_back(token, StreamLease{std::move(backendBaseURL), normalizedEventTypes(eventTypes)});
  // With an account explicitly cleared, this emits connectionChanged(false) before the caller has
  // received its token.
  reconcileStreamConfiguration();
  return token;
}

void LedgerStreamClient::release(const QUuid& token) {
  const auto it = std::find_if(streamLeases_.begin(), streamLeases_.end(),
                               [&](const auto& lease) { return lease.first == token; });
  if (it != streamLeases_.end()) streamLeases_.erase(it);
  reconcileStreamConfiguration();
}

// Drops the oldest lease, whose base URL the attempts were using; the next attempt takes the URL
// of the lease that is then first.
void LedgerStreamClient::release() {
  if (streamLeases_.empty()) return;
  streamLeases_.erase(streamLeases_.begin());
  reconcileStreamConfiguration();
}

// Never having been told an account differs from having none: before the first call the stream may
// run, while a null or blank ID stops it. The first call therefore takes effect even when its
// value is null.
void LedgerStreamClient::setAccountID(const std::optional<std::string>& accountID) {
  std::optional<std::string> value;
  if (accountID) {
    auto trimmed = platform::trimWhitespace(*accountID);
    if (!trimmed.empty()) value = std::move(trimmed);
  }
  if (hasExplicitAccount_ && value == accountID_) return;
  hasExplicitAccount_ = true;
  accountID_ = std::move(value);
  // Reconciliation alone would keep a running stream whose event types are unchanged, and with it
  // the former account's connection and resume ID.
  invalidateStream();
  reconcileStreamConfiguration();
}

// Takes effect at the next attempt; an open connection keeps the headers it was sent with.
void LedgerStreamClient::setAuthorizeRequest(Authorize authorize) { authorizeRequest_ = std::move(authorize); }

void LedgerStreamClient::setEventPreprocessor(std::function<void(const LedgerEvent&)> preprocessor) {
  eventPreprocessor_ = std::move(preprocessor);
}

// A lease that names a type lifts its exclusion: with {"codex_tool_use"} included, the other six
// remain excluded. Without a filter all seven are excluded.
std::vector<std::string> LedgerStreamClient::excludedEventTypes(const std::optional<EventTypes>& included) {
  std::vector<std::string> excluded;
  for (const auto& type : serverExcludedEventTypes()) {
    if (!included || !included->contains(type)) excluded.push_back(type);
  }
  return excluded;
}

QUrl LedgerStreamClient::streamURL(const QUrl& baseURL, const std::optional<std::string>& resumeEventID,
                                   const std::optional<EventTypes>& includedEventTypes,
                                   const std::vector<std::string>& excludedEventTypes) {
  // The stream carries the account's headers: the same base-URL rule as every request.
  if (!TalvoBackend::isAcceptedBaseURL(baseURL)) throw LedgerStreamURLError();
  QUrl url;
  try {
    url = TalvoBackend::joinURL(baseURL, "api/v1/ledger/stream");
  } catch (const std::exception&) {
    throw LedgerStreamURLError();
  }

  // Every value is percent-encoded whole, so no event ID or type can add a
  // query item of its own.
  QStringList items;
  // A resumed stream asks for a longer backfill, 100 instead of 30, to cover what was missed while
  // disconnected.
  items << (resumeEventID ? QStringLiteral("backfill=100") : QStringLiteral("backfill=30"));
  if (resumeEventID) items << QStringLiteral("last_event_id=") + percentEncoded(*resumeEventID);
  if (includedEventTypes) {
    for (const auto& type : *includedEventTypes) items << QStringLiteral("event_types=") + percentEncoded(type);
  }
  for (const auto& type : excludedEventTypes) items << QStringLiteral("exclude_event_types=") + percentEncoded(type);
  // Strict mode does not repair a malformed query but makes the URL invalid, which the next line
  // turns into an exception.
  url.setQuery(items.join(QLatin1Char('&')), QUrl::StrictMode);
  if (!url.isValid()) throw LedgerStreamURLError();
  return url;
}

// {" speech ", ""} becomes {"speech"}. A set of blanks alone becomes nullopt, which means no
// filter, not a filter that matches nothing.
std::optional<LedgerStreamClient::EventTypes> LedgerStreamClient::normalizedEventTypes(
    const std::optional<EventTypes>& types) {
  if (!types) return std::nullopt;
  EventTypes normalized;
  for (const auto& type : *types) {
    auto trimmed = platform::trimWhitespace(type);
    if (!trimmed.empty()) normalized.insert(std::move(trimmed));
  }
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

// One lease without a filter removes the filter for the shared stream. Holders can therefore
// receive types that only another lease asked for. With no leases the result is an empty set,
// which reconcileStreamConfiguration handles before using it.
std::optional<LedgerStreamClient::EventTypes> LedgerStreamClient::mergedEventTypesForActiveLeases() const {
  EventTypes merged;
  for (const auto& [token, lease] : streamLeases_) {
    if (!lease.eventTypes) return std::nullopt;
    merged.insert(lease.eventTypes->begin(), lease.eventTypes->end());
  }
  return merged;
}

void LedgerStreamClient::reconcileStreamConfiguration() {
  const auto merged = mergedEventTypesForActiveLeases();
  if (streamLeases_.empty() || (hasExplicitAccount_ && !accountID_)) {
    activeEventTypes_.reset();
    invalidateStream();
    postConnectionChanged(false);
    return;
  }
  // Only the event types are compared, so a further lease that adds none keeps the connection, its
  // back-off and its resume ID, even if its base URL differs.
  if (streamTask_ && merged == activeEventTypes_) return;

  invalidateStream();
  activeEventTypes_ = merged;
  reconnectAttempt_ = 0;
  lastEventID_.reset();
  const int generation = ++streamGeneration_;
  streamTask_ = std::make_unique<QObject>();
  detach(
      streamTask_.get(), [this, generation] { runAttempt(generation); }, streamLog());
}

// The generation changes before the cancel so that whatever the old attempt still reports is
// stale. No signal is emitted here; callers decide whether observers should hear of it.
void LedgerStreamClient::invalidateStream() {
  ++streamGeneration_;
  if (attempt_) attempt_->cancel();
  streamTask_.reset();
  reconnectAttempt_ = 0;
  lastEventID_.reset();
}

void LedgerStreamClient::postConnectionChanged(bool connected, const QString& error) {
  // Stored before the signal so that observers who query the state see the new value.
  isConnected_ = connected;
  Q_EMIT connectionChanged(connected, error);
}

void LedgerStreamClient::runAttempt(int generation) {
  // The start or a retry may run after the stream was replaced or its last lease released.
  if (!isCurrent(generation) || streamLeases_.empty()) return;
  auto* attempt = new Attempt(*this, generation, streamLeases_.front().second.backendBaseURL, activeEventTypes_);
  // Stored before start, because the authorisation callback run by start may invalidate the stream
  // and must find this attempt to cancel it.
  attempt_ = attempt;
  attempt->start();
}

void LedgerStreamClient::attemptEnded(int generation, const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::cancelled:
      return;
    case Outcome::Kind::ended:
      if (isCurrent(generation)) {
        // A clean end starts the back-off afresh, so the next attempt follows after 1 s.
        reconnectAttempt_ = 0;
        postConnectionChanged(false);
      }
      break;
    case Outcome::Kind::failed:
      streamLog().error("SSE error: " + outcome.description.toStdString());
      if (isCurrent(generation)) postConnectionChanged(false, outcome.description);
      break;
  }
  // Observers may have restarted or stopped the stream meanwhile.
  if (!isCurrent(generation)) return;
  attempt_.clear();  // ended, though not yet deleted
  reconnectAttempt_ = std::min(reconnectAttempt_ + 1, 5);
  // The delays run 1, 2, 4, 8 and 16 s and then stay at 16 s, since the counter stops at 5. The 30
  // s cap would matter only with a higher limit.
  const auto delay = std::min(std::chrono::milliseconds(1000LL << (reconnectAttempt_ - 1)),
                              std::chrono::milliseconds(30'000));
  // As a child of streamTask_, the wait is destroyed together with the stream it belongs to.
  auto* wait = new QObject(streamTask_.get());
  backOff_ = wait;
  clock_->singleShot(delay, wait, [this, generation, wait] {
    // Cleared before the next attempt starts, so reconnectNow no longer sees a back-off to cut
    // short. The wait itself is deleted later because this runs in its own callback.
    backOff_.clear();
    wait->deleteLater();
    runAttempt(generation);
  });
}

// Acts only during a back-off. The wait is removed first, as its pending retry would start a
// second attempt; the retry counter is kept, so another failure goes on lengthening the delay.
void LedgerStreamClient::reconnectNow() {
  if (!backOff_ || attempt_) return;
  delete backOff_.data();
  runAttempt(streamGeneration_);
}

std::optional<std::string> LedgerStreamClient::resumeEventID(int generation) const {
  return isCurrent(generation) ? lastEventID_ : std::nullopt;
}

void LedgerStreamClient::connectionOpened(int generation) {
  if (!isCurrent(generation)) return;
  // Any accepted connection resets the back-off, so one that opens and then drops is retried after
  // 1 s.
  reconnectAttempt_ = 0;
  postConnectionChanged(true);
}

void LedgerStreamClient::deliverEvent(int generation, const LedgerEvent& event,
                                      const std::optional<std::string>& eventID) {
  if (!isCurrent(generation)) return;
  // Falls back to the event's own ID when the stream gave none. Stored before observers run, so
  // that a reset they cause is not overwritten with an old position.
  lastEventID_ = eventID ? eventID : event.id();
  // The preprocessor sees the event before the signal's receivers do.
  if (eventPreprocessor_) eventPreprocessor_(event);
  Q_EMIT eventReceived(event);
}

}  // namespace talvo::kit
