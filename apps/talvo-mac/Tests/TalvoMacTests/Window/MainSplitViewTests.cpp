#include <algorithm>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QAction>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QFuture>
#include <QLineEdit>
#include <QListWidget>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QPromise>
#include <QPushButton>
#include <QScopeGuard>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <QCoro/QCoroFuture>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AccessibleTestSupport.h"
#include "ContrastMeasure.h"
#include "ConversationTestSupport.h"
#include "QtPrinting.h"
#include "StyleTestSupport.h"
#include "TabCycle.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Window/ElidingLabel.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Conversation/ComposerView.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Shell/ContextMenuKey.h"
#include "TalvoMac/Style/QuietState.h"
#include "TalvoMac/Window/ActivityView.h"
#include "TalvoMac/Window/ContextActionsMenu.h"
#include "TalvoMac/Window/ContextRow.h"
#include "TalvoMac/Window/HealthDot.h"
#include "TalvoMac/Window/HostMenuView.h"
#include "TalvoMac/Window/HostResultView.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Window/CommandSignInView.h"
#include "TalvoMac/Window/MainSplitView.h"
#include "TalvoMac/Window/StartContextSheet.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoMacTestSupport/Host/ScriptedClaudeSignIn.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "WindowTestSupport.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using testing::pointerClick;
using runtime::RuntimeHostKind;
using Detail = MainSplitView::Detail;
using Overlay = MainSplitView::ListOverlay;
using LoadState = kit::ContextPickerModel::LoadState;

kit::SlowAgentContext splitContext(const std::string& name, std::optional<std::string> state = std::nullopt,
                              bool live = true) {
  kit::SlowAgentContext row;
  row.name = name;
  row.live = live;
  row.state = std::move(state);
  return row;
}

/// The picker's backend: answers from `response`; a switch can be held until
/// released, and fetches and switches can fail.
class ScriptedPickerService final : public kit::SlowAgentContextsService {
 public:
  mutable kit::SlowAgentContextsResponse response;
  bool failFetch = false;
  bool failSwitch = false;
  bool holdSwitches = false;
  mutable std::vector<std::string> switches;
  mutable std::vector<std::shared_ptr<QPromise<void>>> held;

