/*
 * Checks which entries a context's menu offers, which of them are switched off, and what
 * triggering them does. The fixture builds one ContextActionsMenu over fakes. A test fills a QMenu
 * from it for a named context, then either compares the whole menu as text or finds an entry by
 * title and triggers it. Host commands land in the script's calls and picker requests in the
 * service's calls, and the tests read the outcome from those two logs. Triggered commands finish
 * later, so a test waits for a trace such as a fetchContexts call before it reads the logs.
 */
#include <future>
#include <optional>
#include <string>

#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Window/ContextActionsMenu.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "WindowTestSupport.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using ::testing::ElementsAre;
using kit::testing::runTask;
using kit::testing::waitUntil;
using runtime::RuntimeHostKind;
using Call = FakeHostRuntime::Call;
using PickerCall = testing::FakePickerService::Call;

/// The menu as text: one entry per item, " (off)" after a disabled one,
/// submenus in braces, separators as "-".
std::vector<std::string> describe(const QMenu& menu) {
  std::vector<std::string> items;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      items.push_back("-");
      continue;
    }
    std::string item = action->text().toStdString();
    // Recursion gives the submenu's entries, each closed by ";", the last one too: a Voice menu
    // with two entries A and B reads "Voice {A;B;}".
    if (QMenu* sub = action->menu()) {
      item += " {";
      for (const std::string& inner : describe(*sub)) item += inner + ";";
      item += "}";
    }
    // Added after the closing brace, so a disabled submenu reads "Voice {...} (off)" while its
    // inner entries keep their own state.
    if (!action->isEnabled()) item += " (off)";
    items.push_back(item);
  }
  return items;
}

// Matches the whole title, at this level only: an entry of a submenu is found by passing that
// submenu. Callers trigger the result directly, so the title has to be exact, with the single
// ellipsis character where the menu uses one.
QAction* find(const QMenu& menu, const QString& title) {
  for (QAction* action : menu.actions()) {
    if (action->text() == title) return action;
  }
  return nullptr;
}

class ContextActionsMenuTest : public testing::WindowTest {
 protected:
  // The voices are loaded before any menu is filled, so the Voice submenu has its entries.
  // Whatever loading recorded is then cleared, and each test counts service calls from zero.
  ContextActionsMenuTest() {
    service->voices = testing::sampleVoices();
    runTask(picker->loadVoices());
    service->calls.clear();
  }

  // Built on first use, which is when *manager and *picker are dereferenced; tests call linked()
  // before they get here. Later calls return the same object, so a question opened by one call can
  // be read and answered through the next.
  ContextActionsMenu& actions() {
    if (!menu_) {
      ContextActionsMenu::Callbacks callbacks;
      callbacks.showActivity = [this](const std::string& name) { shownActivity.push_back(name); };
      callbacks.openRuntimeSettings = [this] { ++settingsOpened; };
      menu_ = std::make_unique<ContextActionsMenu>(*manager, *picker, clipboard, &window, callbacks);
    }
    return *menu_;
  }

  void TearDown() override {
    // The menu was built over the manager and the picker, so it goes before the base fixture tears
    // down.
    menu_.reset();
    testing::WindowTest::TearDown();
  }

  QWidget window;
  FakeClipboard clipboard;
  std::vector<std::string> shownActivity;
  int settingsOpened = 0;

 private:
  std::unique_ptr<ContextActionsMenu> menu_;
};

// One row of the table: the state to set up before the menu is filled, and the entries expected in
// the form describe() gives.
struct MenuCase {
  const char* label;
  bool developer;
  RuntimeHostKind host;
  bool signIn;
  // A restart of another context, "x", is held running while the menu is filled: work on one
  // context switches off the commands of all the others.
  bool busy;
  const char* name;
  std::vector<std::string> items;
};

class ContextActionsMenuTableTest : public ContextActionsMenuTest, public ::testing::WithParamInterface<MenuCase> {};

// A plain pointer, so rows that append " (off)" wrap it in std::string first.
const char* const voices = "Voice {Choose automatically;Aria;Orion;}";

