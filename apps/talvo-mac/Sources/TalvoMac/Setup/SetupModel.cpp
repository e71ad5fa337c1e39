/*
 * Turns facts about this computer and the session into the guide's state, then publishes and
 * reports it. A refresh waits for the Claude check and the keep-running status, gathers the facts
 * in one go and hands them to apply(), which derives the state and looks for a first reply. The
 * actions change something and then refresh, so the steps follow from what was read, not from what
 * was asked for. Since the model, the session or a newer refresh can overtake any wait, the code
 * after one checks guarded pointers and the refresh's ticket before it touches members.
 */
#include "TalvoMac/Setup/SetupModel.h"

#include <exception>
#include <utility>

#include <QPointer>
#include <QString>

#include "TalvoHostRuntime/System/RuntimeEvents.h"
#include "TalvoKit/Backend/ContextConversation.h"
#include "TalvoMac/App/AppIdentity.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Setup/SetupClaude.h"
#include "TalvoMac/Setup/SetupHost.h"
#include "TalvoMac/Setup/SetupSession.h"

namespace talvo::mac {

namespace {

// An absent text becomes JSON null, so the report keeps the same keys whether or not a value is
// known.
platform::Json optionalText(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

SetupModel::SetupModel(SetupHost& host, SetupClaude& claude, Defaults& defaults, Options options, QObject* parent)
    : QObject(parent), host_(host), claude_(claude), defaults_(defaults), options_(std::move(options)) {
  // The default must be in place before the next line reads the time from it.
  if (!options_.clock) options_.clock = kit::AsyncClock::system();
  facts_.now = options_.clock->now();
}

void SetupModel::setPresented(bool presented) {
  model_.assign(isPresented_, presented);
  model_.publish();
}

bool SetupModel::firstReplySeen() const { return defaults_.boolValue(firstReplySeenKey).value_or(false); }

void SetupModel::autoPresentWithoutSession() {
  // The link step is open, so the guide is needed whatever else a refresh would find.
  if (!skipped_ && !isPresented_) setPresented(true);
}

QCoro::Task<void> SetupModel::autoPresent(SetupSession* session) {
  if (skipped_ || isPresented_) co_return;
  if (!session) {
    autoPresentWithoutSession();
    co_return;
  }
  // The refresh may outlast the model; without this guard the lines after the wait could read a
  // destroyed object.
  const QPointer self(this);
  co_await refresh(session);
  if (!self) co_return;
  if (state_ && state_->needsAttentionAtLaunch()) setPresented(true);
}

QCoro::Task<void> SetupModel::refresh(SetupSession* session) {
  const QPointer self(this);
  const QPointer<SetupSession> given(session);
  // Only the newest refresh applies and reports: an older one's answers may come last.
  const kit::Generation::Ticket ticket = refreshes_.next();
  // The link step follows the session at once: the checks below may take seconds.
  if (state_ && facts_.hasSession != (session != nullptr)) {
    // Only the session's facts change here; the others stay as the last refresh left them. Before
    // the first refresh there is no state to correct, so this is skipped.
    facts_.hasSession = session != nullptr;
    facts_.health = session ? session->health() : std::vector<kit::SlowAgentContext>();
    // The conversation is noted when the refresh ends.
    apply(nullptr);
  }
  // During a sign-in the check is left out, and the facts below take the Claude status as it
  // stands.
  if (!claude_.isSigningIn()) {
    co_await claude_.refresh();
    if (!self || !refreshes_.isCurrent(ticket)) co_return;
  }
  const KeepRunningStatus keepRunning = co_await keepRunningStatus();
  if (!self || !refreshes_.isCurrent(ticket)) co_return;
  // A session that ended meanwhile counts as none.
  SetupSession* live = given.data();
  SetupFacts facts;
  facts.claudeInstalled = claude_.claudePath().has_value();
  facts.claudeAuth = claude_.status();
  facts.developerMode = host_.mode() == runtime::RuntimeMode::developer;
  facts.localContexts = host_.localContextNames();
  if (live) facts.health = live->health();
  facts.keepRunning = keepRunning.setup;
  facts.backgroundUnavailable = keepRunning.backgroundUnavailable;
  facts.firstReplySeen = firstReplySeen();
  // A failed start counts as pending too, until the next attempt clears its error.
  facts.agentStartPending = startingAgent_ || agentError_.has_value();
  facts.hasSession = live != nullptr;
  facts.now = options_.clock->now();
  facts_ = std::move(facts);
  apply(live);
}

QCoro::Task<SetupModel::KeepRunningStatus> SetupModel::keepRunningStatus() const {
  // Nothing of `this` is touched after the wait: the model may be gone by then.
  const std::shared_ptr<LoginItem> loginItem = options_.loginItem;
  // Empty means the agent plays no part in the step. With the switch off it ends as notRegistered
  // whatever the service answered; with the switch on, an answer of enabled is passed on, while
  // notFound leaves it empty and sets unavailable.
  std::optional<ServiceStatus> agent;
  bool unavailable = false;
  if (host_.mode() == runtime::RuntimeMode::bundled) {
    const bool keepAlive = host_.keepAliveEnabled();
    // Read with the switch off too: the step tells before a press when no
    // service manager could run the agent. systemctl may take seconds to
    // answer; only its answer comes back here.
    const auto readStatus = [service = options_.agent](std::stop_token) { return service->status(); };
    const ServiceStatus status = co_await onRuntimeWorker(readStatus);
    unavailable = status == ServiceStatus::notFound;
    // Without a service manager no agent can be had: with the switch on, the
    // step asks only for the login item, as in the developer mode.
    if (!keepAlive) {
      agent = ServiceStatus::notRegistered;
    } else if (!unavailable) {
      agent = status;
    }
  }
  co_return KeepRunningStatus{keepRunningSetup(agent, loginItem->status()), unavailable};
}

void SetupModel::apply(SetupSession* session) {
  SetupState derived(facts_);
  // Set once, when the guide first reaches the try-it step; later refreshes must not move it, or a
  // reply that came in between would no longer count.
  if (derived.current() == SetupStep::tryIt && !tryItSince_) tryItSince_ = options_.clock->now();
  model_.assign(state_, derived);
  model_.publish();
  reportStep(derived);
  if (session) noteConversation(session);
}

void SetupModel::noteConversation(SetupSession* session) {
  if (!session || !state_ || state_->current() != SetupStep::tryIt || !tryItSince_) return;
  if (firstReplySeen()) return;
  for (const kit::LedgerEvent& event : session->events()) {
    const std::string context = kit::ContextConversation::context(event, session->byID());
    if (!SetupState::isFirstReply(event, context, state_->hostedContexts, *tryItSince_)) continue;
    // Stored before the refresh is queued: that refresh ends in this method again, and the stored
    // flag makes it return early instead of queuing another.
    defaults_.setValue(firstReplySeenKey, true);
    const QPointer<SetupSession> given(session);
    detach(this, [this, given] { return refresh(given.data()); });
    return;
  }
}

void SetupModel::tryAgain() {
  defaults_.setValue(firstReplySeenKey, false);
  // Moving the start forward keeps the reply that completed the step before from completing it
  // again at once. The state is derived from the last facts, without a new refresh.
  tryItSince_ = options_.clock->now();
  facts_.firstReplySeen = false;
  model_.assign(state_, SetupState(facts_));
  model_.publish();
}

QCoro::Task<void> SetupModel::startAgent(std::string charter, SetupSession* session) {
  const QPointer self(this);
  const QPointer<SetupSession> given(session);
  co_await refresh(session);
  if (!self) co_return;
  // Checked after the refresh, so an agent that was started elsewhere meanwhile is not started
  // twice.
  if (!state_ || state_->agent != AgentSetup::notStarted) co_return;
  {
    auto batch = model_.batch();
    model_.assign(startingAgent_, true);
    model_.assign(agentError_, std::nullopt);
  }
  ContextStartOptions options;
  options.name = std::string(kit::SlowAgentContext::defaultName);
  options.charter = QString::fromStdString(charter).trimmed().toStdString();
  const bool started = co_await host_.start(options);
  if (!self) co_return;
  {
    auto batch = model_.batch();
    // The host may fail without leaving a sentence; the busy text then stands in, so a failed
    // start always has an error to show.
    if (!started) model_.assign(agentError_, host_.lastError().value_or(SetupTexts::hostBusy));
    model_.assign(startingAgent_, false);
  }
  // The session may have ended during the start; the last refresh then gets null and counts it as
  // no session.
  if (given) {
    co_await given->refresh();
    if (!self) co_return;
  }
  co_await refresh(given.data());
}

QCoro::Task<void> SetupModel::turnOnKeepRunning(SetupSession* session) {
  model_.assign(keepRunningError_, std::nullopt);
  model_.publish();
  if (host_.mode() == runtime::RuntimeMode::bundled) host_.setKeepAliveEnabled(true);
  if (options_.loginItem->status() != ServiceStatus::enabled) {
    try {
      options_.loginItem->registerService();
    } catch (...) {
      // A failed registration is kept as a sentence and not thrown on; the refresh below still
      // runs and shows what did take effect.
      model_.assign(keepRunningError_,
                    std::optional<std::string>(SetupTexts::loginItemFailed + userSentence(std::current_exception())));
      model_.publish();
    }
  }
  co_await refresh(session);
}

void SetupModel::skip() {
  // Set before hiding, so whoever hears of the change already finds the guide skipped.
  skipped_ = true;
  setPresented(false);
}

void SetupModel::close() { setPresented(false); }

void SetupModel::reportStep(const SetupState& state) {
  // Refreshes often derive the same state; a report goes out only when the state or the agent's
  // error differs from the last one sent.
  if (lastReported_ && lastReported_->state == state && lastReported_->agentError == agentError_) return;
  lastReported_ = Reported{state, agentError_};

  const std::optional<SetupStep> step = state.current();
  platform::Json payload = platform::Json::object();
  // No current step means that none is left open, which is reported as "complete".
  payload["step"] = step ? toString(*step).toStdString() : std::string("complete");
  payload["state"] = platform::Json::object();
  payload["state"]["claude"] = toString(state.claude).toStdString();
  payload["state"]["agent"] = toString(state.agent).toStdString();
  payload["state"]["keep_running"] = toString(state.keepRunning).toStdString();
  payload["claude_version"] = optionalText(claude_.version());
  payload["subscriptionType"] =
      optionalText(facts_.claudeAuth ? facts_.claudeAuth->subscriptionType : std::optional<std::string>());
  payload["agentError"] = optionalText(agentError_);
  const QString version = AppIdentity::shortVersion();
  payload["app_version"] = version.isEmpty() ? std::string("development") : version.toStdString();
  host_.report(runtime::RuntimeEvents::body(reportType, std::move(payload)));
}

}  // namespace talvo::mac
