/*
 * Runs real sessions against a scripted backend, with the secret store, voice devices and clock
 * replaced by fakes. The fixture installs standing answers and the secret store first; start()
 * then builds a session, which begins its refresh loop unasked. Tests follow it through the
 * requests the backend records, replace single answers with answerOnce, and either advance the
 * clock or call refresh() themselves. Answers arrive asynchronously, so a test waits for a
 * condition before checking, and checks that nothing happened only after answersTakenIn().
 * Sessions share the network, stream, clock and devices, and must be stopped and destroyed before
 * the network goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "SessionTestSupport.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Voice/MacVoiceActions.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"
#include "TalvoMacTestSupport/Voice/FakeVoiceDevices.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::waitUntil;
using platform::Json;
using talvo::testing::answer;
using talvo::testing::FakeBackend;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;

// Used both to script answers and to look up recorded requests, so a changed path stays the same
// on both sides.
constexpr char kContexts[] = "/api/v1/contexts";
constexpr char kSessionHold[] = "/api/v1/away_mode";
constexpr char kSessionHealth[] = "/api/v1/contexts/health";
constexpr char kStream[] = "/api/v1/ledger/stream";

// Builds one live, busy row for each name, in the given order. A delay holds the answer back in
// real time, so a test can act while the request is still out.
ScriptedAnswer healthAnswer(const std::vector<std::string>& names, std::chrono::milliseconds delay = 0ms) {
  Json rows = Json::array();
  for (const auto& name : names) rows.push_back(Json{{"name", name}, {"live", true}, {"state", "busy"}});
  return answer(200, platform::dumpJson(Json{{"contexts", rows}}), delay);
}

/// Whether `wanted` occurs in `paths` in this order, other paths between them.
bool inOrder(const std::vector<std::string>& paths, const std::vector<std::string>& wanted) {
  // Counts how many wanted paths have been matched so far. For wanted contexts, hold, health, the
  // sequence hold, contexts, hold, health skips the first hold, then counts 1, 2, 3 and succeeds.
  // The size check stops reads past the end once all are matched.
  std::size_t next = 0;
  for (const auto& path : paths) {
    if (next < wanted.size() && path == wanted[next]) ++next;
  }
  return next == wanted.size();
}

std::vector<std::string> names(const std::vector<kit::SlowAgentContext>& rows) {
  std::vector<std::string> result;
  for (const auto& row : rows) result.push_back(row.name);
  return result;
}

class SessionTest : public testing::AppTest {
 protected:
  void SetUp() override {
    // Must come before start(): the session reads its host ID from this store while it is being
    // constructed.
    CredentialStore::install(secrets);
    backend.answer("GET", kContexts,
                   answer(200, R"({"active":"talvo","contexts":[{"name":"talvo","live":true}]})"));
    backend.answer("GET", kSessionHold, answer(200, R"({"enabled":false})"));
    backend.answer("GET", kSessionHealth, healthAnswer({"talvo"}));
    backend.answer("POST", "/api/v1/playback/presence", answer(200));
    backend.answer("POST", "/api/v1/playback/lease", answer(200, R"({"recording":[]})"));
    credentials.backendURL = backend.url();
    // The spaces are deliberate: the header checks expect "user-1", so they also cover the
    // trimming.
    credentials.userID = " user-1 ";
    credentials.token = "secret-token";
  }

  // Stops every session, including those a test has already stopped, so stop() must bear being
  // called twice. The sessions go before the network they point to, and the secret store is
  // removed only after work has settled.
  void TearDown() override {
    for (auto& made : sessions) {
      if (made) made->stop();
    }
    sessions.clear();
    network.reset();
    EXPECT_TRUE(testing::workSettled());
    CredentialStore::install(nullptr);
  }

  // The reference stays valid when later calls grow the vector, because only the owning pointers
  // move. If the constructor throws, nothing is added. The callback merely counts rejections; a
  // test that wants the session stopped does it itself.
  Session& start() {
    sessions.push_back(std::make_unique<Session>(credentials, QUrl(QString::fromStdString(backend.url())),
                                                 [this] { ++invalidCalls; },
                                                 testing::fakeSessionEnvironment(network.get(), stream, clock, devices)));
    return *sessions.back();
  }

  /// Waits until the first refresh of the loop has applied its health.
  void firstRefresh(Session& session) {
    // Rows or an error end the wait. A rejected account produces neither, so tests that begin with
    // a 401 wait on invalidCalls instead. A failed assertion here leaves only this helper, and the
    // calling test carries on.
    ASSERT_TRUE(waitUntil([&] { return !session.health().empty() || session.healthError(); }));
  }

  bool answersTakenIn() const { return kit::testing::answersTakenIn(*network); }

  // Leaves out POSTs and the stream, whose timing is independent of the refresh calls being
  // compared.
  std::vector<std::string> requestPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : backend.requests()) {
      if (request.method == "GET" && request.path != kStream) paths.push_back(request.path);
    }
    return paths;
  }

  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  FakeBackend backend;
  std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
  // Moves only when a test advances it, so the refresh loop never wakes by itself.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // Has a clock of its own, so stream timers neither appear among the pending delays of the
  // session clock nor fire when that is advanced.
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  std::shared_ptr<FakeVoiceDevices> devices = std::make_shared<FakeVoiceDevices>();
  Credentials credentials;
  // Declared after the objects the sessions point to, so even without TearDown they would be
  // destroyed first.
  std::vector<std::unique_ptr<Session>> sessions;
  int invalidCalls = 0;
};

TEST_F(SessionTest, StartsWithTheAccountHeadersAndRefreshesPickerHoldAndHealthInOrder) {
  // Registered before the session starts, so that its first stream connection is the one captured.
  auto connection = backend.expectStream(kStream);
  Session& session = start();
  firstRefresh(session);

  // The voice controller fetches the hold on its own too; the refresh's own
  // three calls come in this order.
  EXPECT_TRUE(inOrder(requestPaths(), {kContexts, kSessionHold, kSessionHealth})) << ::testing::PrintToString(requestPaths());
  // The hold may be fetched more than once, but a second health call would mean a second refresh.
  EXPECT_EQ(backend.requests("GET", kSessionHealth).size(), 1u);
  for (const auto& request : backend.requests()) {
    if (request.method != "GET") continue;
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.header("X-Talvo-User-Id"), "user-1");
    EXPECT_EQ(request.header("X-Talvo-Auth-Token"), "secret-token");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
  EXPECT_EQ(names(session.health()), std::vector<std::string>{"talvo"});
  EXPECT_EQ(session.healthError(), std::nullopt);

  // The shared stream follows the account with the same headers.
  ASSERT_TRUE(waitUntil([&] { return connection->isConnected(); }));
  EXPECT_EQ(connection->request().header("X-Talvo-User-Id"), "user-1");
  EXPECT_EQ(connection->request().header("X-Talvo-Auth-Token"), "secret-token");

  // The host ID is made once and is the voice controller's device ID.
  const auto stored = secrets->items().find({QStringLiteral("io.talvo.mac"), QStringLiteral("host-id")});
  ASSERT_NE(stored, secrets->items().end());
  EXPECT_EQ(session.hostID(), stored->second.toStdString());
  ASSERT_TRUE(waitUntil([&] { return !backend.requests("POST", "/api/v1/playback/presence").empty(); }));
  EXPECT_EQ(platform::parseJson(backend.requests("POST", "/api/v1/playback/presence").front().body)["device_id"],
            session.hostID());
  EXPECT_EQ(MacVoiceActions::session, &session);
}

TEST_F(SessionTest, NextRefreshComesTwentySecondsAfterTheFirstEnded) {
  // The real delay of 400 ms keeps the first refresh open while the manual clock jumps ahead.
  backend.answerOnce("GET", kSessionHealth, healthAnswer({"talvo"}, 400ms));
  Session& session = start();
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kSessionHealth).size() == 1; }));
  // Time passing while the first refresh waits does not count.
  clock->advance(15s);
  firstRefresh(session);
  // The loop sleeps again, twenty seconds from the end of the first refresh.
  ASSERT_TRUE(waitUntil([&] {
    // Advancing before the loop has gone to sleep would start its twenty seconds from a later
    // moment, so the pending delay is awaited first.
    const auto delays = clock->pendingDelays();
    return std::find(delays.begin(), delays.end(), 20s) != delays.end();
  }));

  // Had the interval run from the start of the refresh, 15 + 19 = 34 seconds would already have
  // set off a second one. Counted from its end, 19 is one second short.
  clock->advance(19s);
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(backend.requests("GET", kSessionHealth).size(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kSessionHealth).size() == 2; }));
  EXPECT_EQ(backend.requests("GET", kContexts).size(), 2u);
}

TEST_F(SessionTest, FailedHealthEmptiesTheRowsAndTheNextGoodFetchClearsTheError) {
  Session& session = start();
  firstRefresh(session);

  // Applies to one request only; the second refresh below gets the standing good answer again.
  backend.answerOnce("GET", kSessionHealth, answer(503));
  runTask(session.refresh());
  EXPECT_TRUE(session.health().empty());
  EXPECT_EQ(session.healthError(), "Health unavailable: Talvo returned HTTP 503.");

  runTask(session.refresh());
  EXPECT_EQ(names(session.health()), std::vector<std::string>{"talvo"});
  EXPECT_EQ(session.healthError(), std::nullopt);
  // A 503 is an outage and not a verdict on the account, so the handler stays silent.
  EXPECT_EQ(invalidCalls, 0);
}

TEST_F(SessionTest, RejectedHealthReportsTheAccountAndLeavesHealthAsItWas) {
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    invalidCalls = 0;
    Session& session = start();
    firstRefresh(session);
    backend.answerOnce("GET", kSessionHealth, answer(status));
    runTask(session.refresh());
    EXPECT_EQ(invalidCalls, 1);
    // Unlike after a 503, the rows stay and no error is shown: a rejection reaches the handler
    // alone.
    EXPECT_EQ(names(session.health()), std::vector<std::string>{"talvo"});
    EXPECT_EQ(session.healthError(), std::nullopt);
    session.stop();
  }
}

TEST_F(SessionTest, LoopThatMeetsARejectionEndsWithTheSessionItsHandlerStopped) {
  // A standing answer, so the loop's very first refresh is already rejected.
  backend.answer("GET", kSessionHealth, answer(401));
  Session& session = start();
  ASSERT_TRUE(waitUntil([&] { return invalidCalls == 1; }));
  session.stop();  // as the app model does when it starts over

  // Three times the refresh interval, so a loop that was still alive would have asked again.
  clock->advance(60s);
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(backend.requests("GET", kSessionHealth).size(), 1u);
  EXPECT_EQ(invalidCalls, 1);
}

TEST_F(SessionTest, StopWhileTheLoopWaitsForHealthAppliesNothing) {
  for (const int status : {200, 503, 401}) {
    SCOPED_TRACE(status);
    invalidCalls = 0;
    // Each round counts from zero, so a size of 1 below means this round's session has sent its
    // request.
    backend.clearRequests();
    // Each status would leave its own trace if applied: rows for 200, an error for 503, a handler
    // call for 401.
    backend.answerOnce("GET", kSessionHealth, status == 200 ? healthAnswer({"late"}, 300ms) : answer(status, "{}", 300ms));
    Session& session = start();
    ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kSessionHealth).size() == 1; }));
    session.stop();
    // The late answer arrives and is taken in.
    ASSERT_TRUE(answersTakenIn());
    EXPECT_TRUE(session.health().empty());
    EXPECT_EQ(session.healthError(), std::nullopt);
    EXPECT_EQ(invalidCalls, 0);
  }
}

TEST_F(SessionTest, ViewRefreshOutlivingStopAppliesHealthButNeverReportsTheAccount) {
  Session& session = start();
  firstRefresh(session);

  backend.answerOnce("GET", kSessionHealth, healthAnswer({"talvo", "docs"}, 300ms));
  bool done = false;
  // Stands for a refresh begun by a view, outside the session's own loop; stop() treats the two
  // differently.
  kit::detach(&session, [&] { return session.refresh(); });
  QObject::connect(&session, &Session::changed, [&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kSessionHealth).size() == 2; }));
  session.stop();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The loop drops an answer that arrives after stop(), but a refresh called from outside still
  // applies its rows.
  EXPECT_EQ(names(session.health()), (std::vector<std::string>{"talvo", "docs"}));

  Session& second = start();
  firstRefresh(second);
  backend.answerOnce("GET", kSessionHealth, answer(401, "{}", 300ms));
  // Three by now: the first session's loop, its view refresh, and the second session's loop. The
  // clock stands still, so only the detached refresh can make it four.
  const std::size_t before = backend.requests("GET", kSessionHealth).size();
  kit::detach(&second, [&] { return second.refresh(); });
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kSessionHealth).size() == before + 1; }));
  second.stop();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(invalidCalls, 0);

  // Nothing new starts once stopped.
  runTask(second.refresh());
  EXPECT_EQ(backend.requests("GET", kSessionHealth).size(), before + 1);
}

TEST_F(SessionTest, HotKeyTogglesRecordingForTheActiveContextUntilStopped) {
  Session& session = start();
  firstRefresh(session);
  // The recording is made for the active context, so the key is pressed only once the picker knows
  // it.
  ASSERT_TRUE(waitUntil([&] { return session.contexts().active() == std::optional<std::string>("talvo"); }));
  EXPECT_FALSE(session.hotKeyUnavailable());
  ASSERT_NE(devices->hotKey, nullptr);
  EXPECT_TRUE(devices->hotKey->grabbed());

  devices->hotKey->press();
  ASSERT_TRUE(waitUntil([&] { return devices->microphone->startCount == 1; }));
  EXPECT_EQ(session.audio().recordingContext(), std::optional<std::string>("talvo"));

  // Stopped while the recording is still running; the key must be let go even then, and exactly
  // once.
  session.stop();
  EXPECT_FALSE(devices->hotKey->grabbed());
  EXPECT_EQ(devices->hotKey->stopCount, 1);
}

TEST_F(SessionTest, RefusedHotKeyIsReportedWithItsReason) {
  for (const auto reason : {GlobalHotKey::Unavailable::taken, GlobalHotKey::Unavailable::unsupported}) {
    // Set before start(), because the session tries to grab the key as it starts.
    devices->refuseHotKey = reason;
    Session& session = start();
    ASSERT_TRUE(waitUntil([&] { return session.hotKeyUnavailable(); }));
    EXPECT_EQ(session.hotKeyProblem(), reason);
    EXPECT_FALSE(devices->hotKey->grabbed());
    session.stop();
  }
}

TEST_F(SessionTest, StopEndsTheLeasesTheVoiceActionsAndTheStreamsAuthorisation) {
  auto first = backend.expectStream(kStream);
  Session& old = start();
  ASSERT_TRUE(waitUntil([&] { return first->isConnected(); }));
  // Started while the older session still runs: the latest one takes over the voice actions.
  Session& newer = start();
  EXPECT_EQ(MacVoiceActions::session, &newer);

  // An older session stopping late leaves the newer one in place.
  old.stop();
  EXPECT_EQ(MacVoiceActions::session, &newer);
  newer.stop();
  EXPECT_EQ(MacVoiceActions::session, nullptr);

  // A later holder of the stream does not carry the old account.
  auto later = backend.expectStream(kStream);
  // Uses the same stream client but is given no credentials, so an account header on its
  // connection could only be left over from the stopped sessions.
  kit::ContextPickerModel picker(nullptr, &stream);
  picker.startObserving(QUrl(QString::fromStdString(backend.url())),
                        [](QObject*, std::function<void()>) { return QMetaObject::Connection(); });
  ASSERT_TRUE(waitUntil([&] { return later->isConnected(); }));
  EXPECT_EQ(later->request().header("X-Talvo-Auth-Token"), std::nullopt);
  EXPECT_EQ(later->request().header("X-Talvo-User-Id"), std::nullopt);
  // TearDown stops only sessions, so this observer has to be ended here.
  picker.stopObserving();
}

TEST_F(SessionTest, UnreadableHostIDFailsTheSessionBeforeAnythingStarts) {
  // The failure comes out of the constructor, so no session is stored and TearDown has none to
  // stop.
  secrets->failWith(SecretResult::error(5, QStringLiteral("locked")));
  EXPECT_THROW(start(), CredentialError);
  EXPECT_EQ(MacVoiceActions::session, nullptr);
  // Lets a request that had slipped out be recorded before the list is checked for being empty.
  ASSERT_TRUE(answersTakenIn());
  EXPECT_TRUE(requestPaths().empty());
}

}  // namespace
}  // namespace talvo::mac
