/*
 * Keeps one sorted list of conversation events, fed by the live stream and by ledger pages, and
 * sends typed turns whose state is held per sender. Events from both sources go through merge(),
 * which updates the id map, the sorted list, the reply index and the cached contexts together
 * before it publishes. A turn waits as a submission until its request succeeds or its own event
 * turns up in a merge, whichever is first. The coroutines hold copies of what they need and look
 * at a QPointer after each wait, as the store may be gone by then.
 */
#include "TalvoMac/App/ConversationStore.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <QNetworkReply>

#include "TalvoKit/Backend/ContextConversation.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace {

// Ties on the time are broken by id, so two different events never compare as equal. Sorting,
// merging and the paging cursor all rely on this one order.
bool isOlder(const kit::LedgerEvent& a, const kit::LedgerEvent& b) {
  if (a.createdAt() != b.createdAt()) return a.createdAt() < b.createdAt();
  return a.id() < b.id();
}

/// The kit never aborts a request itself: a cancelled one means its network
/// session ended.
bool isCancellation(std::exception_ptr error) {
  try {
    // The pointer must hold an exception, as rethrowing a null one is undefined; fetchPage() asks
    // only after it has caught something.
    std::rethrow_exception(error);
  } catch (const kit::TalvoNetworkError& failure) {
    return failure.code() == QNetworkReply::OperationCanceledError;
  } catch (...) {
    return false;
  }
}

}  // namespace

