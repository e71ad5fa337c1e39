// The linked window's screen and the tray panel as a user sees them, in both
// appearances. Look at the PNGs in build/<preset>/snapshots/.
#include <algorithm>
#include <memory>
#include <string>

#include <QListWidget>
#include <QPointer>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ContrastMeasure.h"
#include "ConversationTestSupport.h"
#include "KitTestSupport.h"
#include "LinkedAppTest.h"
#include "StyleTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ConversationListView.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Window/ActivityContent.h"
#include "TalvoMac/Window/ActivityView.h"
#include "TalvoMac/Shell/TrayIcon.h"
#include "TalvoMac/Window/HostMenuView.h"
#include "TalvoMac/Window/MainSplitView.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoMacTestSupport/Host/ScriptedClaudeSignIn.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoPlatform/Iso8601.h"
#include "ViewSnapshot.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
using platform::Json;
using testing::jsonAnswer;
using testing::ledgerEntry;
using testing::ViewSnapshot;
using ::testing::IsEmpty;

std::string snapshotIso(platform::TimePoint t) { return platform::formatIso8601(t); }

// The bool parameter picks the appearance, true for dark, so each test below runs twice. A test
// calls scriptAccount() before startApp(), because the app starts fetching from the scripted
// backend as it starts. It then builds a view into split or panel, waits for work to settle and
// takes the picture.
class MainWindowSnapshotTest : public testing::LinkedAppTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The views hold on to the session, the app and the fixture's services, so they go first. Work
  // still under way is then given time to finish, and only after that does the base take down what
  // it runs on.
  void TearDown() override {
    split.reset();
    panel.reset();
    EXPECT_TRUE(testing::workSettled());
    testing::LinkedAppTest::TearDown();
  }

  // Gives for example "HostMenuView-error-dark". The suffix keeps the two runs of a test from
  // writing over each other's PNG.
  QString name(const char* view) const {
    return QString::fromLatin1(view) + (GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light"));
  }

  /// Five contexts of mixed health, a conversation across them and a live stream.
  void scriptAccount() {
    // One entry for each state a row can be drawn in here, and a long name to strain the layout.
    // The tests wait for or assert a count of five and one lists these names in this order, so a
    // change here has to be carried over to them.
    const Json contexts = Json::array({
        {{"name", "talvo"}, {"live", true}, {"state", "busy"}, {"voice", "Aria"}, {"voice_source", "user"}},
        {{"name", "research"}, {"live", true}, {"state", "live"}, {"context_tokens", 48200}},
        {{"name", "web-redesign"}, {"live", true}, {"state", "limited"}, {"limit_resets_at", "2026-03-10T14:30:00Z"}},
        {{"name", "docs"}, {"live", true}, {"state", "auth_required"}},
        {{"name", "infrastructure-migration-2026"}, {"live", false}},
    });
    backend.answer("GET", contextsPath,
                   jsonAnswer(200, {{"active", "research"}, {"contexts", contexts}, {"last_routed", "research"}}));
    // The same array answers both requests, so the window's list and the tray panel's health rows
    // describe the same five contexts.
    backend.answer("GET", healthPath, jsonAnswer(200, {{"contexts", contexts}}));
    backend.answer("GET", "/api/v1/tts/voices",
                   jsonAnswer(200, {{"voices", Json::array({{{"id", "aria"}, {"name", "Aria"}, {"description", "Warm"}},
                                                            {{"id", "orion"}, {"name", "Orion"}, {"description", "Low"}}})}}));
    // Entries run from newest to oldest, 09:52 down to 08:15, all before the fixture's clock of
    // 10:00. The window test waits for the row with id "a3", so that id has to stay. Only the
    // first ledger read gets this page.
    backend.answerOnce(
        "GET", ledgerPath,
        jsonAnswer(200, Json::array({
                            ledgerEntry("a3", "agent_response", "2026-03-10T09:52:00Z",
                                        {{"message",
                                          "Found it: the session cookie expires before the redirect completes on "
                                          "slow networks. I\u2019m adding a retry and a test for it now."},
                                         {"target_context", "research"}}),
                            ledgerEntry("u3", "user_turn", "2026-03-10T09:47:00Z",
                                        {{"text", "Why does the login test keep failing on CI?"},
                                         {"context_at_record", "research"}}),
                            ledgerEntry("a2", "agent_response", "2026-03-10T09:30:00Z",
                                        {{"message", "The hero section now uses the new grid."},
                                         {"target_context", "web-redesign"}}),
                            ledgerEntry("u2", "user_turn", "2026-03-10T09:28:00Z",
                                        {{"text", "Move the hero onto the new grid"},
                                         {"context_at_record", "web-redesign"}}),
                            ledgerEntry("a1", "agent_response", "2026-03-10T08:15:00Z",
                                        {{"message",
                                          "Morning summary: two pull requests merged, the nightly build is green."},
                                         {"target_context", "research"}}),
                        })));
    // Kept so that a test can wait for the app to connect to it before going on.
    streamConnection = backend.expectStream(streamPath);
  }

  // The fixed clock, UTC and the US English locale make times read the same on every machine. With
  // the system's own settings the pictures would change with the place and hour of the run.
  MainSplitView::Services services() {
    MainSplitView::Services s;
    s.clipboard = &clipboard;
    s.opener = opener.get();
    s.attachments = &attachments;
    s.updates = &updates;
    s.clock = now;
    s.conversation.clock = now;
    s.conversation.zone = QTimeZone::utc();
    s.conversation.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return s;
  }

  // Quitting does nothing here, so a panel under test can't end the test program.
  HostMenuServices panelServices() {
    HostMenuServices s;
    s.opener = opener.get();
    s.updates = &updates;
    s.quit = [] {};
    return s;
  }

  // Declared ahead of the other members, so the appearance is in force before any view is built
  // and is lifted only after they are gone.
  testing::ScopedAppearance appearance{GetParam()};
  // Stands at 10:00 UTC until a test moves it. The scripted ledger and activity times are chosen
  // to lie shortly before it.
  std::shared_ptr<kit::ManualAsyncClock> now =
      std::make_shared<kit::ManualAsyncClock>(*platform::parseIso8601("2026-03-10T10:00:00Z"));
  FakeClipboard clipboard;
  // Takes the clipboard and clock above, so it must stay declared after both: members are
  // initialised in the order of their declaration. The callback answers true at once, so nothing
  // waits on a person.
  AttachmentActions attachments{clipboard, *opener, now, [](const QUrl&, std::function<void(bool)> answer) { answer(true); }, QStringLiteral("/nowhere")};
  UpdateChecker updates{UpdateChecker::Options{[] { return QUrl(QStringLiteral("https://talvo.example")); },
                                               std::nullopt, nullptr, std::make_shared<kit::ManualAsyncClock>()}};
  // Both stay empty until a test builds its view, and TearDown resets whichever was used.
  std::unique_ptr<MainSplitView> split;
  std::unique_ptr<HostMenuView> panel;
};

