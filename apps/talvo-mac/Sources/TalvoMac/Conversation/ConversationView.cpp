/*
 * Shows one conversation from the store as a scrolling list with a header above the rows and a
 * centred notice when there are none. The store's change signal leads to a spaced-out refresh,
 * which first brings the list up to date, then picks the header from the store's state, and last
 * follows a new newest event. The list is built whole for a new pick and patched from the store's
 * change log after that; `listed_` and `seenChanges_` say which applies and from where. Beside
 * this, a paging coroutine loads older pages until the pick has enough rows, and a ticket from
 * `paging_` ends it once a newer run or the destructor takes over. The pick `autoPick` stands for
 * all contexts together. The store is watched through a guarded pointer, so it may be null or go
 * away.
 */
#include "TalvoMac/Conversation/ConversationView.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>


#include "TalvoKit/Backend/ContextConversation.h"
#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/Conversation/ConversationListView.h"
#include "TalvoMac/Conversation/DayDivider.h"
#include "TalvoMac/Conversation/MessageRow.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/QuietState.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

namespace {

// Cut toward zero to whole milliseconds: 1,999 microseconds give 1.
qint64 milliseconds(platform::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}


/// The calendar day an instant falls on in a zone, as a half-open range, so
/// that a sorted list needs one conversion per day and not one per event.
struct DayRange {
  // In milliseconds since the epoch, start included and end excluded, so midnight belongs to the
  // new day alone.
  qint64 start = 0;
  qint64 end = 0;

  static DayRange of(platform::TimePoint t, const QTimeZone& zone) {
    // The end is the next date's own start, not start plus 24 hours: on a day when the clocks go
    // forward an hour the range is 23 hours long, 82,800,000 ms.
    const QDate date = QDateTime::fromMSecsSinceEpoch(milliseconds(t), zone).date();
    return {date.startOfDay(zone).toMSecsSinceEpoch(), date.addDays(1).startOfDay(zone).toMSecsSinceEpoch()};
  }
  bool contains(platform::TimePoint t) const {
    const qint64 ms = milliseconds(t);
    return ms >= start && ms < end;
  }
};

// A free coroutine with parameters by value, as are the ones below: they are kept in the
// coroutine's own frame, whereas the captures of a coroutine lambda would end with the lambda. The
// throw happens inside the coroutine, so it reaches whoever awaits the task and not the code that
// merely calls this function.
QCoro::Task<kit::PermissionPrompt> answerPrompt(QPointer<ConversationStore> store, std::string pendingID,
                                                std::optional<bool> allow) {
  if (!store) throw std::runtime_error("The conversation was closed.");
  // Held by value across the await, so nothing here goes back to the store pointer after the
  // suspension.
  const kit::TalvoAPI api = store->api();
  co_return co_await api.permissionPrompt(std::move(pendingID), allow);
}

QCoro::Task<std::optional<QString>> imageFileOf(QPointer<ConversationStore> store,
                                                kit::LedgerEvent::ImageAttachment image,
                                                std::optional<kit::Generation::Ticket> waiter) {
  // A store that is gone gives the same empty result type the caller must handle anyway, instead
  // of an exception.
  if (!store) co_return std::nullopt;
  co_return co_await store->imageFile(std::move(image), std::move(waiter));
}

QCoro::Task<std::optional<QString>> videoFileOf(QPointer<ConversationStore> store,
                                                kit::LedgerEvent::VideoAttachment video,
                                                std::optional<kit::Generation::Ticket> waiter) {
  if (!store) co_return std::nullopt;
  co_return co_await store->videoFile(std::move(video), std::move(waiter));
}

QCoro::Task<void> loadEarlier(QPointer<ConversationStore> store) {
  // The result is dropped here: the header and rows follow from the store's state at the next
  // refresh.
  if (store) co_await store->loadOlder();
}

QCoro::Task<void> retry(QPointer<ConversationStore> store) {
  if (store) co_await store->retryLoad();
}

}  // namespace

