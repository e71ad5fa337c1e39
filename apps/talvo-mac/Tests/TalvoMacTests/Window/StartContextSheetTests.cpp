// The new-context sheet and the host result strip. Look at
// build/<preset>/snapshots/StartContextSheet-*.png and HostResultView-*.png.
#include <algorithm>
#include <future>
#include <optional>
#include <string>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AccessibleTestSupport.h"
#include "ContrastMeasure.h"
#include "KitTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Window/CommandSignInView.h"
#include "TalvoMac/Window/HostResultView.h"
#include "TalvoMac/Window/StartContextSheet.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoMacTestSupport/Host/ScriptedClaudeSignIn.h"
#include "ViewSnapshot.h"
#include "WindowTestSupport.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using kit::testing::runTask;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using testing::ScopedAppearance;
using testing::ViewSnapshot;
using Call = FakeHostRuntime::Call;
using PickerCall = testing::FakePickerService::Call;

/// A tool search that ends when the clock passes one second.
QCoro::Task<HostTools> slowDiscovery(std::shared_ptr<kit::ManualAsyncClock> clock, QObject* context) {
  // The search stays suspended here until the test moves the manual clock, so isResolving() can be
  // observed for as long as the test likes and no real second passes.
  co_await clock->sleep(1s, context);
  HostTools tools;
  tools.paths["tmux"] = "/usr/bin/tmux";
  co_return tools;
}

// The co_return after the throw can't be reached, but it makes this function a coroutine. The
// error is therefore kept in the returned task and surfaces where that task is awaited, instead of
// escaping from the call itself.
QCoro::Task<HostTools> failingToolDiscovery() {
  throw HostError("No login shell answered.");
  co_return HostTools();
}

// Shared ground for the sheet and strip tests: a manager whose runtime actions are played by
// `script`, and a picker service with sample voices. Tests set `script` first, then call linked()
// or build their own manager, then make the views.
class StartContextSheetTest : public testing::WindowTest {
 protected:
  // With these voices loaded the sheet's picker has three rows: "Choose automatically" and the
  // samples, the last of them Orion.
  StartContextSheetTest() { service->voices = testing::sampleVoices(); }

  /// Blocks every runtime action until release() (busy states).
  void holdActions() {
    // The lambda holds its own copy of the shared future, so each action waits on the same
    // promise. The wait blocks the calling thread outright, which works because the test's thread
    // stays free to run the event loop and call release().
    script = std::make_shared<FakeHostRuntime::Script>([released = released_](const Call& call) {
      released.wait();
      return "Started " + call.name + ".";
    });
  }
  void release() {
    // A promise may be fulfilled once; a second set_value() throws. TearDown calls release() again
    // after tests that already did, hence the flag. Once released, the future stays ready, so
    // later actions under the same script pass straight through.
    if (!releasedOnce_) release_.set_value();
    releasedOnce_ = true;
  }
  // Releasing comes before the base teardown: if an assertion ended the test early, an action may
  // still be blocked in the script and would otherwise wait forever.
  void TearDown() override {
    release();
    testing::WindowTest::TearDown();
  }

  // The sheet is built on whatever `manager` points to at this moment, so a test that installs its
  // own manager must do so before calling this. The caller owns the sheet, and it goes at the end
  // of the test body, before TearDown.
  std::unique_ptr<StartContextSheet> sheet(std::function<void()> onStarted = {}) {
    auto made = std::make_unique<StartContextSheet>(*manager, *picker, std::move(onStarted));
    return made;
  }

 private:
  std::promise<void> release_;
  // Initialised from `release_`, which must therefore stay declared above it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool releasedOnce_ = false;
};

// One row of the Start rule: the run mode, the two fields as typed, and whether Start may be
// pressed. The label becomes the test's name, so it has to be unique and made of letters and
// digits.
struct StartRuleCase {
  const char* label;
  bool developer;
  const char* name;
  const char* directory;
  bool enabled;
};

class StartRuleTest : public StartContextSheetTest, public ::testing::WithParamInterface<StartRuleCase> {};

TEST_P(StartRuleTest, NameAndDirectoryAsTyped) {
  const auto& c = GetParam();
  auto& host = linked();
  if (c.developer) host.setMode(runtime::RuntimeMode::developer);
  auto form = sheet();
  form->nameField()->setText(QString::fromUtf8(c.name));
  form->directoryField()->setText(QString::fromUtf8(c.directory));
  // The rule and the button are checked separately: the first is what the form computes, the
  // second shows that typing carried it through to the button.
  EXPECT_EQ(form->canStart(), c.enabled);
  EXPECT_EQ(form->startButton()->isEnabled(), c.enabled);
}

