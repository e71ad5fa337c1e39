#pragma once
// The try-it step's permission card: the newest prompt of the conversation
// that still waits for an answer, shown as the kit's permission card and
// answered through the conversation's backend client. Re-picked every second
// while on screen and whenever the conversation changes.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Cards/PermissionPromptCard.h"
#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoPlatform/Time.h"

class QVBoxLayout;

namespace talvo::mac {

class ConversationStore;

class SetupPermissionCard : public QWidget {
  Q_OBJECT

 public:
  /// The newest prompt a card fetched or answered, by pending ID.
  using LivePrompts = std::map<std::string, kit::PermissionPrompt>;

  /// The prompt of the newest event whose prompt is pending at `now`. A
  /// prompt's status is that of its live copy when there is one: the event
  /// keeps saying "pending" after the prompt was answered.
  static std::optional<kit::PermissionPrompt> pending(const std::vector<kit::LedgerEvent>& events,
                                                      platform::TimePoint now, const LivePrompts& live = {});

  /// `conversation` must outlive the card; `clock` defaults to the live one.
  explicit SetupPermissionCard(ConversationStore* conversation, std::shared_ptr<kit::AsyncClock> clock = nullptr,
                               QWidget* parent = nullptr);

  ConversationStore* conversation() const { return conversation_; }
  /// The card shown now; null while no prompt is pending.
  kit::PermissionPromptCard* card() const { return card_; }
  /// Picks the prompt again with the clock's time.
  void evaluate();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QCoro::Task<void> tickLoop(kit::Generation::Ticket ticket);

  QPointer<ConversationStore> conversation_;
  std::shared_ptr<kit::AsyncClock> clock_;
  LivePrompts live_;
  QVBoxLayout* layout_;
  QPointer<kit::PermissionPromptCard> card_;
  std::string shownID_;
  kit::Generation ticks_;
};

}  // namespace talvo::mac