TEST_P(ContextActionsMenuTableTest, ItemsFollowTheModeTheHostAndTheBusyFlags) {
  const MenuCase& c = GetParam();
  // Holds the scripted command open until the menu has been read. The future is shared because the
  // lambda needs a copyable one that more than one call may wait on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  script = std::make_shared<FakeHostRuntime::Script>([released](const Call&) {
    released.wait();
    return std::string("done");
  });
  auto& host = linked();
  ASSERT_TRUE(host.localContextNames().empty());
  const auto context = store(c.name, c.host);
  // This state is what adds the sign-in entry; the two idle headless rows differ in nothing else.
  if (c.signIn) writeProgress(context, platform::Json{{"state", "auth_required"}});
  if (c.developer) host.setMode(runtime::RuntimeMode::developer);
  std::optional<bool> result;
  if (c.busy) {
    kit::detach(&host, [&host, &result] { return testing::performInto(&host, ContextAction::restart("x"), &result); });
    // Filling the menu before the host reports the run would show the idle entries.
    ASSERT_TRUE(waitUntil([&] { return host.isRunning(); }));
  }

  QMenu menu;
  actions().fill(menu, c.name);
  EXPECT_EQ(describe(menu), c.items);

  release.set_value();
  if (c.busy) {
    // The detached task writes into the local result, so the test must not return before it has
    // done so.
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  }
}

// The developer rows have no Start entry, and there "talvo" cannot be stopped while "web" can.
// Their terminal entries appear whatever the host kind: developerDefault is headless and still
// offers the tmux command. Outside developer mode the host kind decides between Show terminal and
// Show Activity. Copying the tmux command stays enabled while busy, since it runs nothing on the
// host.
INSTANTIATE_TEST_SUITE_P(
    Rows, ContextActionsMenuTableTest,
    ::testing::Values(
        MenuCase{"bundledTmux", false, RuntimeHostKind::tmux, false, false, "talvo",
                 {"Start talvo", "Restart talvo", "Stop\u2026", "Clear\u2026", "Clear now\u2026", "-", "Show terminal", voices,
                  "Copy tmux attach command"}},
        MenuCase{"bundledHeadless", false, RuntimeHostKind::headless, false, false, "research",
                 {"Start research", "Restart research", "Stop\u2026", "Clear\u2026", "Clear now\u2026", "-", "Show Activity", voices}},
        MenuCase{"bundledHeadlessSignIn", false, RuntimeHostKind::headless, true, false, "research",
                 {"Start research", "Restart research", "Stop\u2026", "Clear\u2026", "Clear now\u2026", "-", "Show Activity",
                  "Sign in to Claude\u2026", voices}},
        MenuCase{"developerDefault", true, RuntimeHostKind::headless, false, false, "talvo",
                 {"Restart talvo", "Stop\u2026 (off)", "Clear\u2026", "Clear now\u2026", "-", "Show in Ghostty", voices,
                  "Copy tmux attach command"}},
        MenuCase{"developerOther", true, RuntimeHostKind::tmux, false, false, "web",
                 {"Restart web", "Stop\u2026", "Clear\u2026", "Clear now\u2026", "-", "Show in Ghostty", voices,
                  "Copy tmux attach command"}},
        MenuCase{"busy", false, RuntimeHostKind::tmux, false, true, "talvo",
                 {"Start talvo (off)", "Restart talvo (off)", "Stop\u2026 (off)", "Clear\u2026 (off)", "Clear now\u2026 (off)",
                  "-", "Show terminal (off)", std::string(voices) + " (off)", "Copy tmux attach command"}},
        MenuCase{"busyHeadless", false, RuntimeHostKind::headless, true, true, "research",
                 {"Start research (off)", "Restart research (off)", "Stop\u2026 (off)", "Clear\u2026 (off)", "Clear now\u2026 (off)",
                  "-", "Show Activity (off)", "Sign in to Claude\u2026 (off)", std::string(voices) + " (off)"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ContextActionsMenuTest, ConfirmationsNameTheContextAsItIs) {
  EXPECT_EQ(confirmationTitle(std::nullopt), QString());
  EXPECT_EQ(confirmationTitle(ContextAction::stop("web_2")), QStringLiteral("Stop web_2?"));
  EXPECT_EQ(confirmationTitle(ContextAction::clear("web_2", false)), QStringLiteral("Clear web_2?"));
  // The second argument chooses the clear without a wrap-up, which the title marks with "now".
  EXPECT_EQ(confirmationTitle(ContextAction::clear("web_2", true)), QStringLiteral("Clear web_2 now?"));
  EXPECT_EQ(confirmationMessage(ContextAction::stop("a")),
            QStringLiteral("This interrupts the context's current work and prevents the supervisor from "
                           "restarting it."));
  EXPECT_EQ(confirmationMessage(ContextAction::clear("a", true)),
            QStringLiteral("Clear this context without a wrap-up. Work that has not been preserved may be lost."));
  EXPECT_TRUE(confirmationMessage(ContextAction::clear("a", false))
                  .startsWith(QStringLiteral("Claude will first be asked to preserve its work")));
}

TEST_F(ContextActionsMenuTest, ConfirmingRunsTheActionThenRefreshes) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call& call) { return "Stopped " + call.name + "."; });
  auto& host = linked();
  QMenu menu;
  actions().fill(menu, "web");
  find(menu, QStringLiteral("Stop\u2026"))->trigger();

  QMessageBox* box = actions().confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(actions().pendingAction(), ContextAction::stop("web"));
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->text(), QStringLiteral("Stop web?"));
  EXPECT_EQ(box->informativeText(), confirmationMessage(ContextAction::stop("web")));
  QStringList buttons;
  for (QAbstractButton* button : box->buttons()) buttons << button->text();
  // Compared in any order, because Qt arranges dialog buttons by platform.
  EXPECT_THAT(buttons, ::testing::UnorderedElementsAre(QStringLiteral("Stop"), QStringLiteral("Cancel")));
  EXPECT_TRUE(script->calls().empty());

  for (QAbstractButton* button : box->buttons()) {
    if (button->text() == QStringLiteral("Stop")) button->click();
  }
  // The question is settled within the click itself, while the command it allowed is still to
  // finish.
  EXPECT_EQ(actions().pendingAction(), std::nullopt);
  // The refresh comes after the command, so once it is logged the script's calls and the host's
  // output can be read.
  ASSERT_TRUE(waitUntil([&] { return !service->callsOf("fetchContexts").empty(); }));
  ASSERT_EQ(script->calls().size(), 1u);
  EXPECT_EQ(script->calls()[0].action, "stop");
  EXPECT_EQ(script->calls()[0].name, "web");
  EXPECT_EQ(host.lastOutput(), "Stopped web.");
}

