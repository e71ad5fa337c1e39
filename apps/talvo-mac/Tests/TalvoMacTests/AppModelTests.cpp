#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "HeldSecretStore.h"
#include "HostManagerTestSupport.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/App/LaunchGate.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMacTestSupport/Host/FakeClaudeSignInProcess.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/UserFacingError.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::waitUntil;
using runtime::RuntimeKeepAliveConfiguration;
using talvo::testing::answer;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;

constexpr char kMe[] = "/api/v1/auth/me";
constexpr char kHealth[] = "/api/v1/contexts/health";

ScriptedAnswer me(const std::string& userID, std::chrono::milliseconds delay = 0ms) {
  return answer(200, R"({"user_id":")" + userID + R"("})", delay);
}

std::string expiredText() { return AppModelTexts::expired; }

class AppModelTest : public testing::HostManagerTest {
 protected:
  void SetUp() override {
    CredentialStore::install(secrets);
    backend.answer("GET", kMe, me("user-1"));
    backend.answer("GET", "/api/v1/contexts", answer(200, R"({"active":"talvo","contexts":[]})"));
    backend.answer("GET", "/api/v1/away_mode", answer(200, R"({"enabled":false})"));
    backend.answer("GET", kHealth, answer(200, R"({"contexts":[{"name":"talvo","live":true}]})"));
    backend.answer("POST", "/api/v1/playback/presence", answer(200));
    stored = Credentials{backend.url(), "user-1", "token-1"};
  }

  void TearDown() override {
    model.reset();
    EXPECT_TRUE(testing::workSettled());
    CredentialStore::install(nullptr);
    HostManagerTest::TearDown();
  }

  AppEnvironment environment() { return appEnvironment(stream, clock, [this] { return stored; }); }

  // A checker on version 1.4.0 whose site offers 2.0.0.
  std::unique_ptr<UpdateChecker> updateCheckerOffering2() {
    backend.answer("GET", "/mac/latest.json", answer(200, R"({"version":"2.0.0"})"));
    UpdateChecker::Options options;
    options.site = [url = QUrl(QString::fromStdString(backend.url()))] { return url; };
    options.current = QStringLiteral("1.4.0");
    options.network = network.get();
    options.clock = std::make_shared<kit::ManualAsyncClock>();
    return std::make_unique<UpdateChecker>(options);
  }

  AppModel& make() {
    model = std::make_unique<AppModel>(environment());
    return *model;
  }

  /// Waits until the validation in flight has ended.
  void settled(AppModel& app) { ASSERT_TRUE(waitUntil([&] { return !app.checkingSession(); })); }

  std::optional<Credentials> keyringCredentials() const {
    const auto item = secrets->items().find({QStringLiteral("io.talvo.mac"), QStringLiteral("credentials")});
    if (item == secrets->items().end()) return std::nullopt;
    return Credentials::fromJson(item->second);
  }

  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  FakeBackend backend;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  Credentials stored;
  std::unique_ptr<AppModel> model;
};

TEST_F(AppModelTest, AKeyringThatDoesNotAnswerHoldsNeitherTheWindowNorTheOrderOfTheLink) {
  const auto held = std::make_shared<testing::HeldSecretStore>(secrets);
  CredentialStore::install(held);
  AppModel& app = make();
  // The backend accepted the link; the host ID read waits for the keyring while this thread goes on.
  ASSERT_TRUE(waitUntil([&] { return held->waiting() > 0; }));
  EXPECT_EQ(backend.requests("GET", kMe).size(), 1u);
  EXPECT_TRUE(app.checkingSession());
  EXPECT_EQ(app.session(), nullptr);
  EXPECT_TRUE(app.host().accountEnvironment().empty());

  held->release();
  settled(app);
  ASSERT_NE(app.session(), nullptr);
  const auto item = secrets->items().find({QStringLiteral("io.talvo.mac"), QStringLiteral("host-id")});
  ASSERT_NE(item, secrets->items().end());
  EXPECT_EQ(app.session()->hostID(), item->second.toStdString());
  EXPECT_FALSE(app.host().accountEnvironment().empty());
}