  QCoro::Task<kit::SlowAgentContextsResponse> fetchContexts() const override {
    if (failFetch) throw kit::TalvoHTTPError(503);
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<kit::SlowAgentContextsResponse> setActiveContext(std::string name) const override {
    switches.push_back(name);
    if (holdSwitches) {
      auto promise = std::make_shared<QPromise<void>>();
      promise->start();
      held.push_back(promise);
      QFuture<void> future = promise->future();
      co_await future;
    }
    if (failSwitch) throw kit::TalvoHTTPError(409);
    response.autoRouting = name == kit::SlowAgentContext::autoPick;
    response.active = response.autoRouting ? std::string(kit::SlowAgentContext::defaultName) : name;
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<void> clearContext(std::string, bool) const override { co_return; }
  QCoro::Task<kit::SlowAgentContextsResponse> deleteContext(std::string) const override {
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<kit::SlowAgentContextsResponse> setContextVoice(std::string,
                                                              std::optional<std::string>) const override {
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<std::vector<kit::TTSVoice>> fetchVoices() const override {
    std::vector<kit::TTSVoice> none;
    co_return none;
  }

  void releaseAll() {
    for (auto& promise : held) {
      if (!promise->future().isFinished()) promise->finish();
    }
  }
};

class MainSplitViewTest : public testing::WindowTest {
 protected:
  MainSplitViewTest() {
    pickerService->response.active = "talvo";
    pickerService->response.contexts = {splitContext("talvo", "busy"), splitContext("web"), splitContext("research")};
  }

  void TearDown() override {
    pickerService->releaseAll();
    settle();
    view.reset();
    contexts.reset();
    settle();
    testing::WindowTest::TearDown();
  }

  MainSplitView& make() {
    if (!manager) linked();
    MainSplitView::Services services;
    services.clipboard = &clipboard;
    services.opener = opener.get();
    services.attachments = &attachments;
    services.updates = &updates;
    services.clock = inspectorClock;
    view = std::make_unique<MainSplitView>(
        *contexts, f.store, *manager, [this](SettingsSheet::Tab tab) { openedTabs.push_back(tab); }, nullptr,
        false, services);
    view->resize(1040, 740);
    view->show();
    settle();
    return *view;
  }

  void load() { runTask(contexts->refresh()); }

  /// Loads the rows into the active window; answers the selected row (null if none).
  QListWidgetItem* showActive(MainSplitView& split) {
    load();
    split.activateWindow();
    if (!QTest::qWaitForWindowActive(&split)) return nullptr;
    return split.list()->selectedItems().value(0);
  }

  /// Nothing the view started is still on its way: deferred rebuilds, layouts, fetches.
  void settle() { EXPECT_TRUE(testing::workSettled(f.session.get())); }

  void enter(QWidget* widget) {
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(widget, &event);
  }
  void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
  }
  void click(const std::string& name) {
    QWidget* frame = view->rowFrame(name);
    ASSERT_NE(frame, nullptr);
    QTest::mouseClick(frame, Qt::LeftButton, {}, QPoint(frame->width() / 2, frame->height() / 2));
  }

  std::shared_ptr<ScriptedPickerService> pickerService = std::make_shared<ScriptedPickerService>();
  std::unique_ptr<kit::ContextPickerModel> contexts = std::make_unique<kit::ContextPickerModel>(pickerService);
  testing::StoreFixture f;
  FakeClipboard clipboard;
  AttachmentActions attachments{clipboard, *opener, std::make_shared<kit::ManualAsyncClock>(),
                                [](const QUrl&, std::function<void(bool)> answer) { answer(true); }, QStringLiteral("/nowhere")};
  UpdateChecker updates{UpdateChecker::Options{[] { return QUrl(QStringLiteral("https://talvo.example")); },
                                               std::nullopt, nullptr, std::make_shared<kit::ManualAsyncClock>()}};
  std::vector<SettingsSheet::Tab> openedTabs;
  std::shared_ptr<kit::ManualAsyncClock> inspectorClock = std::make_shared<kit::ManualAsyncClock>();
  std::unique_ptr<MainSplitView> view;
};

struct LoadCase {
  const char* label;
  bool fetch;
  bool failFetch;
  std::vector<kit::SlowAgentContext> rows;
  bool autoRouting;
  std::vector<std::string> rowNames;
  Overlay overlay;
  Detail detail;
  std::string pick;  // the conversation's context when it shows
  const char* subtitle;
  const char* emptyTitle;
};

class MainSplitViewLoadTest : public MainSplitViewTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(MainSplitViewLoadTest, OverlayAndDetailFollowTheLoadState) {
  const LoadCase& c = GetParam();
  pickerService->failFetch = c.failFetch;
  pickerService->response.contexts = c.rows;
  pickerService->response.autoRouting = c.autoRouting;
  pickerService->response.lastRouted = c.autoRouting ? std::optional<std::string>("web") : std::nullopt;
  auto& split = make();
  if (c.fetch) load();

  EXPECT_EQ(split.rowNames(), c.rowNames);
  EXPECT_EQ(split.listOverlay(), c.overlay);
  EXPECT_EQ(split.overlay()->isVisible(), c.overlay != Overlay::none);
  EXPECT_EQ(split.detail(), c.detail);
  if (c.detail == Detail::conversation) {
    ASSERT_NE(split.conversationView(), nullptr);
    EXPECT_TRUE(split.conversationView()->isVisible());
    EXPECT_EQ(split.conversationView()->context(), c.pick);
    EXPECT_EQ(split.conversationView()->subtitle(), QString::fromUtf8(c.subtitle));
    // The detail pane's header shows both.
    EXPECT_EQ(split.detailTitle(), QString::fromStdString(c.pick));
    EXPECT_EQ(split.detailSubtitle(), QString::fromUtf8(c.subtitle));
    ASSERT_NE(split.composer(), nullptr);
    EXPECT_EQ(split.composer()->context(), c.pick);
    if (!c.rowNames.empty()) {
      EXPECT_EQ(split.selectedRow(), std::optional<std::string>(c.pick));
    }
  } else if (*c.emptyTitle) {
    EXPECT_TRUE(split.emptyState()->isVisible());
    EXPECT_EQ(split.emptyState()->titleLabel()->text(), QString::fromUtf8(c.emptyTitle));
  }
  // Without a voice controller the composer sits alone under the conversation.
  EXPECT_EQ(split.voiceControls(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    States, MainSplitViewLoadTest,
    ::testing::Values(
        LoadCase{"neverLoaded", false, false, {splitContext("talvo")}, false, {}, Overlay::loading, Detail::loading, "",
                 "", ""},
        LoadCase{"unavailable", true, true, {}, false, {}, Overlay::unavailable, Detail::unavailable, "", "",
                 "Your contexts will be back"},
        // A loaded list always names an active context: its conversation shows.
        LoadCase{"loadedEmpty", true, false, {}, false, {}, Overlay::noContexts, Detail::conversation, "talvo", "",
                 ""},
        LoadCase{"loaded",
                 true,
                 false,
                 {splitContext("talvo", "busy"), splitContext("web", "limited")},
                 false,
                 {"auto", "talvo", "web"},
                 Overlay::none,
                 Detail::conversation,
                 "talvo",
                 "busy",
                 ""},
        LoadCase{"autoRouting",
                 true,
                 false,
                 {splitContext("talvo"), splitContext("web")},
                 true,
                 {"auto", "talvo", "web"},
                 Overlay::none,
                 Detail::conversation,
                 "auto",
                 "last: web",
                 ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(MainSplitViewTest, AStalePickShowsItsConversationWithoutASubtitle) {
  pickerService->response.active = "gone";
  auto& split = make();
  load();
  EXPECT_EQ(split.detail(), Detail::conversation);
  EXPECT_EQ(split.conversationView()->context(), "gone");
  EXPECT_EQ(split.subtitle(), QString());
  EXPECT_EQ(split.detailTitle(), QStringLiteral("gone"));
  EXPECT_EQ(split.detailSubtitle(), QString());
  EXPECT_EQ(split.selectedRow(), std::nullopt);
}

TEST_F(MainSplitViewTest, TryAgainRefetchesAfterAFailedLoad) {
  pickerService->failFetch = true;
  auto& split = make();
  load();
  ASSERT_EQ(split.listOverlay(), Overlay::unavailable);
  pickerService->failFetch = false;
  QPushButton* tryAgain = nullptr;
  for (auto* button : split.overlay()->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("Try again")) tryAgain = button;
  }
  ASSERT_NE(tryAgain, nullptr);
  tryAgain->click();
  ASSERT_TRUE(waitUntil([&] { return contexts->loadState() == LoadState::loaded; }));
  EXPECT_EQ(split.listOverlay(), Overlay::none);
  EXPECT_EQ(split.rowNames(), (std::vector<std::string>{"auto", "talvo", "web", "research"}));
}

TEST_F(MainSplitViewTest, SelectionFollowsThePickerWithoutCallingBack) {
  auto& split = make();
  load();
  ASSERT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
  // Watched, not kept by address: a new composer may be built where a dropped one was.
  const QPointer<ComposerView> first = split.composer();

  // The picker moves on by itself (another device switched): no switch is asked for.
  pickerService->response.active = "web";
  load();
  settle();
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("web"));
  EXPECT_TRUE(pickerService->switches.empty());
  // A new pick gets a fresh composer.
  QPointer<ComposerView> second = split.composer();
  EXPECT_NE(second.data(), first.data());
  EXPECT_EQ(second->context(), "web");

  // A click asks for exactly one switch.
  click("research");
  ASSERT_TRUE(waitUntil([&] { return contexts->active() == std::optional<std::string>("research"); }));
  settle();
  EXPECT_EQ(pickerService->switches, std::vector<std::string>{"research"});
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("research"));
  EXPECT_TRUE(second.isNull());
  EXPECT_EQ(split.composer()->context(), "research");

  // The automatic pick: the unified conversation, sent to the active context.
  click("auto");
  ASSERT_TRUE(waitUntil([&] { return contexts->autoRouting(); }));
  settle();
  EXPECT_EQ(pickerService->switches, (std::vector<std::string>{"research", "auto"}));
  EXPECT_EQ(split.conversationView()->context(), "auto");
  EXPECT_EQ(split.subtitle(), QStringLiteral("routes each turn"));
}

// A screen reader meets the rows as the list's items: each reads as its row
// does, follows the row's changes, and picks its context like a click.
TEST_F(MainSplitViewTest, TheListsItemsReadAndPickAsTheirRows) {
  auto& split = make();
  load();
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(split.findChild<QListWidget*>());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("Contexts"));
  const auto itemNamed = [&](const std::string& name) -> QAccessibleInterface* {
    const QString head = QString::fromStdString(name) + QStringLiteral(", ");
    for (int i = 0; i < list->childCount(); ++i) {
      QAccessibleInterface* item = list->child(i);
      if (item && item->text(QAccessible::Name).startsWith(head)) return item;
    }
    return nullptr;
  };
  const auto rowName = [&](const std::string& name) {
    QWidget* frame = split.rowFrame(name);
    QWidget* row = frame ? frame->findChild<ContextRow*>() : nullptr;
    return row ? row->accessibleName() : QString();
  };
  // The picked row says so: Qt gives the list's items no word for it.
  for (const std::string name : {"talvo", "web", "research"}) {
    QAccessibleInterface* item = itemNamed(name);
    ASSERT_NE(item, nullptr) << name;
    EXPECT_EQ(item->text(QAccessible::Name), name == "talvo" ? rowName(name) + QStringLiteral(", selected") : rowName(name));
  }
  ASSERT_NE(itemNamed("auto"), nullptr);

  const QString before = rowName("research");
  pickerService->response.contexts[2] = splitContext("research", "stuck");
  load();
  settle();
  ASSERT_NE(rowName("research"), before);
  ASSERT_NE(itemNamed("research"), nullptr);
  EXPECT_EQ(itemNamed("research")->text(QAccessible::Name), rowName("research"));

  QAccessibleInterface* research = itemNamed("research");
  ASSERT_NE(research->actionInterface(), nullptr);
  research->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(waitUntil([&] { return contexts->active() == std::optional<std::string>("research"); }));
  settle();
  EXPECT_EQ(pickerService->switches, std::vector<std::string>{"research"});
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("research"));
  EXPECT_EQ(itemNamed("research")->text(QAccessible::Name), rowName("research") + QStringLiteral(", selected"));
  EXPECT_EQ(itemNamed("talvo")->text(QAccessible::Name), rowName("talvo"));

  // Nothing picks "no context": a cleared selection comes back.
  split.findChild<QListWidget*>()->clearSelection();
  settle();
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("research"));
  EXPECT_EQ(pickerService->switches, std::vector<std::string>{"research"});
}

// Picking a row routes the account's turns: the keys that move through the
// list move only the keyboard's row; Space or Return picks it.
TEST_F(MainSplitViewTest, TheArrowsMoveTheKeyboardAndSpaceOrReturnPicks) {
  auto& split = make();
  load();
  QListWidget* list = split.list();
  list->setFocus(Qt::TabFocusReason);
  const auto currentRow = [&] { return list->currentItem()->data(Qt::UserRole).toString().toStdString(); };
  ASSERT_EQ(currentRow(), "talvo");
  struct Move {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* reaches;
  };
  const Move moves[] = {{Qt::Key_Down, {}, "web"},     {Qt::Key_End, {}, "research"}, {Qt::Key_Home, {}, "auto"},
                        {Qt::Key_PageDown, {}, "research"}, {Qt::Key_Up, {}, "web"}};
  for (const Move& move : moves) {
    QTest::keyClick(list, move.key, move.modifiers);
    settle();
    EXPECT_EQ(currentRow(), move.reaches) << move.key;
    EXPECT_EQ(split.selectedRow(), std::optional<std::string>("talvo")) << move.key;
  }
  EXPECT_TRUE(pickerService->switches.empty());

  struct Pick {
    Qt::Key key;
    const char* row;
  };
  for (const Pick& pick : {Pick{Qt::Key_Return, "web"}, Pick{Qt::Key_Space, "research"}, Pick{Qt::Key_Enter, "auto"}}) {
    const auto names = split.rowNames();
    const auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    for (int i = 0; i < 8 && currentRow() != pick.row; ++i) {
      QTest::keyClick(list, at(currentRow()) < at(pick.row) ? Qt::Key_Down : Qt::Key_Up);
    }
    ASSERT_EQ(currentRow(), pick.row);
    QTest::keyClick(list, pick.key);
    ASSERT_TRUE(waitUntil([&] { return !pickerService->switches.empty() && pickerService->switches.back() == pick.row; }))
        << pick.key;
    ASSERT_TRUE(waitUntil([&] { return split.selectedRow() == std::optional<std::string>(pick.row); })) << pick.key;
    // A screen reader does not read the focused row again: the pick is said.
    const auto spoken = [&] { return list->currentItem()->data(Qt::AccessibleTextRole).toString(); };
    EXPECT_TRUE(spoken().endsWith(QStringLiteral(", selected")));
    ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(list->window()) == spoken(); }))
        << testing::announcementIn(list->window()).toStdString();
  }
  EXPECT_EQ(pickerService->switches, (std::vector<std::string>{"web", "research", "auto"}));
}

