#pragma once
// The conversation of the linked account: every turn and reply seen on the
// ledger stream or in a fetched page, in one ascending order; paging back;
// the composers' typed turns, one in flight per composer, with a turn ID
// that stays the same while the same text is retried; attachment files.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/LedgerPage.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoKit/Support/SlowSends.h"
#include "TalvoMac/App/AttachmentCache.h"

namespace talvo::mac {

class ConversationStore final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t pageSize = 200;
  /// A typed turn in flight this long is reported as slow.
  static constexpr std::chrono::seconds slowSend = kit::SlowSends::after;

  /// `stream` defaults to the process-wide ledger stream client, `clock` to
  /// the system clock and `cache` to the user's attachment cache.
  explicit ConversationStore(kit::TalvoAPI api, kit::LedgerStreamClient* stream = nullptr,
                             std::shared_ptr<kit::AsyncClock> clock = nullptr,
                             std::optional<AttachmentCache> cache = std::nullopt, QObject* parent = nullptr);
  /// Gives the stream lease back if the owner has not called stop().
  ~ConversationStore() override;
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  /// The backend client; approval answers go through it too.
  const kit::TalvoAPI& api() const { return api_; }
  /// Every event merged so far, ascending by creation time, then ID.
  const std::vector<kit::LedgerEvent>& events() const { return events_; }
  /// The same events by ID; never pruned.
  const std::unordered_map<std::string, kit::LedgerEvent>& byID() const { return byID_; }
  /// The context an event of this store belongs to, as
  /// ContextConversation::context gives it over byID(); worked out once per
  /// event and again only when the event or the turn it answers changes.
  const std::string& contextOf(const kit::LedgerEvent& event) const;
  /// The creation time of the context's newest event.
  std::optional<platform::TimePoint> lastActivity(const std::string& context) const;
  /// IDs of the events that were added or changed, or whose context changed,
  /// in the order it happened (an ID may recur). A reader keeps the size it
  /// has seen and reads on from there.
  const std::vector<std::string>& changeLog() const { return changeLog_; }
  /// A page came back short: the oldest event is loaded. Never reset.
  bool reachedStart() const { return reachedStart_; }
  bool isLoading() const { return isLoading_; }
  bool streamConnected() const { return streamConnected_; }
  /// Why the stream last failed while it is not connected (its last attempt's
  /// failure), none once it connects.
  const std::optional<std::string>& streamFailure() const { return streamFailure_; }
  /// The last failed page load or refresh after a send.
  const std::optional<std::string>& lastError() const { return lastError_; }
  /// Composer drafts by the composer's context name.
  const std::map<std::string, std::string>& drafts() const { return drafts_; }
  /// Announced by draftChanged alone: only the composers show a draft, and
  /// every keystroke sets one.
  void setDraft(const std::string& from, std::string text);
  /// Composers whose typed turn is in flight.
  const std::set<std::string>& sending() const { return sending_; }
  /// Composers whose typed turn has been in flight for slowSend or longer.
  const std::set<std::string>& slowSends() const { return slowSends_.slow(); }
  /// The last send failure of each composer.
  const std::map<std::string, std::string>& sendErrors() const { return sendErrors_; }

  /// Follows the conversation's event types on the ledger stream; does
  /// nothing while started.
  void start();
  /// Stops following and gives the lease back. Work under way completes.
  void stop();

  /// Fetches one page before the oldest known event (the newest page on an
  /// empty store). True when a page arrived, even an empty one; false at once
  /// while a page loads or once the start is reached.
  QCoro::Task<bool> loadOlder();
  /// Clears the load error and loads again: the next older page, or, once the
  /// start is reached (the error came from a refresh), the newest page. False
  /// at once while a page loads.
  QCoro::Task<bool> retryLoad();
  /// Sends a typed turn from composer `from` to context `to` on the next turn
  /// of the event loop; blank text or a busy composer does nothing.
  void send(std::string text, std::string from, std::string to);

  /// The attachment's cached file (AttachmentCache::file): `waiter` stops
  /// waiting, with no file, once its ticket stops being current.
  QCoro::Task<std::optional<QString>> imageFile(kit::LedgerEvent::ImageAttachment attachment,
                                                std::optional<kit::Generation::Ticket> waiter = std::nullopt);
  QCoro::Task<std::optional<QString>> videoFile(kit::LedgerEvent::VideoAttachment attachment,
                                                std::optional<kit::Generation::Ticket> waiter = std::nullopt);

 Q_SIGNALS:
  /// Once after each change of the state above, but for setDraft's.
  void changed();
  /// After setDraft changed the draft of composer `from`.
  void draftChanged(const std::string& from);

 private:
  /// The typed turn of a composer that the backend has not accepted yet.
  struct Submission {
    std::string text;
    std::string id;
    platform::TimePoint date;
  };

  static std::vector<std::string> eventTypes();
  void merge(const std::vector<kit::LedgerEvent>& batch);
  /// Forgets the kept turns whose own events are among these, with their send
  /// errors and unchanged drafts.
  void settleRecordedTurns(const std::vector<std::string>& ids);
  void noteFetched(const kit::LedgerPage& page);
  std::optional<std::string> pagingCursor() const;
  /// Loads the page before the oldest known event, or the newest page, and
  /// merges it; one change when it ends.
  QCoro::Task<bool> fetchPage(bool newest);
  void setStreamConnected(bool connected, const std::optional<std::string>& failure = std::nullopt);
  QCoro::Task<void> deliver(Submission submission, std::string from, std::string to);
  /// The composer's turn is no longer in flight (in a batch of the caller's).
  void endSending(const std::string& from);

  kit::TalvoAPI api_;
  QPointer<kit::LedgerStreamClient> stream_;
  std::shared_ptr<kit::AsyncClock> clock_;
  AttachmentCache cache_;
  kit::ModelState state_;

  std::vector<kit::LedgerEvent> events_;
  std::unordered_map<std::string, kit::LedgerEvent> byID_;
  mutable std::unordered_map<std::string, std::string> contexts_;
  // Replies by the ID of the turn they answer: a change of that turn can
  // change their context.
  std::unordered_map<std::string, std::vector<std::string>> replies_;
  // Kept up as events arrive; worked out again after an event changed or
  // moved to another context.
  mutable std::unordered_map<std::string, platform::TimePoint> latest_;
  mutable bool latestStale_ = true;
  std::vector<std::string> changeLog_;
  bool reachedStart_ = false;
  bool isLoading_ = false;
  bool streamConnected_ = false;
  std::optional<std::string> streamFailure_;
  std::optional<std::string> lastError_;
  std::map<std::string, std::string> drafts_;
  std::set<std::string> sending_;
  kit::SlowSends slowSends_;
  std::map<std::string, std::string> sendErrors_;

  std::map<std::string, Submission> submissions_;
  // The oldest decoded entry of any page, so that a page whose entries the
  // merge drops (silent replies) still moves the cursor.
  std::optional<kit::LedgerEvent> oldestFetched_;
  std::vector<QMetaObject::Connection> observers_;
  std::optional<QUuid> streamToken_;
};

}  // namespace talvo::mac
