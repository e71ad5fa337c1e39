/*
 * Drives the host menu as a user would, from its bare parts up to a tray panel worked by the
 * keyboard. The fixture starts the app model on a scripted backend and host, hands the menu
 * callbacks that count quits and opened windows, and keeps hold of the widgets so they can go
 * before the app does. The tests set the backend's answers, credentials or script first and call
 * startApp() afterwards, then wait for the host or the network before looking at widgets. Restart
 * clicks run through the host manager, and health refreshes come back as new rows.
 */
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QLabel>
#include <QApplication>
#include <QPushButton>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "LinkedAppTest.h"
#include "TabCycle.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Shell/TrayIcon.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Window/HealthDot.h"
#include "TalvoMac/Window/HostMenuView.h"
#include "TalvoMac/Window/HostResultView.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoMacTestSupport/Host/ScriptedClaudeSignIn.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
using Health = kit::SlowAgentContext::Health;

// An empty state leaves the live flag to decide the health, as when the backend sends no word of
// its own.
kit::SlowAgentContext row(const std::string& name, std::optional<std::string> state, bool live) {
  kit::SlowAgentContext context;
  context.name = name;
  context.live = live;
  context.state = std::move(state);
  return context;
}

// Names count from "context-0", so they are distinct; a count of zero gives an empty list.
std::vector<kit::SlowAgentContext> rows(std::size_t count) {
  std::vector<kit::SlowAgentContext> result;
  for (std::size_t i = 0; i < count; ++i) result.push_back(row("context-" + std::to_string(i), "busy", true));
  return result;
}

// Owns whatever a test puts on the screen. A test uses panel for a plain menu, content for the
// menu's inside alone, or trayPanel for a menu in its tray window.
class HostMenuViewTest : public testing::LinkedAppTest {
 protected:
  // The widgets were built on the app and its host, so they go first. Then outstanding work must
  // settle, and the base class takes down the rest last.
  void TearDown() override {
    // The tray panel may have closed and deleted itself already. The QPointer is then null, and
    // deleting null does nothing.
    delete trayPanel.data();
    panel.reset();
    content.reset();
    EXPECT_TRUE(testing::workSettled());
    testing::LinkedAppTest::TearDown();
  }

  // The structure points into the fixture and its quit callback captures this, so widgets that
  // hold it must be gone before the fixture is. Quitting just adds to a counter and the test
  // process goes on.
  HostMenuServices services() {
    HostMenuServices s;
    s.opener = opener.get();
    s.updates = &updates;
    s.quit = [this] { ++quits; };
    return s;
  }

  HostMenuView& showPanel(AppModel& app) {
    panel = std::make_unique<HostMenuView>(app, [this] { ++windowsOpened; }, services());
    panel->show();
    // The menu asks for nothing more at this point, so a test sees the answers that were set up
    // and not a half-filled panel.
    EXPECT_TRUE(testing::workSettled(network.get()));
    return *panel;
  }

  /// `menu` in a tray panel under `icon`, active; it closes (and goes) by
  /// itself when another window takes the focus, else at the end of the test.
  TrayPanel* popUpPanel(HostMenuView* menu, const QRect& icon, const QRect& screen) {
    trayPanel = new TrayPanel(menu);
    trayPanel->popUp(icon, screen);
    // Qt gives the focus to widgets of the active window, so key presses and focusWidget() mean
    // nothing before this succeeds.
    EXPECT_TRUE(QTest::qWaitForWindowActive(trayPanel.data()));
    return trayPanel;
  }

  UpdateChecker updates{UpdateChecker::Options{[] { return QUrl(QStringLiteral("https://talvo.example")); },
                                               std::nullopt, nullptr, std::make_shared<kit::ManualAsyncClock>()}};
  std::unique_ptr<HostMenuView> panel;
  std::unique_ptr<HostMenuContent> content;
  // Becomes null by itself when the panel is deleted, which the panel may do without the test
  // asking.
  QPointer<TrayPanel> trayPanel;
  int windowsOpened = 0;
  int quits = 0;
};