// Bundled mode asks for a name that isn't empty and does without a directory; three spaces count
// as a name, since the text isn't trimmed. Developer mode asks for both: "web" alone is refused,
// "/work/web" alone is refused, and the two together are accepted.
INSTANTIATE_TEST_SUITE_P(Rows, StartRuleTest,
                         ::testing::Values(StartRuleCase{"bundledEmpty", false, "", "", false},
                                           StartRuleCase{"bundledSpaces", false, "   ", "", true},
                                           StartRuleCase{"bundledName", false, "weekend-plans", "", true},
                                           StartRuleCase{"developerNoDirectory", true, "web", "", false},
                                           StartRuleCase{"developerSpacesNoDirectory", true, "   ", "", false},
                                           StartRuleCase{"developerBoth", true, "web", "/work/web", true},
                                           StartRuleCase{"developerNoName", true, "", "/work/web", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(StartContextSheetTest, ShowingClearsTheLastResultAndLoadsVoices) {
  // The return type is spelled out because the body does nothing but throw: left to deduction it
  // would be void, which doesn't fit a script that returns text.
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const Call&) -> std::string { throw runtime::RuntimeFailure("research is not running."); });
  auto& host = linked();
  // The restart fails and is over before the sheet exists, which leaves an old error on the host
  // for show() to clear.
  runTask(host.perform(ContextAction::restart("research")));
  ASSERT_TRUE(host.lastError().has_value());

  auto form = sheet();
  // Before the sheet is shown the picker has just its "Choose automatically" row. Showing is what
  // starts the loading, and the voices arrive later through the event loop, so the count of three
  // has to be waited for.
  EXPECT_EQ(form->voicePicker()->count(), 1);
  form->show();
  // Checked without a wait: the old result must be gone by the time show() returns, or the sheet
  // would open with an error from some other command.
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_EQ(host.lastOutput(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return form->voicePicker()->count() == 3; }));
  EXPECT_EQ(form->voicePicker()->itemText(0), QStringLiteral("Choose automatically"));
  EXPECT_EQ(form->voicePicker()->itemText(2), QStringLiteral("Orion"));
  EXPECT_FALSE(form->errorNotice()->isVisible());
  EXPECT_EQ(form->size(), StartContextSheet::fixedSize);
}

// What is typed the moment the sheet opens lands in Name; the drop-downs are
// named by their labels, not only by their values.
TEST_F(StartContextSheetTest, TypingAtOnceFillsNameAndTheDropDownsAreLabelled) {
  linked();
  auto form = sheet();
  form->show();
  form->activateWindow();
  // Without an active window QApplication::focusWidget() may be null, and the key clicks below
  // would have nowhere to go.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  // The keys go to whatever has the focus, not to nameField() directly; that is what proves the
  // sheet puts the focus there itself.
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("plans"));
  EXPECT_EQ(form->nameField()->text(), QStringLiteral("plans"));
  // The casts give both pairs the same type, which the braced list needs for the loop to deduce
  // one.
  for (const auto& [picker, label] : {std::pair{static_cast<QWidget*>(form->voicePicker()), "Voice"},
                                      std::pair{static_cast<QWidget*>(form->providerPicker()), "Provider"}}) {
    EXPECT_EQ(testing::labelOf(picker), QString::fromUtf8(label));
  }
}

TEST_F(StartContextSheetTest, FieldsFollowTheRunMode) {
  auto& host = linked();
  auto form = sheet();
  form->show();
  EXPECT_FALSE(form->directoryField()->isVisible());
  EXPECT_FALSE(form->providerPicker()->isVisible());
  EXPECT_TRUE(form->voicePicker()->isVisible());

  // The mode changes while the sheet is open, and the fields are checked at once: directory and
  // provider take the place of the voice picker with no reopening and no wait.
  host.setMode(runtime::RuntimeMode::developer);
  EXPECT_TRUE(form->directoryField()->isVisible());
  EXPECT_TRUE(form->providerPicker()->isVisible());
  EXPECT_FALSE(form->voicePicker()->isVisible());
  QStringList providers;
  QStringList stored;
  for (int i = 0; i < form->providerPicker()->count(); ++i) {
    providers << form->providerPicker()->itemText(i);
    stored << form->providerPicker()->itemData(i).toString();
  }
  EXPECT_EQ(providers.join(QLatin1Char('|')),
            QStringLiteral("Remembered / Claude|Claude|Codex|Antigravity|Gemini (Code Assist)"));
  // The leading bar comes from the first row, whose stored value is empty: "Remembered / Claude"
  // names no provider. The order of the rows matters too, since the next step picks by index.
  EXPECT_EQ(stored.join(QLatin1Char('|')), QStringLiteral("|claude|codex|antigravity|gemini"));
  // Row 4 reads "Gemini (Code Assist)", but options() must give the stored "gemini", not the
  // label.
  form->providerPicker()->setCurrentIndex(4);
  EXPECT_EQ(form->options().provider, "gemini");
}