/// What comes on screen, in order: the announcement ("said") or a widget of
/// the conversation or the composer ("built"). Qt tells assistive tools of
/// each as it shows, in this order.
class ShownOrder : public QObject {
 public:
  ShownOrder() { qApp->installEventFilter(this); }
  ~ShownOrder() override { qApp->removeEventFilter(this); }
  std::vector<std::string> shown;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    if (watched->objectName() == QStringLiteral("TalvoAnnouncement")) {
      shown.push_back("said");
      return false;
    }
    for (QObject* part = watched; part != nullptr; part = part->parent()) {
      if (qobject_cast<ConversationView*>(part) || qobject_cast<ComposerView*>(part)) {
        shown.push_back("built");
        break;
      }
    }
    return false;
  }
};

// A pick from the keyboard is said before the conversation it opens is built:
// a screen reader works through what came before a notification first.
TEST_F(MainSplitViewTest, APickIsSaidBeforeItsConversationIsBuilt) {
  platform::Json page = platform::Json::array();
  for (int i = 39; i >= 0; --i) {
    page.push_back(testing::ledgerEntry("w" + std::to_string(i), "user_turn", testing::timeAfter(i),
                                        {{"text", "Turn " + std::to_string(i)}, {"context_at_record", "web"}}));
  }
  f.load(page);
  auto& split = make();
  load();
  QListWidget* list = split.list();
  list->setFocus(Qt::TabFocusReason);
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("web"));
  settle();

  ShownOrder order;
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return split.conversationView()->context() == "web"; }));
  settle();
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(list->window()).startsWith(QStringLiteral("web, ")); }));
  const auto said = std::find(order.shown.begin(), order.shown.end(), "said");
  const auto built = std::find(order.shown.begin(), order.shown.end(), "built");
  ASSERT_NE(said, order.shown.end());
  ASSERT_NE(built, order.shown.end());
  EXPECT_LT(said - order.shown.begin(), built - order.shown.begin());
}

// Tabbing into the list lands on the picked row, wherever the arrows left the
// keyboard before: a screen reader reads the row with the focus, selected.
TEST_F(MainSplitViewTest, TabbingInLandsOnThePickedRow) {
  auto& split = make();
  load();
  split.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&split));
  QListWidget* list = split.list();
  list->setFocus(Qt::TabFocusReason);
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("research"));
  for (const Qt::Key away : {Qt::Key_Tab, Qt::Key_Backtab}) {
    QTest::keyClick(list, away);
    ASSERT_FALSE(list->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), away == Qt::Key_Tab ? Qt::Key_Backtab : Qt::Key_Tab);
    ASSERT_TRUE(list->hasFocus()) << away;
    EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("talvo")) << away;
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(list)->child(list->currentRow());
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->text(QAccessible::Name).startsWith(QStringLiteral("talvo, ")));
    EXPECT_TRUE(row->state().focused);
    EXPECT_TRUE(row->state().selected);
    QTest::keyClick(list, Qt::Key_End);
  }
  settle();
  EXPECT_TRUE(pickerService->switches.empty());
}

TEST_F(MainSplitViewTest, ASwitchInFlightMarksItsRowAndHoldsTheComposerAndALaterClickTakesItsPlace) {
  pickerService->holdSwitches = true;
  auto& split = make();
  load();
  click("web");
  ASSERT_TRUE(waitUntil([&] { return contexts->switchingTo().has_value(); }));
  EXPECT_TRUE(split.composer()->sendDisabled());
  EXPECT_EQ(split.composer()->context(), "web");
  // A second click while the first waits is shown at once, and asked of the
  // backend once the first has been answered.
  click("research");
  settle();
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("research"));
  EXPECT_EQ(split.composer()->context(), "research");
  // A draft is typed: only the switch holds the send back.
  QTest::keyClicks(split.composer()->editor(), QStringLiteral("Ship it"));
  EXPECT_TRUE(split.composer()->sendDisabled());
  EXPECT_EQ(pickerService->switches, std::vector<std::string>{"web"});

  pickerService->holdSwitches = false;
  pickerService->releaseAll();
  ASSERT_TRUE(waitUntil([&] { return !contexts->switchingTo(); }));
  EXPECT_EQ(pickerService->switches, (std::vector<std::string>{"web", "research"}));
  EXPECT_EQ(contexts->active(), std::optional<std::string>("research"));
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("research"));
  EXPECT_FALSE(split.composer()->sendDisabled());
}

TEST_F(MainSplitViewTest, HoverMovesFromRowToRowAndALateLeaveKeepsTheNewRow) {
  auto& split = make();
  load();
  QWidget* talvo = split.rowFrame("talvo");
  QWidget* web = split.rowFrame("web");
  ASSERT_NE(talvo, nullptr);
  ASSERT_NE(web, nullptr);
  EXPECT_FALSE(split.actionsButton("talvo")->isVisible());

  enter(talvo);
  EXPECT_EQ(split.hoveredRow(), std::optional<std::string>("talvo"));
  EXPECT_TRUE(split.actionsButton("talvo")->isVisible());

  enter(web);
  leave(talvo);  // arrives after the new row's enter
  EXPECT_EQ(split.hoveredRow(), std::optional<std::string>("web"));
  EXPECT_FALSE(split.actionsButton("talvo")->isVisible());
  EXPECT_TRUE(split.actionsButton("web")->isVisible());

  leave(web);
  EXPECT_EQ(split.hoveredRow(), std::nullopt);
  EXPECT_FALSE(split.actionsButton("web")->isVisible());

  // The automatic pick hovers too but has no actions button.
  enter(split.rowFrame("auto"));
  EXPECT_EQ(split.hoveredRow(), std::optional<std::string>("auto"));
  EXPECT_EQ(split.actionsButton("auto"), nullptr);
}

TEST_F(MainSplitViewTest, ARowKeepsItsHoverAfterItsMenuOnlyWithThePointerStillOnIt) {
  auto& split = make();
  load();
  QWidget* web = split.rowFrame("web");
  ASSERT_NE(web, nullptr);
  const struct {
    const char* name;
    bool fromButton;  // else a secondary click's menu
    bool pointerStays;
  } cases[] = {
      {"the actions button's menu, an item chosen away from the row", true, false},
      {"the actions button's menu, closed over the row", true, true},
      {"a secondary click's menu, an item chosen away from the row", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the pointer is once the menu closes; the row hears nothing of it while the menu holds
    // the pointer, as on a desktop's grab.
    QCursor::setPos(c.pointerStays ? web->mapToGlobal(web->rect().center())
                                   : split.mapToGlobal(QPoint(split.width() - 10, split.height() - 10)));
    settle();
    enter(web);
    ASSERT_EQ(split.hoveredRow(), std::optional<std::string>("web"));
    QMenu* menu = nullptr;
    if (c.fromButton) {
      menu = split.actionsButton("web")->menu();
      menu->popup(web->mapToGlobal(QPoint(web->width(), web->height())));
    } else {
      Q_EMIT web->customContextMenuRequested(QPoint(4, 4));
      ASSERT_TRUE(waitUntil([&] { return (menu = web->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly)); }));
    }
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    menu->close();
    settle();
    EXPECT_EQ(split.hoveredRow(), c.pointerStays ? std::optional<std::string>("web") : std::nullopt);
    EXPECT_EQ(split.actionsButton("web")->isVisible(), c.pointerStays);
    leave(web);
  }
}

/// Whether the row's "…" button shows, whole, inside the list's visible area.
::testing::AssertionResult actionsShowInside(MainSplitView& split, const std::string& name) {
  QToolButton* button = split.actionsButton(name);
  if (!button) return ::testing::AssertionFailure() << "no button";
  if (!button->isVisible()) return ::testing::AssertionFailure() << "hidden";
  QWidget* viewport = split.list()->viewport();
  const QRect shown(button->mapTo(viewport, QPoint(0, 0)), button->size());
  if (!viewport->rect().contains(shown)) {
    return ::testing::AssertionFailure() << "at " << ::testing::PrintToString(shown) << " in a viewport of "
                                         << ::testing::PrintToString(viewport->size());
  }
  return ::testing::AssertionSuccess();
}