ConversationView::ConversationView(std::string context, QString subtitle, ConversationStore* store,
                                   AttachmentActions& actions, QWidget* parent)
    : ConversationView(std::move(context), std::move(subtitle), store, actions, Options(), parent) {}

// Members are initialised in the order they are declared, whatever the order written here, so
// `options_` must stay declared before `locale_`, which reads it. The widgets are made before
// `refresh()`, which uses them, and paging starts last.
ConversationView::ConversationView(std::string context, QString subtitle, ConversationStore* store,
                                   AttachmentActions& actions, Options options, QWidget* parent)
    : QWidget(parent),
      context_(std::move(context)),
      subtitle_(std::move(subtitle)),
      store_(store),
      options_(std::move(options)),
      locale_(options_.locale.value_or(kit::LocalizedDates::userLocale())) {
  // Must come before the services and the list are set up, as both use this clock.
  if (!options_.clock) options_.clock = kit::AsyncClock::system();

  MessageRowServices services;
  // The rows get a guarded pointer and not a plain one, since a request can be made after the
  // store has been destroyed.
  services.permission = [store = QPointer(store)](std::string pendingID, std::optional<bool> allow) {
    return answerPrompt(store, std::move(pendingID), allow);
  };
  services.imageFile = [store = QPointer(store)](kit::LedgerEvent::ImageAttachment image,
                                                 std::optional<kit::Generation::Ticket> waiter) {
    return imageFileOf(store, std::move(image), std::move(waiter));
  };
  services.videoFile = [store = QPointer(store)](kit::LedgerEvent::VideoAttachment video,
                                                 std::optional<kit::Generation::Ticket> waiter) {
    return videoFileOf(store, std::move(video), std::move(waiter));
  };
  services.actions = &actions;
  services.clock = options_.clock;
  services.zone = options_.zone;
  services.locale = locale_;

  // Rows come mostly in order: one zone conversion per day, not per event.
  auto dayOf = [this, day = std::optional<DayRange>()](platform::TimePoint t) mutable {
    // The last day found is cached in the lambda. Events at 09:00 and 17:00 of one day share a
    // conversion; the first of the next day falls outside the range and causes a new one. The
    // returned start of day is the same number for a whole day and differs between days, which is
    // what the list needs to place dividers.
    if (!day || !day->contains(t)) day = DayRange::of(t, options_.zone);
    return day->start;
  };
  list_ = new ConversationListView(
      services,
      [this](platform::TimePoint date) { return DayDivider::label(date, options_.clock->now(), options_.zone, locale_); },
      std::move(dayOf), this);
  list_->setObjectName(QStringLiteral("ConversationList"));
  list_->setAccessibleName(spokenName());
  kit::setAccessibleElement(list_, {QAccessible::List, {}, {}, true});

  // Header: one of loading, failure with "Try again", "Earlier messages".
  headerBox_ = new QWidget;
  headerBox_->setObjectName(QStringLiteral("ConversationHeader"));
  auto* headerLayout = new QVBoxLayout(headerBox_);
  headerLayout->setContentsMargins(0, 0, 0, 0);

  loading_ = new QWidget;
  auto* loadingLayout = new QHBoxLayout(loading_);
  loadingLayout->setContentsMargins(0, 0, 0, 0);
  loadingLayout->setSpacing(8);
  loadingLayout->addStretch(1);
  loadingLayout->addWidget(new kit::ActivityIndicator(16), 0, Qt::AlignVCenter);
  loadingLayout->addWidget(
      new TalvoLabel(QStringLiteral("Loading conversation…"), TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2),
      0, Qt::AlignVCenter);
  loadingLayout->addStretch(1);
  loading_->setAccessibleName(QStringLiteral("Loading conversation…"));
  // Loading, failure and the button share this one layout; `refresh()` shows at most one of them.
  headerLayout->addWidget(loading_);

  failure_ = new QWidget;
  auto* failureLayout = new QVBoxLayout(failure_);
  failureLayout->setContentsMargins(0, 0, 0, 0);
  failureLayout->setSpacing(10);
  failureNotice_ = new InlineNotice(QString(), QStringLiteral("wifi.slash"));
  failureNotice_->setObjectName(QStringLiteral("LoadFailure"));
  failureLayout->addWidget(failureNotice_);
  tryAgain_ = new QPushButton(QStringLiteral("Try again"));
  tryAgain_->setObjectName(QStringLiteral("TryAgain"));
  setButtonAppearance(tryAgain_, false);
  failureLayout->addWidget(tryAgain_, 0, Qt::AlignHCenter);
  headerLayout->addWidget(failure_);

  earlier_ = new QPushButton(QStringLiteral("Earlier messages"));
  earlier_->setObjectName(QStringLiteral("EarlierMessages"));
  setButtonAppearance(earlier_, false);
  headerLayout->addWidget(earlier_, 0, Qt::AlignHCenter);

  // The icon is painted in the text colour of the moment, so it has to be made again when the
  // appearance changes.
  const auto paintIcon = [this] { earlier_->setIcon(Icons::current().icon(QStringLiteral("arrow.up"), TalvoPalette::text())); };
  paintIcon();
  Appearance::whenChanged(earlier_, paintIcon);

  // Not tied to this view: a started load runs to its end.
  connect(earlier_, &QPushButton::clicked, this, [this] {
    kit::detach(store_, [store = store_] { return loadEarlier(store); });
  });
  connect(tryAgain_, &QPushButton::clicked, this, [this] {
    kit::detach(store_, [store = store_] { return retry(store); });
  });
  list_->setHeader(headerBox_);

  empty_ = new QuietState(QStringLiteral("Start with your voice"), emptyDetail(),
                          QStringLiteral("bubble.left.and.bubble.right"));
  empty_->setObjectName(QStringLiteral("EmptyState"));
  empty_->hide();
  list_->setOverlay(empty_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);

  // Without a store, the refresh below shows no rows and no header, just the empty state.
  if (store_) connect(store_, &ConversationStore::changed, this, &ConversationView::scheduleRefresh);
  refresh();
  startPaging();
}

