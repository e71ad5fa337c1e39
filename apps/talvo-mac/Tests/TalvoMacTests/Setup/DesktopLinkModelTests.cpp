/*
 * Drives the pairing model against a fake backend, a fake keyring and a clock moved by hand, and
 * checks what it sends and which state it ends in. A run starts with start(), which creates a
 * code, and then polls every two seconds of the manual clock until an approval, an expiry, a
 * failed answer or stop() ends it. Network answers arrive in real time, so tests first advance the
 * clock and then wait until answers are taken in before they count requests. Showing that nothing
 * more is sent needs both steps: time for several polls, then that wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DesktopLinkTestSupport.h"
#include "HeldSecretStore.h"
#include "TalvoMac/Platform/ComputerName.h"
#include "TalvoPlatform/Json.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
using testing::answer;
using testing::kPairCodes;
using testing::kPoll;

class DesktopLinkModelTest : public testing::DesktopLinkTest {};

TEST_F(DesktopLinkModelTest, CreatesACodeWithoutAccountHeadersThenPollsEveryTwoSeconds) {
  const struct {
    QString version;
    std::string sent;
  } cases[] = {{QStringLiteral("0.1.0"), "0.1.0"}, {QString(), "development"}};
  // Both passes share one fixture, so `codesMade` runs on: the first code is 111111 with secret-1,
  // the second 122222 with secret-2. The expectations are worked out from the counter for that
  // reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    backend.clearRequests();
    // The environment reads this through a lambda, so it has to be set before the link asks for
    // it. An empty version is sent as "development".
    appVersion = c.version;
    DesktopLinkModel& link = makeLink();
    link.start();
    ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
    EXPECT_EQ(link.pair()->code, std::to_string(100000 + codesMade * 11111));
    EXPECT_EQ(link.error(), std::nullopt);

    const auto create = backend.requests("POST", kPairCodes).at(0);
    const auto body = platform::parseJson(create.body);
    EXPECT_EQ(body.at("hostname"), "Ada’s Workstation");
    EXPECT_EQ(body.at("host_id"), CredentialStore::hostID());
    EXPECT_EQ(body.at("app_version"), c.sent);
    EXPECT_EQ(create.header("Content-Type"), "application/json");
    // Pair creation happens before there is an account, so no header of the app's own may go
    // along, in whatever letter case.
    for (const auto& [name, value] : create.headers) EXPECT_FALSE(QString::fromStdString(name).startsWith(u"X-Talvo", Qt::CaseInsensitive)) << name;

    // One millisecond short of the interval. Waiting for outstanding answers afterwards makes the
    // zero count mean that no poll was sent, not that one is still on its way.
    clock->advance(1999ms);
    ASSERT_TRUE(answersTakenIn());
    EXPECT_EQ(polls(), 0u);
    ASSERT_TRUE(pollOnce());
    ASSERT_TRUE(pollOnce());
    const auto sent = backend.requests("GET", kPoll);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& poll : sent) {
      // The poll is identified by the code's own secret alone; user ID and token must be absent.
      EXPECT_EQ(poll.header("X-Talvo-Pair-Secret"), "secret-" + std::to_string(codesMade));
      EXPECT_EQ(poll.header("X-Talvo-User-Id"), std::nullopt);
      EXPECT_EQ(poll.header("X-Talvo-Auth-Token"), std::nullopt);
    }
    // Ends this pass's job, or it would go on polling on the shared clock and spoil the next
    // pass's counts.
    link.stop();
  }
}

TEST_F(DesktopLinkModelTest, AKeyringThatDoesNotAnswerHoldsTheCodeNotTheWindow) {
  // Wraps the fixture's keyring and holds back its answers until release(), so the test can look
  // at the model while a lookup hangs.
  const auto held = std::make_shared<testing::HeldSecretStore>(secrets);
  CredentialStore::install(held);
  // The name comes from the one lookup this process makes.
  ComputerName::replaceLookUp([] { return QStringLiteral("Looked-up Box"); });
  DesktopLinkModel::Environment environment = linkEnvironment();
  // Without a host name function the model falls back to the ComputerName lookup replaced above.
  environment.hostname = {};
  links.push_back(std::make_unique<DesktopLinkModel>(appModel(), environment));
  DesktopLinkModel& link = *links.back();
  link.start();
  // Reaching this point at all shows that start() did not block the calling thread. The request
  // has to wait, because its body carries the host ID from the keyring.
  ASSERT_TRUE(waitUntil([&] { return held->waiting() > 0; }));
  EXPECT_EQ(creations(), 0u);
  EXPECT_EQ(link.pair(), std::nullopt);

  held->release();
  ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
  const auto body = platform::parseJson(backend.requests("POST", kPairCodes).at(0).body);
  EXPECT_EQ(body.at("hostname"), "Looked-up Box");
  EXPECT_EQ(body.at("host_id"), CredentialStore::hostID());
  EXPECT_EQ(link.hostname(), QStringLiteral("Looked-up Box"));
  link.stop();
  // The lookup is shared by the whole process, so the replacement is removed for later tests.
  ComputerName::replaceLookUp({});
}

TEST_F(DesktopLinkModelTest, ApprovalSavesTheLinkWithTheURLAsStoredAndEndsPolling) {
  // The spaces, slash and line break must not hinder the requests, yet the address has to be saved
  // exactly as it was stored, not in its tidied form.
  stored.backendURL = "  " + backend.url() + "/ \n";
  DesktopLinkModel& link = makeLink();
  link.start();
  ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
  // Approved without a user ID is still pending.
  backend.answerOnce("GET", kPoll, answer(200, R"({"status":"approved","token":"tok-9"})"));
  ASSERT_TRUE(pollOnce());
  EXPECT_EQ(link.receivedCredentials(), std::nullopt);

  backend.answerOnce("GET", kPoll, answer(200, R"({"status":"approved","token":"tok-9","user_id":"user-7"})"));
  // After an approval no further wait begins, so pollOnce() needs this condition to know that the
  // answer was taken in.
  ASSERT_TRUE(pollOnce([&] { return appModel().credentials().token == "tok-9"; }));
  const Credentials expected{stored.backendURL, "user-7", "tok-9"};
  EXPECT_EQ(appModel().credentials(), expected);
  // Checked in both places, since the app model's copy could change without the keyring having
  // been written.
  EXPECT_EQ(keyringCredentials(), expected);
  EXPECT_EQ(link.receivedCredentials(), std::nullopt);
  EXPECT_EQ(link.error(), std::nullopt);
  EXPECT_FALSE(link.expired());
  // The app model checks the new link.
  EXPECT_TRUE(appModel().checkingSession() || appModel().session());

  clock->advance(10s);
  ASSERT_TRUE(answersTakenIn());
  // The incomplete approval and the complete one make two. The ten seconds since would have
  // allowed five more.
  EXPECT_EQ(polls(), 2u);
}

TEST_F(DesktopLinkModelTest, ExpiryEndsPollingInTheExpiredState) {
  SCOPED_TRACE("the backend says so");
  {
    DesktopLinkModel& link = makeLink();
    link.start();
    ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
    backend.answerOnce("GET", kPoll, answer(200, R"({"status":"expired"})"));
    ASSERT_TRUE(pollOnce([&] { return link.expired(); }));
    EXPECT_TRUE(link.expired());
    // The pair is kept on expiry, and the expired flag alone tells the screen to hide the code.
    EXPECT_TRUE(link.pair().has_value());
    clock->advance(10s);
    ASSERT_TRUE(answersTakenIn());
    EXPECT_EQ(polls(), 1u);
    link.stop();
  }
  SCOPED_TRACE("this computer's clock passes the expiry");
  {
    backend.clearRequests();
    // Counts from the clock's present, which the first half has already moved, so these codes
    // really last three seconds.
    answerCodes(3s);
    DesktopLinkModel& link = makeLink();
    link.start();
    ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
    ASSERT_TRUE(pollOnce());  // at +2 s, before the expiry
    EXPECT_FALSE(link.expired());
    // Now four seconds in, past the three-second expiry. The second poll still goes out and is
    // answered as pending, and only then does the model compare the clock.
    clock->advance(2s);
    ASSERT_TRUE(waitUntil([&] { return link.expired(); }));
    EXPECT_EQ(polls(), 2u);  // the last one went out before the check
    link.stop();
  }
}

// The model treats an unreadable expiry as already passed, so it cannot poll without end. The code
// is still kept.
TEST_F(DesktopLinkModelTest, AnExpiryThatDoesNotParseExpiresAtOnceWithoutAPoll) {
  backend.answerOnce("POST", kPairCodes,
                     answer(200, R"({"code":"123456","qr_payload":"x","poll_secret":"s","expires_at":"in five minutes"})"));
  DesktopLinkModel& link = makeLink();
  link.start();
  ASSERT_TRUE(waitUntil([&] { return link.expired(); }));
  EXPECT_EQ(link.pair()->code, "123456");
  clock->advance(10s);
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(polls(), 0u);
}

TEST_F(DesktopLinkModelTest, ARefusedConnectionWaitsForItToReturn) {
  DesktopLinkModel& link = makeLink();
  link.start();
  ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
  // Redirects polls to a closed port, so the failure is a refused connection and not an HTTP
  // status.
  refusing.refusing = true;
  const std::size_t before = polls();
  clock->advance(2s);
  ASSERT_TRUE(waitUntil([&] { return link.error().has_value(); }));
  EXPECT_EQ(link.error(), "Waiting for the connection to return…");
  EXPECT_EQ(polls(), before);  // it never reached the backend
  clock->advance(2s);
  ASSERT_TRUE(answersTakenIn());
  // A pending delay shows that the model is waiting for another try: a lost connection does not
  // end the job, unlike a failed answer.
  ASSERT_TRUE(waitUntil([&] { return !clock->pendingDelays().empty(); }));
  EXPECT_EQ(link.error(), "Waiting for the connection to return…");

  refusing.refusing = false;
  ASSERT_TRUE(pollOnce());
  // The first answer that gets through clears the message, with the same code still in use.
  EXPECT_EQ(link.error(), std::nullopt);
  EXPECT_FALSE(link.expired());
  link.stop();
}

TEST_F(DesktopLinkModelTest, AFailedAnswerStopsPollingAndKeepsTheCode) {
  const struct {
    const char* name;
    talvo::testing::ScriptedAnswer reply;
    std::string error;
  } cases[] = {
      {"404", answer(404), "Talvo returned HTTP 404."},
      {"no status", answer(200, R"({"token":"tok"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exactly one poll, so the requests of the previous case are dropped first.
    backend.clearRequests();
    DesktopLinkModel& link = makeLink();
    link.start();
    ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
    backend.answerOnce("GET", kPoll, c.reply);
    ASSERT_TRUE(pollOnce([&] { return link.error().has_value(); }));
    ASSERT_TRUE(link.error().has_value());
    // An empty expectation means that the wording is left open; the case still requires some
    // error.
    if (!c.error.empty()) {
      EXPECT_EQ(link.error(), c.error);
    }
    // An answer did arrive, so it must not be reported as a lost connection, which would promise
    // further tries.
    EXPECT_NE(link.error(), "Waiting for the connection to return…");
    EXPECT_TRUE(link.pair().has_value());
    EXPECT_FALSE(link.expired());
    clock->advance(10s);
    ASSERT_TRUE(answersTakenIn());
    EXPECT_EQ(polls(), 1u);
  }
}

TEST_F(DesktopLinkModelTest, BackendURLsThatMayNotCarryTheTokenSendNothing) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"   ", "Enter a valid backend URL in Advanced sign-in."},
      {"", "Enter a valid backend URL in Advanced sign-in."},
      {"http://exa mple.com", "Enter a valid backend URL in Advanced sign-in."},
      {"http://example.com", "The backend URL must use HTTPS, or HTTP to this computer."},
      {"ftp://127.0.0.1", "The backend URL must use HTTPS, or HTTP to this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    stored.backendURL = c.url;
    // Makes the next makeLink() build an app model that starts from the new address. The links
    // were built on the old app model, so they are cleared at the end of each pass, before it
    // goes.
    app.reset();
    DesktopLinkModel& link = makeLink();
    link.start();
    ASSERT_TRUE(waitUntil([&] { return link.error().has_value(); }));
    EXPECT_EQ(link.error(), c.error);
    EXPECT_EQ(link.pair(), std::nullopt);
    links.clear();
  }
  ASSERT_TRUE(answersTakenIn());
  // Requests are not cleared between the cases, so this one count covers all five.
  EXPECT_EQ(creations(), 0u);
}

TEST_F(DesktopLinkModelTest, CreationFailuresShowTheirSentenceWithoutACode) {
  SCOPED_TRACE("the backend refuses");
  {
    backend.answerOnce("POST", kPairCodes, answer(500));
    DesktopLinkModel& link = makeLink();
    link.start();
    ASSERT_TRUE(waitUntil([&] { return link.error().has_value(); }));
    EXPECT_EQ(link.error(), "Talvo returned HTTP 500.");
    EXPECT_EQ(link.pair(), std::nullopt);
  }
  SCOPED_TRACE("the host ID cannot be read");
  {
    backend.clearRequests();
    SecretResult locked;
    locked.status = SecretResult::Status::error;
    locked.code = 2;
    locked.message = QStringLiteral("The keyring is locked.");
    // From here on keyring reads fail, so the host ID is not available and the creation request
    // must not be sent at all.
    secrets->failWith(locked);
    DesktopLinkModel& link = makeLink();
    link.start();
    ASSERT_TRUE(waitUntil([&] { return link.error().has_value(); }));
    EXPECT_THAT(*link.error(), ::testing::HasSubstr("The keyring is locked."));
    EXPECT_EQ(creations(), 0u);
    // The fake is shared with the rest of the fixture, so it is set to work again.
    secrets->failWith(std::nullopt);
  }
}

TEST_F(DesktopLinkModelTest, ANewCodeDropsTheOldJobsLateAnswer) {
  DesktopLinkModel& link = makeLink();
  link.start();
  ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
  const std::string first = link.pair()->code;
  // The answer is delayed in real time, which leaves room to start the second job while this poll
  // is still open.
  backend.answerOnce("GET", kPoll, answer(200, R"({"status":"expired"})", 300ms));
  // Counted before the poll can go out: under load it may arrive before a later count.
  const std::size_t before = backend.requests().size();
  clock->advance(2s);
  ASSERT_TRUE(backend.waitForRequests(before + 1));
  // A second start() replaces the running job. If the old one's late "expired" still counted, the
  // new code would be marked as expired at once.
  link.start();
  ASSERT_TRUE(waitUntil([&] { return link.pair() && link.pair()->code != first; }));
  ASSERT_TRUE(answersTakenIn());  // the old answer has arrived and been taken in
  EXPECT_FALSE(link.expired());
  EXPECT_EQ(link.error(), std::nullopt);
  // Only the new job polls from here on, with the new code's secret.
  backend.clearRequests();
  ASSERT_TRUE(pollOnce());
  const auto sent = backend.requests("GET", kPoll);
  ASSERT_EQ(sent.size(), 1u);
  // The second code made carries secret-2, so a leftover poll of the first job would show up here
  // as secret-1.
  EXPECT_EQ(sent[0].header("X-Talvo-Pair-Secret"), "secret-2");
  link.stop();
}

TEST_F(DesktopLinkModelTest, StoppingMidPollSendsNothingMoreAndDoesNotExpire) {
  DesktopLinkModel& link = makeLink();
  link.start();
  ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
  backend.answerOnce("GET", kPoll, answer(200, R"({"status":"expired"})", 200ms));
  clock->advance(2s);
  ASSERT_TRUE(waitUntil([&] { return polls() == 1; }));
  // Stopped while the "expired" answer is still on its way, so that answer has to be dropped on
  // arrival.
  link.stop();
  ASSERT_TRUE(answersTakenIn());
  // Ten minutes exceed both the poll interval and the five-minute life of the code, so a job still
  // alive would either poll or expire.
  clock->advance(10min);
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(polls(), 1u);
  EXPECT_FALSE(link.expired());
}

TEST_F(DesktopLinkModelTest, AFailedSaveKeepsTheCredentialsForALaterSave) {
  DesktopLinkModel& link = makeLink();
  link.start();
  ASSERT_TRUE(waitUntil([&] { return link.pair().has_value(); }));
  SecretResult locked;
  locked.status = SecretResult::Status::error;
  locked.code = 2;
  locked.message = QStringLiteral("The keyring is locked.");
  secrets->failWith(locked);
  backend.answerOnce("GET", kPoll, answer(200, R"({"status":"approved","token":"tok-9","user_id":"user-7"})"));
  // The keyring answers off the GUI thread: the credentials show first, the failure when it comes.
  ASSERT_TRUE(pollOnce([&] { return link.error().has_value(); }));
  EXPECT_EQ(link.error(), "Could not save to keyring: The keyring is locked.");
  const Credentials expected{backend.url(), "user-7", "tok-9"};
  // The approval cannot be fetched again, so the model keeps the credentials when the keyring
  // refuses them. The app model stays on its stored ones until a save succeeds.
  EXPECT_EQ(link.receivedCredentials(), expected);
  EXPECT_EQ(appModel().credentials(), stored);
  clock->advance(10s);
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(polls(), 1u);

  secrets->failWith(std::nullopt);
  // Saves what was kept without asking the backend again: the poll count stays at one, and the
  // held credentials are cleared only now.
  kit::testing::runTask(link.saveReceivedCredentials());
  EXPECT_EQ(link.receivedCredentials(), std::nullopt);
  EXPECT_EQ(appModel().credentials(), expected);
  EXPECT_EQ(keyringCredentials(), expected);
  EXPECT_EQ(polls(), 1u);
}

}  // namespace
}  // namespace talvo::mac