// slowSends_ is built from clock_, so clock_ has to be declared before it in the class: members
// are initialised in declaration order, not in the order of this list.
ConversationStore::ConversationStore(kit::TalvoAPI api, kit::LedgerStreamClient* stream,
                                     std::shared_ptr<kit::AsyncClock> clock, std::optional<AttachmentCache> cache,
                                     QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      stream_(stream != nullptr ? stream : &kit::LedgerStreamClient::shared()),
      clock_(clock ? std::move(clock) : kit::AsyncClock::system()),
      cache_(cache ? std::move(*cache) : AttachmentCache::standard()),
      state_([this] { Q_EMIT changed(); }),
      slowSends_(clock_, this, [this] {
        // No field is assigned here, so the change is marked by hand before it is published.
        state_.markChanged();
        state_.publish();
      }) {}

ConversationStore::~ConversationStore() {
  // stop() resets the token, so a store stopped earlier does not release it a second time.
  if (streamToken_ && stream_) stream_->release(*streamToken_);
}

// The stream subscription and every page request use this same list, so neither source asks for
// types the other leaves out.
std::vector<std::string> ConversationStore::eventTypes() {
  return {kit::ContextConversation::eventTypes.begin(), kit::ContextConversation::eventTypes.end()};
}

void ConversationStore::setDraft(const std::string& from, std::string text) {
  std::string& draft = drafts_[from];
  // Unchanged text emits nothing, so a listener that writes back the text it was just told about
  // does not start a loop.
  if (draft == text) return;
  draft = std::move(text);
  Q_EMIT draftChanged(from);
}

void ConversationStore::start() {
  // The stored connections double as the started flag: a second start() without a stop() between
  // would otherwise handle each event twice and lose the first token.
  if (!observers_.empty() || !stream_) return;
  // Both handlers work on the next turn of the event loop, never inside the post.
  observers_.push_back(connect(stream_.data(), &kit::LedgerStreamClient::eventReceived, this,
                               [this](const kit::LedgerEvent& event) {
                                 // The event is captured by value, because the signal's reference
                                 // need not last until the next turn.
                                 kit::detach(this, [this, event] { merge({event}); });
                               }));
  observers_.push_back(connect(stream_.data(), &kit::LedgerStreamClient::connectionChanged, this,
                               [this](bool connected, const QString& error) {
                                 std::optional<std::string> cause;
                                 if (!error.isNull()) cause = error.toStdString();
                                 kit::detach(this, [this, connected, cause] { setStreamConnected(connected, cause); });
                               }));
  const auto types = eventTypes();
  streamToken_ = stream_->retain([url = api_.baseURL()] { return url; },
                                 kit::LedgerStreamClient::EventTypes(types.begin(), types.end()));
  // Connections report changes only from now on; a stream that other users already opened may stay
  // silent, so its present state is read once.
  setStreamConnected(stream_->isConnected());
}

void ConversationStore::stop() {
  for (const auto& observer : observers_) disconnect(observer);
  observers_.clear();
  if (streamToken_ && stream_) stream_->release(*streamToken_);
  streamToken_.reset();
}

void ConversationStore::setStreamConnected(bool connected, const std::optional<std::string>& failure) {
  state_.assign(streamConnected_, connected);
  // A drop without a failure (the server ended the stream) keeps the last cause.
  if (connected || failure) state_.assign(streamFailure_, connected ? std::nullopt : failure);
  state_.publish();
}

// The context is worked out on first use and then kept until merge() drops it for a changed event
// or for a reply to one. The reference points into that cache, so don't hold it across a merge.
const std::string& ConversationStore::contextOf(const kit::LedgerEvent& event) const {
  const auto found = contexts_.find(event.id());
  if (found != contexts_.end()) return found->second;
  return contexts_.emplace(event.id(), kit::ContextConversation::context(event, byID_)).first->second;
}

std::optional<platform::TimePoint> ConversationStore::lastActivity(const std::string& context) const {
  if (latestStale_) {
    latest_.clear();
    // events_ runs from oldest to newest, so the last assignment for a context is its latest time.
    for (const kit::LedgerEvent& event : events_) latest_.insert_or_assign(contextOf(event), event.createdAt());
    latestStale_ = false;
  }
  const auto found = latest_.find(context);
  if (found == latest_.end()) return std::nullopt;
  return found->second;
}

void ConversationStore::merge(const std::vector<kit::LedgerEvent>& batch) {
  // Events arrive one at a time onto thousands: place the batch into the
  // sorted list instead of copying and sorting all of it again. An event
  // seen before unchanged (a page overlapping the stream) is left alone.
  std::vector<std::string> touched;
  // seen holds the ids this batch added or changed; replaced holds those among them that already
  // had an entry in events_ and must lose it first.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> replaced;
  for (const kit::LedgerEvent& event : batch) {
    if (!kit::ContextConversation::isConversational(event)) continue;
    const auto existing = byID_.find(event.id());
    if (existing != byID_.end() && existing->second == event) continue;
    // An id that is new but comes twice in the batch is in byID_ the second time, yet not in
    // events_. The check on seen keeps it out of replaced, and the later version wins.
    if (existing != byID_.end() && !seen.contains(event.id())) replaced.insert(event.id());
    byID_.insert_or_assign(event.id(), event);
    if (seen.insert(event.id()).second) touched.push_back(event.id());
  }
  if (touched.empty()) return;
  if (!replaced.empty()) {
    std::erase_if(events_, [&](const kit::LedgerEvent& event) { return replaced.contains(event.id()); });
  }
  std::vector<kit::LedgerEvent> fresh;
  fresh.reserve(touched.size());
  for (const std::string& id : touched) fresh.push_back(byID_.at(id));
  std::sort(fresh.begin(), fresh.end(), isOlder);
  // If even the newest of the batch is older than the first event, all of it belongs in front.
  // With times 10 and 20 in the list, a batch of 3 and 7 takes this path.
  if (!events_.empty() && isOlder(fresh.back(), events_.front())) {
    // An older page: shifted in place, no merge buffer as large as the list.
    events_.insert(events_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  } else {
    const auto middle = static_cast<std::ptrdiff_t>(events_.size());
    events_.insert(events_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    // Both halves are sorted, so one merge is enough. With 10 and 20 in the list, a batch of 7 and
    // 15 gives 10, 20, 7, 15 with middle at 2, and ends as 7, 10, 15, 20.
    std::inplace_merge(events_.begin(), events_.begin() + middle, events_.end(), isOlder);
  }

  // A reply without a context of its own takes the one of the turn it
  // answers, which may come or change later.
  for (const std::string& id : touched) {
    const kit::LedgerEvent& event = byID_.at(id);
    if (event.eventType() == "user_turn") continue;
    if (const auto cause = event.causedByEventID()) {
      auto& replies = replies_[*cause];
      if (std::find(replies.begin(), replies.end(), id) == replies.end()) replies.push_back(id);
    }
  }
  for (const std::string& id : touched) {
    contexts_.erase(id);
    changeLog_.push_back(id);
    const auto replies = replies_.find(id);
    if (replies == replies_.end()) continue;
    for (const std::string& reply : replies->second) {
      // A reply in the same batch gets its own pass through the outer loop; handling it here too
      // would log it twice.
      if (seen.contains(reply)) continue;
      contexts_.erase(reply);
      changeLog_.push_back(reply);
      // The reply may move to another context, and the one it leaves may need an earlier time. The
      // update below can only raise times, so everything is recounted on the next lastActivity().
      latestStale_ = true;
    }
  }
  settleRecordedTurns(touched);
  if (!replaced.empty()) latestStale_ = true;
  if (!latestStale_) {
    for (const std::string& id : touched) {
      const kit::LedgerEvent& event = byID_.at(id);
      const auto [latest, added] = latest_.try_emplace(contextOf(event), event.createdAt());
      // An older page must not pull a context's last activity back, hence the maximum.
      if (!added) latest->second = std::max(latest->second, event.createdAt());
    }
  }
  state_.markChanged();
  state_.publish();
}

void ConversationStore::settleRecordedTurns(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (submissions_.empty()) break;
    const kit::LedgerEvent& event = byID_.at(id);
    const std::optional<std::string> recorded = event.sentTurnID();
    if (!recorded) continue;
    for (auto kept = submissions_.begin(); kept != submissions_.end();) {
      // Only the submission's id is lowered, so the comparison counts on sentTurnID() giving lower
      // case. A match leaves sending_ alone: deliver() still runs and ends it.
      if (platform::toLower(kept->second.id) != *recorded) {
        ++kept;
        continue;
      }
      // A send that timed out may still have reached the backend: its turn is
      // in the ledger, so there is nothing left to retry.
      const std::string& from = kept->first;
      sendErrors_.erase(from);
      const auto draft = drafts_.find(from);
      if (draft != drafts_.end() && platform::trimWhitespace(draft->second) == kept->second.text) draft->second.clear();
      kept = submissions_.erase(kept);
    }
  }
}

void ConversationStore::noteFetched(const kit::LedgerPage& page) {
  for (const kit::LedgerEvent& event : page.events) {
    // Events that merge() filters out count here too, since they also mark how far back the ledger
    // has been read.
    if (!oldestFetched_ || isOlder(event, *oldestFetched_)) oldestFetched_ = event;
  }
}

std::optional<std::string> ConversationStore::pagingCursor() const {
  const kit::LedgerEvent* oldest = events_.empty() ? nullptr : &events_.front();
  // Whichever is older wins. After a page with no conversational events, events_.front() has not
  // moved, and using it alone would request the same page again and again.
  if (oldestFetched_ && (oldest == nullptr || isOlder(*oldestFetched_, *oldest))) oldest = &*oldestFetched_;
  if (oldest == nullptr) return std::nullopt;
  return oldest->id();
}

QCoro::Task<bool> ConversationStore::loadOlder() {
  // False means that no page was loaded, either because a load is running, the start is reached,
  // or the request failed.
  if (isLoading_ || reachedStart_) co_return false;
  co_return co_await fetchPage(false);
}

QCoro::Task<bool> ConversationStore::retryLoad() {
  if (isLoading_) co_return false;
  state_.assign(lastError_, std::nullopt);
  state_.publish();
  // Once the start is reached, the error came from a refresh: load the newest page again.
  co_return co_await fetchPage(reachedStart_);
}

QCoro::Task<bool> ConversationStore::fetchPage(bool newest) {
  const QPointer self(this);
  state_.assign(isLoading_, true);
  state_.publish();

  // The copy lives in the coroutine, so the request does not depend on the store while it waits.
  const kit::TalvoAPI api = api_;
  const std::optional<std::string> cursor = newest ? std::nullopt : pagingCursor();
  std::optional<kit::LedgerPage> page;
  std::exception_ptr failure;
  try {
    page = co_await api.fetchLedger(pageSize, cursor, eventTypes());
  } catch (...) {
    failure = std::current_exception();
  }
  // Failures are caught above and judged only after this check, because handling them writes to
  // members.
  if (!self) co_return false;

  // The batch covers each return below, none of which publishes by itself; loading flag, error and
  // events are reported together.
  const auto batch = state_.batch();
  state_.assign(isLoading_, false);
  if (failure) {
    if (!isCancellation(failure)) {
      state_.assign(lastError_, "couldn't load the ledger (" + kit::userSentence(failure) + ")");
    }
    co_return false;
  }
  state_.assign(lastError_, std::nullopt);
  // The raw count decides: an entry that did not decode still fills the page.
  // A full page that decoded to nothing gives no cursor to go on from.
  if (page->entryCount < static_cast<std::size_t>(pageSize) || page->events.empty()) {
    state_.assign(reachedStart_, true);
  }
  noteFetched(*page);
  merge(page->events);
  co_return true;
}

void ConversationStore::send(std::string text, std::string from, std::string to) {
  std::string trimmed = platform::trimWhitespace(text);
  if (trimmed.empty() || sending_.contains(from)) return;

  const auto existing = submissions_.find(from);
  // Unchanged text keeps its id and date, so a retry is the same turn. After "hi" failed, " hi "
  // trims to the same text and reuses the id, while "hi!" gets a new one.
  Submission submission = existing != submissions_.end() && existing->second.text == trimmed
                              ? existing->second
                              : Submission{std::move(trimmed), platform::makeUuid(), clock_->now()};
  // Stored before the request starts, so that settleRecordedTurns() can recognise the turn even if
  // its event arrives before the answer.
  submissions_.insert_or_assign(from, submission);
  {
    const auto batch = state_.batch();
    sending_.insert(from);
    state_.markChanged();
    if (sendErrors_.erase(from) > 0) state_.markChanged();
  }
  slowSends_.began(from);
  kit::detach(this, [this, submission, from, to] { return deliver(submission, from, to); });
}

void ConversationStore::endSending(const std::string& from) {
  sending_.erase(from);
  slowSends_.ended(from);
  // Marks but does not publish: callers hold a batch.
  state_.markChanged();
}

QCoro::Task<void> ConversationStore::deliver(Submission submission, std::string from, std::string to) {
  const QPointer self(this);
  const kit::TalvoAPI api = api_;
  std::exception_ptr failure;
  try {
    co_await api.sendTypedTurn(submission.text, to, submission.id, submission.date);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;

  if (failure) {
    const auto batch = state_.batch();
    endSending(from);
    // The turn's own event arrived meanwhile: it was recorded after all.
    const auto kept = submissions_.find(from);
    // A missing submission, or one with another id, means this failure no longer concerns what is
    // kept, so no error is shown; the batch still reports the end of sending.
    if (kept == submissions_.end() || kept->second.id != submission.id) co_return;
    sendErrors_.insert_or_assign(from, "Could not send to " + to + ": " +
                                           platform::asSentence(kit::userSentence(failure)) +
                                           " Your draft is kept; retrying unchanged text uses the same turn ID.");
    co_return;
  }

  const auto draft = drafts_.find(from);
  // The user may have typed on during the request; only a draft that still matches what was sent
  // is cleared.
  if (draft != drafts_.end() && platform::trimWhitespace(draft->second) == submission.text) {
    state_.assign(draft->second, std::string());
  }
  // Once delivered, the submission is forgotten, so sending the same words again makes a new turn
  // with its own id.
  submissions_.erase(from);
  // Published before the refresh, so the draft empties without waiting for another request.
  state_.publish();

  std::optional<kit::LedgerPage> page;
  try {
    page = co_await api.fetchLedger(pageSize, std::nullopt, eventTypes());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;

  const auto batch = state_.batch();
  if (page) {
    noteFetched(*page);
    merge(page->events);
  } else {
    // The turn itself went through, so this is reported as a load error and not in sendErrors_,
    // where it would invite a resend.
    state_.assign(lastError_, "Sent, but could not refresh the conversation: " + kit::userSentence(failure));
  }
  // Sending ends only after the refresh, in the same batch as the merged page. Until then send()
  // refuses another turn from this sender.
  endSending(from);
}

QCoro::Task<std::optional<QString>> ConversationStore::imageFile(kit::LedgerEvent::ImageAttachment attachment,
                                                                  std::optional<kit::Generation::Ticket> waiter) {
  // file() is a coroutine working on the cache object it was called on, so the copy in this frame
  // keeps that object alive if the store goes away during the download. Copies share their
  // downloads, so nothing is fetched twice for it.
  const AttachmentCache cache = cache_;
  co_return co_await cache.file(api_, attachment.sha256, attachment.fileExtension(), std::move(waiter));
}

QCoro::Task<std::optional<QString>> ConversationStore::videoFile(kit::LedgerEvent::VideoAttachment attachment,
                                                                  std::optional<kit::Generation::Ticket> waiter) {
  // Held in the frame for the same reason as in imageFile().
  const AttachmentCache cache = cache_;
  co_return co_await cache.file(api_, attachment.sha256, attachment.fileExtension(), std::move(waiter));
}

}  // namespace talvo::mac