// The height limit is checked twice for each case: as the function computes it, and as the
// finished widget applies it.
TEST_F(HostMenuViewTest, TheHealthAreaGrowsWithItsRowsUpToItsLimit) {
  struct Case {
    std::size_t rows;
    bool error;
    int limit;
  };
  // The figures agree with 44 for a row, room for one row when there are none, 80 more for the
  // error and a ceiling of 360. Eight rows give 8 * 44 = 352; nine would give 396 and are held at
  // 360. One row with an error gives 44 + 80 = 124.
  const Case cases[] = {{0, false, 44}, {1, true, 124}, {8, false, 352}, {9, false, 360}, {7, true, 360},
                        {30, true, 360}};
  auto& host = linked();
  for (const Case& c : cases) {
    EXPECT_EQ(HostMenuContent::healthAreaLimit(c.rows, c.error), c.limit) << c.rows << " rows";
    std::optional<std::string> error;
    if (c.error) error = "Health unavailable: Talvo returned HTTP 502.";
    // Each round replaces the content of the one before, which is deleted by the assignment.
    content = std::make_unique<HostMenuContent>(host, rows(c.rows), error, [] {}, [] {}, nullptr, std::nullopt,
                                                [](const std::string&) {}, services());
    content->show();
    kit::testing::flushEvents();  // the layout runs on a posted request
    EXPECT_EQ(content->QWidget::width(), HostMenuContent::panelWidth);
    EXPECT_EQ(content->healthArea()->maximumHeight(), c.limit) << c.rows << " rows";
    EXPECT_LE(content->healthArea()->height(), c.limit);
    // Shorter lists may take less than their limit, so equality is asked just of those whose rows
    // alone reach the ceiling.
    if (c.rows >= 9) {
      EXPECT_EQ(content->healthArea()->height(), c.limit) << "a long list fills its limit";
    }
  }
}

// Uses the list by itself, without the menu around it, with the restart callback recording names
// in place of a real restart.
TEST_F(HostMenuViewTest, TheListShowsItsNoticeAboveTheRowsAndTheBackendsHealth) {
  auto& host = linked();
  std::vector<std::string> restarted;
  ContextHealthList list({row("talvo", std::nullopt, false), row("web", "thinking", true), row("docs", "stuck", true)},
                         std::string("Health unavailable: offline"), host,
                         [&restarted](const std::string& name) { restarted.push_back(name); });
  list.show();
  EXPECT_TRUE(list.errorNotice()->isVisible());
  EXPECT_FALSE(list.emptyLabel()->isVisible());
  // With no state and the live flag off, talvo is offline. The unknown word "thinking" on a live
  // context falls back to live, and "stuck" is taken as it is.
  std::vector<Health> shown;
  for (HealthDot* dot : list.healthDots()) shown.push_back(dot->health());
  EXPECT_EQ(shown, (std::vector<Health>{Health::offline, Health::live, Health::stuck}));
  ASSERT_EQ(list.restartButtons().size(), 3u);
  EXPECT_EQ(list.restartButtons()[1]->toolTip(), QStringLiteral("Restart web"));
  // The middle button is clicked so that a callback bound to the first or last row would be
  // noticed.
  list.restartButtons()[1]->click();
  EXPECT_EQ(restarted, std::vector<std::string>{"web"});

  // Filling the same list again with nothing must take away the notice and bring up the empty
  // text.
  list.set({}, std::nullopt);
  EXPECT_FALSE(list.errorNotice()->isVisible());
  EXPECT_TRUE(list.emptyLabel()->isVisible());
  EXPECT_EQ(list.emptyLabel()->text(), QStringLiteral("No contexts reporting yet"));
}

