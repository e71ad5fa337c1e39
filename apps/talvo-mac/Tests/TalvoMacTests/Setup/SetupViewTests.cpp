// The setup window over a real app model: the refresh task's rhythm in both
// run modes, hiding ends it, the session's conversation feeds the setup
// model's notes and the permission card, and the actions reach the models.
#include <QApplication>
#include <QFuture>
#include <QPromise>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QShowEvent>
#include <QtTest/qtestspontaneevent.h>

#include <QCoro/QCoroFuture>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../AccessibleTestSupport.h"
#include "../ConversationTestSupport.h"
#include "../HostManagerTestSupport.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Setup/SetupContent.h"
#include "TalvoMac/Setup/SetupPermissionCard.h"
#include "TalvoMac/Setup/SetupView.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Host/FakeClaudeSignInProcess.h"
#include "TalvoMacTestSupport/Platform/FakeLoginItem.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoMacTestSupport/Voice/FakeVoiceDevices.h"
#include "TalvoPlatform/Iso8601.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using platform::Json;
using talvo::testing::answer;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;

// Fixture for one setup window over one app model. A test first sets the stored credentials,
// defaults and Claude status it needs, then calls make(), then shown() or shownAt(); the model and
// the view read these members through lambdas and pointers, so the fixture's members must outlive
// both.
class SetupViewTest : public testing::HostManagerTest {
 protected:
  // The stored credentials have a server but no user or token, so make() gives a model without a
  // session unless a test replaces them first. The backend's answers are ready before any model
  // can ask for them.
  void SetUp() override {
    CredentialStore::install(secrets);
    backend.answer("GET", "/api/v1/auth/me", answer(200, R"({"user_id":"user-1"})"));
    backend.answer("GET", "/api/v1/contexts", answer(200, R"({"active":"talvo","contexts":[]})"));
    backend.answer("GET", "/api/v1/away_mode", answer(200, R"({"enabled":false})"));
    backend.answer("GET", "/api/v1/contexts/health", answer(200, R"({"contexts":[{"name":"talvo","live":true}]})"));
    backend.answer("POST", "/api/v1/playback/presence", answer(200));
    backend.answer("GET", testing::kLedgerPath, answer(200, "[]"));
    stored = Credentials{"https://api.talvo.io", "", ""};
  }

  // The order matters: a sign-in still running is cancelled while its model exists, the view goes
  // before the model it points into, and the event loop turns after each so that suspended work
  // can end. Only then is the secret store taken away.
  void TearDown() override {
    if (model && model->claudeAccount().signIn()) model->claudeAccount().signIn()->cancel();
    view.reset();
    spinEventLoop(30ms);
    model.reset();
    spinEventLoop(50ms);
    CredentialStore::install(nullptr);
    HostManagerTest::TearDown();
  }

  // Returns once the session check and the host's first resolution are over, so counters read
  // after it are steady baselines for the test.
  AppModel& make() {
    AppEnvironment e;
    // The defaults belong to the fixture, so the shared pointer gets a deleter that does nothing.
    // Tests can write them before make() and read back what the model stored.
    e.defaults = std::shared_ptr<Defaults>(&defaults, [](Defaults*) {});
    e.host = options();
    // Each look-up for tools is counted, which lets a test prove that a refresh did none.
    e.host.discoverTools = [this]() -> QCoro::Task<HostTools> {
      ++discoveries;
      HostTools tools;
      tools.paths["claude"] = claude().string();
      co_return tools;
    };
    e.claudeRun = [this](runtime::RuntimeCommand command) -> QCoro::Task<std::string> {
      // The version question is answered before the counter, so statusReads counts the status
      // commands alone. The arguments must not be empty, as front() is read unchecked.
      if (command.arguments.front() == "--version") co_return std::string("1.0.42 (Claude Code)");
      ++statusReads;
      // The read is counted before it waits, so a held read already shows in statusReads. The wait
      // is on a copy of the future, and one future can hold back several reads.
      if (statusHeld) co_await QFuture<void>(*statusHeld);
      std::string output = claudeStatus;  // co_return of a member would move out of it
      co_return output;
    };
    e.claudeProcess = [this](const std::string&) {
      // The fixture keeps its own pointer to each process it hands out, so a test can write output
      // to the latest one and end it.
      signInProcesses.push_back(std::make_shared<FakeClaudeSignInProcess>());
      return std::shared_ptr<ClaudeSignInProcess>(signInProcesses.back());
    };
    // A clock of its own, which no test can reach: moving the guide's clock leaves the Claude
    // account's time alone.
    e.claudeClock = std::make_shared<kit::ManualAsyncClock>();
    e.network = network.get();
    e.session = testing::fakeSessionEnvironment(nullptr, stream, std::make_shared<kit::ManualAsyncClock>(),
                                                std::make_shared<FakeVoiceDevices>());
    // Reads the member at the time of the call, so a test chooses linked or unlinked by setting it
    // before make().
    e.loadCredentials = [this] { return stored; };
    e.opener = opener;
    e.setup.agent = agent;
    e.setup.loginItem = appLoginItem;
    e.setup.clock = clock;
    model = std::make_unique<AppModel>(e);
    EXPECT_TRUE(waitUntil([&] { return !model->checkingSession() && !model->host().isResolving(); }));
    spinEventLoop(20ms);
    return *model;
  }

