#include "TalvoKit/Backend/ContextPickerModel.h"

#include <algorithm>
#include <utility>

#include <QGuiApplication>

#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit {

namespace {

std::optional<std::string> payloadContext(const LedgerEvent& event) {
  const auto* payload = event.payloadObject();
  if (!payload) return std::nullopt;
  const auto it = payload->find("context");
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

/// A pick as the backend's events and lists may spell it.
std::string normalizedPick(std::string_view pick) { return platform::toLower(platform::trimWhitespace(pick)); }

}  // namespace

ContextPickerModel::ForegroundSignal ContextPickerModel::applicationBecameActive() {
  return [](QObject* context, std::function<void()> onForeground) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return QMetaObject::Connection();
    return QObject::connect(app, &QGuiApplication::applicationStateChanged, context,
                            [onForeground = std::move(onForeground)](Qt::ApplicationState state) {
                              if (state == Qt::ApplicationActive) onForeground();
                            });
  };
}

ContextPickerModel::ContextPickerModel(std::shared_ptr<const SlowAgentContextsService> service,
                                       LedgerStreamClient* stream, std::shared_ptr<AsyncClock> clock, QObject* parent)
    : QObject(parent),
      service_(std::move(service)),
      stream_(stream ? stream : &LedgerStreamClient::shared()),
      clock_(clock ? std::move(clock) : AsyncClock::system()) {}

ContextPickerModel::~ContextPickerModel() {
  // A forgotten lease would keep the shared stream open for nobody.
  stopObserving();
}

std::optional<std::string> ContextPickerModel::selectedPick() const {
  if (auto_) return std::string(SlowAgentContext::autoPick);
  return active_;
}

std::string ContextPickerModel::autoDetail() const {
  return lastRouted_ ? "last: " + *lastRouted_ : std::string("routes each turn");
}

std::optional<std::string> ContextPickerModel::nonDefaultActive() const {
  if (auto_) return std::string(SlowAgentContext::autoPick);
  if (!active_ || *active_ == SlowAgentContext::defaultName) return std::nullopt;
  return active_;
}

void ContextPickerModel::configure(std::shared_ptr<const SlowAgentContextsService> service) {
  if (!service_) service_ = std::move(service);
}

void ContextPickerModel::startObserving(const QUrl& backendBaseURL, ForegroundSignal foreground) {
  if (!observers_.empty() || !stream_) return;
  // The stream announces every event of every lease; handleLedgerEvent keeps
  // the two context types. Each event is applied on the next turn of the loop.
  observers_.push_back(
      connect(stream_.data(), &LedgerStreamClient::eventReceived, this,
              [this](const LedgerEvent& event) { detach(this, [this, event] { handleLedgerEvent(event); }); }));
  observers_.push_back(foreground ? foreground(this, [this] { detach(this, [this] { return refresh(); }); })
                                  : QMetaObject::Connection());
  ledgerStreamToken_ = stream_->retain([backendBaseURL] { return backendBaseURL; },
                                       LedgerStreamClient::EventTypes{std::string(SlowAgentContext::changedEventType),
                                                                      std::string(SlowAgentContext::routedEventType)});
}

void ContextPickerModel::stopObserving() {
  for (const auto& observer : observers_) disconnect(observer);
  observers_.clear();
  if (ledgerStreamToken_ && stream_) stream_->release(*ledgerStreamToken_);
  ledgerStreamToken_.reset();
}

QCoro::Task<void> ContextPickerModel::refresh() {
  if (!service_ || switchingTo_) co_return;
  // The fetch in flight may have been answered before what the caller knows
  // happened: one more fetch follows it, however many callers asked meanwhile.
  if (refreshInFlight_) {
    refreshAgain_ = true;
    co_return;
  }
  refreshInFlight_ = true;
  const QPointer<ContextPickerModel> self(this);
  for (;;) {
    refreshAgain_ = false;
    if (loadState_ != LoadState::loaded) assign(loadState_, LoadState::loading);
    publish();

    const auto service = service_;
    const auto generation = switchGeneration_;
    const auto events = eventsRead_;
    std::optional<SlowAgentContextsResponse> answer;
    try {
      answer = co_await service->fetchContexts();
    } catch (...) {
    }
    if (!self) co_return;

    // An event read while the list was on its way may be newer than the list:
    // the event stands, and the list is read once more.
    const bool older = answer && eventsRead_ != events;
    if (answer) {
      // A switch that began after the fetch was sent knows better, even once it has ended.
      if (!switchingTo_ && generation == switchGeneration_ && !older) applyListed(std::move(*answer));
      backendAnswered();
    } else if (contexts_.empty()) {
      assign(loadState_, LoadState::unavailable);
    }
    const bool again = (refreshAgain_ || older) && service_ && !switchingTo_;
    if (!again) refreshInFlight_ = false;
    publish();
    Q_EMIT refreshed();
    if (!self || !again) co_return;
  }
}