TEST_F(StartContextSheetTest, AFailingStartKeepsTheFormAndShowsTheError) {
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const Call&) -> std::string { throw runtime::RuntimeFailure("Port 4101 is already in use."); });
  linked();
  int started = 0;
  auto form = sheet([&] { ++started; });
  form->show();
  form->nameField()->setText(QStringLiteral("weekend-plans"));
  form->modelField()->setText(QStringLiteral("opus"));
  form->startButton()->click();
  // The error arrives after the click has returned, so it is waited for; the checks that follow
  // then see the form as the failure left it.
  ASSERT_TRUE(waitUntil([&] { return form->errorNotice()->isVisible(); }));
  EXPECT_EQ(form->errorNotice()->text(), QStringLiteral("Port 4101 is already in use."));
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->nameField()->text(), QStringLiteral("weekend-plans"));
  EXPECT_EQ(form->options().model, "opus");
  // The presenter's callback belongs to a successful start. Calling it after a failure would tell
  // the presenter of a context that didn't start.
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(service->callsOf("setContextVoice").empty());
}

TEST_F(StartContextSheetTest, ABundledStartGivesTheVoiceBeforeTellingThePresenter) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call& call) { return "Started " + call.name + "."; });
  linked();
  std::vector<PickerCall> voiceCallsAtStart;
  int started = 0;
  auto form = sheet([&] {
    ++started;
    // The calls are copied inside the callback, at the moment the presenter is told. Reading them
    // after the test's wait would show that the voice was set, but not that it was set first.
    voiceCallsAtStart = service->callsOf("setContextVoice");
  });
  form->show();
  // Row 2 exists only once the voices have loaded, so choosing it must wait for them.
  ASSERT_TRUE(waitUntil([&] { return form->voicePicker()->count() == 3; }));
  // The spaces around the name are deliberate input: both the voice call and the runtime call are
  // expected to receive " weekend " exactly as typed. If one of them trimmed it, the two would
  // speak of different contexts.
  form->nameField()->setText(QStringLiteral(" weekend "));
  form->voicePicker()->setCurrentIndex(2);
  form->charterField()->setPlainText(QStringLiteral("Plan the weekend.\nKeep it short."));
  form->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return started == 1; }));
  EXPECT_THAT(voiceCallsAtStart, ::testing::ElementsAre(PickerCall{"setContextVoice", " weekend ", "orion"}));
  ASSERT_EQ(script->calls().size(), 1u);
  EXPECT_EQ(script->calls()[0].name, " weekend ");
  // Success closes the sheet as accepted, which sets it apart from a cancel.
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_FALSE(form->isVisible());
}

TEST_F(StartContextSheetTest, ChoosingAutomaticallyMakesNoVoiceCall) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call& call) { return "Started " + call.name + "."; });
  linked();
  int started = 0;
  auto form = sheet([&] { ++started; });
  form->show();
  form->nameField()->setText(QStringLiteral("weekend"));
  form->startButton()->click();
  // A voice is given before the presenter is told, as the test above shows, so by now any voice
  // call would already be on record and an empty list means there was none.
  ASSERT_TRUE(waitUntil([&] { return started == 1; }));
  EXPECT_TRUE(service->callsOf("setContextVoice").empty());
}

TEST_F(StartContextSheetTest, ClosingIsRefusedOnlyWhileACommandRuns) {
  holdActions();
  auto& host = linked();
  auto form = sheet();
  form->show();
  form->nameField()->setText(QStringLiteral("weekend"));
  form->startButton()->click();
  // The script is holding the action, so the command stays running through all the checks below
  // until release().
  ASSERT_TRUE(waitUntil([&] { return host.isRunning(); }));
  EXPECT_FALSE(form->nameField()->isEnabled());
  EXPECT_FALSE(form->cancelButton()->isEnabled());
  EXPECT_TRUE(form->spinner()->isVisible());
  // Both ways out are tried: reject(), which QDialog also calls for Escape, and close(), as from
  // the window's own close button. Neither may hide the sheet while the command runs.
  form->reject();
  form->close();
  EXPECT_TRUE(form->isVisible());

  release();
  // Nobody closes the sheet here: the released start succeeds, and the sheet goes by itself.
  ASSERT_TRUE(waitUntil([&] { return !form->isVisible(); }));
  EXPECT_FALSE(host.isRunning());
}

