/*
 * Drives a LedgerStreamClient against a FakeBackend over local HTTP, while its back-off and
 * watchdog delays sit on a ManualAsyncClock that moves when a test advances it. The fixture
 * records connectionChanged in changes and eventReceived in events, and the tests run the real Qt
 * event loop until those lists have grown. A stream test scripts the backend first, then takes a
 * lease with retain, waits for the first change, and after that sends, closes or resets the
 * stream. To reach a retry it reads the pending delay with nextWait and advances the clock by it.
 * The URL tests need none of this, since they call static functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoPlatform/Log.h"
#include "testing/FakeBackend.h"

namespace talvo::kit {
namespace {

using namespace std::chrono_literals;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;
using talvo::testing::StreamConnection;

constexpr char kStreamPath[] = "/api/v1/ledger/stream";
// The seven excluded types as query text, in the order the client writes them. There is no
// ampersand at either end, so each expected target adds its own separator.
const std::string kAllExclusions =
    "exclude_event_types=codex_progress&exclude_event_types=codex_progress_burst&exclude_event_types=codex_tool_use"
    "&exclude_event_types=codex_tool_result&exclude_event_types=codex_token_count&exclude_event_types=codex_run_started"
    "&exclude_event_types=codex_run_completed";

// Joins the pieces without escaping, so id and type must hold no quotes or backslashes. The result
// has no line feed and so fits in a single "data:" line of a frame.
std::string eventJSON(const std::string& id, const std::string& type = "user_turn") {
  return R"({"id":")" + id + R"(","event_type":")" + type +
         R"(","created_at":"2024-05-01T10:00:00Z","payload":{"text":"hello"}})";
}

// One connectionChanged signal as it was received. The tests tell a null error (the stream ended
// or was stopped) from a non-empty one (the attempt or the read failed).
struct Change {
  bool connected;
  QString error;
};

class LedgerStreamClientTest : public ::testing::Test {
 protected:
  // The client is the context object of both connections as well as their sender, so the lambdas
  // run in its thread and are disconnected when it is destroyed.
  void SetUp() override {
    QObject::connect(&client, &LedgerStreamClient::connectionChanged, &client,
                     [this](bool connected, const QString& error) { changes.push_back({connected, error}); });
    QObject::connect(&client, &LedgerStreamClient::eventReceived, &client,
                     [this](const LedgerEvent& event) {
                       // The ID is recorded before the hook runs, so a hook that calls back into
                       // the client acts when its own event is already counted.
                       events.push_back(event.id());
                       if (onEvent) onEvent(event);
                     });
  }

  // The returned function owns a copy of the URL, so a lease can call it at any time without
  // reaching back into the fixture.
  std::function<QUrl()> base() const {
    return [url = QUrl(QString::fromStdString(backend.url()))] { return url; };
  }

  /// Runs the real event loop until the condition holds (virtual time stands still).
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    // The limit is measured in real time, because the sockets are real. The manual timer plays no
    // part in it, and a wait here can't trigger a back-off or the watchdog.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // A local loop around processEvents does not deliver deferred deletions. Without this call,
      // objects handed to deleteLater would live on, and conditions that depend on their end would
      // run into the limit.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QThread::msleep(1);
    }
    return true;
  }

  /// Runs every queued call and deferred deletion, without waiting for the
  /// network: a stream attempt that was due has started by then and shows as
  /// its watchdog on the manual timer.
  static void drainQueuedWork() {
    // A deletion in one round may queue further calls, which the next round delivers. The fixed
    // number of rounds keeps this from turning into an open-ended wait.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // Counts are running totals since the fixture was built, not new arrivals, and a larger total
  // satisfies the wait too. A test that needs an exact number checks the size afterwards.
  bool waitForChanges(std::size_t count) { return waitUntil([&] { return changes.size() >= count; }); }
  bool waitForEvents(std::size_t count) { return waitUntil([&] { return events.size() >= count; }); }

  // Compares whole messages rather than fragments, so the expected text has to match to the last
  // character.
  bool logged(const std::string& message) const {
    const auto messages = logs.messages("LedgerStreamClient");
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  /// The waiting back-off, once the failed attempt is gone.
  std::chrono::milliseconds nextWait() {
    // A failed attempt's watchdog can still be pending beside the new back-off for a moment.
    // Exactly one pending delay means that the attempt has been cleaned up and what remains is the
    // back-off.
    EXPECT_TRUE(waitUntil([&] { return timer->pendingDelays().size() == 1; }))
        << "pending timers: " << timer->pendingDelays().size();
    const auto delays = timer->pendingDelays();
    // An expectation that fails does not leave the function, so the list can be empty here. No
    // real wait is negative, so -1 ms makes the caller's comparison fail as well.
    return delays.empty() ? -1ms : delays.front();
  }

  // Members are built from top to bottom and destroyed in reverse, so the capture is in place
  // before the backend and the client exist and outlasts both.
  platform::LogCapture logs;
  FakeBackend backend;
  // Shared with the client, which receives it in its initializer, so it has to be declared above
  // the client.
  std::shared_ptr<ManualAsyncClock> timer = std::make_shared<ManualAsyncClock>();
  LedgerStreamClient client{timer};
  std::vector<Change> changes;
  std::vector<std::string> events;
  // Optional hook for a test that must act in the middle of a delivery. While it is empty, events
  // are just recorded.
  std::function<void(const LedgerEvent&)> onEvent;
};

// The types are passed as user_turn, agent_response and come out sorted by name. The resume ID
// raises backfill from 30 to 100 and stands ahead of the types, and the exclusions close the
// query.
TEST(LedgerStreamURLTest, QueryCarriesResumeTypesAndExclusionsInOrder) {
  const auto url = LedgerStreamClient::streamURL(QUrl(QStringLiteral("https://talvo.example")), std::string("42"),
                                                 LedgerStreamClient::EventTypes{"user_turn", "agent_response"},
                                                 LedgerStreamClient::excludedEventTypes(std::nullopt));
  EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(),
            "https://talvo.example/api/v1/ledger/stream?backfill=100&last_event_id=42"
            "&event_types=agent_response&event_types=user_turn&" +
                kAllExclusions);
}

// The stream path is appended to the base path with or without a trailing slash, and a query on
// the base is dropped: "?x=1" does not reach the result.
TEST(LedgerStreamURLTest, BasePathAndOddValues) {
  struct Case {
    const char* base;
    std::optional<std::string> resume;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h.example/talvo/", std::nullopt, "https://h.example/talvo/api/v1/ledger/stream?backfill=30"},
      {"https://h.example/talvo", std::nullopt, "https://h.example/talvo/api/v1/ledger/stream?backfill=30"},
      {"http://127.0.0.1:8080?x=1", std::nullopt, "http://127.0.0.1:8080/api/v1/ledger/stream?backfill=30"},
      // An encoded slash inside a base segment stays one segment.
      {"https://h.example/a%2Fb/", std::nullopt, "https://h.example/a%2Fb/api/v1/ledger/stream?backfill=30"},
      // An event ID never adds query items of its own.
      {"https://h.example", std::string("a&b=c+d"),
       "https://h.example/api/v1/ledger/stream?backfill=100&last_event_id=a%26b%3Dc%2Bd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // No types and an empty exclusion list, so the query is reduced to backfill and, where given,
    // the resume ID.
    const auto url = LedgerStreamClient::streamURL(QUrl(QString::fromUtf8(c.base)), c.resume, std::nullopt, {});
    EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.expected);
  }
  EXPECT_THROW(LedgerStreamClient::streamURL(QUrl(), std::nullopt, std::nullopt, {}), LedgerStreamURLError);
  // The account's headers travel only over https or to this machine.
  EXPECT_THROW(LedgerStreamClient::streamURL(QUrl(QStringLiteral("http://h.example")), std::nullopt, std::nullopt, {}),
               LedgerStreamURLError);
  // "talvo" parses as a relative URL, a path with neither scheme nor host, so it is refused just
  // like the empty URL above.
  EXPECT_THROW(LedgerStreamClient::streamURL(QUrl(QStringLiteral("talvo")), std::nullopt, std::nullopt, {}),
               LedgerStreamURLError);
}

// Asking for a type takes it off the exclusion list, by its whole name: codex_progress goes while
// codex_progress_burst stays. user_turn was not on the list and changes nothing, so six of the
// seven remain in their order.
TEST(LedgerStreamURLTest, IncludedTypesLeaveTheExclusions) {
  EXPECT_EQ(LedgerStreamClient::excludedEventTypes(LedgerStreamClient::EventTypes{"codex_progress", "user_turn"}),
            (std::vector<std::string>{"codex_progress_burst", "codex_tool_use", "codex_tool_result",
                                      "codex_token_count", "codex_run_started", "codex_run_completed"}));
  EXPECT_EQ(LedgerStreamClient::excludedEventTypes(std::nullopt), LedgerStreamClient::serverExcludedEventTypes());
}

TEST_F(LedgerStreamClientTest, LeasesMergeIntoOneStreamAndEveryTypeRestartsIt) {
  // Set ahead of the first lease, so that the first request already carries the header.
  client.setAuthorizeRequest([](QNetworkRequest& request) { request.setRawHeader("X-Talvo-User-Id", "user-1"); });
  auto first = backend.expectStream(kStreamPath);
  client.retain(base(), LedgerStreamClient::EventTypes{"user_turn"});
  // Both leases are taken before the event loop runs again, and the single request checked below
  // shows that they were merged before anything was sent. The blank name drops out of the union.
  client.retain(base(), LedgerStreamClient::EventTypes{"agent_response", " "});
  ASSERT_TRUE(waitForChanges(1));
  EXPECT_TRUE(changes.back().connected);
  EXPECT_TRUE(client.isConnected());

  const auto request = first->request();
  // A first connection has no resume point: it asks for a backfill of 30 and sends no
  // Last-Event-ID header.
  const std::string expectedTarget = std::string(kStreamPath) +
                                     "?backfill=30&event_types=agent_response&event_types=user_turn&" + kAllExclusions;
  EXPECT_EQ(request.target, expectedTarget);
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  EXPECT_EQ(request.header("Last-Event-ID"), std::nullopt);
  EXPECT_EQ(request.header("X-Talvo-User-Id"), "user-1");
  EXPECT_EQ(backend.requests("GET", kStreamPath).size(), 1u);
  EXPECT_TRUE(logged("SSE connecting to " + backend.url() + expectedTarget));

  // Blank names only: every type. The stream restarts without event_types.
  auto second = backend.expectStream(kStreamPath);
  // A lease for every type outweighs the two narrower ones that are still held, so the union is no
  // longer a list of names and event_types disappears.
  client.retain(base(), LedgerStreamClient::EventTypes{" ", ""});
  ASSERT_TRUE(waitUntil([&] { return second->isConnected(); }));
  EXPECT_EQ(second->request().target, std::string(kStreamPath) + "?backfill=30&" + kAllExclusions);
  // The old socket's end reaches the backend in its own time, so it is waited for instead of
  // checked at once.
  EXPECT_TRUE(waitUntil([&] { return !first->isConnected(); }));
}

// The union of types decides about a restart, not the number of leases. The second lease asks for
// a subset of the first, so neither taking it nor releasing it changes the union.
TEST_F(LedgerStreamClientTest, CoveredLeaseKeepsTheStreamAndLastReleaseStopsIt) {
  auto stream = backend.expectStream(kStreamPath);
  const auto a = client.retain(base(), LedgerStreamClient::EventTypes{"user_turn", "agent_response"});
  ASSERT_TRUE(waitForChanges(1));
  const auto b = client.retain(base(), LedgerStreamClient::EventTypes{"user_turn"});
  client.release(b);
  // A restart would have made the first stream stale and dropped this event.
  stream->sendEvent(eventJSON("e-1"));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(backend.requests("GET", kStreamPath).size(), 1u);
  EXPECT_TRUE(stream->isConnected());
  EXPECT_EQ(changes.size(), 1u);

  client.release(a);
  // Checked without running the event loop: the last release reports the disconnection before it
  // returns, while the socket's end is seen by the backend later.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes.back().connected);
  EXPECT_TRUE(changes.back().error.isNull());
  EXPECT_TRUE(waitUntil([&] { return !stream->isConnected(); }));

  // An unknown token still reconciles, and so posts again.
  client.release(QUuid::createUuid());
  EXPECT_EQ(changes.size(), 3u);
  // Releasing "one lease" with none left does nothing at all.
  client.release();
  EXPECT_EQ(changes.size(), 3u);
  // Gives a wrongly queued attempt the chance to start. Without it, the empty timer and the
  // request count could merely mean that nothing had run yet.
  drainQueuedWork();
  EXPECT_TRUE(timer->pendingDelays().empty()) << "no attempt and no back-off";
  EXPECT_EQ(backend.requests("GET", kStreamPath).size(), 1u);
}

// Follows the resume point over two reconnects. An orderly close carries no error, yet it still
// goes through the back-off before the next attempt.
TEST_F(LedgerStreamClientTest, DroppedStreamResumesFromTheLastDeliveredEvent) {
  std::vector<std::string> preprocessed;
  client.setEventPreprocessor([&](const LedgerEvent& event) {
    preprocessed.push_back(event.id());
    // The ID was added just above, so on the first event preprocessed holds 1 entry and events
    // still 0, and 0 + 1 equals 1. Had the notification come first, the sum would be 2.
    EXPECT_EQ(events.size() + 1, preprocessed.size()) << "preprocessor runs before the notification";
  });
  // Expected streams are handed out in the order they were scripted, one for each connection the
  // client makes.
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  auto third = backend.expectStream(kStreamPath);
  client.retain(base(), LedgerStreamClient::EventTypes{"user_turn"});
  ASSERT_TRUE(waitForChanges(1));

  // The "id:" line wins over the event's own id.
  first->sendEvent(eventJSON("e-1"), "7");
  // The close follows right behind the event, so the client must deliver what it has received
  // before it reports the end.
  first->close();
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_EQ(events, std::vector<std::string>{"e-1"});
  EXPECT_FALSE(changes[1].connected);
  EXPECT_TRUE(changes[1].error.isNull());
  EXPECT_EQ(nextWait(), 1s);
  timer->advance(1s);
  ASSERT_TRUE(waitForChanges(3));
  // The resume point travels twice, as a header and as the query item last_event_id, and both have
  // to agree.
  EXPECT_EQ(second->request().header("Last-Event-ID"), "7");
  EXPECT_EQ(second->request().target,
            std::string(kStreamPath) + "?backfill=100&last_event_id=7&event_types=user_turn&" + kAllExclusions);

  // Without an "id:" line the resume point is the event's own id; a server
  // that closes after every event is rejoined every second.
  second->sendEvent(eventJSON("e-9"));
  second->close();
  ASSERT_TRUE(waitForChanges(4));
  // Still 1 second and not 2, because the successful connection in between put the back-off to its
  // start.
  EXPECT_EQ(nextWait(), 1s);
  timer->advance(1s);
  ASSERT_TRUE(waitForChanges(5));
  EXPECT_EQ(third->request().header("Last-Event-ID"), "e-9");
  EXPECT_EQ(third->request().queryValue("last_event_id"), "e-9");
  EXPECT_EQ(third->request().queryValue("backfill"), "100");
  EXPECT_EQ(preprocessed, (std::vector<std::string>{"e-1", "e-9"}));
}

TEST_F(LedgerStreamClientTest, DropBeforeAnyEventBackfillsWithoutResume) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  // A comment line is traffic but not an event, so it leaves no resume point. The second request
  // therefore looks like the first, with backfill 30.
  first->send(": hello\n\n");
  first->close();
  ASSERT_TRUE(waitForChanges(2));
  timer->advance(nextWait());
  ASSERT_TRUE(waitForChanges(3));
  EXPECT_EQ(second->request().target, std::string(kStreamPath) + "?backfill=30&" + kAllExclusions);
  EXPECT_EQ(second->request().header("Last-Event-ID"), std::nullopt);
}

// Six failures in a row give waits of 1, 2, 4, 8, 16 and 16 seconds: the wait doubles per failure
// until it reaches its cap.
TEST_F(LedgerStreamClientTest, BackOffDoublesToSixteenSecondsAndResetsAfterA2xx) {
  ScriptedAnswer unavailable;
  unavailable.status = 503;
  // A well-formed event in the refused reply. If the client parsed the body in spite of the
  // status, the event would turn up in events.
  unavailable.body = "data: " + eventJSON("never") + "\n\n";
  unavailable.contentType = "text/event-stream";
  backend.answer("GET", kStreamPath, unavailable);
  client.retain(base());
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 16s};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    // Each refused attempt adds one change, so round i waits for i + 1 of them and reads its own
    // at index i.
    ASSERT_TRUE(waitForChanges(i + 1));
    EXPECT_FALSE(changes[i].connected);
    EXPECT_EQ(changes[i].error, QStringLiteral("stream HTTP 503"));
    const auto wait = nextWait();
    EXPECT_EQ(wait, expected[i]);
    // One moment before the wait is over no attempt has started: the back-off
    // is the only timer, with 1 ms left.
    timer->advance(wait - 1ms);
    drainQueuedWork();
    EXPECT_EQ(timer->pendingDelays(), std::vector<std::chrono::milliseconds>{1ms});
    // In the last round (i = 5) the stream is scripted before the final millisecond passes. The
    // seventh attempt then gets it in place of the standing 503, and the seventh change is a
    // connected one.
    if (i + 1 == std::size(expected)) {
      auto stream = backend.expectStream(kStreamPath);
      timer->advance(1ms);
      ASSERT_TRUE(waitForChanges(i + 2));
      EXPECT_TRUE(changes.back().connected);
      break;
    }
    timer->advance(1ms);
  }
  EXPECT_TRUE(events.empty()) << "the body of a failed status is never read";
  EXPECT_TRUE(logged("SSE error: stream HTTP 503"));

  // The 2xx reset the count: the next failure (here the watchdog) waits 1 second.
  const auto before = changes.size();
  // No line has arrived since the connection opened, so the watchdog is due after one full idle
  // timeout.
  timer->advance(LedgerStreamClient::idleTimeout);
  ASSERT_TRUE(waitForChanges(before + 1));
  EXPECT_FALSE(changes.back().connected);
  EXPECT_EQ(nextWait(), 1s);
}

TEST_F(LedgerStreamClientTest, ReadingThatFailsAfterA2xxIsPostedAndResumed) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  EXPECT_TRUE(changes[0].connected);
  first->sendEvent(eventJSON("e-1"), "4");
  // The frame has no closing blank line, so it stays an unfinished event and must neither be
  // delivered nor move the resume point from 4.
  first->send("data: {\"id\":\"half");  // an event the reset cuts off
  first->reset();

  ASSERT_TRUE(waitForChanges(2));
  EXPECT_EQ(events, std::vector<std::string>{"e-1"});
  EXPECT_FALSE(changes[1].connected);
  EXPECT_FALSE(changes[1].error.isEmpty()) << "a failed read is an error, not the end of the stream";
  EXPECT_TRUE(logged("SSE error: " + changes[1].error.toStdString()));
  // The 2xx reset the back-off: the first failure after it waits 1 second.
  EXPECT_EQ(nextWait(), 1s);
  timer->advance(1s);
  ASSERT_TRUE(waitForChanges(3));
  EXPECT_EQ(second->request().queryValue("last_event_id"), "4");
  EXPECT_EQ(second->request().header("Last-Event-ID"), "4");
}

// Once the backend answers again (a call of another kind got through), a
// stream waiting out its back-off resumes at once; a stream that is
// connected, or already trying, is left alone.
TEST_F(LedgerStreamClientTest, ReconnectingNowEndsTheBackOffAndResumes) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  client.reconnectNow();
  // Lets a queued attempt start before the requests are counted; otherwise a count of 1 would
  // prove nothing.
  drainQueuedWork();
  EXPECT_EQ(backend.requests("GET", kStreamPath).size(), 1u) << "a connected stream is left alone";

  first->sendEvent(eventJSON("e-1"), "4");
  first->reset();
  ASSERT_TRUE(waitForChanges(2));
  ASSERT_EQ(nextWait(), 1s);
  client.reconnectNow();
  // The first call has already ended the back-off, so this one finds an attempt under way and must
  // not start another.
  client.reconnectNow();
  ASSERT_TRUE(waitForChanges(3));
  EXPECT_TRUE(changes[2].connected);
  EXPECT_EQ(second->request().queryValue("last_event_id"), "4");
  drainQueuedWork();
  EXPECT_EQ(backend.requests("GET", kStreamPath).size(), 2u) << "one attempt, not one per call";
  // The back-off's wait went with it: only the new attempt's watchdog waits.
  EXPECT_EQ(timer->pendingDelays().size(), 2u);
  second->sendEvent(eventJSON("e-2"), "5");
  ASSERT_TRUE(waitForEvents(2));
}

// A 401 takes the same path as the other refused statuses: a disconnected change whose error names
// the status.
TEST_F(LedgerStreamClientTest, UnauthorizedStatusFailsTheAttempt) {
  ScriptedAnswer unauthorized;
  unauthorized.status = 401;
  backend.answer("GET", kStreamPath, unauthorized);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  EXPECT_FALSE(changes[0].connected);
  EXPECT_EQ(changes[0].error, QStringLiteral("stream HTTP 401"));
}

TEST_F(LedgerStreamClientTest, RefusedConnectionIsPostedAndRetried) {
  QTcpServer probe;  // a free port, closed again: nothing listens there
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  // The port has to be read while the probe listens, because a closed QTcpServer reports port 0.
  const QUrl nowhere(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
  probe.close();
  client.retain([nowhere] { return nowhere; });
  ASSERT_TRUE(waitForChanges(1));
  EXPECT_FALSE(changes[0].connected);
  // The wording comes from the network layer, so the test asks just for a text, not for a
  // particular one.
  EXPECT_FALSE(changes[0].error.isEmpty());
  EXPECT_EQ(nextWait(), 1s);
}

// Approaches the idle timeout in two steps, 1 ms short of it and then onto it, which pins the
// moment at which the silent stream is given up.
TEST_F(LedgerStreamClientTest, WatchdogEndsASilentConnection) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  timer->advance(LedgerStreamClient::idleTimeout - 1ms);
  drainQueuedWork();
  EXPECT_EQ(changes.size(), 1u);
  timer->advance(1ms);
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_FALSE(changes[1].connected);
  EXPECT_FALSE(changes[1].error.isEmpty());
  EXPECT_TRUE(logged("SSE error: " + changes[1].error.toStdString()));
  // The backend did not close this stream, so its end shows that the client dropped the connection
  // itself.
  EXPECT_TRUE(waitUntil([&] { return !first->isConnected(); }));
  timer->advance(nextWait());
  ASSERT_TRUE(waitUntil([&] { return second->isConnected(); }));
}

TEST_F(LedgerStreamClientTest, OnlyCompleteLinesKeepTheWatchdogQuiet) {
  auto stream = backend.expectStream(kStreamPath);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));

  // A comment line at 60 s restarts the idle clock (the heartbeat line shows it arrived).
  timer->advance(60s);
  stream->send(": ping\n");
  // ": ping" and its line feed are 7 bytes, and a comment is no event. The wait also matters for
  // the timing: were the clock moved before the line had been read, 90 s of silence would end the
  // stream.
  ASSERT_TRUE(waitUntil([&] { return logged("SSE heartbeat: bytes=7 events=0"); }));
  timer->advance(30s);

  // More than 2 MiB trickling in without a line feed is bytes, not lines.
  const std::string piece(256 * 1024, 'x');
  stream->send("data: ");
  // Nine pieces of 256 KiB make 2.25 MiB, which is past the 2 MiB limit on a line without a line
  // feed.
  for (int i = 0; i < 9; ++i) stream->send(piece);
  ASSERT_TRUE(waitUntil([&] { return logged("SSE line buffer > 2MB without newline, resetting"); }));
  // Time since the ping is 30 + 44 = 74 s here and 75 s after the next step. If the long
  // unfinished line had counted as activity, the watchdog would not end the stream at that point.
  timer->advance(44s);
  drainQueuedWork();
  EXPECT_EQ(changes.size(), 1u) << "74 s after the last line";
  timer->advance(1s);
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_FALSE(changes[1].connected);
  EXPECT_FALSE(changes[1].error.isEmpty());
}

TEST_F(LedgerStreamClientTest, TypeChangeRestartsWithoutResumeAndPostsNothingMeanwhile) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base(), LedgerStreamClient::EventTypes{"user_turn"});
  ASSERT_TRUE(waitForChanges(1));
  first->sendEvent(eventJSON("e-1"), "5");
  ASSERT_TRUE(waitForEvents(1));

  client.retain(base(), LedgerStreamClient::EventTypes{"agent_response"});
  // Right after the new lease the old state still stands. Observers see no disconnected change
  // during the swap, just a second connected one when the new stream is up.
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_TRUE(client.isConnected());
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_TRUE(changes[1].connected) << "the new connection reports first";
  EXPECT_EQ(second->request().target, std::string(kStreamPath) +
                                          "?backfill=30&event_types=agent_response&event_types=user_turn&" +
                                          kAllExclusions);
  // Event 5 was seen under the narrower filter, so the resume point is given up and the new stream
  // begins with a plain backfill of 30.
  EXPECT_EQ(second->request().header("Last-Event-ID"), std::nullopt);
}

// Whether a stream is still current has to be decided for each event, not once per piece of the
// body, because an observer can change the filter between two events.
TEST_F(LedgerStreamClientTest, EventsOfAStaleGenerationAreDropped) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base(), LedgerStreamClient::EventTypes{"user_turn"});
  ASSERT_TRUE(waitForChanges(1));

  // The first event's observer changes the filter: the second event, already
  // in the same piece of the body, belongs to the old stream.
  onEvent = [&](const LedgerEvent&) {
    onEvent = nullptr;
    client.retain(base(), LedgerStreamClient::EventTypes{"agent_response"});
  };
  first->send("id: 1\ndata: " + eventJSON("e-1") + "\n\nid: 2\ndata: " + eventJSON("e-2") + "\n\n");
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(waitUntil([&] { return second->isConnected(); }));
  second->sendEvent(eventJSON("e-3", "agent_response"), "3");
  // e-2 came in the same piece as e-1: delivered at all, it would come before e-3.
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events, (std::vector<std::string>{"e-1", "e-3"}));
}

// Three kinds of bad data: valid JSON that is not an object, an object without its required
// fields, and text that is not JSON. None of them ends the stream.
TEST_F(LedgerStreamClientTest, UndecodableEventsAreLoggedWithoutTheirDataAndDoNotMoveTheResumePoint) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  first->sendEvent(eventJSON("e-1"), "1");
  const std::string array = R"(["secret-value"])";
  const std::string incomplete = R"({"id":"e-2","payload":"secret-value"})";
  first->sendEvent(array, "2");
  first->sendEvent(incomplete);
  first->sendEvent("not json secret-value", "4");
  first->close();
  ASSERT_TRUE(waitForChanges(2));
  EXPECT_EQ(events, std::vector<std::string>{"e-1"});
  // For this array the message reads length=16 id=2. The next frame had no "id:" line of its own,
  // so its message says id=none and does not repeat the 2.
  EXPECT_TRUE(logged("failed to parse SSE chunk: length=" + std::to_string(array.size()) + " id=2"));
  EXPECT_TRUE(logged("failed to parse SSE chunk: length=" + std::to_string(incomplete.size()) + " id=none"));
  for (const auto& message : logs.messages("LedgerStreamClient")) {
    EXPECT_EQ(message.find("secret-value"), std::string::npos) << message;
  }
  timer->advance(nextWait());
  ASSERT_TRUE(waitForChanges(3));
  // The bad frames carried the IDs 2 and 4, but the resume point stays at 1, the last event that
  // was delivered.
  EXPECT_EQ(second->request().queryValue("last_event_id"), "1");
}

TEST_F(LedgerStreamClientTest, ResumeIDWithAControlCharacterStaysOutOfTheHeaders) {
  auto first = backend.expectStream(kStreamPath);
  auto second = backend.expectStream(kStreamPath);
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  // A lone carriage return does not end a line for the client, so everything up to the line feed
  // becomes the event's ID.
  first->send("id: a\rX-Injected: 1\ndata: " + eventJSON("e-1") + "\n\n");
  first->close();
  ASSERT_TRUE(waitForChanges(2));
  timer->advance(nextWait());
  ASSERT_TRUE(waitForChanges(3));
  // The header is left out as a whole and not shortened, so the resume point reaches the backend
  // through the query alone.
  EXPECT_EQ(second->request().header("Last-Event-ID"), std::nullopt);
  EXPECT_EQ(second->request().header("X-Injected"), std::nullopt);
  EXPECT_EQ(second->request().queryValue("last_event_id"), "a\rX-Injected: 1");
}

TEST_F(LedgerStreamClientTest, AnAuthorizeStepThatRefusesItsHeadersFailsTheAttemptUnsent) {
  // The token holds a line break, which the authorize step does not accept. The refusal must
  // surface as a failed attempt with an error text and a retry.
  client.setAuthorizeRequest(TalvoBackend::authorizing(TalvoBackend::betaAuthHeaders("u", std::string("t\r\nX: 1"))));
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  EXPECT_FALSE(changes.back().connected);
  EXPECT_FALSE(changes.back().error.isEmpty());
  // Counts requests of every method and path, so nothing at all has reached the backend.
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(nextWait(), std::chrono::milliseconds(1000)) << "retried after the back-off";
}

TEST_F(LedgerStreamClientTest, RedirectToAnotherOriginIsNotFollowed) {
  // A second backend listens on a port of its own, which makes it another origin. It has a stream
  // ready, so a redirect that was followed would connect and be noticed.
  FakeBackend elsewhere;
  auto stream = elsewhere.expectStream(kStreamPath);
  ScriptedAnswer moved;
  moved.status = 307;
  moved.headers = {{"Location", elsewhere.url() + kStreamPath}};
  backend.answer("GET", kStreamPath, moved);
  client.setAuthorizeRequest([](QNetworkRequest& request) { request.setRawHeader("X-Talvo-Auth-Token", "secret"); });
  client.retain(base());
  ASSERT_TRUE(waitForChanges(1));
  // The failure is the reply's end: nothing can follow the redirect after it.
  EXPECT_FALSE(changes[0].connected);
  EXPECT_FALSE(changes[0].error.isEmpty());
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(LedgerStreamClientTest, AccountGatesTheStream) {
  // A blank ID counts as no account. The first explicit "none" is reported at once, even though no
  // lease exists yet.
  client.setAccountID(std::string(" "));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].connected);
  client.setAccountID(std::nullopt);
  EXPECT_EQ(changes.size(), 1u) << "none again changes nothing";

  client.retain(base());
  drainQueuedWork();
  EXPECT_TRUE(timer->pendingDelays().empty()) << "an explicit account of none keeps it stopped";
  EXPECT_TRUE(backend.requests("GET", kStreamPath).empty());

  auto first = backend.expectStream(kStreamPath);
  // The lease taken above is still held, so naming an account is enough to start the stream.
  client.setAccountID(std::string("a"));
  ASSERT_TRUE(waitUntil([&] { return first->isConnected(); }));
  // Surrounding white space is trimmed before the comparison, so this is account "a" again and
  // nothing restarts.
  client.setAccountID(std::string(" a\n"));
  // A restart would have made the first stream stale and dropped this event.
  first->sendEvent(eventJSON("e-1"));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(backend.requests("GET", kStreamPath).size(), 1u);
  EXPECT_TRUE(first->isConnected());

  auto second = backend.expectStream(kStreamPath);
  client.setAccountID(std::string("b"));
  ASSERT_TRUE(waitUntil([&] { return second->isConnected(); }));
  // The event received before belonged to account "a". A change of account forgets the resume
  // point, hence 30 and not 100.
  EXPECT_EQ(second->request().queryValue("backfill"), "30");
}

}  // namespace
}  // namespace talvo::kit