void ContextPickerModel::handleLedgerEvent(const LedgerEvent& event) {
  if (event.eventType() == SlowAgentContext::routedEventType) {
    assign(lastRouted_, payloadContext(event));
    publish();
    return;
  }
  if (event.eventType() != SlowAgentContext::changedEventType) return;
  const auto context = payloadContext(event);
  if (!context) return;
  const auto pick = normalizedPick(*context);
  if (pick.empty()) return;
  // A stale event must not overwrite the switch that waits for its answer;
  // the backend's pick is read again once the switch has ended.
  if (switchingTo_) {
    reportedWhileSwitching_ = pick;
    return;
  }
  ++eventsRead_;
  if (selectedPick() == pick) return;

  const bool fromShown = selectedPick().has_value();
  const bool toAuto = pick == SlowAgentContext::autoPick;
  assign(auto_, toAuto);
  assign(active_, toAuto ? std::string(SlowAgentContext::defaultName) : pick);
  adoptedBackendPick(pick, fromShown);
  publish();

  const bool known = std::any_of(contexts_.begin(), contexts_.end(),
                                 [&](const SlowAgentContext& row) { return row.name == pick; });
  if (!toAuto && !known) detach(this, [this] { return refresh(); });
}

QCoro::Task<void> ContextPickerModel::select(std::string pick) {
  if (!service_ || selectedPick() == pick) co_return;
  if (!switchingTo_) fallback_ = Pick{active_, auto_};
  ++switchGeneration_;

  const bool toAuto = pick == SlowAgentContext::autoPick;
  assign(auto_, toAuto);
  assign(active_, toAuto ? std::string(SlowAgentContext::defaultName) : pick);
  assign(switchingTo_, pick);
  assign(errorMessage_, std::nullopt);
  assign(moved_, std::nullopt);
  if (slowSwitches_.began(kSwitchSender)) state_.markChanged();
  publish();

  // The request in flight sends this pick once it has ended.
  if (posting_) co_return;
  posting_ = true;
  co_await post();
}

QCoro::Task<void> ContextPickerModel::post() {
  const QPointer<ContextPickerModel> self(this);
  const auto service = service_;
  // The backend's answer to an earlier pick of this run, where it took one.
  std::optional<SlowAgentContextsResponse> taken;
  for (;;) {
    // One request at a time, so the backend carries the picks out in order
    // and ends on the newest.
    const std::string target = *switchingTo_;
    std::optional<SlowAgentContextsResponse> answer;
    bool refused = false;
    try {
      answer = co_await service->setActiveContext(target);
    } catch (const TalvoHTTPError& error) {
      refused = error.statusCode() != 0;
    } catch (const TalvoBadURLError&) {
      refused = true;  // nothing was sent
    } catch (...) {
    }
    if (!self) co_return;
    if (answer || refused) backendAnswered();
    if (answer) {
      // Carried out after any sent before it: those are no news of their own.
      unanswered_.clear();
    } else if (!refused) {
      // Unanswered, the backend may still carry it out.
      unanswered_.push_back(normalizedPick(target));
    }
    if (switchingTo_ != target) {
      if (answer) taken = std::move(answer);
      continue;  // a later pick came meanwhile
    }

    if (answer) {
      apply(std::move(*answer));
    } else {
      if (taken) {
        apply(std::move(*taken));
      } else {
        assign(active_, fallback_.active);
        assign(auto_, fallback_.autoRouting);
      }
      assign(errorMessage_, "couldn't switch to " + target);
    }
    assign(switchingTo_, std::nullopt);
    if (slowSwitches_.ended(kSwitchSender)) state_.markChanged();
    posting_ = false;
    publish();
    break;
  }
  // What the backend reported meanwhile may have come after its answer:
  // only the list tells.
  const auto reported = std::exchange(reportedWhileSwitching_, std::nullopt);
  if (reported && reported != selectedPick()) detach(this, [this] { return refresh(); });
}

