/*
 * Exercises a ConversationStore against a scripted HTTP backend: how it merges streamed ledger
 * events, pages back through history and sends typed turns. Stream events are injected by emitting
 * the stream client's signals by hand, while pages and turns travel as real requests whose answers
 * are scripted beforehand and whose recorded contents are compared afterwards. Merges and requests
 * finish on later event-loop turns, so a test waits for a visible state, or flushes events where
 * it expects nothing to change. The fixture shares one backend, network session, stream and
 * hand-driven clock with the store, and counts the store's change signals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QNetworkReply>
#include <QTcpServer>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::flushEvents;
using kit::testing::waitUntil;
using platform::Json;
using talvo::testing::answer;
using talvo::testing::FakeBackend;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;

// Both loadOlder and the refresh that follows an accepted turn GET this path, so tests whose send
// succeeds script a ledger answer as well.
constexpr char kLedger[] = "/api/v1/ledger";
constexpr char kStoreTurn[] = "/api/v1/events/turn";

/// A ledger entry as the backend sends it; `seconds` after a fixed start.
Json entry(const std::string& id, int seconds, const std::string& type = "user_turn",
           const std::string& message = "hello") {
  // Replies carry their text under "message", turns under "text". Any other type, such as
  // "context_changed", also takes the "text" branch.
  Json payload = type == "agent_response" ? Json{{"message", message}} : Json{{"text", message}};
  char time[32];
  // The hour is fixed at 10, so `seconds` must stay below 3600: 3599 gives 10:59:59, while 3600
  // would print minute 60.
  std::snprintf(time, sizeof time, "2026-03-01T10:%02d:%02dZ", seconds / 60, seconds % 60);
  return Json{{"id", id}, {"event_type", type}, {"created_at", time}, {"payload", payload}};
}

kit::LedgerEvent event(const std::string& id, int seconds, const std::string& type = "user_turn",
                       const std::string& message = "hello") {
  // The decoded result is dereferenced unchecked, so pass only values that decode. Entries meant
  // to fail decoding are built as raw JSON instead.
  return *kit::LedgerEvent::fromDict(entry(id, seconds, type, message));
}

/// `count` user turns, newest first, IDs "<prefix>0000" … at descending times.
Json turns(int count, const std::string& prefix = "e") {
  Json page = Json::array();
  // Counting down puts index 0, the oldest turn, last on the page. Its ID is the one the next page
  // request is expected to send as `before`.
  for (int i = count - 1; i >= 0; --i) {
    char id[16];
    // Sixteen bytes hold a prefix of up to eleven characters, four digits and the terminator. A
    // longer prefix would be cut off and could make IDs collide.
    std::snprintf(id, sizeof id, "%s%04d", prefix.c_str(), i);
    // The remainder keeps the time inside the one hour that entry() can express. Times therefore
    // descend only for counts up to 3600; beyond that they wrap round.
    page.push_back(entry(id, i % 3600));
  }
  return page;
}

ScriptedAnswer pageAnswer(const Json& page, std::chrono::milliseconds delay = 0ms) {
  return answer(200, platform::dumpJson(page), delay);
}

// Keeps the given order, so comparing the result checks the store's sorting as well as its
// contents.
std::vector<std::string> ids(const std::vector<kit::LedgerEvent>& events) {
  std::vector<std::string> result;
  for (const auto& e : events) result.push_back(e.id());
  return result;
}

std::string storePart(const RecordedRequest& request, const std::string& name) {
  for (const auto& p : request.parts) {
    if (p.name == name) return p.content;
  }
  // A marker instead of an empty string makes a failed comparison name the absent part. Two
  // requests that both lack a part compare equal, so equality alone does not prove that the part
  // was sent.
  return "<missing " + name + ">";
}

// Members are destroyed in reverse order, so the store goes before the stream, session and backend
// it works with. Keep it declared after them.
class ConversationStoreTest : public testing::AppTest {
 protected:
  ConversationStoreTest() {
    // No live stream unless a test names an account: the store is driven by the stream's signals
    // here, and an attempt of its own against the fake backend would publish its refusal at any point.
    stream.setAccountID(std::nullopt);
    // Without a context object the lambda runs directly inside the emission, so `changes` counts
    // signals exactly. Tests set it to zero after things have settled to measure a single step.
    QObject::connect(&store, &ConversationStore::changed, [this] { ++changes; });
  }

  kit::TalvoAPI api() { return kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), session.get()); }

  std::vector<RecordedRequest> turnRequests() const { return backend.requests("POST", kStoreTurn); }
  std::vector<RecordedRequest> pageRequests() const { return backend.requests("GET", kLedger); }

  /// Sends and waits until the composer is idle again.
  void sendAndWait(const std::string& text, const std::string& from, const std::string& to) {
    // send() marks the composer as sending before it returns, so the wait below cannot pass before
    // the work has begun. The mark stays until the refresh after an accepted turn is over, which
    // lets callers read lastError() or events() straight away.
    store.send(text, from, to);
    // On a timeout this ASSERT leaves only the helper; the calling test carries on with its next
    // line.
    ASSERT_TRUE(waitUntil([&] { return !store.sending().contains(from); }));
  }

  FakeBackend backend;
  std::unique_ptr<QNetworkAccessManager> session = std::make_unique<QNetworkAccessManager>();
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // The stream has a manual clock of its own, so advancing `clock` for the store does not move the
  // stream's time.
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  ConversationStore store{api(), &stream, clock, AttachmentCache(std::nullopt)};
  int changes = 0;
};

// --- Stream -----------------------------------------------------------------

TEST_F(ConversationStoreTest, StartTwiceTakesOneLeaseAndStopThenStartTakesANewOne) {
  // Undoes the fixture's missing account, because this test needs the stream to open a real
  // connection to the backend.
  stream.setAccountID("account");
  auto first = backend.expectStream("/api/v1/ledger/stream");
  store.start();
  store.start();
  ASSERT_TRUE(waitUntil([&] { return first->isConnected(); }));
  EXPECT_NE(first->request().target.find("event_types=agent_response&event_types=user_turn"), std::string::npos)
      << first->request().target;
  // The backend seeing the connection does not mean the store has heard of it yet. Waiting for
  // both keeps the connection's own change signal out of the count below.
  ASSERT_TRUE(waitUntil([&] { return store.streamConnected(); }));

  // One pair of observers: one event, one merge.
  changes = 0;
  Q_EMIT stream.eventReceived(event("a", 1));
  ASSERT_TRUE(waitUntil([&] { return store.events().size() == 1; }));
  // Gives a second merge, if a doubled observer had queued one, the chance to run before the count
  // is read.
  flushEvents();
  EXPECT_EQ(changes, 1);

  // One lease: giving it back stops the shared stream.
  store.stop();
  // One stop() answers two start() calls. Had the second start taken another lease, the stream
  // would still be connected here.
  EXPECT_FALSE(stream.isConnected());

  auto second = backend.expectStream("/api/v1/ledger/stream");
  store.start();
  ASSERT_TRUE(waitUntil([&] { return second->isConnected(); }));
  ASSERT_TRUE(waitUntil([&] { return store.streamConnected(); }));
  store.stop();
  EXPECT_FALSE(stream.isConnected());

  // Stopped: events are no longer merged.
  Q_EMIT stream.eventReceived(event("b", 2));
  // Nothing visible should happen, so there is no state to wait for. Flushing delivers anything
  // still queued, and only then does the unchanged list mean something.
  flushEvents();
  EXPECT_EQ(ids(store.events()), (std::vector<std::string>{"a"}));
}

TEST_F(ConversationStoreTest, StreamEventsMergeInOrderOnTheNextTurn) {
  store.start();
  Q_EMIT stream.eventReceived(event("b", 10));
  EXPECT_TRUE(store.events().empty()) << "merged inside the post";
  Q_EMIT stream.eventReceived(event("a", 10));
  Q_EMIT stream.eventReceived(event("c", 5, "agent_response", "reply"));
  ASSERT_TRUE(waitUntil([&] { return store.events().size() == 3; }));
  // Sorted by time, then by ID: "c" at second 5 comes first, and "a" precedes "b" at second 10
  // although "b" arrived earlier.
  EXPECT_EQ(ids(store.events()), (std::vector<std::string>{"c", "a", "b"}));

  // Sent again with a new time: moves, listed once.
  Q_EMIT stream.eventReceived(event("c", 20, "agent_response", "reply"));
  ASSERT_TRUE(waitUntil([&] { return store.events().back().id() == "c"; }));
  EXPECT_EQ(ids(store.events()), (std::vector<std::string>{"a", "b", "c"}));
  // The event with a known ID replaced the old one. "c" moved from second 5 to second 20 without
  // adding a fourth entry.
  EXPECT_EQ(store.byID().size(), 3u);

  // Neither a silent reply, nor a known reply turned silent, nor another type republishes.
  flushEvents();
  changes = 0;
  Q_EMIT stream.eventReceived(event("s", 30, "agent_response", " \n "));
  Q_EMIT stream.eventReceived(event("c", 40, "agent_response", ""));
  Q_EMIT stream.eventReceived(event("x", 50, "context_changed"));
  flushEvents();
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(ids(store.events()), (std::vector<std::string>{"a", "b", "c"}));
  // The silent version of "c" carried second 40 and was dropped whole, so the stored event keeps
  // second 20 along with its text.
  EXPECT_EQ(store.byID().at("c").createdAt(), event("c", 20).createdAt());
}

TEST_F(ConversationStoreTest, ContextsAndLastActivityFollowChangedEvents) {
  // A turn names its context in its own payload, while a reply built below only names its cause
  // and takes the context of that turn. Changing a turn can therefore move replies that did not
  // arrive again.
  const auto turn = [](const std::string& id, int seconds, const std::string& context) {
    Json e = entry(id, seconds);
    e["payload"]["context_at_record"] = context;
    return *kit::LedgerEvent::fromDict(e);
  };
  const auto reply = [](const std::string& id, int seconds, const std::string& cause) {
    Json e = entry(id, seconds, "agent_response", "ok");
    e["payload"]["caused_by_event_id"] = cause;
    return *kit::LedgerEvent::fromDict(e);
  };
  using Contexts = std::map<std::string, std::string>;
  using Latest = std::map<std::string, std::optional<int>>;
  // `contexts` and `latest` list only what a step checks, not the full state. An empty value in
  // `latest` means the context must have no activity at all.
  struct Step {
    const char* name;
    std::vector<kit::LedgerEvent> arrivals;
    bool publishes;
    Contexts contexts;
    Latest latest;  // seconds
  };
  // The steps build on one store, so their order matters. Reply "R" at second 30 answers "U2",
  // which is not loaded, and falls to "talvo". When "U2" arrives with second 5 in gamma, "R" moves
  // along: talvo has no activity left and gamma's is 30, from the reply and not the turn. Moving
  // "U1" to gamma then takes "A1" with it and empties beta, while gamma stays at 30 because 11 is
  // older.
  const Step steps[] = {
      {"a turn and its reply", {turn("U1", 10, "beta"), reply("A1", 11, "U1")}, true,
       {{"U1", "beta"}, {"A1", "beta"}}, {{"beta", 11}, {"gamma", std::nullopt}}},
      {"the same events again", {turn("U1", 10, "beta"), reply("A1", 11, "U1")}, false,
       {{"U1", "beta"}, {"A1", "beta"}}, {{"beta", 11}}},
      {"a reply to a turn not loaded", {reply("R", 30, "U2")}, true,
       {{"R", "talvo"}}, {{"talvo", 30}, {"beta", 11}}},
      {"that turn comes, older", {turn("U2", 5, "gamma")}, true,
       {{"R", "gamma"}, {"U2", "gamma"}}, {{"talvo", std::nullopt}, {"gamma", 30}, {"beta", 11}}},
      {"the first turn changes context", {turn("U1", 10, "gamma")}, true,
       {{"U1", "gamma"}, {"A1", "gamma"}}, {{"beta", std::nullopt}, {"gamma", 30}}},
      {"a newer turn", {turn("U3", 40, "beta")}, true, {{"U3", "beta"}}, {{"beta", 40}, {"gamma", 30}}},
  };
  store.start();
  for (const Step& step : steps) {
    changes = 0;
    for (const auto& arrival : step.arrivals) Q_EMIT stream.eventReceived(arrival);
    flushEvents();
    // Checks only whether something was published. Two arrivals in one step may be merged together
    // or apart.
    EXPECT_EQ(changes > 0, step.publishes) << step.name;
    for (const auto& [id, context] : step.contexts) {
      EXPECT_EQ(store.contextOf(store.byID().at(id)), context) << step.name << " " << id;
    }
    for (const auto& [context, seconds] : step.latest) {
      // The throwaway event turns seconds into a timestamp the same way as the arrivals did, so
      // both sides compare as the same type.
      const auto want = seconds ? std::optional(event("x", *seconds).createdAt()) : std::nullopt;
      EXPECT_EQ(store.lastActivity(context), want) << step.name << " " << context;
    }
  }
}

TEST_F(ConversationStoreTest, ConnectionChangesSetStreamConnected) {
  store.start();
  Q_EMIT stream.connectionChanged(true, QString());
  ASSERT_TRUE(waitUntil([&] { return store.streamConnected(); }));
  Q_EMIT stream.connectionChanged(false, QStringLiteral("The network connection was lost."));
  ASSERT_TRUE(waitUntil([&] { return !store.streamConnected(); }));
  // The failure's cause is kept for the window while the stream is down.
  EXPECT_EQ(store.streamFailure(), std::optional<std::string>("The network connection was lost."));
  Q_EMIT stream.connectionChanged(false, QString());
  // A disconnect without a cause must not wipe the cause already known. It leaves nothing new to
  // wait for, hence the flush.
  flushEvents();
  EXPECT_EQ(store.streamFailure(), std::optional<std::string>("The network connection was lost."));
  Q_EMIT stream.connectionChanged(true, QString());
  ASSERT_TRUE(waitUntil([&] { return store.streamConnected(); }));
  EXPECT_EQ(store.streamFailure(), std::nullopt);
}

// --- Paging -----------------------------------------------------------------

TEST_F(ConversationStoreTest, PagesBackUntilAShortPage) {
  // The store asks for 200 entries at a time. A full page leaves more history possible, while 199
  // is short and marks the start of the ledger.
  backend.answerOnce("GET", kLedger, pageAnswer(turns(200, "n")));
  backend.answerOnce("GET", kLedger, pageAnswer(turns(199, "o")));

  EXPECT_TRUE(runTask(store.loadOlder()));
  EXPECT_FALSE(store.reachedStart());
  EXPECT_FALSE(store.isLoading());
  EXPECT_EQ(store.events().size(), 200u);
  EXPECT_EQ(store.events().front().id(), "n0000");

  EXPECT_TRUE(runTask(store.loadOlder()));
  EXPECT_TRUE(store.reachedStart());
  // 200 and 199 add up in full because the prefixes differ; events sharing an ID would be merged
  // into one.
  EXPECT_EQ(store.events().size(), 399u);

  // Once the start is reached, loadOlder() returns false without a request, which is why only two
  // are recorded.
  EXPECT_FALSE(runTask(store.loadOlder()));
  const auto requests = pageRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/ledger?limit=200&order=desc&event_types=user_turn&event_types=agent_response");
  EXPECT_EQ(requests[1].target,
            "/api/v1/ledger?limit=200&order=desc&before=n0000&event_types=user_turn&event_types=agent_response");
}

TEST_F(ConversationStoreTest, FullPagesKeepPagingWhateverTheMergeKeeps) {
  struct Case {
    const char* name;
    std::function<Json()> page;
    bool reachedStart;
    std::optional<std::string> nextCursor;
  };
  // The number of raw entries decides whether a page is full, not how many survive decoding or
  // merging. With one of 200 undecodable, paging goes on from "e0000"; with only silent replies it
  // goes on from "s1000", though no event is kept. If no entry yields an ID there is no cursor to
  // continue from, so paging ends.
  const Case cases[] = {
      {"one entry does not decode",
       [] {
         Json page = turns(200);
         page[5].erase("id");
         return page;
       },
       false, "e0000"},
      {"only silent replies",
       [] {
         Json page = Json::array();
         for (int i = 199; i >= 0; --i) page.push_back(entry("s" + std::to_string(1000 + i), i, "agent_response", ""));
         return page;
       },
       false, "s1000"},
      {"nothing decodes",
       [] {
         Json page = Json::array();
         for (int i = 0; i < 200; ++i) page.push_back(Json{{"event_type", "user_turn"}});
         return page;
       },
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A backend, session and store per case keep request counts and cursors apart. The shared
    // stream plays no part, as these stores are never started.
    FakeBackend caseBackend;
    QNetworkAccessManager caseSession;
    ConversationStore caseStore(kit::TalvoAPI(QUrl(QString::fromStdString(caseBackend.url())), &caseSession),
                                &stream, clock, AttachmentCache(std::nullopt));
    caseBackend.answerOnce("GET", kLedger, pageAnswer(c.page()));
    // Serves the loads after the one-time page above, so the second request gets an empty page
    // while its `before` value is being checked.
    caseBackend.answer("GET", kLedger, pageAnswer(Json::array()));

    EXPECT_TRUE(runTask(caseStore.loadOlder()));
    EXPECT_EQ(caseStore.reachedStart(), c.reachedStart);
    if (!c.nextCursor) continue;
    EXPECT_TRUE(runTask(caseStore.loadOlder()));
    const auto requests = caseBackend.requests("GET", kLedger);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].queryValue("before"), c.nextCursor);
  }
}

TEST_F(ConversationStoreTest, OnePageLoadAtATime) {
  backend.answer("GET", kLedger, pageAnswer(turns(3), 300ms));
  // The call runs up to its first wait at once, so isLoading() is true before the event loop
  // turns. The delay holds the page back while the second call is refused.
  auto first = store.loadOlder();
  EXPECT_TRUE(store.isLoading());
  EXPECT_FALSE(runTask(store.loadOlder()));
  EXPECT_TRUE(runTask(std::move(first)));
  EXPECT_FALSE(store.isLoading());
  EXPECT_EQ(pageRequests().size(), 1u);
}

TEST_F(ConversationStoreTest, AFailedLoadSetsTheErrorUntilALoadSucceeds) {
  backend.answerOnce("GET", kLedger, answer(503));
  backend.answer("GET", kLedger, pageAnswer(turns(200)));

  EXPECT_FALSE(runTask(store.loadOlder()));
  EXPECT_EQ(store.lastError(), "couldn't load the ledger (Talvo returned HTTP 503.)");
  EXPECT_FALSE(store.isLoading());
  EXPECT_TRUE(store.events().empty());

  EXPECT_TRUE(runTask(store.loadOlder()));
  EXPECT_EQ(store.lastError(), std::nullopt);
  // The failed call moved nothing: the retry fetched the newest page again.
  EXPECT_EQ(pageRequests()[1].queryValue("before"), std::nullopt);
}

TEST_F(ConversationStoreTest, ACancelledLoadKeepsAnEarlierError) {
  backend.answerOnce("GET", kLedger, answer(500));
  backend.answer("GET", kLedger, pageAnswer(turns(3), 1s));
  EXPECT_FALSE(runTask(store.loadOlder()));

  auto loading = store.loadOlder();
  // The second request must have reached the backend before the session goes, or the test would
  // not cover a load that is cut off in flight.
  ASSERT_TRUE(backend.waitForRequests(2));
  session.reset();  // the network session ends under the request
  EXPECT_FALSE(runTask(std::move(loading)));
  // Still the message of the first failure, HTTP 500: a cancelled load neither replaces nor clears
  // it. It does end the loading state, and it does not count as reaching the start.
  EXPECT_EQ(store.lastError(), "couldn't load the ledger (Talvo returned HTTP 500.)");
  EXPECT_FALSE(store.isLoading());
  EXPECT_FALSE(store.reachedStart());
}

// --- Send -------------------------------------------------------------------

TEST_F(ConversationStoreTest, BlankTextAndABusyComposerSendNothing) {
  store.send(" \n\t ", "work", "work");
  // Work is started on the next turn; a request it made would still be open.
  ASSERT_TRUE(kit::testing::answersTakenIn(*session));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(turnRequests().empty());

  backend.answer("POST", kStoreTurn, answer(202, "", 300ms));
  backend.answer("GET", kLedger, pageAnswer(Json::array()));
  store.send("first", "work", "work");
  EXPECT_TRUE(store.sending().contains("work"));
  // A send from a busy composer is dropped, not queued, so only "first" ever reaches the backend.
  store.send("second", "work", "work");
  ASSERT_TRUE(waitUntil([&] { return store.sending().empty(); }));
  const auto requests = turnRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(storePart(requests[0], "text"), "first");
}

TEST_F(ConversationStoreTest, ARetryOfUnchangedTextRepeatsTheTurnIdentity) {
  backend.answerOnce("POST", kStoreTurn, answer(500));
  backend.answerOnce("POST", kStoreTurn, answer(500));
  backend.answer("POST", kStoreTurn, answer(202, ""));
  backend.answer("GET", kLedger, pageAnswer(Json::array()));
  store.setDraft("work", "same");

  sendAndWait("same", "work", "infra");
  EXPECT_EQ(store.sendErrors().at("work"),
            "Could not send to infra: Talvo returned HTTP 500. Your draft is kept; retrying unchanged text uses the same "
            "turn ID.");
  EXPECT_EQ(store.drafts().at("work"), "same");

  // Time moves on between attempts, so equal timestamps in the first two requests show that the
  // stored identity was reused and not made afresh within the same instant.
  clock->advance(5s);
  // The text is trimmed before it is compared and sent, so " same \n" counts as the unchanged
  // "same".
  sendAndWait(" same \n", "work", "infra");
  clock->advance(5s);
  sendAndWait("same, edited", "work", "infra");
  EXPECT_TRUE(store.sendErrors().empty());

  const auto requests = turnRequests();
  ASSERT_EQ(requests.size(), 3u);
  const char* identity[] = {"turn_id", "client_event_id", "recorded_at", "submitted_at"};
  for (const char* name : identity) {
    SCOPED_TRACE(name);
    EXPECT_EQ(storePart(requests[1], name), storePart(requests[0], name));
    // The edited text is a new turn, so all four values must differ. This also fails if a part is
    // missing from both requests, since the marker texts would then be equal.
    EXPECT_NE(storePart(requests[2], name), storePart(requests[0], name));
  }
  EXPECT_TRUE(platform::isUuid(storePart(requests[0], "turn_id")));
  EXPECT_EQ(storePart(requests[1], "text"), "same");
  EXPECT_EQ(storePart(requests[1], "context_at_record"), "infra");
  // The draft held the text that failed, not the edited one that went out.
  EXPECT_EQ(store.drafts().at("work"), "same");
}

TEST_F(ConversationStoreTest, ASystemErrorTextEndsItsSentenceBeforeTheNext) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  QUrl closed(QStringLiteral("http://127.0.0.1"));
  // Listening and then closing yields a local port that refuses connections. The port has to be
  // read before close(), as a closed server reports 0.
  closed.setPort(probe.serverPort());
  probe.close();
  ConversationStore refused{kit::TalvoAPI(closed, session.get()), &stream, clock, AttachmentCache(std::nullopt)};
  refused.send("hello", "work", "infra");
  ASSERT_TRUE(waitUntil([&] { return refused.sendErrors().contains("work"); }));
  // The system's text comes without a full stop and gets one here, whereas "Talvo returned HTTP
  // 500." already ends with its own.
  EXPECT_EQ(refused.sendErrors().at("work"),
            "Could not send to infra: Connection refused. Your draft is kept; retrying unchanged text uses the same turn "
            "ID.");
}

/// The backend's record of a typed turn, carrying the turn's own ID.
kit::LedgerEvent storeRecordedTurn(const std::string& id, const std::string& clientEventID, const std::string& text) {
  Json json = entry(id, 50, "user_turn", text);
  // This ID ties a ledger record to the turn that was sent. The event's own `id` is a separate
  // value.
  json["payload"]["client_event_id"] = clientEventID;
  return *kit::LedgerEvent::fromDict(json);
}

TEST_F(ConversationStoreTest, AFailedTurnFoundInTheLedgerIsNoLongerAnError) {
  struct Case {
    const char* label;
    const char* draftAfterwards;  // typed after the failure; none: left as sent
    const char* draftLeft;
  };
  const Case cases[] = {{"draft unchanged", nullptr, ""}, {"draft edited", "lost? no, edited", "lost? no, edited"}};
  backend.answer("POST", kStoreTurn, answer(500));
  store.start();
  int n = 0;
  // A composer name per case, "work1" and "work2", keeps drafts, errors and remembered turns from
  // mixing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string from = "work" + std::to_string(++n);
    store.setDraft(from, "lost?");
    sendAndWait("lost?", from, "infra");
    ASSERT_TRUE(store.sendErrors().contains(from));
    if (c.draftAfterwards) store.setDraft(from, c.draftAfterwards);
    // The store makes up the ID itself, so it is read from the request that was actually sent.
    const std::string turnID = storePart(turnRequests().back(), "client_event_id");

    // Another turn's record settles nothing.
    Q_EMIT stream.eventReceived(storeRecordedTurn("other" + from, platform::makeUuid(), "lost?"));
    ASSERT_TRUE(waitUntil([&] { return store.byID().contains("other" + from); }));
    EXPECT_TRUE(store.sendErrors().contains(from));

    Q_EMIT stream.eventReceived(storeRecordedTurn("kept" + from, turnID, "lost?"));
    ASSERT_TRUE(waitUntil([&] { return store.byID().contains("kept" + from); }));
    EXPECT_FALSE(store.sendErrors().contains(from));
    // The unchanged "lost?" is emptied, as after a successful send; text typed since the failure
    // stays.
    EXPECT_EQ(store.drafts().at(from), c.draftLeft);
  }
  // The recorded turn is forgotten: the same text again is a new turn.
  backend.answer("POST", kStoreTurn, answer(202, ""));
  backend.answer("GET", kLedger, pageAnswer(Json::array()));
  sendAndWait("lost?", "work1", "infra");
  const auto requests = turnRequests();
  EXPECT_NE(storePart(requests.back(), "client_event_id"), storePart(requests.front(), "client_event_id"));
}

TEST_F(ConversationStoreTest, ASendThatFailsAfterItsTurnWasRecordedShowsNoError) {
  backend.answer("POST", kStoreTurn, answer(500, "", 300ms));
  store.start();
  store.setDraft("work", "slow");
  store.send("slow", "work", "infra");
  ASSERT_TRUE(waitUntil([&] { return !turnRequests().empty(); }));
  const std::string turnID = storePart(turnRequests().back(), "client_event_id");
  Q_EMIT stream.eventReceived(storeRecordedTurn("t1", turnID, "slow"));
  ASSERT_TRUE(waitUntil([&] { return store.byID().contains("t1"); }));
  // Proves the record was merged while the request was still open. If the 500 had already arrived,
  // the test would stop here instead of checking the wrong order.
  ASSERT_TRUE(store.sending().contains("work"));
  ASSERT_TRUE(waitUntil([&] { return store.sending().empty(); }));
  EXPECT_TRUE(store.sendErrors().empty());
  EXPECT_EQ(store.drafts().at("work"), "");
}

// A turn in flight for slowSend is marked slow until it ends; the timer of
// an earlier attempt of the same composer marks nothing.
TEST_F(ConversationStoreTest, ATurnInFlightForLongIsSlowUntilItEnds) {
  const auto gate = std::make_shared<talvo::testing::AnswerGate>();
  // Opens the gate on every way out, so a failed ASSERT does not leave the held answer waiting.
  const auto release = qScopeGuard([&] { gate->open(); });
  ScriptedAnswer held = answer(202, "");
  held.gate = gate;
  backend.answerOnce("POST", kStoreTurn, answer(500));
  backend.answer("POST", kStoreTurn, held);
  backend.answer("GET", kLedger, pageAnswer(Json::array()));
  // The first attempt starts at 0 and the second at one half. The first one's timer falls due
  // after two halves, when nothing may be marked; the second one's after three, when "work" must
  // be.
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(ConversationStore::slowSend) / 2;

  sendAndWait("first", "work", "infra");
  ASSERT_TRUE(store.sendErrors().contains("work"));
  clock->advance(half);
  store.send("first", "work", "infra");
  ASSERT_TRUE(waitUntil([&] { return turnRequests().size() == 2; }));
  clock->advance(half);
  EXPECT_TRUE(store.slowSends().empty());
  clock->advance(half);
  EXPECT_EQ(store.slowSends(), std::set<std::string>{"work"});

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return store.sending().empty(); }));
  EXPECT_TRUE(store.slowSends().empty());
}

TEST_F(ConversationStoreTest, OnlyAnUnchangedDraftIsEmptiedAfterASend) {
  backend.answer("POST", kStoreTurn, answer(202, "", 200ms));
  // Each refresh returns the same "t1", and the three sends up to the check below still leave it
  // listed once.
  backend.answer("GET", kLedger, pageAnswer(Json::array({entry("t1", 1)})));

  store.setDraft("a", "  hello there ");
  sendAndWait("hello there", "a", "a");
  // The draft's outer blanks are ignored when it is compared with the sent text. The emptied draft
  // stays in the map as "", while composer "c", which never had one, gets no entry.
  EXPECT_EQ(store.drafts().at("a"), "");

  store.setDraft("b", "typo");
  store.send("typo", "b", "b");
  // The answer's delay leaves time for this edit while the turn is in flight. The draft no longer
  // matches what was sent, so it is kept.
  store.setDraft("b", "typo fixed");
  ASSERT_TRUE(waitUntil([&] { return store.sending().empty(); }));
  EXPECT_EQ(store.drafts().at("b"), "typo fixed");

  sendAndWait("no draft", "c", "c");
  EXPECT_FALSE(store.drafts().contains("c"));
  EXPECT_EQ(ids(store.events()), (std::vector<std::string>{"t1"}));

  // Accepted turns are forgotten: the same text again is a new turn.
  sendAndWait("hello there", "a", "a");
  const auto requests = turnRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(storePart(requests[3], "turn_id"), storePart(requests[0], "turn_id"));
}

TEST_F(ConversationStoreTest, AFailedRefreshKeepsTheTurnSent) {
  backend.answer("POST", kStoreTurn, answer(202, ""));
  backend.answerOnce("GET", kLedger, answer(502));
  backend.answer("GET", kLedger, pageAnswer(Json::array()));
  store.setDraft("work", "ship it");

  sendAndWait("ship it", "work", "work");
  EXPECT_EQ(store.lastError(), "Sent, but could not refresh the conversation: Talvo returned HTTP 502.");
  // The turn itself was accepted, so the failed refresh shows up in lastError() and not as a send
  // error that would invite a retry.
  EXPECT_TRUE(store.sendErrors().empty());
  EXPECT_EQ(store.drafts().at("work"), "");
  EXPECT_FALSE(store.reachedStart());

  EXPECT_TRUE(runTask(store.loadOlder()));
  EXPECT_EQ(store.lastError(), std::nullopt);
}

TEST_F(ConversationStoreTest, TwoComposersSendAtOnce) {
  // The answer is chosen by the turn's text because the two requests may arrive in either order.
  backend.answerWith("POST", kStoreTurn, [](const RecordedRequest& request) {
    return storePart(request, "text") == "to b" ? answer(500, "{}", 200ms) : answer(202, "", 200ms);
  });
  backend.answer("GET", kLedger, pageAnswer(Json::array()));
  store.setDraft("a", "to a");
  store.setDraft("b", "to b");

  store.send("to a", "a", "a");
  store.send("to b", "b", "b");
  // Busy state belongs to a composer, so the second send is not refused as one from "a" would be.
  // Each outcome below likewise touches only its own draft and error.
  EXPECT_EQ(store.sending(), (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(waitUntil([&] { return store.sending().empty(); }));

  EXPECT_EQ(turnRequests().size(), 2u);
  EXPECT_EQ(store.drafts().at("a"), "");
  EXPECT_EQ(store.drafts().at("b"), "to b");
  EXPECT_FALSE(store.sendErrors().contains("a"));
  EXPECT_TRUE(store.sendErrors().contains("b"));
}

}  // namespace
}  // namespace talvo::mac