// Makes the running ticket stale, so a paging run that checks it from here on neither loads
// another page nor emits `pagingEnded`.
ConversationView::~ConversationView() { paging_.next(); }

// A different context is treated as a first display: the flags must be reset before `refresh()`,
// or the old rows would be patched instead of replaced and the new pick's last event would be
// scrolled to and announced as an arrival. With the same context just the subtitle changes and the
// list keeps its rows and position.
void ConversationView::setContext(std::string context, QString subtitle) {
  subtitle_ = std::move(subtitle);
  if (context != context_) {
    context_ = std::move(context);
    list_->setAccessibleName(spokenName());
    empty_->setDetail(emptyDetail());
    displayed_ = false;
    listed_ = false;
    lastID_.reset();
    refresh();
    startPaging();
  }
  Q_EMIT titleChanged();
}

void ConversationView::setSubtitle(QString subtitle) {
  subtitle_ = std::move(subtitle);
  Q_EMIT titleChanged();
}

QString ConversationView::emptyDetail() const {
  if (context_ == kit::SlowAgentContext::autoPick) return QStringLiteral("Talk to Talvo on your phone, or write here.");
  return QStringLiteral("Talk to Talvo on your phone, or write to ") + QString::fromStdString(context_) +
         QStringLiteral(" here.");
}

// The pointers lead into the store's own events, so use them before the store changes and do not
// keep them across an await. The order is the store's.
std::vector<const kit::LedgerEvent*> ConversationView::visibleEvents() const {
  std::vector<const kit::LedgerEvent*> visible;
  if (!store_) return visible;
  const auto& events = store_->events();
  visible.reserve(events.size());
  const bool all = context_ == kit::SlowAgentContext::autoPick;
  for (const kit::LedgerEvent& event : events) {
    if (all || store_->contextOf(event) == context_) visible.push_back(&event);
  }
  return visible;
}