TEST_F(MainSplitViewTest, TheActionsButtonShowsInsideTheRowAtEverySidebarWidth) {
  // The rows are made while the view is hidden and narrow, as behind the setup guide.
  auto& split = make();
  split.hide();
  split.resize(400, 500);
  load();
  split.resize(1040, 740);
  split.show();
  settle();
  enter(split.rowFrame("talvo"));
  EXPECT_TRUE(actionsShowInside(split, "talvo")) << "after the view is first shown";

  split.showActivity("web");
  for (const int sidebar : {MainSplitView::sidebarMaximumWidth, 280, MainSplitView::sidebarMinimumWidth}) {
    SCOPED_TRACE(sidebar);
    QList<int> sizes = split.splitter()->sizes();
    const int total = std::accumulate(sizes.begin(), sizes.end(), 0);
    sizes[0] = sidebar;
    sizes[1] = total - sidebar - (sizes.size() > 2 ? sizes[2] : 0);
    split.splitter()->setSizes(sizes);
    settle();
    enter(split.rowFrame("web"));
    EXPECT_TRUE(actionsShowInside(split, "web"));
    leave(split.rowFrame("web"));
  }
}

// The list is rebuilt while the pointer rests on a row: hiding the old rows
// sends them a leave, which must not reach the rows the list already dropped.
TEST_F(MainSplitViewTest, TheListChangesUnderAParkedPointer) {
  struct Case {
    const char* label;
    std::vector<kit::SlowAgentContext> contexts;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"a context joins",
       {splitContext("talvo", "busy"), splitContext("web"), splitContext("research"), splitContext("fresh")},
       {"auto", "talvo", "web", "research", "fresh"}},
      {"the hovered context is deleted", {splitContext("talvo", "busy"), splitContext("research")},
       {"auto", "talvo", "research"}},
      {"another context is deleted", {splitContext("web"), splitContext("research")}, {"auto", "web", "research"}},
      {"the list shrinks to nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pickerService->response.contexts = {splitContext("talvo", "busy"), splitContext("web"), splitContext("research")};
    auto& split = make();
    load();
    split.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split));
    QWidget* web = split.rowFrame("web");
    ASSERT_NE(web, nullptr);
    QTest::mouseMove(web, web->rect().center());
    ASSERT_TRUE(waitUntil([&] { return split.hoveredRow() == std::optional<std::string>("web"); }));

    pickerService->response.contexts = c.contexts;
    load();
    settle();
    EXPECT_EQ(split.rowNames(), c.rows);
    // The new rows follow the pointer, and nothing stays marked once it leaves.
    if (QWidget* last = c.rows.empty() ? nullptr : split.rowFrame(c.rows.back())) {
      // Off the spot where the pointer rests: a move to the same place is no move.
      QTest::mouseMove(last, QPoint(last->width() / 3, last->height() / 3));
      ASSERT_TRUE(waitUntil([&] { return split.hoveredRow() == c.rows.back(); }));
    }
    QTest::mouseMove(split.connectionDot(), QPoint(2, 2));
    ASSERT_TRUE(waitUntil([&] { return !split.hoveredRow(); }));
    view.reset();
    settle();
  }
}

TEST_F(MainSplitViewTest, TheContextMenuOffersTheActionsWithoutHover) {
  auto& split = make();
  load();
  QWidget* web = split.rowFrame("web");
  ASSERT_EQ(split.hoveredRow(), std::nullopt);
  Q_EMIT web->customContextMenuRequested(QPoint(4, 4));
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    menu = web->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    return menu && menu->isVisible();
  }));
  QStringList items;
  for (QAction* action : menu->actions()) {
    if (!action->isSeparator()) items << action->text();
  }
  EXPECT_TRUE(items.contains(QStringLiteral("Restart web")));
  EXPECT_TRUE(items.contains(QStringLiteral("Stop\u2026")));
  menu->close();
  settle();
  EXPECT_EQ(split.actionsButton("web")->toolTip(), QStringLiteral("Actions for web"));
}

// Only a primary click chooses a row (and switches the account's context); a
// secondary one opens the menu of the row under the pointer, every time.
TEST_F(MainSplitViewTest, ASecondaryClickOpensTheRowsMenuAndSwitchesNothing) {
  auto& split = make();
  load();
  ASSERT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
  for (const std::string name : {"web", "research", "web", "talvo"}) {
    QWidget* frame = split.rowFrame(name);
    ASSERT_NE(frame, nullptr);
    // As the window system delivers it: the press, the context menu request to the widget under the pointer, the release.
    const QPoint at(frame->width() / 2, frame->height() / 2);
    QTest::mousePress(frame, Qt::RightButton, {}, at);
    QWidget* under = frame->childAt(at) ? frame->childAt(at) : frame;
    QContextMenuEvent request(QContextMenuEvent::Mouse, under->mapFrom(frame, at), frame->mapToGlobal(at));
    QApplication::sendEvent(under, &request);
    QTest::mouseRelease(frame, Qt::RightButton, {}, at);
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      menu = frame->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
      return menu && menu->isVisible();
    })) << name;
    EXPECT_FALSE(menu->actions().isEmpty());
    menu->close();
    ASSERT_TRUE(waitUntil([&] { return frame->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly) == nullptr; }));
  }
  settle();
  EXPECT_TRUE(pickerService->switches.empty());
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
}

// With the keyboard on the list, the menu key and Shift+F10 open the focused row's menu,
// its first item that can be picked highlighted so a screen reader reads it at once.
TEST_F(MainSplitViewTest, TheMenuKeysOpenTheFocusedRowsMenu) {
  ContextMenuKey keys;
  auto& split = make();
  load();
  QListWidget* list = split.list();
  list->setFocus(Qt::TabFocusReason);
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Menu, Qt::KeyboardModifiers()},
                                       std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
    QWidget* frame = split.rowFrame("talvo");
    QTest::keyClick(list, key, modifiers);
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      menu = frame->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
      return menu && menu->isVisible();
    })) << key;
    const QAction* active = menu->activeAction();
    ASSERT_NE(active, nullptr) << key;
    EXPECT_TRUE(active->isEnabled()) << key;
    menu->close();
    ASSERT_TRUE(waitUntil([&] { return frame->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly) == nullptr; }));
  }
  EXPECT_TRUE(pickerService->switches.empty());
}

// A command from a row's menu reaches that row's context: the keyboard stays
// on the row through the confirmation its menu opened, confirmed or
// cancelled, and through a switch to another window; a screen reader hears
// the row on return, and the menu names the context.
TEST_F(MainSplitViewTest, TheKeyboardStaysOnItsRowThroughConfirmationsAndWindowSwitches) {
  ContextMenuKey keys;
  auto& split = make();
  ASSERT_NE(showActive(split), nullptr);
  QListWidget* list = split.list();
  list->setFocus(Qt::TabFocusReason);
  QTest::keyClick(list, Qt::Key_Down);
  const auto currentRow = [&] {
    return list->currentItem() ? list->currentItem()->data(Qt::UserRole).toString().toStdString() : std::string();
  };
  ASSERT_EQ(currentRow(), "web");
  const auto openMenu = [&]() -> QMenu* {
    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    QMenu* menu = nullptr;
    waitUntil([&] {
      for (const std::string& name : split.rowNames()) {
        QWidget* frame = split.rowFrame(name);
        if (auto* shown = frame->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly); shown && shown->isVisible()) {
          menu = shown;
        }
      }
      return menu != nullptr;
    });
    return menu;
  };
  const auto choose = [&](QMenu* menu, const QString& item) {
    for (QAction* action : menu->actions()) {
      if (action->text() != item) continue;
      menu->setActiveAction(action);
      QTest::keyClick(menu, Qt::Key_Return);
      return true;
    }
    return false;
  };

  struct Step {
    const char* name;
    const char* item;  // none: a switch to another window
    bool confirm;
  };
  const Step steps[] = {
      {"Stop, cancelled", "Stop\u2026", false},     {"Stop, confirmed", "Stop\u2026", true},
      {"Clear, cancelled", "Clear\u2026", false},   {"Clear now, confirmed", "Clear now\u2026", true},
      {"another window", nullptr, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    QWidget other;
    if (step.item) {
      QMenu* menu = openMenu();
      ASSERT_NE(menu, nullptr);
      EXPECT_EQ(menu->parentWidget(), split.rowFrame("web"));
      EXPECT_EQ(QAccessible::queryAccessibleInterface(menu)->text(QAccessible::Name), QStringLiteral("Actions for web"));
      ASSERT_TRUE(choose(menu, QString::fromUtf8(step.item)));
      QPointer<QMessageBox> box;
      ASSERT_TRUE(waitUntil([&] { return (box = split.actions().confirmation()) != nullptr; }));
      EXPECT_TRUE(box->windowTitle().startsWith(QStringLiteral("Stop web")) ||
                  box->windowTitle().startsWith(QStringLiteral("Clear web")));
      ASSERT_TRUE(QTest::qWaitForWindowActive(box));
      ASSERT_TRUE(waitUntil([&] { return !list->hasFocus(); }));
      if (step.confirm) {
        QAbstractButton* yes = box->buttons().value(0);
        for (QAbstractButton* button : box->buttons()) {
          if (box->buttonRole(button) == QMessageBox::DestructiveRole) yes = button;
        }
        yes->setFocus(Qt::TabFocusReason);
        QTest::keyClick(yes, Qt::Key_Space);
      } else {
        QTest::keyClick(box, Qt::Key_Escape);
      }
      ASSERT_TRUE(waitUntil([&] { return box.isNull() || !box->isVisible(); }));
    } else {
      other.show();
      other.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
      ASSERT_FALSE(list->hasFocus());
    }
    settle();
    // The window takes the keyboard back (an offscreen display does not activate it by itself).
    split.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&split));
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }));
    EXPECT_EQ(currentRow(), "web");
    // Assistive tools read the keyboard's row as the focused one.
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(list)->child(list->currentRow());
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->text(QAccessible::Name).startsWith(QStringLiteral("web, ")));
    EXPECT_TRUE(row->state().focused);
  }

  // The next command from the keyboard goes to the row it is on.
  QMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->parentWidget(), split.rowFrame("web"));
  ASSERT_TRUE(choose(menu, QStringLiteral("Restart web")));
  ASSERT_TRUE(waitUntil([&] {
    const auto calls = script->calls();
    return !calls.empty() && calls.back().action == "restart";
  }));
  settle();
  std::vector<std::string> reached;
  for (const auto& call : script->calls()) reached.push_back(call.action + " " + call.name);
  EXPECT_EQ(reached, (std::vector<std::string>{"stop web", "clear-now web", "restart web"}));
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
  EXPECT_TRUE(pickerService->switches.empty());
}