TEST_F(StartContextSheetTest, ResolvingToolsDisablesTheFormButNotClosing) {
  auto clock = std::make_shared<kit::ManualAsyncClock>();
  auto o = options();
  QObject sleeper;
  // The lambda is a plain function that passes the task on. slowDiscovery is the coroutine and
  // keeps its own copy of the clock, but it holds `sleeper` by pointer, so that object has to
  // outlive the search.
  o.discoverTools = [clock, &sleeper]() -> QCoro::Task<HostTools> { return slowDiscovery(clock, &sleeper); };
  // This manager replaces the fixture's so that its tool search runs on the test's clock; sheet()
  // below then picks it up.
  manager = std::make_unique<HostManager>(defaults, o);
  manager->setMode(runtime::RuntimeMode::developer);
  auto form = sheet();
  form->show();
  kit::detach(manager.get(), [this] { return manager->resolveTools(true); });
  ASSERT_TRUE(waitUntil([&] { return manager->isResolving(); }));
  EXPECT_FALSE(form->nameField()->isEnabled());
  // The spinner stands for a running command. A tool search disables the fields without showing
  // it.
  EXPECT_FALSE(form->spinner()->isVisible());
  form->reject();
  EXPECT_FALSE(form->isVisible());
  // The search is finished before the test ends, because the manager outlives the local `sleeper`
  // that the suspended search still points to.
  clock->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return !manager->isResolving(); }));
}

class StartContextSheetSnapshotTest : public StartContextSheetTest,
                                      public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(StartContextSheetSnapshotTest, BothRunModes) {
  const auto [developer, dark] = GetParam();
  ScopedAppearance appearance(dark);
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const Call&) -> std::string { throw runtime::RuntimeFailure("Claude Code is not signed in on this Mac."); });
  auto& host = linked();
  if (developer) {
    host.setMode(runtime::RuntimeMode::developer);
    // Developer mode has a tool search of its own. Waiting for its result keeps the picture from
    // catching the form disabled.
    ASSERT_TRUE(waitUntil([&] { return host.tools().has_value(); }));
  }
  auto form = sheet();
  form->show();
  // This waits in developer mode too, where the picker is hidden: its rows load whether or not it
  // can be seen.
  ASSERT_TRUE(waitUntil([&] { return form->voicePicker()->count() == 3; }));
  ASSERT_FALSE(host.isResolving());
  form->nameField()->setText(QStringLiteral("weekend-plans"));
  form->directoryField()->setText(QStringLiteral("~/src/weekend"));
  form->charterField()->setPlainText(
      QStringLiteral("Keep a running list of ideas.\nAsk before booking anything.\nSummarise each evening."));
  // Only the bundled pictures press Start, so they show the error notice while the developer ones
  // show the filled form without it.
  if (!developer) {
    form->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return form->errorNotice()->isVisible(); }));
  }
  const QString name = QStringLiteral("StartContextSheet-") +
                       (developer ? QStringLiteral("developer-") : QStringLiteral("bundled-")) +
                       (dark ? QStringLiteral("dark") : QStringLiteral("light"));
  const ViewSnapshot shot = ViewSnapshot::take(*form, name);
  EXPECT_THAT(shot.problems, IsEmpty());
  // The size must hold with the notice as well as without it, so an error may not make the sheet
  // grow.
  EXPECT_EQ(shot.size, StartContextSheet::fixedSize);
}

// Two booleans combine into four runs: bundledLight, bundledDark, developerLight and
// developerDark.
INSTANTIATE_TEST_SUITE_P(Modes, StartContextSheetSnapshotTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
                           // The first piece is wrapped in std::string because two string literals
                           // can't be joined with +.
                           return std::string(std::get<0>(info.param) ? "developer" : "bundled") +
                                  (std::get<1>(info.param) ? "Dark" : "Light");
                         });

// -- Host result strip -----------------------------------------------------------------

class HostResultViewTest : public StartContextSheetTest {};