// Asks for the hidden flag and not for visibility, so the answer holds even while the window
// itself is not on screen.
bool ConversationView::showsEmptyState() const { return !empty_->isHidden(); }

void ConversationView::scheduleRefresh() {
  // Events can arrive many a second and a rebuild walks the whole list: the
  // next turn of the event loop, but at most one rebuild per refreshSpacing.
  if (refreshPending_) return;
  refreshPending_ = true;
  // Before the first refresh the full spacing counts as passed, so the delay is 0. If the spacing
  // were 100 ms and the last refresh began 30 ms ago, the delay would be 70 ms.
  const qint64 since = lastRefresh_.isValid() ? lastRefresh_.elapsed() : refreshSpacing.count();
  const auto delay = std::chrono::milliseconds(std::max<qint64>(0, refreshSpacing.count() - since));
  QTimer::singleShot(delay, this, [this] {
    // Cleared before the refresh, so that a change signalled while it runs can schedule the next
    // one.
    refreshPending_ = false;
    refresh();
  });
}

void ConversationView::rebuildList() {
  std::vector<ConversationListView::Entry> entries;
  const bool all = context_ == kit::SlowAgentContext::autoPick;
  for (const kit::LedgerEvent* event : visibleEvents()) {
    ConversationListView::Entry entry;
    entry.event = event;
    // Rows name their context just where several are mixed. The store is not null here, as
    // `visibleEvents()` would have been empty.
    if (all) entry.contextName = store_->contextOf(*event);
    entries.push_back(std::move(entry));
  }
  // The entries already hold the effect of the whole log so far, so the next update starts behind
  // it.
  seenChanges_ = store_ ? store_->changeLog().size() : 0;
  listed_ = true;
  list_->setEntries(entries);
}

// Reads the log from `seenChanges_` on and sorts each changed ID by the event's present state.
// With 2 entries seen and a log that goes on with m7, m8, m7, both events are handled once and the
// position becomes 5. An event of another context lands in `removed` even if it never had a row
// here.
void ConversationView::updateList() {
  if (!store_) return;
  const std::vector<std::string>& log = store_->changeLog();
  if (seenChanges_ >= log.size()) return;
  const bool all = context_ == kit::SlowAgentContext::autoPick;
  std::unordered_set<std::string> seen;
  std::vector<ConversationListView::Entry> upserted;
  std::vector<std::string> removed;
  for (std::size_t i = seenChanges_; i < log.size(); ++i) {
    const std::string& id = log[i];
    // A repeat can be skipped because the lookup below gives the event as it is now, not as it was
    // at that entry.
    if (!seen.insert(id).second) continue;
    const auto found = store_->byID().find(id);
    if (found == store_->byID().end()) {
      removed.push_back(id);
      continue;
    }
    const kit::LedgerEvent& event = found->second;
    const std::string& context = store_->contextOf(event);
    if (all) {
      upserted.push_back({&event, context});
    } else if (context == context_) {
      upserted.push_back({&event, std::nullopt});
    } else {
      // Its context may have changed away from this pick.
      removed.push_back(id);
    }
  }
  seenChanges_ = log.size();
  list_->update(upserted, removed);
}