TEST_F(AppModelTest, SavesWaitForTheKeyringOffTheWindowAndLandInTheirOrder) {
  AppModel& app = make();
  settled(app);
  QPointer<Session> first = app.session();
  ASSERT_FALSE(first.isNull());
  const auto held = std::make_shared<testing::HeldSecretStore>(secrets);
  CredentialStore::install(held);
  // Starting with the link in place: a save in flight is announced before its link.
  std::vector<std::string> publishedTokens{stored.token};
  QObject::connect(&app, &AppModel::changed, [&] {
    if (publishedTokens.empty() || publishedTokens.back() != app.credentials().token) {
      publishedTokens.push_back(app.credentials().token);
    }
  });
  const Credentials earlier{backend.url(), "user-1", "token-2"};
  const Credentials later{backend.url(), "user-1", "token-3"};
  std::vector<std::string> finished;
  kit::detach(&app, [&]() -> QCoro::Task<void> {
    co_await app.update(earlier);
    finished.emplace_back("earlier");
  });
  kit::detach(&app, [&]() -> QCoro::Task<void> {
    co_await app.update(later);
    finished.emplace_back("later");
  });

  // The keyring holds the first write; the window keeps turning and the second save waits its turn.
  ASSERT_TRUE(waitUntil([&] { return held->waiting() > 0; }));
  bool ticked = false;
  QTimer::singleShot(0, &app, [&] { ticked = true; });
  ASSERT_TRUE(waitUntil([&] { return ticked; }));
  EXPECT_EQ(held->waiting(), 1);
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(app.credentials(), stored);
  EXPECT_EQ(app.session(), first.data());
  EXPECT_FALSE(first->isStopped());

  held->release();
  ASSERT_TRUE(waitUntil([&] { return finished.size() == 2; }));
  EXPECT_EQ(finished, (std::vector<std::string>{"earlier", "later"}));
  EXPECT_EQ(publishedTokens, (std::vector<std::string>{"token-1", "token-2", "token-3"}));
  EXPECT_EQ(keyringCredentials(), later);
  EXPECT_EQ(app.credentials(), later);
  settled(app);
  ASSERT_NE(app.session(), nullptr);
  EXPECT_NE(app.session(), first.data());
}

TEST_F(AppModelTest, FirstLaunchWithoutALinkAsksNothing) {
  stored = Credentials{"https://api.talvo.io", "", ""};
  AppModel& app = make();
  EXPECT_FALSE(app.checkingSession());
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(app.session(), nullptr);
  EXPECT_EQ(app.accountError(), std::nullopt);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(app.host().credentials(), stored);
}

TEST_F(AppModelTest, ValidLinkBuildsASessionWithTheAccountEnvironment) {
  AppModel& app = make();
  EXPECT_TRUE(app.checkingSession());
  EXPECT_EQ(app.session(), nullptr);
  settled(app);

  ASSERT_NE(app.session(), nullptr);
  EXPECT_EQ(app.accountError(), std::nullopt);
  const auto request = backend.requests("GET", kMe).at(0);
  EXPECT_EQ(request.header("X-Talvo-User-Id"), "user-1");
  EXPECT_EQ(request.header("X-Talvo-Auth-Token"), "token-1");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);

  const std::string hostID = app.session()->hostID();
  EXPECT_FALSE(hostID.empty());
  EXPECT_EQ(app.host().accountEnvironment(), stored.hostEnvironment(hostID));
  EXPECT_EQ(app.host().accountEnvironment().size(), 5u);
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kHealth).size() == 1; }));
}