  // Replaces any earlier view and returns after the first refresh has settled. The view holds
  // plain pointers into the app, so it must be reset before the model is.
  SetupView& shown(AppModel& app) {
    SetupViewServices services;
    services.opener = opener.get();
    services.loginItem = appLoginItem.get();
    // The same clock as the setup model's, so one advance moves the whole guide.
    services.clock = clock;
    services.hostname = [] { return QStringLiteral("studio-desktop"); };
    view = std::make_unique<SetupView>(&app, &app.setup(), &app.claudeAccount(), &app.host(),
                                       [this] { ++settingsShown; }, services);
    view->resize(900, 640);
    view->show();
    settleRefresh();
    return *view;
  }

  /// The guide shown in the active window, on `step` as a click on its sidebar row picks it.
  SetupContent& shownAt(AppModel& app, SetupStep step) {
    SetupView& v = shown(app);
    // Keyboard focus and keys sent without a target widget need an active window, which the
    // offline steps of shown() do not ask for.
    v.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&v));
    SetupContent& c = *v.content();
    QListWidget* steps = c.sidebar();
    // The step's number serves as the row's index, so the sidebar has to list its steps in the
    // order of SetupStep.
    const QRect row = steps->visualItemRect(steps->item(static_cast<int>(step)));
    QTest::mouseClick(steps->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(c.shownStep(), step);
    return c;
  }

  // Moves the guide's time by hand, then waits for the refresh this may have started. Tests take 5
  // s at a time, so each refresh is over and the loop asleep again before the next step.
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    settleRefresh();
  }

  /// A refresh reads the keep-running status on the runtime worker: wait until the loop sleeps
  /// on the clock again, so the next advance starts from where the loop waits.
  void settleRefresh() {
    // A hidden view has no loop asleep on the clock, so waiting for a pending delay would only
    // time out; the check skips it.
    if (view && view->isRefreshing()) {
      EXPECT_TRUE(waitUntil([&] { return !clock->pendingDelays().empty(); }));
    }
    spinEventLoop(30ms);
  }

  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  FakeBackend backend;
  // Drives the setup model and the view. The session, its stream and the Claude account each get
  // another clock.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  std::shared_ptr<FakeLoginItem> appLoginItem = std::make_shared<FakeLoginItem>();
  Credentials stored;
  // Counts how often the host looked for its tools.
  int discoveries = 0;
  int statusReads = 0;
  /// Claude's status is read once this finishes, when set.
  std::optional<QFuture<void>> statusHeld;
  // What the status command prints. The default is a signed-in account; a test that needs the
  // sign-in button changes it before make().
  std::string claudeStatus = R"({"loggedIn": true, "subscriptionType": "max"})";
  std::vector<std::shared_ptr<FakeClaudeSignInProcess>> signInProcesses;
  int settingsShown = 0;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<SetupView> view;
};