// Without a link there is no session to show, so health and voice controls are missing and the
// link hint stands in their place.
TEST_F(HostMenuViewTest, WithoutALinkThePanelOffersLinkingSetUpOpenAndQuit) {
  stored = Credentials{"https://api.talvo.io", "", ""};
  AppModel& app = startApp();
  auto& shown = showPanel(app);
  ASSERT_EQ(shown.linked(), nullptr);
  HostMenuContent* panelContent = shown.content();
  ASSERT_NE(panelContent, nullptr);
  EXPECT_EQ(panelContent->healthList(), nullptr);
  EXPECT_EQ(panelContent->voiceControls(), nullptr);
  ASSERT_NE(panelContent->linkHint(), nullptr);
  EXPECT_TRUE(panelContent->linkHint()->isVisible());
  QStringList hint;
  for (QLabel* label : panelContent->linkHint()->findChildren<QLabel*>()) hint << label->text();
  EXPECT_THAT(hint, ::testing::Contains(QStringLiteral("Open Talvo to link with your phone.")));

  // Top to bottom: the hint, then "Set Up Talvo…", then the footer's buttons.
  ASSERT_NE(panelContent->setUpButton(), nullptr);
  // Positions are taken in the content's coordinates, because the widgets have different parents
  // and their own y values can't be compared.
  const auto top = [panelContent](QWidget* widget) { return widget->mapTo(panelContent, QPoint(0, 0)).y(); };
  EXPECT_LT(top(panelContent->linkHint()), top(panelContent->setUpButton()));
  EXPECT_LT(top(panelContent->setUpButton()), top(panelContent->openButton()));
  // Open and Quit share a line but may differ in height, so their centres are compared, within one
  // pixel, and not their top edges.
  const auto middle = [&top](QWidget* widget) { return top(widget) + widget->height() / 2; };
  EXPECT_NEAR(middle(panelContent->openButton()), middle(panelContent->quitButton()), 1);
  EXPECT_EQ(panelContent->setUpButton()->accessibleName(), QStringLiteral("Set up Talvo on this Mac"));
  EXPECT_EQ(panelContent->quitButton()->toolTip(), QStringLiteral("Quit Talvo; contexts keep running"));

  // The icon and the button each open the window, which makes two. Neither may start the setup;
  // the Set Up button does, and opens the window as well, which makes three.
  panelContent->openIconButton()->click();
  panelContent->openButton()->click();
  EXPECT_EQ(windowsOpened, 2);
  EXPECT_FALSE(app.setup().isPresented());
  panelContent->setUpButton()->click();
  EXPECT_TRUE(app.setup().isPresented());
  EXPECT_EQ(windowsOpened, 3);
  panelContent->quitButton()->click();
  EXPECT_EQ(quits, 1);
}

// The counterpart to the unlinked panel: the health answer is set before the app starts, and both
// contexts must arrive in the order the backend gave. Set Up stays on offer here too.
TEST_F(HostMenuViewTest, ALinkedSessionShowsVoiceControlsAndItsHealth) {
  backend.answer("GET", healthPath,
                 testing::jsonAnswer(200, {{"contexts", platform::Json::array({{{"name", "talvo"}, {"live", true}},
                                                                               {{"name", "web"}, {"live", false}}})}}));
  AppModel& app = startApp();
  auto& shown = showPanel(app);
  ASSERT_NE(shown.linked(), nullptr);
  HostMenuContent* panelContent = shown.content();
  EXPECT_NE(panelContent->voiceControls(), nullptr);
  ASSERT_NE(panelContent->healthList(), nullptr);
  EXPECT_EQ(panelContent->linkHint(), nullptr);
  ASSERT_EQ(panelContent->healthList()->health().size(), 2u);
  EXPECT_EQ(panelContent->healthList()->health()[1].name, "web");
  EXPECT_NE(panelContent->setUpButton(), nullptr);
}

TEST_F(HostMenuViewTest, RestartPerformsThenRefreshesEvenAfterThePanelCloses) {
  // Holds the restart open for as long as the test needs it. The future is shared because the
  // script's lambda must be copyable, which a plain future would prevent. If an assertion leaves
  // the test early, destroying the promise also makes the future ready, so the script is not left
  // waiting.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  script = std::make_shared<FakeHostRuntime::Script>([released](const FakeHostRuntime::Call& call) {
    released.wait();
    return "Restarted " + call.name + ".";
  });
  AppModel& app = startApp();
  HostManager& host = app.host();
  // The host must have finished finding its runtime and be idle, or the wait for isRunning() after
  // the click could be met by other work.
  ASSERT_TRUE(waitUntil([&] { return !host.isResolving() && !host.isRunning(); }));
  auto& shown = showPanel(app);
  ContextHealthList* list = shown.content()->healthList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->restartButtons().size(), 1u);
  // The panel has fetched health before, so the test compares with this count and not with zero.
  const std::size_t healthBefore = backend.requests("GET", healthPath).size();

  list->restartButtons()[0]->click();
  ASSERT_TRUE(waitUntil([&] { return host.isRunning(); }));
  EXPECT_FALSE(list->restartButtons()[0]->isEnabled());
  // This deletes the list too, so the list pointer must not be used from here on. What follows has
  // to be carried by the app and not by the widget.
  panel.reset();  // the panel closes while the restart runs
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  // With the restart still held, no new health request may have gone out: the refresh belongs
  // after the restart, not beside it.
  EXPECT_EQ(backend.requests("GET", healthPath).size(), healthBefore);

  release.set_value();
  // Waits for the count to grow and not for an exact number, since more than one refresh would be
  // fine.
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", healthPath).size() > healthBefore; }));
  ASSERT_FALSE(script->calls().empty());
  EXPECT_EQ(script->calls().back().action, "restart");
  EXPECT_EQ(script->calls().back().name, "talvo");
  EXPECT_EQ(host.lastOutput(), std::optional<std::string>("Restarted talvo."));
}