TEST_F(AppModelTest, FailedValidationsEndWithTheirText) {
  struct Case {
    const char* name;
    std::string backendURL;
    std::optional<ScriptedAnswer> reply;
    std::optional<std::string> error;
    bool requested;
  };
  const std::string url = backend.url();
  const std::vector<Case> cases = {
      {"401", url, answer(401), expiredText(), true},
      {"403", url, answer(403), expiredText(), true},
      {"500", url, answer(500), "Could not check your session: Talvo returned HTTP 500.", true},
      {"another user", url, me("user-2"), "Could not check your session: The backend answered for another user.",
       true},
      {"plain http elsewhere", "http://example.org", std::nullopt,
       "Could not check your session: The backend URL must use HTTPS, or HTTP to this computer.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.clearRequests();
    if (c.reply) backend.answerOnce("GET", kMe, *c.reply);
    stored = Credentials{c.backendURL, "user-1", "token-1"};
    AppModel& app = make();
    settled(app);
    EXPECT_EQ(app.session(), nullptr);
    EXPECT_EQ(app.accountError(), c.error);
    EXPECT_TRUE(app.host().accountEnvironment().empty());
    EXPECT_EQ(backend.requests("GET", kMe).size(), c.requested ? 1u : 0u);
    model.reset();
  }

  // Incomplete credentials: not linked, nothing asked.
  backend.clearRequests();
  stored = Credentials{backend.url(), "user-1", ""};
  AppModel& app = make();
  EXPECT_FALSE(app.checkingSession());
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(app.accountError(), std::nullopt);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AppModelTest, SupersededValidationPublishesNothing) {
  struct Case {
    const char* name;
    ScriptedAnswer first;
    ScriptedAnswer second;
    bool session;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"late success", me("user-1"), answer(500), false, "Could not check your session: Talvo returned HTTP 500."},
      {"late failure", answer(401), me("user-1"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.clearRequests();
    // The first answer is held back until the second check has ended, however
    // long the machine takes to start that one.
    ScriptedAnswer first = c.first;
    first.gate = std::make_shared<talvo::testing::AnswerGate>();
    backend.answerOnce("GET", kMe, first);
    backend.answerOnce("GET", kMe, c.second);
    AppModel& app = make();
    ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kMe).size() == 1; }));
    app.startSession();
    settled(app);
    ASSERT_EQ(backend.requests("GET", kMe).size(), 2u);
    first.gate->open();
    ASSERT_TRUE(kit::testing::answersTakenIn(*network));
    EXPECT_EQ(app.session() != nullptr, c.session);
    EXPECT_EQ(app.accountError(), c.error);
    EXPECT_FALSE(app.checkingSession());
    model.reset();
  }
}

TEST_F(AppModelTest, RejectedHealthStartsOverAndEndsExpired) {
  AppModel& app = make();
  settled(app);
  ASSERT_NE(app.session(), nullptr);
  QPointer<Session> old = app.session();
  // The loop's first refresh is over before the backend turns the link down.
  ASSERT_TRUE(waitUntil([&] { return !old->health().empty(); }));

  backend.answer("GET", kMe, answer(401));
  backend.answerOnce("GET", kHealth, answer(401));
  runTask(old->refresh());
  EXPECT_TRUE(old.isNull() || old->isStopped());
  settled(app);
  EXPECT_EQ(app.session(), nullptr);
  EXPECT_EQ(app.accountError(), expiredText());
}

TEST_F(AppModelTest, UpdateStoresAndStartsOverButAFailingStoreKeepsTheSession) {
  AppModel& app = make();
  settled(app);
  QPointer<Session> first = app.session();
  ASSERT_FALSE(first.isNull());

  secrets->failWith(SecretResult::error(5, QStringLiteral("locked")));
  EXPECT_THROW(runTask(app.update(Credentials{backend.url(), "user-1", "token-2"})), CredentialError);
  EXPECT_EQ(app.session(), first.data());
  EXPECT_EQ(app.credentials(), stored);
  EXPECT_FALSE(first->isStopped());

  // The same credentials again still start over.
  secrets->failWith(std::nullopt);
  int changes = 0;
  QObject::connect(&app, &AppModel::changed, [&] { ++changes; });
  runTask(app.update(stored));
  // The change in flight, then the link in place with the change ended.
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(app.changingAccount());
  EXPECT_TRUE(first->isStopped());
  EXPECT_TRUE(app.checkingSession());
  EXPECT_EQ(keyringCredentials(), stored);
  settled(app);
  ASSERT_NE(app.session(), nullptr);
  EXPECT_NE(app.session(), first.data());
  // The stopped session is deleted later, on a turn of the event loop.
  kit::testing::flushEvents();
  EXPECT_TRUE(first.isNull());
}