TEST_P(MainWindowSnapshotTest, WindowOverALinkedSessionWithTheInspectorOpen) {
  scriptAccount();
  AppModel& app = startApp();
  Session& session = *app.session();
  // The app fetches on its own time. Building the window before the list has arrived could picture
  // it with rows missing.
  ASSERT_TRUE(waitUntil([&] { return session.contexts().contexts().size() == 5; }));
  ASSERT_TRUE(streamConnection->waitConnected());

  const auto research = storeLocal("research", runtime::RuntimeHostKind::headless);
  // One reading serves for all the offsets below. With the clock at 10:00:00, t - 780s is 09:47:00
  // and t - 480s is 09:52:00, the times of the ledger's "u3" and "a3", so the inspector and the
  // conversation tell the same story.
  const auto t = now->now();
  writeProgress(research, Json{{"state", "busy"}});
  writeActivity(research,
                Json{{"v", 1},
                     {"state", "busy"},
                     {"updated_at", snapshotIso(t - 20s)},
                     {"current",
                      {{"tool", "Bash"}, {"text", "Running pytest tests/auth -k login"}, {"started_at", snapshotIso(t - 20s)}}},
                     {"steps", Json::array({{{"at", snapshotIso(t - 780s)}, {"kind", "heard"},
                                             {"text", "Why does the login test keep failing on CI?"}},
                                            {{"at", snapshotIso(t - 720s)}, {"kind", "step"},
                                             {"text", "Read tests/auth/test_login.py and the last three CI runs"}},
                                            {{"at", snapshotIso(t - 480s)}, {"kind", "said"},
                                             {"text", "Found it: the session cookie expires before the redirect."}},
                                            {{"at", snapshotIso(t - 60s)}, {"kind", "step"},
                                             {"text", "Edited auth/session.py: retry the redirect once"}}})}});
  // Started once the progress and activity are written, so the host has them to find from its
  // first look.
  startHost(research);

  split = std::make_unique<MainSplitView>(session, app.host(), [](SettingsSheet::Tab) {}, services());
  split->resize(1040, 740);
  split->show();
  // Opens the inspector, whose model the second wait below checks.
  split->showActivity("research");
  // Three waits for three sources: the conversation's newest row from the ledger, the inspector's
  // running state from the local files, and then whatever requests are left. Without them the
  // picture could catch a half-filled window.
  ASSERT_TRUE(waitUntil([&] { return split->conversationView() && split->conversationView()->list()->row("a3"); }));
  ASSERT_TRUE(waitUntil([&] { return split->inspector()->model().running(); }));
  ASSERT_TRUE(testing::workSettled(network.get()));

  // "auto" is the window's own row and comes first; the other five follow in the backend's order.
  EXPECT_EQ(split->rowNames(),
            (std::vector<std::string>{"auto", "talvo", "research", "web-redesign", "docs",
                                      "infrastructure-migration-2026"}));
  // Nothing was clicked: this is the context the backend reported as active.
  EXPECT_EQ(split->selectedRow(), std::optional<std::string>("research"));
  EXPECT_TRUE(waitUntil([&] { return split->connectionDot()->toolTip() == QStringLiteral("Connected to Talvo"); }));
  EXPECT_NE(split->voiceControls(), nullptr);

  const ViewSnapshot shot = ViewSnapshot::take(*split, name("MainSplitView-linked"), QSize(1040, 740));
  EXPECT_THAT(shot.problems, IsEmpty());

  // The window's smallest size, inspector closed.
  split->closeActivity();
  // The same window is used again at 760 by 480, so this also covers shrinking a layout that was
  // already shown larger.
  const ViewSnapshot small = ViewSnapshot::take(*split, name("MainSplitView-minimum"), QSize(760, 480));
  EXPECT_THAT(small.problems, IsEmpty());
}