// By the keyboard the panel is a walk through its controls, each named, in
// reading order: the areas that scroll its rows and its whole content are no
// stops of their own.
TEST_F(HostMenuViewTest, TabWalksThePanelsNamedControlsOnly) {
  backend.answer("GET", healthPath,
                 testing::jsonAnswer(200, {{"contexts", platform::Json::array({{{"name", "talvo"}, {"live", true}},
                                                                               {{"name", "web"}, {"live", false}}})}}));
  AppModel& app = startApp();
  // Rows and buttons settle once the host is resolved; a walk begun earlier could meet controls
  // that are about to change.
  ASSERT_TRUE(waitUntil([&] { return !app.host().isResolving(); }));
  auto* menu = new HostMenuView(app, [] {}, services());
  popUpPanel(menu, QRect(600, 0, 24, 24), QRect(0, 0, 1280, 800));
  // Each context has one Restart button, so two buttons mean that both rows from the backend are
  // there.
  ASSERT_TRUE(waitUntil([&] { return menu->content()->healthList()->restartButtons().size() == 2; }));
  QWidget* first = QApplication::focusWidget();
  ASSERT_NE(first, nullptr);

  // Tabs from the first focused control and collects the stops, along with problems such as those
  // it finds on the way; the names are printed if there are some.
  const testing::TabCycle cycle = testing::walkTabCycle(first);
  EXPECT_THAT(cycle.problems, ::testing::IsEmpty()) << testing::stopNames(cycle).join(QStringLiteral(", ")).toStdString();
  for (const auto& stop : cycle.stops) EXPECT_EQ(qobject_cast<QScrollArea*>(stop.data()), nullptr);
  QStringList names;
  // A stop can have been deleted since the walk, in which case its pointer is null and an empty
  // name is listed.
  for (const auto& stop : cycle.stops) names << (stop ? stop->accessibleName() : QString());
  EXPECT_TRUE(names.contains(QStringLiteral("Restart web"))) << names.join(QStringLiteral(", ")).toStdString();
}

// A small screen, a full panel and a restart that waits on a Claude sign-in:
// the panel grows with the sign-in's rows but stays on the screen, beside the
// icon, and the code field the keyboard reaches is scrolled into view.
TEST_F(HostMenuViewTest, APanelWithASignInStaysOnASmallScreen) {
  ScriptedClaudeSignIn signIns;
  // The host and the scripted sign-in share one manual clock, and both have to be in place before
  // startApp() builds the host.
  auto signInClock = std::make_shared<kit::ManualAsyncClock>();
  hostClock = signInClock;
  claudeSignIn = signIns.seam(signInClock);
  // Each host call fails for want of a sign-in, so the restart below leads to the sign-in strip
  // and not to a result.
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const FakeHostRuntime::Call&) -> std::string { throw runtime::RuntimeAuthenticationRequired(); });
  platform::Json health = platform::Json::array();
  for (int i = 0; i < 8; ++i) health.push_back({{"name", "context-" + std::to_string(i)}, {"live", true}});
  backend.answer("GET", healthPath, testing::jsonAnswer(200, {{"contexts", health}}));
  AppModel& app = startApp();
  ASSERT_TRUE(waitUntil([&] { return !app.host().isResolving(); }));

  const QRect screen(0, 0, 1024, 700);
  const QRect icon(600, 0, 24, 24);
  auto* menu = new HostMenuView(app, [] {}, services());
  TrayPanel* tray = popUpPanel(menu, icon, screen);
  ContextHealthList* list = menu->content()->healthList();
  ASSERT_EQ(list->restartButtons().size(), 8u);
  list->restartButtons()[0]->click();

  auto* strip = menu->findChild<HostResultView*>();
  ASSERT_TRUE(waitUntil([&] { return strip->signIn() != nullptr; }));
  kit::testing::flushEvents();
  // A condition for the rest: if the menu fitted the room, the panel would not need its limit and
  // the height check would prove nothing.
  ASSERT_GT(menu->sizeHint().height(), TrayPanel::heightLimit(icon, screen)) << "a panel taller than the room";
  EXPECT_TRUE(waitUntil([&] { return tray->height() == TrayPanel::heightLimit(icon, screen); })) << tray->height();
  EXPECT_TRUE(screen.contains(tray->geometry())) << ::testing::PrintToString(tray->geometry());
  // The icon covers y 0 to 23, and QRect's bottom() gives that last row, 23. The panel must
  // therefore start at 24 or lower.
  EXPECT_GT(tray->y(), icon.bottom());

  // Tab by Tab, as far as the code field: it shows.
  QLineEdit* code = strip->signIn()->codeField();
  // The count stops the loop when the field can't be reached, and the assertion after it then
  // fails. The cast picks the widget overload of keyClick; with a null widget the key goes to
  // whatever has the focus.
  for (int tabs = 0; tabs < 60 && QApplication::focusWidget() != code; ++tabs) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), code);
  QScrollArea* scroll = tray->scrollArea();
  // The field's rectangle is put into the viewport's coordinates, so containment means the whole
  // field is visible and not just part of it.
  const QRect seen(code->mapTo(scroll->viewport(), QPoint(0, 0)), code->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(seen)) << ::testing::PrintToString(seen);

  // The restart is still waiting on the sign-in. Ending its process with a failure code lets the
  // host finish, so no work is left running at teardown.
  signIns.process()->finish(1);
  ASSERT_TRUE(waitUntil([&] { return !app.host().isRunning(); }));
}