TEST_F(AppModelTest, UnlinkClearsTheLinkOnSuccessOrExpiryAndKeepsTheHostID) {
  for (const int status : {204, 401}) {
    SCOPED_TRACE(status);
    stored = Credentials{backend.url(), "user-1", "token-1"};
    AppModel& app = make();
    settled(app);
    const std::string hostID = app.session()->hostID();
    backend.answerOnce("DELETE", "/api/v1/desktop/" + hostID, answer(status, ""));

    runTask(app.unlink());
    const auto request = backend.requests("DELETE", "/api/v1/desktop/" + hostID);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].header("X-Talvo-Auth-Token"), "token-1");
    EXPECT_EQ(app.credentials(), (Credentials{backend.url(), "", ""}));
    EXPECT_EQ(keyringCredentials(), (Credentials{backend.url(), "", ""}));
    EXPECT_EQ(app.session(), nullptr);
    EXPECT_FALSE(app.checkingSession());
    EXPECT_EQ(app.accountError(), std::nullopt);
    EXPECT_EQ(CredentialStore::hostID(), hostID);
    model.reset();
    backend.clearRequests();
  }
}

TEST_F(AppModelTest, ALinkSavedWhileAnUnlinkWaitsForTheBackendStays) {
  AppModel& app = make();
  settled(app);
  const std::string hostID = app.session()->hostID();
  const std::string deletePath = "/api/v1/desktop/" + hostID;
  backend.answerOnce("DELETE", deletePath, answer(204, "", 300ms));
  bool unlinked = false;
  kit::detach(&app, [&app, &unlinked]() -> QCoro::Task<void> {
    co_await app.unlink();
    unlinked = true;
  });
  ASSERT_TRUE(waitUntil([&] { return !backend.requests("DELETE", deletePath).empty(); }));

  const Credentials saved{backend.url(), "user-1", "token-2"};
  runTask(app.update(saved));
  ASSERT_TRUE(waitUntil([&] { return unlinked; }));
  ASSERT_TRUE(testing::workSettled(network.get()));
  EXPECT_EQ(app.credentials(), saved);
  EXPECT_EQ(keyringCredentials(), saved);
}

TEST_F(AppModelTest, UnlinkRefusedKeepsEverything) {
  AppModel& app = make();
  settled(app);
  Session* session = app.session();
  backend.answerOnce("DELETE", "/api/v1/desktop/" + session->hostID(), answer(403));
  try {
    runTask(app.unlink());
    ADD_FAILURE() << "unlink went through";
  } catch (const kit::TalvoHTTPError& error) {
    EXPECT_EQ(error.statusCode(), 403);
  }
  EXPECT_EQ(app.credentials(), stored);
  EXPECT_EQ(app.session(), session);
  EXPECT_FALSE(session->isStopped());
}

TEST_F(AppModelTest, UnlinkRefusesABackendThatMayNotCarryTheToken) {
  stored = Credentials{"http://example.org", "user-1", "token-1"};
  AppModel& app = make();
  settled(app);
  backend.clearRequests();
  try {
    runTask(app.unlink());
    ADD_FAILURE() << "unlink went through";
  } catch (const platform::UserFacingError& error) {
    EXPECT_EQ(error.sentence(), "The backend URL must use HTTPS, or HTTP to this computer.");
  }
  EXPECT_EQ(app.credentials(), stored);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AppModelTest, UnlinkWithABackendURLThatDoesNotParseChangesNothing) {
  for (const char* url : {"", " \n", "http://exa mple.org", "not a url"}) {
    SCOPED_TRACE(url);
    stored = Credentials{url, "user-1", "token-1"};
    AppModel& app = make();
    const auto keyring = keyringCredentials();
    backend.clearRequests();
    runTask(app.unlink());
    EXPECT_EQ(app.credentials(), stored);
    EXPECT_EQ(keyringCredentials(), keyring);
    EXPECT_TRUE(backend.requests().empty());
    model.reset();
  }
}