TEST_P(MainWindowSnapshotTest, PanelWithAHealthError) {
  scriptAccount();
  AppModel& app = startApp();
  Session& session = *app.session();
  // The first fetch has to succeed, so that the failure below replaces rows that were there and
  // not an empty list.
  ASSERT_EQ(session.health().size(), 5u);
  // A failed fetch: the notice in place of the rows.
  backend.answer("GET", healthPath, jsonAnswer(502, Json::object()));
  // Runs the refresh to its end, which is why the error can be checked on the next line without a
  // wait.
  kit::testing::runTask(session.refresh());
  ASSERT_TRUE(session.healthError().has_value());

  panel = std::make_unique<HostMenuView>(app, [] {}, panelServices());
  panel->show();
  ASSERT_TRUE(testing::workSettled(network.get()));
  const ViewSnapshot shot = ViewSnapshot::take(*panel, name("HostMenuView-error"));
  EXPECT_THAT(shot.problems, IsEmpty());
  EXPECT_EQ(shot.size.width(), HostMenuContent::panelWidth);
}

TEST_P(MainWindowSnapshotTest, PanelOverALinkedSession) {
  scriptAccount();
  AppModel& app = startApp();
  // Checked without a wait, as the health has been read by the time startApp() returns.
  ASSERT_EQ(app.session()->health().size(), 5u);
  panel = std::make_unique<HostMenuView>(app, [] {}, panelServices());
  panel->show();
  ASSERT_TRUE(testing::workSettled(network.get()));
  const ViewSnapshot shot = ViewSnapshot::take(*panel, name("HostMenuView-linked"));
  EXPECT_THAT(shot.problems, IsEmpty());
  // Measured on the saved PNG, so it judges the colours as drawn, in each appearance.
  EXPECT_THAT(testing::faintLinks(QImage(shot.path), *panel), IsEmpty());
}