TEST_F(SetupViewTest, BundledResolvesOnceThenRefreshesEveryFiveSecondsWhileShown) {
  AppModel& app = make();
  // Starting the app has already looked things up and read the status, so the test compares
  // against these counts and not against zero.
  const int lookups = bundledLookups;
  const int reads = statusReads;
  EXPECT_EQ(app.setup().state(), std::nullopt);

  SetupView& v = shown(app);
  // Showing the window resolves the bundled runtime once and reads the status once, without
  // waiting for the first five seconds.
  EXPECT_EQ(bundledLookups, lookups + 1);
  EXPECT_EQ(statusReads, reads + 1);
  ASSERT_TRUE(app.setup().state().has_value());
  EXPECT_EQ(app.setup().state()->current(), SetupStep::link);
  EXPECT_EQ(v.content()->shownStep(), SetupStep::link);

  // 4900 ms is just short of the interval and must read nothing; the next 100 ms complete the 5000
  // ms and bring exactly one read.
  advance(4900ms);
  EXPECT_EQ(statusReads, reads + 1);
  advance(100ms);
  EXPECT_EQ(statusReads, reads + 2);
  advance(5s);
  EXPECT_EQ(statusReads, reads + 3);
  // Three refreshes have run by now, yet the bundled runtime was looked up for the first alone.
  EXPECT_EQ(bundledLookups, lookups + 1);

  v.hide();
  spinEventLoop(20ms);
  // Long enough for four refreshes, had the loop outlived the hiding.
  advance(20s);
  EXPECT_EQ(statusReads, reads + 3);
  EXPECT_FALSE(v.isRefreshing());

  // Shown again: a new task, with its own resolution.
  v.show();
  // The status read hops to the worker: on a loaded machine it comes late.
  EXPECT_TRUE(waitUntil([&] { return statusReads == reads + 4; }));
  EXPECT_EQ(bundledLookups, lookups + 2);
  EXPECT_EQ(statusReads, reads + 4);
}

/// Stands in for the pairing screen: counts its comings and goings on screen.
class SetupPairingPane final : public QWidget {
 public:
  int shows = 0;
  int hides = 0;

 protected:
  void showEvent(QShowEvent* event) override {
    // A spontaneous event comes from the window system, as on minimising, and does not count; a
    // show or hide made by the program does.
    if (!event->spontaneous()) ++shows;
    QWidget::showEvent(event);
  }
  void hideEvent(QHideEvent* event) override {
    if (!event->spontaneous()) ++hides;
    QWidget::hideEvent(event);
  }
};

/// As the window system tells a window and what it shows when it is minimised or restored.
template <typename Event>
void sendSpontaneously(QWidget& window) {
  // The list is taken before any event is sent: the window first, then all its descendants.
  QList<QWidget*> widgets{&window};
  widgets += window.findChildren<QWidget*>();
  for (QWidget* widget : widgets) {
    // Minimising leaves widgets visible in Qt's sense, while those the program has hidden, such as
    // the pages of other steps, get no such event.
    if (!widget->isVisible()) continue;
    Event event;
    QSpontaneKeyEvent::setSpontaneous(&event);
    // Delivered as is: sending would clear the window system's mark.
    static_cast<QObject*>(widget)->event(&event);
  }
}

TEST_F(SetupViewTest, MinimisedAndRestoredTheGuideKeepsItsLoopAndThePairingScreen) {
  AppModel& app = make();
  SetupViewServices services;
  services.opener = opener.get();
  services.loginItem = appLoginItem.get();
  services.clock = clock;
  services.hostname = [] { return QStringLiteral("studio-desktop"); };
  // The view is built here and not by shown(), because it needs a pairing screen whose events can
  // be counted.
  auto* pairing = new SetupPairingPane;
  services.pairing = [pairing] { return pairing; };
  view = std::make_unique<SetupView>(&app, &app.setup(), &app.claudeAccount(), &app.host(), [] {}, services);
  view->resize(900, 640);
  view->show();
  // The pairing screen must be up and the first resolution over before the baselines below are
  // taken.
  ASSERT_TRUE(waitUntil([&] { return pairing->isVisible() && !app.host().isResolving(); }));
  spinEventLoop(30ms);
  ASSERT_EQ(view->content()->shownStep(), SetupStep::link);
  const int lookups = bundledLookups;
  const int reads = statusReads;
  const int shows = pairing->shows;
  const int hides = pairing->hides;

  sendSpontaneously<QHideEvent>(*view);
  spinEventLoop(20ms);
  // A hide event that is marked spontaneous must not end the refresh task, unlike the real hide()
  // in the test above.
  EXPECT_TRUE(view->isRefreshing());
  sendSpontaneously<QShowEvent>(*view);
  spinEventLoop(30ms);
  // Restoring starts no new task: that would have shown as one more look-up and one more status
  // read.
  EXPECT_EQ(bundledLookups, lookups);
  EXPECT_EQ(statusReads, reads);
  EXPECT_EQ(pairing->shows, shows);
  EXPECT_EQ(pairing->hides, hides);

  // The loop goes on at its pace.
  advance(5s);
  // One read after five seconds also shows that there is a single loop; a second one started by
  // the restore would have added its own.
  EXPECT_EQ(statusReads, reads + 1);
  EXPECT_EQ(pairing->hides, hides);
}