// The keyboard's place in the Contexts list shows as a ring around the row in
// both appearances, and assistive tools hear the row focused only while the
// list has the focus.
TEST_F(MainSplitViewTest, TheListShowsAndReportsTheKeyboardsPlaceOnlyWhileFocused) {
  testing::ScopedAppearance appearance(false);
  auto& split = make();
  QListWidgetItem* selected = showActive(split);
  ASSERT_NE(selected, nullptr);
  QListWidget* list = split.list();
  QWidget* elsewhere = nullptr;
  for (QToolButton* button : split.findChildren<QToolButton*>()) {
    if (button->text() == QStringLiteral("Settings")) elsewhere = button;
  }
  ASSERT_NE(elsewhere, nullptr);
  QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(list);
  const auto selectedRowFocused = [&] {
    for (int i = 0; i < tree->childCount(); ++i) {
      QAccessibleInterface* item = tree->child(i);
      if (item && item->state().selected) return static_cast<bool>(item->state().focused);
    }
    ADD_FAILURE() << "no selected row in the tree";
    return false;
  };

  for (const bool dark : {false, true}) {
    appearance.appearance.set(dark);
    elsewhere->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_FALSE(selectedRowFocused()) << dark;
    const QRect row = list->visualItemRect(selected);
    const QImage plain = list->viewport()->grab().toImage();
    split.setAttribute(Qt::WA_KeyboardFocusChange);
    list->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_TRUE(selectedRowFocused()) << dark;
    EXPECT_EQ(list->currentItem(), selected);
    EXPECT_GE(testing::pixelsStandingOut(plain, list->viewport()->grab().toImage(), row), row.width()) << dark;
  }
  // The focus leaving the list takes the ring and the focused state with it.
  const QImage focused = list->viewport()->grab().toImage();
  elsewhere->setFocus(Qt::TabFocusReason);
  settle();
  EXPECT_FALSE(selectedRowFocused());
  EXPECT_GE(testing::pixelsStandingOut(focused, list->viewport()->grab().toImage(), list->visualItemRect(selected)),
            list->visualItemRect(selected).width());
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
}

// The ring shows where the keyboard brought the focus: a press of the pointer
// on the list, after keys moved the focus elsewhere, leaves none; Tab back in shows it.
TEST_F(MainSplitViewTest, APointerPressOnTheListLeavesNoFocusRing) {
  testing::ScopedAppearance appearance(false);
  auto& split = make();
  QListWidgetItem* selected = showActive(split);
  ASSERT_NE(selected, nullptr);
  QListWidget* list = split.list();
  const QRect row = list->visualItemRect(selected);
  const auto tabUntilTheListHasFocus = [&] {
    for (int i = 0; i < 40 && !list->hasFocus(); ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    settle();
    return list->hasFocus();
  };

  // Keys take the focus into the list and out again.
  ASSERT_TRUE(tabUntilTheListHasFocus());
  QTest::keyClick(list, Qt::Key_Tab);
  settle();
  ASSERT_FALSE(list->hasFocus());
  ASSERT_TRUE(split.window()->testAttribute(Qt::WA_KeyboardFocusChange));
  const QImage plain = list->viewport()->grab().toImage();

  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.left() + 4, row.center().y()));
  settle();
  ASSERT_TRUE(list->hasFocus());
  EXPECT_EQ(list->currentItem(), selected);
  EXPECT_LT(testing::pixelsStandingOut(plain, list->viewport()->grab().toImage(), row), row.width());

  QTest::keyClick(list, Qt::Key_Tab);
  ASSERT_TRUE(tabUntilTheListHasFocus());
  EXPECT_GE(testing::pixelsStandingOut(plain, list->viewport()->grab().toImage(), row), row.width());
}

// A click, primary or secondary, puts the keyboard on the row clicked; the
// arrows then move it from there, its ring showing where it is, in both
// appearances.
TEST_F(MainSplitViewTest, AClickPutsTheKeyboardOnItsRowAndTheArrowsShowWhereItGoes) {
  testing::ScopedAppearance appearance(false);
  auto& split = make();
  ASSERT_NE(showActive(split), nullptr);
  QListWidget* list = split.list();
  const auto currentRow = [&] {
    return list->currentItem() ? list->currentItem()->data(Qt::UserRole).toString().toStdString() : std::string();
  };
  const auto rowRect = [&](const std::string& name) {
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->data(Qt::UserRole).toString().toStdString() == name) return list->visualItemRect(list->item(i));
    }
    return QRect();
  };
  struct Case {
    const char* name;
    bool dark;
    Qt::MouseButton button;
    const char* clicked;
    Qt::Key key;
    const char* reached;
  };
  const Case cases[] = {
      {"primary, light", false, Qt::LeftButton, "web", Qt::Key_Down, "research"},
      {"primary, dark", true, Qt::LeftButton, "research", Qt::Key_Up, "web"},
      {"secondary, light", false, Qt::RightButton, "talvo", Qt::Key_Down, "web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appearance.appearance.set(c.dark);
    // The keyboard is elsewhere when the pointer comes.
    split.findChild<QToolBar*>()->widgetForAction(split.settingsAction())->setFocus(Qt::TabFocusReason);
    settle();
    QWidget* frame = split.rowFrame(c.clicked);
    ASSERT_NE(frame, nullptr);
    const QPoint at(frame->width() / 2, frame->height() / 2);
    QTest::mousePress(frame, c.button, {}, at);
    if (c.button == Qt::RightButton) {
      // As the window system delivers it: the menu's request between the press and the release.
      QWidget* under = frame->childAt(at) ? frame->childAt(at) : frame;
      QContextMenuEvent request(QContextMenuEvent::Mouse, under->mapFrom(frame, at), frame->mapToGlobal(at));
      QApplication::sendEvent(under, &request);
    }
    QTest::mouseRelease(frame, c.button, {}, at);
    settle();
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    settle();
    ASSERT_TRUE(list->hasFocus());
    EXPECT_EQ(currentRow(), c.clicked);
    const QImage before = list->viewport()->grab().toImage();
    QTest::keyClick(list, c.key);
    settle();
    EXPECT_EQ(currentRow(), c.reached);
    const QRect ring = rowRect(c.reached);
    EXPECT_GE(testing::pixelsStandingOut(before, list->viewport()->grab().toImage(), ring), ring.width());
  }
  EXPECT_EQ(pickerService->switches, (std::vector<std::string>{"web", "research"}));
}

