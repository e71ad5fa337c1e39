/*
 * Shows at most one permission prompt of the conversation and swaps the card when the choice
 * changes. evaluate() makes that choice through pending(); it runs from the constructor, on the
 * store's change signal, on show and after each one-second sleep. What a card learns about its
 * prompt comes back into live_, which outranks the events at the next choice. Each show and each
 * hide draws a new ticket, and the loop hands its own ticket to every sleep.
 */
#include "TalvoMac/Setup/SetupPermissionCard.h"

#include <chrono>
#include <utility>

#include <QVBoxLayout>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Cards/PermissionPromptCard.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/ConversationStore.h"

namespace talvo::mac {

namespace {

// The client is copied into the frame: the card's actions may outlive the store.
QCoro::Task<kit::PermissionPrompt> askPrompt(kit::TalvoAPI api, std::string pendingID, std::optional<bool> allow) {
  co_return co_await api.permissionPrompt(std::move(pendingID), allow);
}

}  // namespace

std::optional<kit::PermissionPrompt> SetupPermissionCard::pending(const std::vector<kit::LedgerEvent>& events,
                                                                  platform::TimePoint now, const LivePrompts& live) {
  // Walks backwards, so the newest event wins: with a pending prompt in event 3 and an answered
  // one in event 7, event 7 is passed over and the prompt of event 3 is returned.
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    std::optional<kit::PermissionPrompt> prompt = event->permissionPrompt();
    if (!prompt) continue;
    if (const auto fetched = live.find(prompt->pendingID); fetched != live.end()) prompt = fetched->second;
    if (prompt->effectiveStatus(now) == kit::PermissionPrompt::Status::pending) return prompt;
  }
  return std::nullopt;
}

SetupPermissionCard::SetupPermissionCard(ConversationStore* conversation, std::shared_ptr<kit::AsyncClock> clock,
                                         QWidget* parent)
    : QWidget(parent), conversation_(conversation), clock_(clock ? std::move(clock) : kit::AsyncClock::system()) {
  setObjectName(QStringLiteral("SetupPermissionCard"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  if (conversation_) connect(conversation_, &ConversationStore::changed, this, &SetupPermissionCard::evaluate);
  evaluate();
}

void SetupPermissionCard::evaluate() {
  std::optional<kit::PermissionPrompt> chosen;
  if (conversation_) chosen = pending(conversation_->events(), clock_->now(), live_);
  const std::string id = chosen ? chosen->pendingID : std::string();
  // The same prompt keeps its card; otherwise the tick would rebuild it every second and drop
  // whatever state it holds.
  if (card_ && id == shownID_) return;
  if (card_) {
    // Never deleted at once: this may run while the card is busy.
    layout_->removeWidget(card_);
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
  }
  shownID_ = id;
  // The card stays on screen while empty: its ticks must go on.
  if (!chosen) return;
  // conversation_ cannot be null here, since a prompt is chosen only when there is a store.
  const kit::TalvoAPI api = conversation_->api();
  auto* card = new kit::PermissionPromptCard(
      *chosen, [api, id](bool approve) { return askPrompt(api, id, approve); },
      [api, id] { return askPrompt(api, id, std::nullopt); }, clock_, this);
  card->setObjectName(QStringLiteral("PermissionCard"));
  // Only stores the copy. The next evaluate() acts on it, so the card is not replaced in the
  // middle of its own signal.
  connect(card, &kit::PermissionPromptCard::shownPromptChanged, this,
          [this](const kit::PermissionPrompt& prompt) { live_[prompt.pendingID] = prompt; });
  layout_->addWidget(card);
  card_ = card;
}

void SetupPermissionCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  const kit::Generation::Ticket ticket = ticks_.next();
  evaluate();
  kit::detach(this, [this, ticket] { return tickLoop(ticket); });
}

void SetupPermissionCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  ticks_.next();
}

QCoro::Task<void> SetupPermissionCard::tickLoop(kit::Generation::Ticket ticket) {
  // The widget may be deleted during the sleep, so self must be tested before any member is
  // touched again.
  const QPointer self(this);
  for (;;) {
    const bool slept = co_await clock_->sleep(std::chrono::seconds(1), this, ticket);
    if (!self || !slept) co_return;
    evaluate();
  }
}

}  // namespace talvo::mac