// The rows are made again whenever the backend's health changes: the keyboard
// on a row's Restart stays on that context's Restart, or, with the context
// gone, on the one that takes its place; it never falls to nowhere.
TEST_F(HostMenuViewTest, TheKeyboardStaysOnARestartButtonAsTheRowsAreMadeAgain) {
  // Builds a health answer from names and live flags. The order of the pairs is the order of the
  // rows.
  const auto healthOf = [](std::vector<std::pair<std::string, bool>> contexts) {
    platform::Json list = platform::Json::array();
    for (const auto& [name, live] : contexts) list.push_back({{"name", name}, {"live", live}});
    return testing::jsonAnswer(200, {{"contexts", list}});
  };
  backend.answer("GET", healthPath, healthOf({{"talvo", true}, {"web", true}, {"docs", true}}));
  AppModel& app = startApp();
  ASSERT_TRUE(waitUntil([&] { return !app.host().isResolving(); }));
  auto* menu = new HostMenuView(app, [] {}, services());
  popUpPanel(menu, QRect(600, 0, 24, 24), QRect(0, 0, 1280, 800));
  ContextHealthList* list = menu->content()->healthList();
  ASSERT_TRUE(waitUntil([&] { return list->restartButtons().size() == 3; }));
  // Reaches web's button by Tab as a user would, giving up after 40 presses; the assertion below
  // reports a miss.
  for (int tabs = 0; tabs < 40 && QApplication::focusWidget() != list->restartButtons()[1]; ++tabs) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), list->restartButtons()[1]);

  // One change of the backend's health and the accessible name of the button that must hold the
  // keyboard afterwards.
  struct Case {
    const char* change;
    std::vector<std::pair<std::string, bool>> health;
    QString keyboardOn;
  };
  // The cases build on each other, since the focus carries over from one to the next, so their
  // order matters. With ops on top, web is third; when it leaves, docs moves into third place and
  // gets the keyboard. When docs leaves as the last row, nothing follows it, so the keyboard goes
  // to talvo, the new last row.
  const std::vector<Case> cases = {
      {"web goes offline", {{"talvo", true}, {"web", false}, {"docs", true}}, QStringLiteral("Restart web")},
      {"a context joins above", {{"ops", true}, {"talvo", true}, {"web", false}, {"docs", true}},
       QStringLiteral("Restart web")},
      {"web leaves", {{"ops", true}, {"talvo", true}, {"docs", true}}, QStringLiteral("Restart docs")},
      {"the last row leaves", {{"ops", true}, {"talvo", true}}, QStringLiteral("Restart talvo")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    backend.answer("GET", healthPath, healthOf(c.health));
    // Asks for the new health at once instead of waiting for the session to do so by itself.
    kit::testing::runTask(app.session()->refresh());
    ASSERT_TRUE(waitUntil([&] { return list->restartButtons().size() == c.health.size(); }));
    // Checked before the name is read, because the old button is gone with its row and a lost
    // focus would give a null pointer here.
    ASSERT_NE(QApplication::focusWidget(), nullptr) << "the keyboard is on nothing";
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), c.keyboardOn);
  }
}

}  // namespace
}  // namespace talvo::mac