TEST_F(HostResultViewTest, TwoStripsShowAndDismissTogether) {
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const Call&) -> std::string { throw runtime::RuntimeFailure("research is not running."); });
  auto& host = linked();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // Made without a parent; addWidget() hands the strip to the window, which deletes it.
  auto* first = new HostResultView(host);
  auto* second = new HostResultView(host);
  layout->addWidget(first);
  layout->addWidget(second);
  window.show();
  EXPECT_EQ(first->shown(), HostResultView::Shown::nothing);
  EXPECT_FALSE(first->isVisible());

  runTask(host.perform(ContextAction::restart("research")));
  for (HostResultView* strip : {first, second}) {
    EXPECT_EQ(strip->shown(), HostResultView::Shown::result);
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->message(), QStringLiteral("research is not running."));
    EXPECT_EQ(strip->symbol(), QStringLiteral("exclamationmark.triangle"));
  }
  EXPECT_EQ(first->dismissButton()->accessibleName(), QStringLiteral("Dismiss command output"));
  // The second strip's button is pressed and the first strip is checked. The result lives in the
  // host, so dismissing clears it there and each strip over that host follows.
  second->dismissButton()->click();
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_EQ(host.lastOutput(), std::nullopt);
  EXPECT_EQ(first->shown(), HostResultView::Shown::nothing);
  EXPECT_FALSE(first->isVisible());
}

// The main window's strip and the tray panel's show the same result: it is
// said once, in the window the user is in.
TEST_F(HostResultViewTest, StripsInTwoWindowsSayAResultOnce) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call& call) { return "Restarted " + call.name + "."; });
  auto& host = linked();
  // The one behind comes first: what it would say is due first.
  QWidget behind;
  (new QVBoxLayout(&behind))->addWidget(new HostResultView(host));
  behind.show();
  QWidget front;
  (new QVBoxLayout(&front))->addWidget(new HostResultView(host));
  front.show();
  front.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&front));

  runTask(host.perform(ContextAction::restart("research")));
  EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(&front) == QStringLiteral("Restarted research."); }))
      << testing::announcementIn(&front).toStdString();
  EXPECT_EQ(testing::announcementIn(&behind), QString());
}

TEST_F(HostResultViewTest, ProgressThenOutputThenTheErrorWins) {
  holdActions();
  auto clock = std::make_shared<kit::ManualAsyncClock>();
  auto o = options();
  QObject sleeper;
  // Captured by reference and read at each search, so the test can let one search succeed and make
  // a later one fail on the same manager.
  bool failDiscovery = false;
  o.discoverTools = [clock, &sleeper, &failDiscovery]() -> QCoro::Task<HostTools> {
    if (failDiscovery) return failingToolDiscovery();
    return slowDiscovery(clock, &sleeper);
  };
  manager = std::make_unique<HostManager>(defaults, o);
  auto& host = *manager;
  host.configure(link);
  host.setAccountEnvironment(link.hostEnvironment("HOST-1"));
  // This runs to its end although the clock hasn't moved, so at this point the host doesn't go
  // through the slow search.
  runTask(host.resolveTools(false));
  HostResultView strip(host);

  std::optional<bool> result;
  // The action writes its outcome into `result` when it ends, so the test must wait for a value
  // there before the variable goes out of scope.
  kit::detach(&host, [&host, &result] { return testing::performInto(&host, ContextAction::restart("web"), &result); });
  ASSERT_TRUE(waitUntil([&] { return host.isRunning(); }));
  EXPECT_EQ(strip.shown(), HostResultView::Shown::progress);
  EXPECT_EQ(strip.progressText(), QStringLiteral("Running context command\u2026"));
  release();
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(strip.shown(), HostResultView::Shown::result);
  EXPECT_EQ(strip.message(), QStringLiteral("Started web."));
  EXPECT_EQ(strip.symbol(), QStringLiteral("checkmark.circle"));

  host.setMode(runtime::RuntimeMode::developer);
  kit::detach(&host, [&host] { return host.resolveTools(true); });
  ASSERT_TRUE(waitUntil([&] { return host.isResolving(); }));
  // The strip tells its two kinds of waiting apart: a command in progress and a search for tools
  // each have their own sentence.
  EXPECT_EQ(strip.progressText(), QStringLiteral("Finding command-line tools\u2026"));
  clock->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return !host.isResolving(); }));

  // A failed search leaves the last output in place; the error wins.
  failDiscovery = true;
  // "Started web." from the restart is still the last output when this search fails, so host error
  // and host output are both set. The strip must then choose, and it shows the error with the
  // warning symbol.
  runTask(host.resolveTools(true));
  ASSERT_TRUE(host.lastError().has_value());
  ASSERT_EQ(host.lastOutput(), "Started web.");
  EXPECT_EQ(strip.message(), QString::fromStdString(*host.lastError()));
  EXPECT_EQ(strip.symbol(), QStringLiteral("exclamationmark.triangle"));
}

TEST_F(HostResultViewTest, AnEmptyOutputShowsNothing) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call&) { return std::string(); });
  auto& host = linked();
  HostResultView strip(host);
  runTask(host.perform(ContextAction::restart("web")));
  // An empty output is still a value, unlike the std::nullopt left after a dismissal. The strip
  // treats both as nothing to show.
  ASSERT_EQ(host.lastOutput(), "");
  EXPECT_EQ(strip.shown(), HostResultView::Shown::nothing);
}