TEST_F(AppModelTest, SetupGuideReadsTheCurrentSession) {
  AppModel& app = make();
  EXPECT_EQ(app.setupSession(), nullptr);
  settled(app);
  ASSERT_NE(app.setupSession(), nullptr);

  runTask(app.setupSession()->refresh());
  ASSERT_EQ(app.setupSession()->health().size(), 1u);
  runTask(app.setup().refresh(app.setupSession()));
  ASSERT_TRUE(app.setup().state().has_value());
  EXPECT_EQ(app.setup().facts().health.size(), 1u);

  app.startSession();
  EXPECT_EQ(app.setupSession(), nullptr);
}

QCoro::Task<std::string> statusText(bool loggedIn) { co_return loggedIn ? R"({"loggedIn":true})" : ""; }

QCoro::Task<void> startInto(HostManager* host, std::optional<bool>* result) {
  ContextStartOptions options;
  options.name = "a";
  const bool ok = co_await host->start(std::move(options));
  *result = ok;
}

TEST_F(AppModelTest, AStartThatFindsClaudeSignedOutWaitsOnTheAccountsSignIn) {
  script = std::make_shared<FakeHostRuntime::Script>([first = std::make_shared<bool>(true)](const FakeHostRuntime::Call& call) {
    if (std::exchange(*first, false)) throw runtime::RuntimeAuthenticationRequired();
    return "Started " + call.name + ".";
  });
  AppEnvironment e = environment();
  const auto loggedIn = std::make_shared<bool>(false);
  e.claudeRun = [loggedIn](runtime::RuntimeCommand) { return statusText(*loggedIn); };
  std::vector<std::shared_ptr<FakeClaudeSignInProcess>> processes;
  e.claudeProcess = [&processes](const std::string&) {
    processes.push_back(std::make_shared<FakeClaudeSignInProcess>());
    return processes.back();
  };
  model = std::make_unique<AppModel>(std::move(e));
  AppModel& app = *model;
  settled(app);

  std::optional<bool> started;
  kit::detach(&app.host(), [&app, &started] { return startInto(&app.host(), &started); });
  ASSERT_TRUE(waitUntil([&] { return app.host().claudeSignIn() != nullptr; }));
  // One attempt, shown wherever the account is: the settings and the setup guide too.
  EXPECT_EQ(app.host().claudeSignIn(), app.claudeAccount().signIn());
  EXPECT_TRUE(app.claudeAccount().isSigningIn());
  app.claudeAccount().startSignIn();
  EXPECT_EQ(processes.size(), 1u);

  *loggedIn = true;
  processes.front()->finish(0);
  ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
  EXPECT_TRUE(*started);
  EXPECT_EQ(app.host().lastOutput(), "Started a.");
  EXPECT_EQ(app.claudeAccount().signIn()->phase(), ClaudeSignInDriver::Phase::signedIn());
}

TEST_F(AppModelTest, LaunchStartsTheUpdateChecker) {
  auto checker = updateCheckerOffering2();
  AppEnvironment e = environment();
  e.updates = checker.get();
  model = std::make_unique<AppModel>(std::move(e));

  EXPECT_TRUE(checker->isStarted());
  ASSERT_TRUE(waitUntil([&] { return checker->available().has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return model->host().tools().has_value(); }));
  EXPECT_EQ(checker->available(), QStringLiteral("2.0.0"));
  settled(*model);
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(backend.requests("GET", "/mac/latest.json").size(), 1u);

  // The loop sleeps until its checker goes.
  model.reset();
  checker.reset();
  EXPECT_TRUE(testing::workSettled());
}