QCoro::Task<void> ContextPickerModel::clear(std::string name, bool skipWrapUp) {
  if (!service_) co_return;
  assign(errorMessage_, std::nullopt);
  publish();

  const QPointer<ContextPickerModel> self(this);
  const auto service = service_;
  bool failed = false;
  try {
    co_await service->clearContext(name, skipWrapUp);
  } catch (...) {
    failed = true;
  }
  if (!self || !failed) co_return;
  assign(errorMessage_, "couldn't clear " + name);
  publish();
}

QCoro::Task<void> ContextPickerModel::deleteContext(std::string name) {
  if (!service_ || name == SlowAgentContext::defaultName) co_return;
  assign(errorMessage_, std::nullopt);
  publish();

  const QPointer<ContextPickerModel> self(this);
  const auto service = service_;
  std::optional<SlowAgentContextsResponse> answer;
  try {
    answer = co_await service->deleteContext(name);
  } catch (...) {
  }
  if (!self) co_return;
  if (answer) {
    apply(std::move(*answer));
  } else {
    assign(errorMessage_, "couldn't delete " + name);
  }
  publish();
}

QCoro::Task<void> ContextPickerModel::loadVoices() {
  if (!service_ || !voices_.empty()) co_return;

  const QPointer<ContextPickerModel> self(this);
  const auto service = service_;
  std::vector<TTSVoice> catalog;
  try {
    catalog = co_await service->fetchVoices();
  } catch (...) {
    // An empty list makes the next call fetch again.
  }
  if (!self) co_return;
  std::erase_if(catalog, [](const TTSVoice& voice) { return voice.id == TTSVoice::fastAgentVoice; });
  assign(voices_, std::move(catalog));
  publish();
}

QCoro::Task<void> ContextPickerModel::setVoice(std::string name, std::optional<std::string> voice) {
  if (!service_) co_return;
  assign(errorMessage_, std::nullopt);
  publish();

  const QPointer<ContextPickerModel> self(this);
  const auto service = service_;
  std::optional<SlowAgentContextsResponse> answer;
  try {
    answer = co_await service->setContextVoice(name, std::move(voice));
  } catch (...) {
  }
  if (!self) co_return;
  if (answer) {
    apply(std::move(*answer));
  } else {
    assign(errorMessage_, "couldn't change " + name + "'s voice");
  }
  publish();
}

void ContextPickerModel::applyListed(SlowAgentContextsResponse response) {
  const std::string listed =
      normalizedPick(response.autoRouting ? std::string(SlowAgentContext::autoPick) : response.active);
  const auto shown = selectedPick();
  const bool moved = !shown || normalizedPick(*shown) != listed;
  apply(std::move(response));
  if (moved) adoptedBackendPick(listed, shown.has_value());
}

void ContextPickerModel::adoptedBackendPick(const std::string& pick, bool fromShown) {
  // The failure is no longer the news: where the view went is. Where the
  // backend is on a pick sent here unanswered, the switch was made after all,
  // by whoever made it; the picks sent before it are behind it.
  assign(errorMessage_, std::nullopt);
  const auto own = std::find(unanswered_.begin(), unanswered_.end(), pick);
  const bool afterAll = own != unanswered_.end();
  if (afterAll) unanswered_.erase(unanswered_.begin(), own + 1);
  if (fromShown) assign(moved_, Move{pick, afterAll, ++moves_});
}

void ContextPickerModel::backendAnswered() {
  // What happened while it did not answer (another device's pick among it)
  // comes on the stream: not after the stream's back-off.
  if (stream_) stream_->reconnectNow();
}

void ContextPickerModel::apply(SlowAgentContextsResponse response) {
  assign(contexts_, std::move(response.contexts));
  assign(active_, std::move(response.active));
  assign(auto_, response.autoRouting);
  assign(lastRouted_, std::move(response.lastRouted));
  assign(loadState_, LoadState::loaded);
}

}  // namespace talvo::kit