TEST_F(ContextActionsMenuTest, CancelEscapeAndAReplacedQuestionRunNothing) {
  linked();
  QMenu menu;
  actions().fill(menu, "web");

  find(menu, QStringLiteral("Clear now\u2026"))->trigger();
  ASSERT_NE(actions().confirmation(), nullptr);
  EXPECT_EQ(actions().confirmation()->text(), QStringLiteral("Clear web now?"));
  for (QAbstractButton* button : actions().confirmation()->buttons()) {
    if (button->text() == QStringLiteral("Cancel")) button->click();
  }
  EXPECT_EQ(actions().pendingAction(), std::nullopt);

  find(menu, QStringLiteral("Clear\u2026"))->trigger();
  // Escape counts as Cancel, and the box is gone as soon as the key is handled.
  QTest::keyClick(actions().confirmation(), Qt::Key_Escape);
  EXPECT_EQ(actions().pendingAction(), std::nullopt);
  EXPECT_EQ(actions().confirmation(), nullptr);

  // A second question replaces an unanswered first one.
  actions().confirm(ContextAction::stop("web"));
  actions().confirm(ContextAction::clear("web", false));
  EXPECT_EQ(actions().pendingAction(), ContextAction::clear("web", false));
  // Closing the second question leaves nothing pending, so the replaced one does not come back.
  actions().confirmation()->close();
  EXPECT_EQ(actions().pendingAction(), std::nullopt);

  // Empty logs prove nothing while work may still be queued, so everything is left to settle
  // first.
  ASSERT_TRUE(testing::workSettled());
  EXPECT_TRUE(script->calls().empty());
  EXPECT_TRUE(service->callsOf("fetchContexts").empty());
}