// A live switch of the desktop's appearance reaches the names in the sidebar.
TEST_F(MainSplitViewTest, RowNamesFollowALiveAppearanceSwitch) {
  testing::ScopedAppearance appearance(false);
  auto& split = make();
  load();
  const auto nameColor = [&](const std::string& name) {
    auto* row = split.rowFrame(name)->findChild<ContextRow*>();
    return row->nameLabel()->palette().color(QPalette::WindowText);
  };
  for (const bool dark : {true, false, true}) {
    appearance.appearance.set(dark);
    settle();
    for (const std::string name : {"talvo", "web"}) {
      EXPECT_EQ(nameColor(name), TalvoPalette::color(TalvoPalette::Role::text, dark)) << name << " dark " << dark;
    }
  }
}

// Tab reaches the toolbar's buttons.
TEST_F(MainSplitViewTest, TabReachesTheToolbar) {
  auto& split = make();
  load();
  split.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&split));
  split.list()->setFocus(Qt::TabFocusReason);
  std::vector<QString> reached;
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    if (auto* button = qobject_cast<QToolButton*>(QApplication::focusWidget())) reached.push_back(button->text());
  }
  EXPECT_THAT(reached, ::testing::IsSupersetOf({QStringLiteral("Start context"), QStringLiteral("Settings")}));
}

TEST_F(MainSplitViewTest, ConnectionDotTable) {
  struct Case {
    bool stream;
    bool healthUnavailable;
    QColor color;
    QString text;
  };
  const Case cases[] = {
      {true, false, QColor(0x34, 0xc7, 0x59), QStringLiteral("Connected to Talvo")},
      {true, true, QColor(0xff, 0x95, 0x00),
       QStringLiteral("Connected to Talvo, but context health is unavailable")},
      {false, false, QColor(0xff, 0x95, 0x00), QStringLiteral("Reconnecting to the ledger stream")},
      {false, true, QColor(0xff, 0x3b, 0x30),
       QStringLiteral("Disconnected from Talvo. Retrying the stream and context health.")},
  };
  for (const Case& c : cases) {
    const auto status = MainSplitView::connectionStatus(c.stream, c.healthUnavailable);
    EXPECT_EQ(status.color, c.color) << c.text.toStdString();
    EXPECT_EQ(status.text, c.text);
  }
  // While the stream is down, its last failure says why.
  const std::string cause = "The proxy 127.0.0.1:3128 asks for a user name and password: add them to https_proxy.";
  EXPECT_EQ(MainSplitView::connectionStatus(false, false, cause).text,
            QStringLiteral("Reconnecting to the ledger stream. Last failure: ") + QString::fromStdString(cause));
  EXPECT_EQ(MainSplitView::connectionStatus(false, true, cause).text,
            QStringLiteral("Disconnected from Talvo. Retrying the stream and context health. Last failure: ") +
                QString::fromStdString(cause));
  EXPECT_EQ(MainSplitView::connectionStatus(true, false, cause).text, QStringLiteral("Connected to Talvo"));

  // The dot follows the flag; the store's stream is not connected here.
  auto& split = make();
  EXPECT_EQ(split.connectionDot()->toolTip(), QStringLiteral("Reconnecting to the ledger stream"));
  split.setHealthUnavailable(true);
  EXPECT_EQ(split.connectionDot()->toolTip(),
            QStringLiteral("Disconnected from Talvo. Retrying the stream and context health."));
  EXPECT_EQ(split.connectionDot()->accessibleName(), split.connectionDot()->toolTip());
}

TEST_F(MainSplitViewTest, TheFooterShowsThePickersErrorBeforeTheConversations) {
  auto& split = make();
  load();
  EXPECT_EQ(split.footerNotice(), QString());

  // A failed page load: the conversation's error.
  talvo::testing::ScriptedAnswer failure;
  failure.status = 500;
  f.backend.answer("GET", testing::kLedgerPath, failure);
  runTask(f.store.retryLoad());
  ASSERT_TRUE(f.store.lastError().has_value());
  EXPECT_EQ(split.footerNotice(), QString::fromStdString(*f.store.lastError()));

  // A failed switch as well: the picker's text only, as a sentence.
  pickerService->failSwitch = true;
  runTask(contexts->select("web"));
  ASSERT_EQ(contexts->errorMessage(), std::optional<std::string>("couldn't switch to web"));
  EXPECT_EQ(split.footerNotice(), QStringLiteral("Couldn't switch to web."));
}

TEST_F(MainSplitViewTest, StartIsDisabledWhileACommandRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  script = std::make_shared<FakeHostRuntime::Script>([released](const FakeHostRuntime::Call&) {
    released.wait();
    return std::string("done");
  });
  auto& split = make();
  EXPECT_TRUE(split.startAction()->isEnabled());
  std::optional<bool> result;
  kit::detach(manager.get(),
              [this, &result] { return testing::performInto(manager.get(), ContextAction::restart("x"), &result); });
  ASSERT_TRUE(waitUntil([&] { return manager->isRunning(); }));
  EXPECT_FALSE(split.startAction()->isEnabled());
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(split.startAction()->isEnabled());

  split.startAction()->trigger();
  EXPECT_TRUE(split.showingStart());
}

// A start from the keyboard: the new context is listed as soon as the
// backend has the start's report, and the keyboard is back on "Start context".
TEST_F(MainSplitViewTest, AStartedContextJoinsAtOnceAndTheKeyboardComesBack) {
  script = std::make_shared<FakeHostRuntime::Script>([](const FakeHostRuntime::Call& call) {
    return "Started " + call.name + ".";
  });
  auto& split = make();
  load();
  split.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&split));
  auto* start = qobject_cast<QToolButton*>(split.startAction()->associatedObjects().value(1));
  ASSERT_NE(start, nullptr);
  start->setFocus(Qt::TabFocusReason);
  QTest::keyClick(start, Qt::Key_Space);
  ASSERT_TRUE(split.showingStart());
  auto* sheet = split.findChild<StartContextSheet*>();
  ASSERT_NE(sheet, nullptr);
  sheet->nameField()->setText(QStringLiteral("fresh"));
  // The backend lists it once it has the report.
  pickerService->response.contexts.push_back(splitContext("fresh"));
  sheet->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !split.showingStart(); }));
  // The window takes the keyboard back (an offscreen display does not activate it by itself).
  split.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&split));
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == start; }));

  pickerService->response.contexts.push_back(splitContext("later"));
  Q_EMIT manager->reported();
  ASSERT_TRUE(waitUntil([&] { return split.rowFrame("later") != nullptr; }));
}

/// Keys as the keyboard gives them: to the window that has the focus.
void keysToFocus(const QString& text) {
  ASSERT_NE(QApplication::focusWidget(), nullptr) << "the keyboard is on nothing";
  QTest::keyClicks(static_cast<QWidget*>(nullptr), text);
}
void keyToFocus(Qt::Key key) {
  ASSERT_NE(QApplication::focusWidget(), nullptr) << "the keyboard is on nothing";
  QTest::keyClick(static_cast<QWidget*>(nullptr), key);
}

/// Claude Code is signed out until the test signs in: a start waits on the
/// sign-in, which the sheet in front of the window must offer.
class StartSignInTest : public MainSplitViewTest {
 protected:
  StartSignInTest() {
    hostClock = signInClock;
    claudeSignIn = signIns.seam(signInClock);
    script = std::make_shared<FakeHostRuntime::Script>([signIns = signIns](const FakeHostRuntime::Call& call) {
      if (!signIns.signedIn()) throw runtime::RuntimeAuthenticationRequired();
      return "Started " + call.name + ".";
    });
  }

  /// Opens the sheet from the toolbar by the keyboard, as the active window.
  StartContextSheet* openSheet(MainSplitView& split) {
    split.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&split));
    auto* start = qobject_cast<QToolButton*>(split.startAction()->associatedObjects().value(1));
    start->setFocus(Qt::TabFocusReason);
    keyToFocus(Qt::Key_Space);
    auto* sheet = qobject_cast<StartContextSheet*>(QApplication::activeModalWidget());
    if (sheet == nullptr) return nullptr;
    sheet->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(sheet));
    return sheet;
  }

  /// The sheet opened from the keyboard, a start of "weekend-plans" sent from it with Return.
  QPointer<StartContextSheet> startFromTheSheet(MainSplitView& split) {
    QPointer<StartContextSheet> sheet = openSheet(split);
    if (sheet == nullptr) return sheet;
    keysToFocus(QStringLiteral("weekend-plans"));
    keyToFocus(Qt::Key_Return);
    return sheet;
  }
  /// What a screen reader hears of the start's wait when the keyboard arrives in its sign-in.
  static QString waitSaid() {
    return QString::fromUtf8(HostManagerTexts::signingIn) +
           QStringLiteral(" weekend-plans waits for this sign-in, 5 minutes left");
  }

  ScriptedClaudeSignIn signIns;
  std::shared_ptr<kit::ManualAsyncClock> signInClock = std::make_shared<kit::ManualAsyncClock>();
};