// By the keyboard the strip is one stop, its dismiss button, with a ring in
// both appearances; the output is no silent stop, yet a screen reader reads it.
TEST_F(HostResultViewTest, TabReachesOnlyTheDismissButtonAndTheOutputStillReads) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call&) { return std::string("Restarted web."); });
  auto& host = linked();
  // The command ends before the strip is made, so the strip has to take up a result that is
  // already there, not just react to a change.
  runTask(host.perform(ContextAction::restart("web")));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* before = new QPushButton(QStringLiteral("Before"));
  auto* strip = new HostResultView(host);
  auto* after = new QPushButton(QStringLiteral("After"));
  for (QWidget* each : {static_cast<QWidget*>(before), static_cast<QWidget*>(strip), static_cast<QWidget*>(after)}) {
    layout->addWidget(each);
  }
  window.resize(420, 200);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  before->setFocus(Qt::TabFocusReason);
  QTest::keyClick(before, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), strip->dismissButton());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  // A single Tab leads from the dismiss button to "After". Were the output label or its scroll
  // area a stop, the focus would rest there instead.
  EXPECT_EQ(QApplication::focusWidget(), after);

  const auto labels = strip->findChildren<QLabel*>();
  const auto output = std::find_if(labels.begin(), labels.end(),
                                   [](const QLabel* label) { return label->text() == QStringLiteral("Restarted web."); });
  ASSERT_NE(output, labels.end());
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(*output);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->text(QAccessible::Name), QStringLiteral("Restarted web."));
  EXPECT_FALSE(read->state().invisible);

  QToolButton* dismiss = strip->dismissButton();
  ScopedAppearance appearance;
  for (const bool dark : {false, true}) {
    appearance.appearance.set(dark);
    // Focus goes to "After" first, so the plain picture has no ring on the dismiss button. The
    // second picture differs by the ring, and at least as many pixels as the button is wide must
    // stand out within its area.
    after->setFocus(Qt::TabFocusReason);
    const QImage plain = window.grab().toImage();
    dismiss->setFocus(Qt::TabFocusReason);
    const QRect around = testing::areaInGrab(window, *dismiss, dismiss->rect());
    EXPECT_GE(testing::pixelsStandingOut(plain, window.grab().toImage(), around), dismiss->width()) << dark;
  }
}

/// A window with a button and a command strip over `host`, shown and made active.
struct StripWindow {
  QWidget window;
  QPushButton* elsewhere = new QPushButton(QStringLiteral("Elsewhere"));
  HostResultView* strip;
  // Both widgets start without a parent and pass to `window` through the layout, so they live as
  // long as this struct. Activation is merely requested here; tests wait for it before they rely
  // on the focus.
  explicit StripWindow(HostManager& host) : strip(new HostResultView(host)) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(elsewhere);
    layout->addWidget(strip);
    window.resize(420, 320);
    window.show();
    window.activateWindow();
  }
};

/// Claude Code signed out until the test signs in, on a clock of the test's.
class CommandSignInTest : public HostResultViewTest {
 protected:
  CommandSignInTest() {
    // Host and sign-in share one manual clock, so advancing it moves the countdown and the
    // time-out together. The members below are already built when this body runs.
    hostClock = signInClock;
    claudeSignIn = signIns.seam(signInClock);
    script = std::make_shared<FakeHostRuntime::Script>([signIns = signIns](const Call& call) {
      // This particular failure makes the host open a sign-in and keep the command waiting, where
      // a RuntimeFailure would end it with an error.
      if (!signIns.signedIn()) throw runtime::RuntimeAuthenticationRequired();
      return "Started " + call.name + ".";
    });
  }

  ScriptedClaudeSignIn signIns;
  std::shared_ptr<kit::ManualAsyncClock> signInClock = std::make_shared<kit::ManualAsyncClock>();
};