TEST_F(ContextActionsMenuTest, AFailedActionStillRefreshes) {
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const Call&) -> std::string { throw runtime::RuntimeFailure("web is not running."); });
  auto& host = linked();
  // Run directly and waited for to its end. The thrown failure does not escape: it becomes the
  // host's lastError, and the refresh follows once.
  runTask(runContextAction(&host, picker.get(), ContextAction::restart("web")));
  EXPECT_EQ(host.lastError(), "web is not running.");
  EXPECT_EQ(service->callsOf("fetchContexts").size(), 1u);
}

TEST_F(ContextActionsMenuTest, ItemsReachTheirModels) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call& call) { return call.action + " " + call.name; });
  linked();
  store("research", RuntimeHostKind::headless);
  writeProgress(store("codex-lab", RuntimeHostKind::headless), platform::Json{{"state", "auth_required"}});

  QMenu menu;
  actions().fill(menu, "research");
  find(menu, QStringLiteral("Show Activity"))->trigger();
  EXPECT_EQ(shownActivity, std::vector<std::string>{"research"});
  EXPECT_EQ(find(menu, QStringLiteral("Show Activity"))->toolTip(), QStringLiteral("Show activity for research"));

  QMenu* voiceMenu = find(menu, QStringLiteral("Voice"))->menu();
  find(*voiceMenu, QStringLiteral("Orion"))->trigger();
  // Choosing automatically sends no voice at all, where the entry titled "Orion" sends the id
  // "orion". The two requests are expected in the order they were triggered.
  find(*voiceMenu, QStringLiteral("Choose automatically"))->trigger();
  ASSERT_TRUE(waitUntil([&] { return service->callsOf("setContextVoice").size() == 2; }));
  EXPECT_THAT(service->callsOf("setContextVoice"),
              ElementsAre(PickerCall{"setContextVoice", "research", std::string("orion")},
                          PickerCall{"setContextVoice", "research", std::nullopt}));

  find(menu, QStringLiteral("Restart research"))->trigger();
  ASSERT_TRUE(waitUntil([&] { return !service->callsOf("fetchContexts").empty(); }));
  EXPECT_EQ(script->calls().back().action, "restart");

  QMenu signIn;
  actions().fill(signIn, "codex-lab");
  find(signIn, QStringLiteral("Sign in to Claude\u2026"))->trigger();
  EXPECT_EQ(settingsOpened, 1);

  // The restart above already logged a refresh. Without this, the wait below would pass at once,
  // before the start had run.
  service->calls.clear();
  QMenu start;
  // Never stored locally, yet the menu still offers to start it.
  actions().fill(start, "weekend");
  find(start, QStringLiteral("Start weekend"))->trigger();
  ASSERT_TRUE(waitUntil([&] { return !service->callsOf("fetchContexts").empty(); }));
  EXPECT_EQ(script->calls().back().action, "start");
  EXPECT_EQ(script->calls().back().name, "weekend");
}

TEST_F(ContextActionsMenuTest, CopyingTheAttachCommandIsPlainAndQuietOnFailure) {
  auto& host = linked();
  store("web", RuntimeHostKind::tmux);
  // A known earlier text, so that a copy that fails can be told from one that overwrites or
  // empties the clipboard.
  clipboard.setText(QStringLiteral("earlier"), false);

  QMenu ghost;
  // No such context is stored. The entry is offered all the same, but triggering it leaves both
  // the clipboard and the host's lastError as they were.
  actions().fill(ghost, "ghost");
  find(ghost, QStringLiteral("Copy tmux attach command"))->trigger();
  EXPECT_EQ(clipboard.text, QStringLiteral("earlier"));
  EXPECT_EQ(host.lastError(), std::nullopt);

  QMenu menu;
  actions().fill(menu, "web");
  find(menu, QStringLiteral("Copy tmux attach command"))->trigger();
  EXPECT_EQ(clipboard.text, QString::fromStdString(host.attachCommand("web")));
  EXPECT_FALSE(clipboard.concealed);
}

}  // namespace
}  // namespace talvo::mac