// The sheet stays in front of the window while its start runs, so the start's
// sign-in is offered in it: a code typed there reaches Claude Code, and the
// sign-in's Cancel, Escape, the close box and the sheet's own Cancel end it,
// each saying the context did not start (the last two closing the sheet);
// signing in starts it and closes the sheet.
TEST_F(StartSignInTest, TheSheetOffersTheSignInItsStartWaitsOn) {
  const std::string ended = std::string("weekend-plans") + HostManagerTexts::notStarted + HostManagerTexts::signInIncomplete;
  struct Ending {
    const char* label;
    std::function<void(StartContextSheet&)> act;
    bool sheetStays;
    std::optional<std::string> error;
  };
  const Ending endings[] = {
      {"the pointer on Cancel", [](StartContextSheet& sheet) { pointerClick(sheet.signIn()->signIn()->cancelButton()); },
       true, ended},
      {"Escape", [](StartContextSheet&) { keyToFocus(Qt::Key_Escape); }, true, ended},
      {"the close box", [](StartContextSheet& sheet) { sheet.close(); }, false, ended},
      {"the pointer on the sheet's Cancel", [](StartContextSheet& sheet) { pointerClick(sheet.cancelButton()); }, false,
       ended},
      {"signed in", [this](StartContextSheet&) { signIns.signIn(); }, false, std::nullopt},
  };
  auto& split = make();
  load();
  QPointer<StartContextSheet> sheet;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.label);
    if (!sheet) {
      sheet = openSheet(split);
      ASSERT_NE(sheet, nullptr);
      keysToFocus(QStringLiteral("weekend-plans"));
    }
    ASSERT_EQ(sheet->nameField()->text(), QStringLiteral("weekend-plans"));
    keyToFocus(Qt::Key_Return);
    // The keyboard lands on the code field once the sign-in asks for a code.
    ASSERT_TRUE(waitUntil([&] {
      return sheet->signIn()->signIn() && QApplication::focusWidget() == sheet->signIn()->signIn()->codeField();
    }));

    keysToFocus(QStringLiteral("a#b"));
    keyToFocus(Qt::Key_Return);
    EXPECT_THAT(signIns.process()->sent, ::testing::ElementsAre("a#b\n"));

    ending.act(*sheet);
    ASSERT_TRUE(waitUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(manager->lastError(), ending.error);
    if (ending.sheetStays) {
      ASSERT_TRUE(split.showingStart());
      EXPECT_EQ(sheet->errorNotice()->text().toStdString(), *ending.error);
      EXPECT_FALSE(sheet->signIn()->isVisible());
      // The keyboard is back where the start began, the form as it was.
      EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == sheet->nameField(); }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return !split.showingStart(); }));
      // Closed, it goes later; the next start opens a new one.
      sheet = nullptr;
    }
  }
  EXPECT_EQ(script->calls().size(), 6u);
  EXPECT_EQ(manager->lastOutput(), "Started weekend-plans.");
}

// The sheet's sign-in reads as it shows: landing on the code field the
// keyboard hears what waits as well; Tab goes from the wait line to the link,
// the field, Cancel and the sheet's Cancel; and Return on the wait line, once Tab crossed the
// link, presses nothing (the sheet's Start is its default, greyed out).
TEST_F(StartSignInTest, TheSheetsSignInReadsInOrderAndItsWaitLinePressesNothing) {
  auto& split = make();
  load();
  QPointer<StartContextSheet> sheet = startFromTheSheet(split);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(waitUntil([&] {
    return sheet->signIn()->signIn() && QApplication::focusWidget() == sheet->signIn()->signIn()->codeField();
  }));
  EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(&split) == waitSaid(); }))
      << testing::announcementIn(&split).toStdString();

  CommandSignInView* block = sheet->signIn();
  ClaudeSignInProgress* rows = block->signIn();
  const testing::TabCycle cycle = testing::walkTabCycle(block->waitLine());
  EXPECT_THAT(cycle.problems, IsEmpty());
  std::vector<QWidget*> reached;
  for (const auto& stop : cycle.stops) reached.push_back(stop.data());
  QPushButton* link = nullptr;
  for (auto* candidate : rows->findChildren<QPushButton*>()) {
    if (candidate->text() == QStringLiteral("Open sign-in page")) link = candidate;
  }
  // Then the sheet's own Cancel, which ends the sign-in and the sheet.
  const std::vector<QWidget*> expected{block->waitLine(), link, rows->codeField(), rows->cancelButton(),
                                       sheet->cancelButton()};
  EXPECT_EQ(reached, expected) << testing::stopNames(cycle).join(QStringLiteral(", ")).toStdString();

  ASSERT_EQ(QApplication::focusWidget(), block->waitLine());
  keyToFocus(Qt::Key_Return);
  kit::testing::flushEvents();
  EXPECT_THAT(opener->openedUrls, IsEmpty());
  EXPECT_TRUE(manager->isRunning());
  EXPECT_EQ(QApplication::focusWidget(), block->waitLine());

  keyToFocus(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !manager->isRunning(); }));
}

// Claude Code's output comes late: the keyboard lands on the wait line, then
// on the code field once it is asked for, and what waits is said whole (the
// field cuts the wait line short).
TEST_F(StartSignInTest, ArrivingBeforeTheCodeIsAskedTheWaitIsSaidWhole) {
  signIns.askForCodeLater();
  auto& split = make();
  load();
  QPointer<StartContextSheet> sheet = startFromTheSheet(split);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(waitUntil([&] {
    return sheet->signIn()->signIn() && QApplication::focusWidget() == sheet->signIn()->waitLine();
  }));
  signIns.askForCode();
  ASSERT_EQ(QApplication::focusWidget(), sheet->signIn()->signIn()->codeField());
  EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(&split) == waitSaid(); }))
      << testing::announcementIn(&split).toStdString();

  keyToFocus(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !manager->isRunning(); }));
}

// A restart asked for in the tray panel while the sheet is open waits on a
// sign-in of its own: that sign-in, its sentence and its end stay in the
// panel. The sheet says another command keeps it waiting, and Escape or its
// Cancel close it without touching the restart.
TEST_F(StartSignInTest, AnotherCommandsSignInStaysWhereItWasAskedFor) {
  auto& split = make();
  load();
  QPointer<StartContextSheet> sheet = openSheet(split);
  ASSERT_NE(sheet, nullptr);
  keysToFocus(QStringLiteral("weekend-plans"));
  std::optional<bool> restarted;
  // Whatever fails below, no restart outlives `restarted`.
  const auto ended = qScopeGuard([&] {
    if (manager->waitsOnClaudeSignIn()) manager->claudeSignIn()->cancel();
    EXPECT_TRUE(waitUntil([&] { return !manager->isRunning(); }));
  });
  QWidget panel;
  auto* panelLayout = new QVBoxLayout(&panel);
  auto* health = new ContextHealthList({splitContext("talvo")}, std::nullopt, *manager, [&](const std::string& name) {
    kit::detach(manager.get(), [this, name, &restarted] {
      return testing::performInto(manager.get(), ContextAction::restart(name), &restarted);
    });
  });
  auto* strip = new HostResultView(*manager);
  panelLayout->addWidget(health);
  panelLayout->addWidget(strip);
  panel.resize(360, 480);
  panel.show();
  const auto restartFromPanel = [&] {
    restarted.reset();
    pointerClick(health->restartButtons().at(0));
    return waitUntil([&] { return manager->waitsOnClaudeSignIn() && strip->signIn() != nullptr; });
  };

  ASSERT_TRUE(restartFromPanel());
  EXPECT_EQ(sheet->signIn()->signIn(), nullptr);
  EXPECT_FALSE(sheet->signIn()->isVisible());
  for (const QLabel* label : sheet->findChildren<QLabel*>()) {
    if (label->isVisible()) {
      EXPECT_NE(label->text().toStdString(), HostManagerTexts::signingIn);
    }
  }
  EXPECT_TRUE(sheet->otherCommandNote()->isVisible());
  EXPECT_EQ(sheet->otherCommandNote()->text(),
            QStringLiteral("Talvo is finishing another command: talvo waits for your Claude sign-in."));
  EXPECT_FALSE(sheet->startButton()->isEnabled());
  EXPECT_TRUE(sheet->cancelButton()->isEnabled());

  // The panel ends its sign-in: the restart's failure is the panel's.
  pointerClick(strip->signIn()->cancelButton());
  ASSERT_TRUE(waitUntil([&] { return restarted.has_value(); }));
  EXPECT_FALSE(*restarted);
  ASSERT_TRUE(manager->lastError().has_value());
  EXPECT_EQ(strip->message().toStdString(), *manager->lastError());
  EXPECT_FALSE(sheet->errorNotice()->isVisible());
  EXPECT_FALSE(sheet->otherCommandNote()->isVisible());
  EXPECT_TRUE(sheet->startButton()->isEnabled());
  EXPECT_TRUE(split.showingStart());

  const std::pair<const char*, std::function<void()>> leavings[] = {
      {"Escape", [] { keyToFocus(Qt::Key_Escape); }},
      {"the pointer on Cancel", [&] { pointerClick(sheet->cancelButton()); }},
  };
  for (const auto& [label, leave] : leavings) {
    SCOPED_TRACE(label);
    if (!sheet) sheet = openSheet(split);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(restartFromPanel());
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    leave();
    ASSERT_TRUE(waitUntil([&] { return !split.showingStart(); }));
    sheet = nullptr;
    EXPECT_TRUE(manager->waitsOnClaudeSignIn());
    EXPECT_FALSE(restarted.has_value());
    pointerClick(strip->signIn()->cancelButton());
    ASSERT_TRUE(waitUntil([&] { return restarted.has_value(); }));
  }
}