TEST_P(MainWindowSnapshotTest, PanelWithoutALink) {
  // A host but no credentials. It is set before startApp(), which reads it, and no account is
  // scripted because there is none to fetch.
  stored = Credentials{"https://api.talvo.io", "", ""};
  AppModel& app = startApp();
  panel = std::make_unique<HostMenuView>(app, [] {}, panelServices());
  panel->show();
  ASSERT_TRUE(testing::workSettled(network.get()));
  const ViewSnapshot shot = ViewSnapshot::take(*panel, name("HostMenuView-unlinked"));
  EXPECT_THAT(shot.problems, IsEmpty());
  // findChildren also returns hidden buttons, hence the visibility test beside the text.
  const auto buttons = panel->findChildren<QPushButton*>();
  ASSERT_TRUE(std::any_of(buttons.begin(), buttons.end(), [](const QPushButton* b) {
    return b->isVisible() && b->text() == QStringLiteral("Set Up Talvo\u2026");
  }));
  EXPECT_THAT(testing::faintLinks(QImage(shot.path), *panel), IsEmpty());
}

// A restart waiting on a Claude sign-in, in the tray panel of a 1024x700 screen.
TEST_P(MainWindowSnapshotTest, PanelWithASignInOnASmallScreen) {
  ScriptedClaudeSignIn signIns;
  auto signInClock = std::make_shared<kit::ManualAsyncClock>();
  // The clock, the sign-in and the script are all set before startApp(), so the host is built with
  // them.
  hostClock = signInClock;
  claudeSignIn = signIns.seam(signInClock);
  // Every call to the runtime reports that authentication is required, which is what turns the
  // restart below into a sign-in.
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const FakeHostRuntime::Call&) -> std::string { throw runtime::RuntimeAuthenticationRequired(); });
  scriptAccount();
  AppModel& app = startApp();
  ASSERT_EQ(app.session()->health().size(), 5u);
  ASSERT_TRUE(waitUntil([&] { return !app.host().isResolving(); }));
  // Empty while the restart is waiting, and set once it has ended, whether it worked or not.
  std::optional<bool> restarted;
  kit::detach(&app.host(), [&app, &restarted] {
    return testing::performInto(&app.host(), ContextAction::restart("research"), &restarted);
  });
  ASSERT_TRUE(waitUntil([&] { return app.host().claudeSignIn() != nullptr; }));
  // Puts the sign-in 1 minute 23 seconds along, so the panel isn't pictured at its very first
  // moment.
  signInClock->advance(83s);

  const QPointer<TrayPanel> tray = new TrayPanel(new HostMenuView(app, [] {}, panelServices()));
  // A failed ASSERT returns from the test early, and this still deletes the panel then. The
  // QPointer turns null if the panel is already gone, and deleting null does nothing.
  struct Gone {
    QPointer<TrayPanel> panel;
    ~Gone() { delete panel.data(); }
  } gone{tray};
  tray->popUp(QRect(600, 0, 24, 24), QRect(0, 0, 1024, 700));
  ASSERT_TRUE(testing::workSettled(network.get()));
  const ViewSnapshot shot = ViewSnapshot::take(*tray, name("TrayPanel-signin-1024x700"));
  EXPECT_THAT(shot.problems, IsEmpty());
  // The anchor takes the top 24 of the screen's 700, which leaves 676, so a panel within 672 fits
  // below it.
  EXPECT_LE(shot.size.height(), 672);

  // Ends the sign-in so that the restart stops waiting. Only its ending matters here; the result
  // isn't checked.
  signIns.process()->finish(1);
  // The detached task writes into the local variable restarted, so the test must not return before
  // that has happened.
  ASSERT_TRUE(waitUntil([&] { return restarted.has_value(); }));
}

// The names show up in the test's full name, as in
// "Appearances/MainWindowSnapshotTest.PanelWithoutALink/dark", which a filter can use to run one
// appearance.
INSTANTIATE_TEST_SUITE_P(Appearances, MainWindowSnapshotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

}  // namespace
}  // namespace talvo::mac