TEST_F(SetupViewTest, TheDeveloperModeRefreshesWithoutResolvingFirst) {
  // Stored before make(), because the host takes its mode from the defaults; the assertion below
  // confirms that the text was recognised.
  defaults.setValue(HostManager::modeKey, QStringLiteral("Developer (repo checkout)"));
  AppModel& app = make();
  ASSERT_EQ(app.host().mode(), runtime::RuntimeMode::developer);
  const int found = discoveries;
  const int reads = statusReads;
  shown(app);
  EXPECT_EQ(statusReads, reads + 1);
  // The first refresh reads the status but looks for no tools, and neither does the timed one
  // after it.
  EXPECT_EQ(discoveries, found);
  advance(5s);
  EXPECT_EQ(statusReads, reads + 2);
  EXPECT_EQ(discoveries, found);
}

TEST_F(SetupViewTest, NotesAndThePermissionCardFollowTheCurrentSession) {
  defaults.setValue(HostManager::modeKey, QStringLiteral("Developer (repo checkout)"));
  // With the account linked, Claude signed in and the login item on, the guide finds the earlier
  // steps done and reaches the last one, where the permission card lives.
  appLoginItem->current = ServiceStatus::enabled;
  stored = Credentials{backend.url(), "user-1", "token-1"};
  AppModel& app = make();
  ASSERT_NE(app.session(), nullptr);
  SetupView& v = shown(app);
  ASSERT_TRUE(waitUntil([&] { return app.setup().state() && app.setup().state()->current() == SetupStep::tryIt; }));
  auto* card = v.content()->findChild<SetupPermissionCard*>();
  ASSERT_NE(card, nullptr);
  // Compared by address: the card must show the session's own conversation object.
  EXPECT_EQ(card->conversation(), &app.session()->conversation());

  // A new session: the card and the notes move to its conversation.
  app.startSession();
  ASSERT_TRUE(waitUntil([&] { return app.session() != nullptr; }));
  spinEventLoop(20ms);
  Session* second = app.session();
  ASSERT_TRUE(waitUntil([&] {
    // The card is looked up anew on each turn, since the guide may have built another one for the
    // new session.
    auto* now = v.content()->findChild<SetupPermissionCard*>();
    return now && now->conversation() == &second->conversation();
  }));

  // The agent's first reply arrives in the new conversation.
  const std::string at = platform::formatIso8601(clock->now() + 1s);
  // Dated one second after the guide's present time, so the reply counts as newer than the moment
  // the guide was opened.
  Json entry = testing::ledgerEntry("r1", "agent_response", at,
                                    {{"message", "Hello from your computer."}, {"agent", "slow"},
                                     {"escalation_id", "esc-1"}});
  entry["source"] = "slow_agent";
  // Served for one request alone, the one that loadOlder() makes below.
  backend.answerOnce("GET", testing::kLedgerPath, answer(200, platform::dumpJson(Json::array({entry}))));
  EXPECT_FALSE(defaults.boolValue(SetupModel::firstReplySeenKey).value_or(false));
  kit::testing::runTask(second->conversation().loadOlder());
  // The reply reached the second conversation only, so the stored flag proves that the setup
  // model's notes moved there too.
  EXPECT_TRUE(defaults.boolValue(SetupModel::firstReplySeenKey).value_or(false));
}