// The strip names the context that waits and counts the five minutes down on
// the host's clock; a screen reader hears whole minutes, the last one even
// away from the strip, and the time-out says the context did not restart.
TEST_F(CommandSignInTest, TheSignInNamesItsContextAndCountsDown) {
  auto& host = linked();
  StripWindow shown(host);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
  QWidget& window = shown.window;
  QPushButton* elsewhere = shown.elsewhere;
  HostResultView* strip = shown.strip;
  // The focus is placed outside the strip, so that the later check can show that the sign-in's
  // appearance didn't take it away.
  elsewhere->setFocus();

  std::optional<bool> restarted;
  kit::detach(&host, [&host, &restarted] { return testing::performInto(&host, ContextAction::restart("talvo"), &restarted); });
  ASSERT_TRUE(waitUntil([&] { return strip->signIn() != nullptr; }));
  EXPECT_EQ(strip->progressText().toStdString(), HostManagerTexts::signingIn);
  // One line says what to do; no second one says it again.
  for (const QLabel* label : strip->findChildren<QLabel*>()) {
    EXPECT_NE(label->text(), QStringLiteral("Finish signing in with your Claude account in your browser."));
  }
  const QString sentence = QString::fromUtf8(HostManagerTexts::signingIn);
  // Away from the strip, the keyboard stays; the wait is said.
  EXPECT_TRUE(waitUntil([&] {
    return testing::announcementIn(&window) == sentence + QStringLiteral(" talvo waits for this sign-in, 5 minutes left");
  }));
  EXPECT_EQ(QApplication::focusWidget(), elsewhere);

  auto* line = strip->findChild<CommandSignInView*>()->waitLine();
  EXPECT_EQ(line->accessibleDescription(), sentence);
  // `advance` counts from the row before, not from the start of the sign-in.
  struct Moment {
    std::chrono::seconds advance;
    const char* shown;
    const char* spoken;
  };
  // The advances add up to 0, 1, 59, 60, 239, 240 and 299 of the 300 seconds. The text shown is
  // exact, while the spoken one rounds up to whole minutes: with 241 seconds left it says 5
  // minutes, with 240 it says 4, and with 61 it says 2. That way the spoken name changes once a
  // minute, not each second.
  const Moment moments[] = {
      {0s, "talvo waits for this sign-in \u00B7 5m 0s left", "talvo waits for this sign-in, 5 minutes left"},
      {1s, "talvo waits for this sign-in \u00B7 4m 59s left", "talvo waits for this sign-in, 5 minutes left"},
      {58s, "talvo waits for this sign-in \u00B7 4m 1s left", "talvo waits for this sign-in, 5 minutes left"},
      {1s, "talvo waits for this sign-in \u00B7 4m 0s left", "talvo waits for this sign-in, 4 minutes left"},
      {179s, "talvo waits for this sign-in \u00B7 1m 1s left", "talvo waits for this sign-in, 2 minutes left"},
      {1s, "talvo waits for this sign-in \u00B7 1m 0s left", "talvo waits for this sign-in, 1 minute left"},
      {59s, "talvo waits for this sign-in \u00B7 1s left", "talvo waits for this sign-in, 1 minute left"},
  };
  for (const Moment& moment : moments) {
    signInClock->advance(moment.advance);
    EXPECT_EQ(line->text(), QString::fromUtf8(moment.shown));
    EXPECT_EQ(line->accessibleName(), QString::fromUtf8(moment.spoken));
  }
  EXPECT_TRUE(waitUntil([&] {
    return testing::announcementIn(&window) == QStringLiteral("talvo waits for this sign-in, 1 minute left");
  }));

  // This is the 300th second. The sign-in times out, the waiting restart ends as failed, and the
  // strip goes from the countdown to a result.
  signInClock->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return restarted.has_value(); }));
  EXPECT_FALSE(*restarted);
  EXPECT_EQ(strip->message().toStdString(),
            std::string("talvo") + HostManagerTexts::notRestarted + ClaudeSignInDriver::unfinishedSentence);
  EXPECT_EQ(strip->signIn(), nullptr);
}