TEST_F(AppModelTest, LaunchGateHoldsTheCheckAndTheUpdatesAndKeepsWhatTheUserDidMeanwhile) {
  auto checker = updateCheckerOffering2();
  LaunchGate gate(std::make_shared<kit::ManualAsyncClock>());
  AppEnvironment e = environment();
  e.updates = checker.get();
  e.launch = &gate;
  model = std::make_unique<AppModel>(std::move(e));

  // The first screen shows the check as running, but nothing is asked yet,
  // and the command-line tools are not looked up.
  EXPECT_TRUE(model->checkingSession());
  EXPECT_FALSE(checker->isStarted());
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_TRUE(backend.requests("GET", kMe).empty());
  EXPECT_EQ(bundledLookups, 0);
  EXPECT_FALSE(model->host().tools().has_value());

  // A link saved before the gate opens is the one checked, once.
  backend.answer("GET", kMe, me("user-2"));
  const Credentials saved{backend.url(), "user-2", "token-2"};
  runTask(model->update(saved));
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_TRUE(backend.requests("GET", kMe).empty());

  gate.open();
  settled(*model);
  ASSERT_NE(model->session(), nullptr);
  EXPECT_EQ(model->accountError(), std::nullopt);
  EXPECT_EQ(model->credentials(), saved);
  const auto checks = backend.requests("GET", kMe);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks.at(0).header("X-Talvo-Auth-Token"), "token-2");
  EXPECT_TRUE(checker->isStarted());
  ASSERT_TRUE(waitUntil([&] { return checker->available().has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return model->host().tools().has_value(); }));

  model.reset();
  checker.reset();
  EXPECT_TRUE(testing::workSettled());
}

TEST_F(AppModelTest, PartialDownloadsAnEarlierRunLeftGoOnceTheWindowIsUp) {
  const std::filesystem::path folder = profile.cacheHome() / "Talvo" / "agent-images";
  std::filesystem::create_directories(folder);
  const std::string digest(64, 'a');
  const std::filesystem::path leftover = folder / ("." + digest + ".png.0b6c1e5e-2c8a-4d0e-9c43-0a4f4f1f7a11.tmp");
  const std::filesystem::path cached = folder / (digest + ".png");
  for (const auto& path : {leftover, cached}) std::ofstream(path) << "bytes";
  LaunchGate gate(std::make_shared<kit::ManualAsyncClock>());
  AppEnvironment e = environment();
  e.session.cache = AttachmentCache(QString::fromStdString(folder.string()));
  e.launch = &gate;
  model = std::make_unique<AppModel>(std::move(e));

  // No download asks for it.
  gate.open();
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(leftover); }));
  EXPECT_TRUE(std::filesystem::exists(cached));
  settled(*model);
}

class AppModelKeepAliveTest : public AppModelTest {
 protected:
  AppModelKeepAliveTest() { manage = true; }
  std::optional<RuntimeKeepAliveConfiguration> keepAliveRecord() const {
    const auto file = RuntimeKeepAliveConfiguration::file(profile.home().string());
    if (!std::filesystem::exists(file)) return std::nullopt;
    return runtime::RuntimeFiles::read<RuntimeKeepAliveConfiguration>(file);
  }
};

TEST_F(AppModelKeepAliveTest, PendingValidationKeepsTheAgentAndARejectionTurnsItOff) {
  AppModel& app = make();
  settled(app);
  ASSERT_TRUE(waitUntil([&] { return app.host().keepAlive().isLooping(); }));
  ASSERT_EQ(keepAliveRecord().value().enabled, true);

  // Checking again (offline, say): the agent keeps what it has.
  auto rejection = answer(401, "{}");
  rejection.gate = std::make_shared<talvo::testing::AnswerGate>();
  backend.answer("GET", kMe, rejection);
  const std::size_t checks = backend.requests("GET", kMe).size();
  app.startSession();
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kMe).size() == checks + 1; }));
  ASSERT_TRUE(app.checkingSession());
  EXPECT_EQ(keepAliveRecord().value().enabled, true);

  rejection.gate->open();
  settled(app);
  EXPECT_EQ(app.accountError(), expiredText());
  EXPECT_EQ(keepAliveRecord().value().enabled, false);
}

}  // namespace
}  // namespace talvo::mac