TEST_F(SetupViewTest, TheLinkStepFollowsAnUnlinkAndANewLinkAtOnce) {
  defaults.setValue(HostManager::modeKey, QStringLiteral("Developer (repo checkout)"));
  stored = Credentials{backend.url(), "user-1", "token-1"};
  AppModel& app = make();
  ASSERT_NE(app.session(), nullptr);
  SetupView& v = shown(app);
  // Reads the values the view has handed to its content, not the model's, so the checks cover the
  // whole way to the screen.
  const auto linkDone = [&] {
    const std::optional<SetupState>& state = v.content()->values().state;
    return state && state->isDone(SetupStep::link);
  };
  ASSERT_TRUE(waitUntil(linkDone));
  // Claude's status is slow from now on; the guide's next timed refresh is 5 seconds away.
  QPromise<void> claudeAnswers;
  claudeAnswers.start();
  // From here every status read hangs and the clock stands still, so a change of the link step can
  // come neither from a finished Claude read nor from the timer.
  statusHeld = claudeAnswers.future();

  // The path needs the host's ID while there is still a session to ask; after the unlink there is
  // none.
  backend.answerOnce("DELETE", "/api/v1/desktop/" + app.session()->hostID(), answer(204, ""));
  runTask(app.unlink());
  ASSERT_EQ(app.session(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return !linkDone(); }));
  EXPECT_EQ(v.content()->shownStep(), SetupStep::link);

  runTask(app.update(Credentials{backend.url(), "user-1", "token-1"}));
  ASSERT_TRUE(waitUntil([&] { return app.session() != nullptr; }));
  EXPECT_TRUE(waitUntil(linkDone));
  // Lets the held reads return while the promise still exists, then waits for the loop to be back
  // at its sleep.
  claudeAnswers.finish();
  settleRefresh();
}

TEST_F(SetupViewTest, ActionsReachTheModels) {
  AppModel& app = make();
  SetupView& v = shown(app);
  // Building the view does not mark the guide as presented, so the flag is set by hand for close()
  // and skip() to clear.
  app.setup().setPresented(true);
  v.actions().close();
  EXPECT_FALSE(app.setup().isPresented());
  // Closing and skipping both put the guide away, but only skipping is remembered as such.
  EXPECT_FALSE(app.setup().skipped());
  app.setup().setPresented(true);
  v.actions().skip();
  EXPECT_FALSE(app.setup().isPresented());
  EXPECT_TRUE(app.setup().skipped());
  v.actions().showSettings();
  EXPECT_EQ(settingsShown, 1);

  // Keep running: the model's task goes on after the window is gone.
  v.actions().keepRunning();
  view.reset();
  // The view is gone, so the login item can only have been switched on by the model's own task.
  ASSERT_TRUE(waitUntil([&] { return appLoginItem->current == ServiceStatus::enabled; }));
}

// Without a user service manager, "Keep Talvo running" does what it can
// (the switch and the startup entry) and the step shows it: it opens at
// login, and one line says how recovery stands.
TEST_F(SetupViewTest, KeepRunningWithoutAServiceManagerShowsWhatThePressDid) {
  // Both the state and the failure are set before make(): the agent service is not found, and
  // turning it on reports that there is no user manager.
  agent->current = ServiceStatus::notFound;
  agent->failure = std::string(SystemdAgentService::noUserManager);
  AppModel& app = make();
  SetupContent& c = shownAt(app, SetupStep::keepRunning);
  ASSERT_EQ(c.shownStep(), SetupStep::keepRunning);
  const auto lines = [&c] {
    QStringList found;
    for (auto* label : c.detail()->findChildren<QLabel*>()) {
      // Visibility is judged relative to the step's own area, so labels of hidden parts are left
      // out whatever the window's state.
      if (label->isVisibleTo(c.detail()) && !label->text().isEmpty()) found << label->text();
    }
    return found;
  };
  EXPECT_THAT(lines(), ::testing::Contains(QStringLiteral("Talvo opens when you log in.")));
  auto* keep = c.detail()->findChild<QPushButton*>(QStringLiteral("KeepRunning"));
  ASSERT_NE(keep, nullptr);
  QTest::mouseClick(keep, Qt::LeftButton);
  // The step counts as on although the agent service failed, because the switch and the login item
  // took effect.
  ASSERT_TRUE(waitUntil([&] { return app.setup().state() && app.setup().state()->keepRunning == KeepRunningSetup::on; }));
  settleRefresh();
  EXPECT_EQ(appLoginItem->current, ServiceStatus::enabled);
  // Once it is on, the button is gone and a sentence stands in its place.
  EXPECT_EQ(c.detail()->findChild<QPushButton*>(QStringLiteral("KeepRunning")), nullptr);
  EXPECT_THAT(lines(), ::testing::Contains(QStringLiteral("Talvo opens at login.")));
  // Exactly one line may speak of recovery; on failure all the lines are printed, joined by a bar.
  EXPECT_EQ(lines().filter(QStringLiteral("recovery")).size(), 1) << lines().join(u'|').toStdString();
}