// The list must be updated first: the empty state and the last ID are both read from it.
void ConversationView::refresh() {
  // Started at the beginning, so the spacing is measured from start to start of two refreshes.
  lastRefresh_.start();
  if (listed_) {
    updateList();
  } else {
    rebuildList();
  }

  // Header: loading beats an error, an error beats "Earlier messages".
  const bool loading = store_ && store_->isLoading();
  const std::optional<std::string> error = store_ ? store_->lastError() : std::nullopt;
  const bool reachedStart = !store_ || store_->reachedStart();
  Header header = Header::none;
  if (loading) {
    header = Header::loading;
  } else if (error) {
    header = Header::error;
    failureNotice_->setText(QString::fromStdString(*error));
  } else if (!reachedStart) {
    header = Header::earlierMessages;
  }
  header_ = header;
  loading_->setVisible(header == Header::loading);
  failure_->setVisible(header == Header::error);
  earlier_->setVisible(header == Header::earlierMessages);
  headerBox_->setVisible(header != Header::none);
  // Held back during a load or an error, when having no rows does not yet mean that the
  // conversation is empty.
  empty_->setVisible(list_->entryCount() == 0 && !loading && !error);
  // Comes after the visibility changes above, which can alter the header's height.
  list_->contentChanged();

  // Follow a new last event, but not on first display; an older page keeps the last one.
  const std::optional<std::string> last = list_->lastID();
  if (displayed_ && last && last != lastID_) {
    list_->scrollToEvent(*last, !Appearance::current().reduceMotion());
    announceArrival(*last);
  }
  // Stored on each refresh, also the first one, so that the next has something to compare with.
  lastID_ = last;
  displayed_ = true;
}

// The user's own turns are not announced.
void ConversationView::announceArrival(const std::string& id) {
  if (!store_) return;
  const auto found = store_->byID().find(id);
  if (found == store_->byID().end() || MessageRow::isUserTurn(found->second)) return;
  // Spoken to whoever works in this window (reading or typing), without
  // taking the focus from them; not to someone elsewhere.
  const QWidget* focused = QApplication::focusWidget();
  if (focused == nullptr || focused->window() != window()) return;
  const kit::LedgerEvent& event = found->second;
  std::optional<std::string> sender;
  // With a single context the sender is left out, as in the rows.
  if (context_ == kit::SlowAgentContext::autoPick) sender = store_->contextOf(event);
  const QString time = MessageRow::spokenTime(event.createdAt(), options_.clock->now(), options_.zone, locale_);
  kit::announce(this, MessageRow::spokenText(event, sender, time));
}

QString ConversationView::spokenName() const {
  const QString name = context_ == kit::SlowAgentContext::autoPick ? QStringLiteral("Talvo")
                                                                    : QString::fromStdString(context_);
  return QStringLiteral("Conversation with ") + name;
}

void ConversationView::startPaging() {
  // Taking a new ticket makes the one of an earlier run stale, so that run stops at its next check
  // and leaves `pagingRun_` to this one.
  const kit::Generation::Ticket ticket = paging_.next();
  pagingRun_ = true;
  kit::detach(this, [this, ticket] { return page(ticket); });
}

// Loads page after page until the start is reached, the pick has `wantedEvents` rows, a load
// returns false, or the load limit is hit. After each await the view may be gone or show another
// pick, so `self` and the ticket are checked before any member is used, `self` first.
QCoro::Task<void> ConversationView::page(kit::Generation::Ticket ticket) {
  const QPointer self(this);
  // However the run ends, it is over unless a newer one took its place.
  const auto ended = qScopeGuard([this, self, ticket] {
    if (!self || !paging_.isCurrent(ticket)) return;
    // Cleared before the signal, so that a slot which starts a new run at once does not have its
    // flag overwritten.
    pagingRun_ = false;
    Q_EMIT pagingEnded();
  });
  // The pick shown before may still be loading a page: this run starts after it.
  while (store_ && store_->isLoading()) {
    co_await kit::awaitSignal(store_.data(), &ConversationStore::changed);
    if (!self || !paging_.isCurrent(ticket)) co_return;
  }
  // The limit keeps a pick with few events from pulling in the entire history.
  for (int loads = 0; loads < maximumPagingLoads; ++loads) {
    if (!store_ || store_->reachedStart()) co_return;
    // Counts the rows of this pick alone: a page of 50 events with 3 of this context brings it 3
    // closer.
    if (visibleEvents().size() >= wantedEvents) co_return;
    const QPointer<ConversationStore> store = store_;
    const bool loaded = co_await store->loadOlder();
    if (!self || !paging_.isCurrent(ticket)) co_return;
    // Ends the run instead of repeating such a load up to the limit.
    if (!loaded) co_return;
  }
}

}  // namespace talvo::mac