TEST_F(MainSplitViewTest, SettingsAndUsageOpenTheirTabs) {
  auto& split = make();
  split.settingsAction()->trigger();
  split.usageButton()->click();
  EXPECT_EQ(openedTabs, (std::vector<SettingsSheet::Tab>{SettingsSheet::Tab::runtime, SettingsSheet::Tab::usage}));
  EXPECT_EQ(split.settingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
}

TEST_F(MainSplitViewTest, TheInspectorOpensOnShowActivityAndClosesKeepingItsContext) {
  linked();
  store("research", RuntimeHostKind::headless);
  auto& split = make();
  load();
  EXPECT_FALSE(split.inspectorColumn()->isVisible());

  split.showActivity("research");
  ASSERT_NE(split.inspector(), nullptr);
  EXPECT_TRUE(split.inspectorColumn()->isVisible());
  EXPECT_EQ(split.inspector()->name(), "research");
  settle();
  const int width = split.inspectorColumn()->width();
  EXPECT_GE(width, MainSplitView::inspectorMinimumWidth);
  EXPECT_LE(width, MainSplitView::inspectorMaximumWidth);
  const int sidebar = split.splitter()->sizes().at(0);
  EXPECT_GE(sidebar, MainSplitView::sidebarMinimumWidth);
  EXPECT_LE(sidebar, MainSplitView::sidebarMaximumWidth);

  split.closeActivity();
  EXPECT_FALSE(split.inspectorColumn()->isVisible());
  EXPECT_EQ(split.activityName(), std::optional<std::string>("research"));

  // Another context gets a fresh inspector.
  split.showActivity("research");
  QPointer<ActivityView> first = split.inspector();
  split.showActivity("web");
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(split.inspector()->name(), "web");
}

// The inspector's close button, pressed from the keyboard, gives the keyboard
// back where the inspector came from: the row whose menu opened it, or the
// control that had the keyboard when the pointer opened it.
TEST_F(MainSplitViewTest, TheInspectorsCloseButtonGivesTheKeyboardBack) {
  ContextMenuKey keys;
  linked();
  store("web", RuntimeHostKind::headless);
  auto& split = make();
  ASSERT_NE(showActive(split), nullptr);
  QListWidget* list = split.list();
  const auto closeByKeys = [&] {
    QToolButton* close = nullptr;
    for (auto* button : split.inspector()->findChildren<QToolButton*>()) {
      if (button->accessibleName() == QStringLiteral("Close activity for web")) close = button;
    }
    if (close == nullptr) return false;
    close->setFocus(Qt::TabFocusReason);
    QTest::keyClick(close, Qt::Key_Space);
    settle();
    return split.inspector() == nullptr;
  };

  list->setFocus(Qt::TabFocusReason);
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("web"));
  QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    menu = split.rowFrame("web")->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    return menu != nullptr && menu->isVisible();
  }));
  for (QAction* action : menu->actions()) {
    if (action->text() == QStringLiteral("Show Activity")) menu->setActiveAction(action);
  }
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return split.inspector() != nullptr; }));
  split.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&split));
  ASSERT_TRUE(closeByKeys());
  ASSERT_EQ(QApplication::focusWidget(), list);
  ASSERT_NE(list->currentItem(), nullptr);
  EXPECT_EQ(list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("web"));
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));

  // Opened while another control had the keyboard: back to that control.
  QWidget* settingsButton = split.findChild<QToolBar*>()->widgetForAction(split.settingsAction());
  settingsButton->setFocus(Qt::TabFocusReason);
  split.showActivity("web");
  ASSERT_TRUE(closeByKeys());
  EXPECT_EQ(QApplication::focusWidget(), settingsButton);
  EXPECT_TRUE(pickerService->switches.empty());
}

/// What a row reads out: its name, status and voice.
std::string spokenRow(const MainSplitView& split, const std::string& name) {
  for (int i = 0; i < split.list()->count(); ++i) {
    const QListWidgetItem* item = split.list()->item(i);
    if (item->data(Qt::UserRole).toString().toStdString() == name) {
      return item->data(Qt::AccessibleTextRole).toString().toStdString();
    }
  }
  return "<no row " + name + ">";
}

/// A headless context whose live host reports "idle" beside the backend's list.
class MainSplitViewHostTest : public MainSplitViewTest {
 protected:
  MainSplitView& withIdleHost() {
    linked();
    const auto research = store("research", RuntimeHostKind::headless);
    writeProgress(research, {{"state", "idle"}});
    startHost(research);
    auto& split = make();
    load();
    EXPECT_EQ(spokenRow(split, "research"), "research, Idle");
    return split;
  }
};

TEST_F(MainSplitViewHostTest, ARowReadsItsHostAgainAtEveryRefresh) {
  auto& split = withIdleHost();
  click("research");
  ASSERT_TRUE(waitUntil([&] { return contexts->active() == std::optional<std::string>("research"); }));
  // The host dies; the backend's list stays the same (still live), so no
  // model changes: this computer's fact wins in the row and the header.
  killHosts();
  load();
  EXPECT_EQ(spokenRow(split, "research"), "research, Offline, selected");
  EXPECT_EQ(split.subtitle(), QStringLiteral("offline"));
}

// A keystroke keeps the draft and leaves the sidebar alone: no row is rebuilt or reads its host again.
TEST_F(MainSplitViewHostTest, TypingADraftRefreshesNoRow) {
  auto& split = withIdleHost();
  const QListWidgetItem* item = split.list()->item(0);
  QWidget* frame = split.rowFrame("research");
  killHosts();
  ComposerView* composer = split.composer();
  ASSERT_NE(composer, nullptr);
  QTest::keyClicks(composer->editor(), QStringLiteral("Ship it"));
  EXPECT_EQ(f.store.drafts().at(composer->context()), "Ship it");
  EXPECT_FALSE(composer->sendDisabled());
  EXPECT_EQ(split.list()->item(0), item);
  EXPECT_EQ(split.rowFrame("research"), frame);
  EXPECT_EQ(spokenRow(split, "research"), "research, Idle");
  // The next refresh reads it.
  load();
  EXPECT_EQ(spokenRow(split, "research"), "research, Offline");
}

TEST_F(MainSplitViewHostTest, TheTrayPanelReadsADeadLocalHostOffline) {
  withIdleHost();
  const auto panelHealth = [&] {
    HostMenuContent panel(*manager, std::vector<kit::SlowAgentContext>{splitContext("research", "live")}, std::nullopt,
                          [] {}, [] {}, nullptr, std::nullopt, [](const std::string&) {});
    const auto dots = panel.healthList()->healthDots();
    return dots.size() == 1 ? std::optional(dots.front()->health()) : std::nullopt;
  };
  EXPECT_EQ(panelHealth(), kit::SlowAgentContext::Health::live);
  killHosts();
  EXPECT_EQ(panelHealth(), kit::SlowAgentContext::Health::offline);
}

TEST_F(MainSplitViewHostTest, ARowAgreesWithTheInspectorWhenItRefreshes) {
  auto& split = withIdleHost();
  split.showActivity("research");
  ASSERT_TRUE(waitUntil([&] { return split.inspector()->model().running(); }));

  killHosts();
  inspectorClock->advance(ActivityView::pollInterval);
  ASSERT_TRUE(waitUntil([&] { return !split.inspector()->model().running(); }));
  EXPECT_EQ(split.inspector()->model().statusText(), "Stopped");
  EXPECT_EQ(spokenRow(split, "research"), "research, Offline");
}

}  // namespace
}  // namespace talvo::mac