// The guide's Sign in…, as in Settings: a code Claude Code refuses once
// sent ends the sign-in with the program's reason, shown in the Claude step
// and said there once; the keyboard is left on Sign in…, and Tab back from it
// reaches the sentence.
TEST_F(SetupViewTest, ACodeRefusedInTheClaudeStepIsSaidAndLeavesTheKeyboardOnSignIn) {
  claudeStatus = R"({"loggedIn": false})";
  AppModel& app = make();
  SetupContent& c = shownAt(app, SetupStep::claude);
  ASSERT_EQ(c.shownStep(), SetupStep::claude);
  SetupView& v = *view;
  // Searched for at each use, as the step may rebuild its buttons while the sign-in runs. The
  // accessible name and visibility pick the right one.
  const auto signInButton = [&]() -> QPushButton* {
    for (auto* each : c.detail()->findChildren<QPushButton*>()) {
      if (each->isVisible() && each->accessibleName() == QStringLiteral("Sign in with your Claude account")) return each;
    }
    return nullptr;
  };
  ASSERT_TRUE(waitUntil([&] { return signInButton() != nullptr; }));
  signInButton()->setFocus(Qt::TabFocusReason);
  // Without a target widget the key goes to whatever has the focus, so these key presses also test
  // where the focus is.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return !signInProcesses.empty(); }));
  signInProcesses.back()->write("Paste code here if prompted > ");
  ClaudeSignInProgress* rows = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    rows = c.detail()->findChild<ClaudeSignInProgress*>();
    return rows != nullptr && QApplication::focusWidget() == rows->codeField();
  }));
  // The prompt's own announcement must be out before recording begins, or it would turn up in the
  // list checked at the end.
  ASSERT_TRUE(waitUntil([&] { return !testing::announcementIn(&v).isEmpty(); }));
  testing::AnnouncementRecorder said(&v);

  QTest::keyClicks(static_cast<QWidget*>(nullptr), QStringLiteral("stale#code"));
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  // Return sends the code to the program as one line, with the newline a terminal would add.
  EXPECT_THAT(signInProcesses.back()->sent, ::testing::ElementsAre("stale#code\n"));
  const QString reason = QStringLiteral("Couldn't log in: That code wasn't accepted. Sign in again to get a new code.");
  signInProcesses.back()->write(reason.toStdString() + "\n");
  signInProcesses.back()->finish(1);
  InlineNotice* notice = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* each : c.detail()->findChildren<InlineNotice*>()) {
      if (each->isVisible() && each->text() == reason) notice = each;
    }
    return notice != nullptr;
  }));
  // The program's last line is announced word for word, the same text the notice shows.
  EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(&v) == reason; }))
      << testing::announcementIn(&v).toStdString();
  ASSERT_NE(signInButton(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), signInButton());
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), notice);

  // The guide's next refresh finds Claude Code still signed out: nothing new to say.
  advance(5s);
  // A marker closes the recording: once it has arrived, anything announced before it would be in
  // the list too. Finding just the reason and the marker proves that the reason was said once.
  kit::announce(&v, QStringLiteral("end of the check"));
  ASSERT_TRUE(waitUntil([&] { return said.said.contains(QStringLiteral("end of the check")); }));
  EXPECT_THAT(said.said, ::testing::ElementsAre(reason, QStringLiteral("end of the check")));
}

TEST_F(SetupViewTest, AFailedRestartShowsItsSentence) {
  AppModel& app = make();
  SetupView& v = shown(app);
  // No account link: the runtime refuses before running anything.
  v.actions().restartAgent();
  ASSERT_TRUE(waitUntil([&] { return v.content()->values().restartError.has_value(); }));
  // The sentence equals the host's last error; the next check rules out that the two agree merely
  // by being empty.
  EXPECT_EQ(*v.content()->values().restartError, app.host().lastError().value_or(""));
  EXPECT_FALSE(v.content()->values().restartError->empty());
}

}  // namespace
}  // namespace talvo::mac