// The wait line is a stop of the keyboard's (before the code is asked for,
// the keyboard rests on it), and Tab there shows the ring the other stops
// show, 3:1 against what it covers, in both appearances.
TEST_F(CommandSignInTest, TheWaitLineShowsTheFocusRing) {
  auto& host = linked();
  StripWindow shown(host);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
  std::optional<bool> restarted;
  kit::detach(&host, [&host, &restarted] { return testing::performInto(&host, ContextAction::restart("talvo"), &restarted); });
  // Whatever fails below, the restart ends before `restarted` goes.
  const auto ended = qScopeGuard([&] {
    // Declared after `restarted` and the window, the guard runs before either is destroyed. That
    // also covers a failed ASSERT, which returns from the test at once while the restart still
    // waits on its sign-in.
    if (host.waitsOnClaudeSignIn()) host.claudeSignIn()->cancel();
    EXPECT_TRUE(waitUntil([&] { return restarted.has_value(); }));
  });
  ASSERT_TRUE(waitUntil([&] { return shown.strip->signIn() != nullptr; }));
  kit::testing::flushEvents();
  QWidget& window = shown.window;
  QPushButton* elsewhere = shown.elsewhere;
  auto* line = shown.strip->findChild<CommandSignInView*>()->waitLine();
  // QImage::save() doesn't create folders, so the snapshot folder has to exist first.
  QDir().mkpath(QStringLiteral(TALVO_SNAPSHOT_DIR));
  ScopedAppearance appearance;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    appearance.appearance.set(dark);
    // Each round starts again from "Elsewhere": the plain picture then shows the line without its
    // ring, and the Tab below sets out from the same place in both appearances.
    elsewhere->setFocus(Qt::TabFocusReason);
    kit::testing::flushEvents();
    const QImage plain = window.grab().toImage();
    QTest::keyClick(elsewhere, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), line);
    kit::testing::flushEvents();
    const QImage focused = window.grab().toImage();
    focused.save(QStringLiteral(TALVO_SNAPSHOT_DIR "/CommandSignIn-wait-line-focused-") +
                 (dark ? QStringLiteral("dark.png") : QStringLiteral("light.png")));
    // The ring may lie just outside a text that comes up to its edges.
    const QRect around = testing::areaInGrab(window, *line, line->rect().adjusted(-6, -6, 6, 6));
    // A ring one pixel wide around the line covers about twice its width plus height. For a line
    // of 200 by 20 that is some 440 pixels, and 220 must stand out, so a thin or partly hidden
    // ring can pass but a missing one can't.
    EXPECT_GE(testing::pixelsStandingOut(plain, focused, around), line->width() + line->height());
  }
}

class CommandSignInSnapshotTest : public CommandSignInTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommandSignInSnapshotTest, TheSheetWithItsStartsSignIn) {
  ScopedAppearance appearance(GetParam());
  linked();
  auto form = sheet();
  form->show();
  ASSERT_TRUE(waitUntil([&] { return form->voicePicker()->count() == 3; }));
  form->nameField()->setText(QStringLiteral("weekend-plans"));
  form->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return form->signIn()->signIn() != nullptr; }));
  // 83 of the 300 seconds leave 3m 37s on the wait line. As the clock is the test's own, each run
  // draws the same time.
  signInClock->advance(83s);
  const ViewSnapshot shot = ViewSnapshot::take(
      *form, QStringLiteral("StartContextSheet-signin-") + (GetParam() ? QStringLiteral("dark") : QStringLiteral("light")));
  EXPECT_THAT(shot.problems, IsEmpty());
  EXPECT_EQ(shot.size, StartContextSheet::fixedSize);
  EXPECT_TRUE(form->signIn()->signIn()->codeField()->isVisible());
  // The sign-in's process is ended and the waiting start is seen to finish before the sheet goes
  // out of scope.
  signIns.process()->finish(1);
  ASSERT_TRUE(waitUntil([&] { return !manager->isRunning(); }));
}

INSTANTIATE_TEST_SUITE_P(Appearances, CommandSignInSnapshotTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

class HostResultViewSnapshotTest : public HostResultViewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostResultViewSnapshotTest, LongOutputScrollsWithinItsCap) {
  ScopedAppearance appearance(GetParam());
  std::string output;
  // 24 numbered lines and a closing one make far more text than the strip's message area can show
  // at once, which forces it to scroll.
  for (int i = 1; i <= 24; ++i) {
    output += "[" + std::to_string(i) + "/24] talvo-web: applied migration 2026_03_" + std::to_string(i) +
              "_add_column_to_a_rather_long_table_name\n";
  }
  output += "Restarted web.";
  script = std::make_shared<FakeHostRuntime::Script>([output](const Call&) { return output; });
  auto& host = linked();
  runTask(host.perform(ContextAction::restart("web")));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* strip = new HostResultView(host);
  layout->addWidget(strip);
  // The stretch takes up the spare height, so the strip keeps the height it asks for and the
  // limits below measure its own choice, not the window's.
  layout->addStretch(1);
  const ViewSnapshot shot = ViewSnapshot::take(
      window, QStringLiteral("HostResultView-long-") + (GetParam() ? QStringLiteral("dark") : QStringLiteral("light")),
      QSize(620, 200));
  EXPECT_THAT(shot.problems, IsEmpty());
  EXPECT_LE(strip->messageArea()->height(), 120);
  // The lower limit guards the other side of the cap: in a window 200 high the output must keep a
  // readable part, not be squeezed down to a line or two.
  EXPECT_GE(strip->messageArea()->height(), 60);
}

INSTANTIATE_TEST_SUITE_P(Appearances, HostResultViewSnapshotTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

}  // namespace
}  // namespace talvo::mac
