// The setup window's content: which step shows and follows the current one,
// what each step offers in its states, the toolbar button, the charter and
// the accessible texts; every step rendered light and dark
// (build/<preset>/snapshots/SetupContent-*.png).
#include <QApplication>
#include <QHideEvent>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>

#include "../AccessibleTestSupport.h"
#include "../ContrastMeasure.h"
#include "../SettingsTestSupport.h"
#include "../StyleTestSupport.h"
#include "../TabCycle.h"
#include "../ViewSnapshot.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Setup/DesktopLinkContent.h"
#include "TalvoMac/Setup/SetupContent.h"
#include "TalvoMac/Setup/SetupLinks.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Setup/SetupStepViews.h"
#include "TalvoMac/Setup/SetupView.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SharedSpeaker.h"

namespace talvo::mac {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ViewSnapshot;

/// A state whose first `done` steps are done, with the given facets.
SetupState stateWith(int done, ClaudeSetup claude = ClaudeSetup::ready, AgentSetup agent = AgentSetup::notStarted,
                     KeepRunningSetup keep = KeepRunningSetup::off) {
  SetupState state;
  state.claude = claude;
  state.agent = agent;
  state.keepRunning = keep;
  // Steps count from 0 in the order of the enum: stateWith(2) marks link (0) and claude (1) done
  // and leaves agent (2) as the first step to do; stateWith(5) leaves none. The facets are set
  // apart from this, so a test may mark the agent step done while agent still says notStarted.
  for (SetupStep step : allSetupSteps) state.done[step] = static_cast<int>(step) < done;
  return state;
}

// Builds the guide's content around test doubles and logs what its buttons ask for. Plain actions
// add a word to pressed in the order they run, and a start adds the charter it was given to
// started. Tests change a SetupContentValues, hand it over again with setValues, and read the
// widgets that result.
class SetupContentTest : public testing::SettingsTest {
 protected:
  // The content holds pointers to the account, opener, login item and defaults, so it has to go
  // before the base class takes its own things down.
  void TearDown() override {
    contentPtr.reset();
    SettingsTest::TearDown();
  }

  // Replaces the content of an earlier call, so references returned before become invalid. The
  // logs are not cleared: a test that calls this in a loop and compares pressed has to empty it
  // itself.
  SetupContent& content(SetupContentValues values, QWidget* pairing = nullptr) {
    contentPtr.reset();
    SetupActions actions;
    actions.skip = [this] { pressed << QStringLiteral("skip"); };
    actions.close = [this] { pressed << QStringLiteral("close"); };
    actions.startAgent = [this](std::string charter) { started.push_back(charter); };
    actions.restartAgent = [this] { pressed << QStringLiteral("restart"); };
    actions.keepRunning = [this] { pressed << QStringLiteral("keepRunning"); };
    actions.tryAgain = [this] { pressed << QStringLiteral("tryAgain"); };
    actions.showSettings = [this] { pressed << QStringLiteral("settings"); };
    SetupContentServices services;
    services.account = &account;
    services.opener = opener.get();
    services.loginItem = &loginItem;
    services.defaults = &defaults;
    services.clock = clock;
    services.hostname = QStringLiteral("studio-desktop");
    // Just the address matters here. A SharedSpeaker made with the same address is what marks
    // another window as the one that speaks for the host.
    services.hostNews = &hostNews;
    services.qrImage = [](const QString& text) {
      // Text that gives no QR code becomes a null image, so the callback returns an image in
      // either case.
      return DesktopLinkContent::qrImage(text.toStdString()).value_or(QImage());
    };
    contentPtr = std::make_unique<SetupContent>(std::move(actions), std::move(services), pairing);
    // The values go in before show(), so the first thing drawn is the state under test and not the
    // empty one.
    contentPtr->setValues(std::move(values));
    contentPtr->resize(900, 640);
    contentPtr->show();
    settle();
    return *contentPtr;
  }

  /// The content in the active window, `step` picked.
  SetupContent& shownAt(SetupContentValues values, SetupStep step) {
    auto& shown = content(std::move(values));
    shown.select(step);
    settle();
    shown.activateWindow();
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this one
    // has to return a reference. An active window is needed for focus and Tab to work at all.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&shown));
    return shown;
  }

  static QStringList detailTexts(SetupContent& c) { return texts(*c.detail()); }
  // These helpers ask for detail() on each call, since a change of values may replace the whole
  // detail widget and leave older pointers dangling.
  static QPushButton* detailButton(SetupContent& c, const char* name) { return find<QPushButton>(*c.detail(), name); }
  static bool shows(SetupContent& c, const char* name) {
    auto* widget = find(*c.detail(), name);
    // Measured against the detail and not the screen: a widget that exists but was hidden inside
    // the step counts as not shown, and so does one that was not built.
    return widget != nullptr && widget->isVisibleTo(c.detail());
  }

  /// A linked account, Claude ready, looking at the agent step.
  static SetupContentValues agentValues() {
    SetupContentValues v;
    // Two steps done makes the agent step current, so a test that picks nothing lands there. Most
    // tests below start from these values and change what they need.
    v.state = stateWith(2);
    v.linkedAccount = "user-7f3a";
    return v;
  }

  std::unique_ptr<SetupContent> contentPtr;
  /// Stands for the host model whose results Settings says.
  int hostNews = 0;
  QStringList pressed;
  std::vector<std::string> started;
};

TEST(SetupSelectionTest, TheDetailFollowsTheCurrentStepUntilTheUserPicksAnother) {
  using S = std::optional<SetupStep>;
  struct Case {
    // old and now are the current step before and after an update. If selection equals old, the
    // detail was following and moves to now; otherwise the user had picked something and it stays.
    // With selection link, old claude and now agent, the result is link.
    S selection, old, now, expected;
    const char* name;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, SetupStep::claude, SetupStep::claude, "first state: follows"},
      {SetupStep::claude, SetupStep::claude, SetupStep::agent, SetupStep::agent, "following: moves on"},
      {SetupStep::link, SetupStep::claude, SetupStep::agent, SetupStep::link, "picked: stays"},
      {SetupStep::tryIt, SetupStep::tryIt, std::nullopt, std::nullopt, "all done: follows to none"},
      {SetupStep::link, SetupStep::agent, SetupStep::agent, SetupStep::link, "no change: stays"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetupContent::followCurrent(c.selection, c.old, c.now), c.expected) << c.name;
  }
  // With nothing selected, the first step not yet done is shown: stateWith(3) gives keepRunning.
  // If there is no such step, or no state at all, tryIt is shown. A selection wins over both.
  EXPECT_EQ(SetupContent::shownStep(std::nullopt, std::nullopt), SetupStep::tryIt);
  EXPECT_EQ(SetupContent::shownStep(std::nullopt, stateWith(5)), SetupStep::tryIt);
  EXPECT_EQ(SetupContent::shownStep(std::nullopt, stateWith(3)), SetupStep::keepRunning);
  EXPECT_EQ(SetupContent::shownStep(SetupStep::link, stateWith(3)), SetupStep::link);
}

TEST_F(SetupContentTest, TheDetailFollowsTheModelAndStaysWhereTheUserPicked) {
  SetupContentValues v = agentValues();
  v.state = stateWith(1, ClaudeSetup::signedOut);
  auto& c = content(v);
  EXPECT_EQ(c.shownStep(), SetupStep::claude);

  v.state = stateWith(2);
  c.setValues(v);
  EXPECT_EQ(c.shownStep(), SetupStep::agent);
  // Sidebar rows run in step order from 0, so row 2 is the agent step.
  EXPECT_EQ(c.sidebar()->currentRow(), 2);
  EXPECT_THAT(detailTexts(c), Contains(QStringLiteral("Start Talvo")));

  // The user picks link; the model moves on; the detail stays.
  c.sidebar()->setCurrentRow(0);
  // Setting the row stands in for the user's click. Link is no longer the current step at this
  // point, which is what makes it a pick that later updates must leave alone.
  EXPECT_EQ(c.selection(), SetupStep::link);
  v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere);
  c.setValues(v);
  EXPECT_EQ(c.shownStep(), SetupStep::link);
  EXPECT_THAT(detailTexts(c), Contains(QStringLiteral("Manage in Settings\u2026")));

  // Following again, then every step done: the selection follows to none.
  c.select(SetupStep::keepRunning);
  // keepRunning is the current step once three are done, so selecting it means following again.
  // When the current step then becomes none, the selection goes with it and the detail falls back
  // to tryIt.
  v.state = stateWith(5, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on);
  c.setValues(v);
  EXPECT_EQ(c.selection(), std::nullopt);
  EXPECT_EQ(c.shownStep(), SetupStep::tryIt);
  EXPECT_EQ(c.toolbarButton()->text(), QStringLiteral("Close"));
  EXPECT_THAT(detailTexts(c), Contains(QStringLiteral("You\u2019re set. Your Mac is doing the deep work now.")));
  c.toolbarButton()->click();
  EXPECT_EQ(pressed, QStringList{QStringLiteral("close")});
}

TEST_F(SetupContentTest, BeforeTheFirstRefreshEveryStepIsToDoAndSkipIsOffered) {
  // Empty values carry no state, which differs from a state with nothing done: no row is marked as
  // current, not even the first.
  auto& c = content({});
  for (int row = 0; row < 5; ++row) {
    auto* shown = qobject_cast<SetupStepRow*>(c.sidebar()->itemWidget(c.sidebar()->item(row)));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->status(), SetupStepStatus::todo);
  }
  EXPECT_THAT(texts(c), Contains(QStringLiteral("Checking this Mac\u2026")));
  EXPECT_EQ(c.toolbarButton()->text(), QStringLiteral("Skip for now"));
  EXPECT_EQ(c.toolbarButton()->toolTip(),
            QStringLiteral("Use Talvo now and finish setting up later from the Talvo menu"));
  c.toolbarButton()->click();
  EXPECT_EQ(pressed, QStringList{QStringLiteral("skip")});
}

TEST_F(SetupContentTest, StepsShowWhatTheirStateAsks) {
  struct Case {
    const char* name;
    std::function<void(SetupContentValues&)> arrange;
    // Left empty, the detail follows the current step that arrange produces. A pick is given where
    // the step under test is not the current one.
    std::optional<SetupStep> pick;
    QStringList present;
    QStringList absent;
    // Empty where the case says nothing about the start button, so that the button is not even
    // looked up.
    std::optional<bool> startEnabled;
  };
  const QString start = QStringLiteral("Start Talvo");
  const Case cases[] = {
      {"claude not ready",
       [](SetupContentValues& v) { v.state = stateWith(1, ClaudeSetup::signedOut); },
       SetupStep::agent,
       {QStringLiteral("Set up Claude first."), start},
       {},
       false},
      {"no session",
       [](SetupContentValues& v) {
         // Nothing is done, so link is current and the agent step has to be picked. The Claude
         // facet still says ready, so the hint about Claude must stay away although the button is
         // greyed.
         v.state = stateWith(0);
         v.linkedAccount.reset();
       },
       SetupStep::agent,
       {start},
       {QStringLiteral("Set up Claude first.")},
       false},
      {"ready",
       [](SetupContentValues&) {},
       std::nullopt,
       {start, QStringLiteral("Anything Talvo should know about you?")},
       {QStringLiteral("Set up Claude first.")},
       true},
      {"host busy",
       [](SetupContentValues& v) { v.hostRunning = true; },
       std::nullopt,
       {start},
       {},
       false},
      {"agent error",
       [](SetupContentValues& v) { v.agentError = "Claude Code is not signed in."; },
       std::nullopt,
       {QStringLiteral("Claude Code is not signed in."), QStringLiteral("Retry")},
       {start},
       std::nullopt},
      {"starting with host output",
       [](SetupContentValues& v) {
         // While a start runs, the host's latest output stands in for the general waiting line,
         // and an error left over from an earlier try is not shown beside it.
         v.startingAgent = true;
         v.agentError = "Earlier failure.";
         v.hostOutput = "Waiting for Claude Code to start\u2026";
       },
       std::nullopt,
       {QStringLiteral("Waiting for Claude Code to start\u2026")},
       {QStringLiteral("Earlier failure."), QStringLiteral("Starting Talvo. This can take up to a minute.")},
       false},
      {"starting without output",
       [](SetupContentValues& v) { v.startingAgent = true; },
       std::nullopt,
       {QStringLiteral("Starting Talvo. This can take up to a minute.")},
       {},
       false},
      {"running here with health",
       [](SetupContentValues& v) {
         // With three steps done the current step is keepRunning, so the agent step is picked by
         // hand here and in the cases after it that look at a running agent.
         v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere);
         v.talvoHealth = "needs sign-in";
       },
       SetupStep::agent,
       {QStringLiteral("Talvo is running on this Mac."), QStringLiteral("Status: needs sign-in"),
        QStringLiteral("Restart Talvo")},
       {start},
       std::nullopt},
      {"running here without a health row",
       [](SetupContentValues& v) { v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere); },
       SetupStep::agent,
       {QStringLiteral("Talvo is running on this Mac.")},
       {QStringLiteral("Status: live")},
       std::nullopt},
      {"a failed restart",
       [](SetupContentValues& v) {
         v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere);
         v.restartError = "Install Claude Code from Talvo Settings first.";
       },
       SetupStep::agent,
       {QStringLiteral("Install Claude Code from Talvo Settings first.")},
       {},
       std::nullopt},
      {"already running",
       [](SetupContentValues& v) { v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::alreadyRunning); },
       SetupStep::agent,
       {QStringLiteral("Your main agent is already running.")},
       {QStringLiteral("Restart Talvo"), start},
       std::nullopt},
      {"keep running, developer",
       [](SetupContentValues& v) {
         // Developer mode promises just the opening at login. The recovery status is set on
         // purpose, to show that it stays out of the step in this mode.
         v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::alreadyRunning);
         v.mode = runtime::RuntimeMode::developer;
         v.keepAliveEnabled = true;
         v.keepAliveStatus = QStringLiteral("Automatic recovery is off.");
       },
       std::nullopt,
       {QStringLiteral("Talvo opens when you log in."), QStringLiteral("Keep Talvo running")},
       {QStringLiteral("Automatic recovery is off.")},
       std::nullopt},
      {"keep running off although on, bundled",
       [](SetupContentValues& v) {
         // Recovery is on while the step itself is still to do, so the full promise, the button's
         // explanation, and the reason why background registration failed are shown together.
         v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere);
         v.keepAliveEnabled = true;
         v.keepAliveStatus = QStringLiteral("Automatic recovery is running while Talvo is open. Background "
                                            "registration failed: No systemd user manager.");
       },
       std::nullopt,
       {QStringLiteral("Talvo opens when you log in and brings your agent back if it stops, even after you quit "
                       "the app."),
        QStringLiteral("Automatic recovery is running while Talvo is open. Background registration failed: No "
                       "systemd user manager.")},
       {},
       std::nullopt},
      {"keep running needs approval",
       [](SetupContentValues& v) {
         // Waiting for approval swaps "Keep Talvo running" for the button that opens the system's
         // settings. An error from the attempt is shown as well and does not replace the
         // explanation.
         v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::needsApproval);
         v.keepRunningError = "The system didn't add Talvo to startup applications. Permission denied.";
       },
       std::nullopt,
       {QStringLiteral("The system needs your OK. In Settings, turn on Talvo under startup applications."),
        QStringLiteral("Open startup applications\u2026"),
        QStringLiteral("The system didn't add Talvo to startup applications. Permission denied.")},
       {QStringLiteral("Keep Talvo running")},
       std::nullopt},
      {"keep running on",
       [](SetupContentValues& v) {
         // All five steps are done, so without a pick the detail would show tryIt instead.
         v.state = stateWith(5, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on);
       },
       SetupStep::keepRunning,
       {QStringLiteral("Talvo opens at login and keeps your agent running."),
        QStringLiteral("Open startup applications\u2026")},
       {QStringLiteral("Keep Talvo running"),
        QStringLiteral("Talvo opens when you log in and brings your agent back if it stops, even after you quit "
                       "the app.")},
       std::nullopt},
      {"try it done, keep running to do",
       [](SetupContentValues& v) {
         // Done out of order: steps 1 to 3 and 5 are done and 4 is not. The last step offers
         // another try, but closing is not offered there while a step remains.
         SetupState s = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere);
         s.done[SetupStep::tryIt] = true;
         v.state = s;
       },
       SetupStep::tryIt,
       {QStringLiteral("Try it again")},
       {QStringLiteral("Close")},
       std::nullopt},
      {"try it before its turn",
       [](SetupContentValues&) {},
       SetupStep::tryIt,
       {QStringLiteral("Say something to Talvo on your phone."), QStringLiteral("Finish the steps above first.")},
       {QStringLiteral("Waiting for your agent\u2019s reply\u2026")},
       std::nullopt},
      {"try it, waiting",
       [](SetupContentValues& v) {
         // Four steps done makes tryIt current, and this alone turns "Finish the steps above
         // first." into the line about waiting for a reply.
         v.state = stateWith(4, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on);
       },
       std::nullopt,
       {QStringLiteral("Waiting for your agent\u2019s reply\u2026")},
       {QStringLiteral("Finish the steps above first.")},
       std::nullopt},
      {"checking the session",
       [](SetupContentValues& v) {
         // While a stored session is being checked, the step must not yet ask the user to link,
         // since the check may find that the Mac is linked already.
         v.state = stateWith(0);
         v.linkedAccount.reset();
         v.checkingSession = true;
       },
       std::nullopt,
       {QStringLiteral("Checking your session\u2026")},
       {QStringLiteral("Talvo on your phone links this Mac to your account."),
        QStringLiteral("Get Talvo on your iPhone first")},
       std::nullopt},
      {"not linked",
       [](SetupContentValues& v) {
         v.state = stateWith(0);
         v.linkedAccount.reset();
       },
       std::nullopt,
       {QStringLiteral("Talvo on your phone links this Mac to your account."),
        QStringLiteral("Get Talvo on your iPhone first"), QStringLiteral("talvo.io")},
       {QStringLiteral("Checking your session\u2026")},
       std::nullopt},
      {"no service manager",
       [](SetupContentValues& v) {
         // Without systemd for the user, recovery ends with the app, so the promise shrinks to
         // opening at login and a second line gives the reason.
         v.state = stateWith(3);
         v.backgroundUnavailable = true;
       },
       std::nullopt,
       {QStringLiteral("Talvo opens when you log in."),
        QStringLiteral("systemd is not running for this user, so recovery stops when Talvo quits."),
        QStringLiteral("Keep Talvo running")},
       {QStringLiteral("Talvo opens when you log in and brings your agent back if it stops, even after you quit "
                       "the app.")},
       std::nullopt},
      {"no service manager, recovery off for the account",
       [](SetupContentValues& v) {
         // Here the account has recovery switched off. That status takes the place of the systemd
         // line, as recovery would not run with systemd either.
         v.state = stateWith(3);
         v.backgroundUnavailable = true;
         v.keepAliveEnabled = true;
         v.keepAliveStatus = QStringLiteral("Automatic recovery is off. Your Talvo account has it switched off.");
       },
       std::nullopt,
       {QStringLiteral("Talvo opens when you log in."),
        QStringLiteral("Automatic recovery is off. Your Talvo account has it switched off.")},
       {QStringLiteral("systemd is not running for this user, so recovery stops when Talvo quits."),
        QStringLiteral("Talvo opens when you log in and brings your agent back if it stops, even after you quit "
                       "the app.")},
       std::nullopt},
      {"no service manager, opening at login",
       [](SetupContentValues& v) {
         // The step counts as done because Talvo opens at login, but the sentence must not claim
         // that the agent is kept running.
         v.state = stateWith(4, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on);
         v.backgroundUnavailable = true;
         v.keepAliveEnabled = true;
         v.keepAliveStatus = QStringLiteral("Automatic recovery is running while Talvo is open. Background registration "
                                            "failed: systemd is not running for this user, so recovery stops when Talvo "
                                            "quits.");
       },
       SetupStep::keepRunning,
       {QStringLiteral("Talvo opens at login."),
        QStringLiteral("Automatic recovery is running while Talvo is open. Background registration failed: systemd is "
                       "not running for this user, so recovery stops when Talvo quits."),
        QStringLiteral("Open startup applications\u2026")},
       {QStringLiteral("Keep Talvo running"), QStringLiteral("Talvo opens at login and keeps your agent running."),
        QStringLiteral("Talvo opens when you log in.")},
       std::nullopt},
      {"no service manager, after a press",
       [](SetupContentValues& v) {
         // The status already ends with the systemd reason, so the separate line must go. Texts
         // are compared whole: the long status contains the short sentence but does not equal it,
         // and so the check for its absence can pass.
         v.state = stateWith(3);
         v.backgroundUnavailable = true;
         v.keepAliveEnabled = true;
         v.keepAliveStatus = QStringLiteral("Automatic recovery is running while Talvo is open. Background registration "
                                            "failed: systemd is not running for this user, so recovery stops when Talvo "
                                            "quits.");
       },
       std::nullopt,
       {QStringLiteral("Automatic recovery is running while Talvo is open. Background registration failed: systemd is "
                       "not running for this user, so recovery stops when Talvo quits.")},
       {QStringLiteral("systemd is not running for this user, so recovery stops when Talvo quits.")},
       std::nullopt},
      {"linked",
       [](SetupContentValues& v) { v.state = stateWith(1, ClaudeSetup::signedOut); },
       SetupStep::link,
       {QStringLiteral("user-7f3a"), QStringLiteral("studio-desktop"), QStringLiteral("Manage in Settings\u2026")},
       {QStringLiteral("Get Talvo on your iPhone first")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupContentValues v = agentValues();
    c.arrange(v);
    auto& shown = content(v);
    // Picked after the values are in, because until then the content has no current step to set
    // the pick against.
    if (c.pick) shown.select(*c.pick);
    const QStringList found = detailTexts(shown);
    for (const QString& text : c.present) EXPECT_THAT(found, Contains(text));
    for (const QString& text : c.absent) EXPECT_THAT(found, Not(Contains(text)));
    if (c.startEnabled) {
      auto* startButton = detailButton(shown, "StartAgent");
      ASSERT_NE(startButton, nullptr);
      // Reading startEnabled through the optional keeps "must be greyed" (false) apart from "not
      // checked" (empty).
      EXPECT_EQ(startButton->isEnabled(), *c.startEnabled);
    }
  }
}

// Every line of a step is reached by Tab, read by its words, in the order seen.
TEST_F(SetupContentTest, TabReachesEveryLineOfAStepInTheOrderSeen) {
  struct Case {
    const char* name;
    std::function<void(SetupContentValues&)> arrange;
    SetupStep pick;
    // What must be heard, in this order. Other stops may lie in between, so a case can leave out
    // lines that it is not about.
    QStringList heard;
  };
  const Case cases[] = {
      {"not linked",
       [](SetupContentValues& v) {
         v.state = stateWith(0);
         v.linkedAccount.reset();
       },
       SetupStep::link,
       {QStringLiteral("Step 1 of 5, Link with your phone, current step"),
        QStringLiteral("Talvo on your phone links this Mac to your account."),
        QStringLiteral("Get Talvo on your iPhone first"), QStringLiteral("talvo.io")}},
      {"linked", [](SetupContentValues&) {}, SetupStep::link,
       {QStringLiteral("Account, user-7f3a"), QStringLiteral("This Mac, studio-desktop"),
        QStringLiteral("Manage your linked account in Settings")}},
      {"agent running",
       [](SetupContentValues& v) {
         v.state = stateWith(2, ClaudeSetup::ready, AgentSetup::runningHere);
         v.talvoHealth = "live";
       },
       SetupStep::agent,
       {QStringLiteral("Talvo is running on this Mac."), QStringLiteral("Status: live"),
        QStringLiteral("Restart Talvo's agent on this Mac")}},
      {"starting the agent",
       [](SetupContentValues& v) { v.startingAgent = true; },
       SetupStep::agent,
       {QStringLiteral("Talvo\u2019s agent works in its own space on this Mac. It hears what you say to Talvo and does "
                       "the longer jobs."),
        QStringLiteral("Starting Talvo. This can take up to a minute.")}},
      {"keep running off",
       [](SetupContentValues& v) {
         v.state = stateWith(3);
         v.keepAliveEnabled = true;
         v.keepAliveStatus = QStringLiteral("Automatic recovery is off.");
       },
       SetupStep::keepRunning,
       {QStringLiteral("Talvo opens when you log in and brings your agent back if it stops, even after you quit the app."),
        QStringLiteral("Automatic recovery is off."),
        QStringLiteral("Keep Talvo running in the background and open it at login")}},
      {"try it", [](SetupContentValues& v) { v.state = stateWith(4); }, SetupStep::tryIt,
       {QStringLiteral("Say something to Talvo on your phone."), QStringLiteral("Waiting for your agent\u2019s reply\u2026")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupContentValues v = agentValues();
    c.arrange(v);
    auto& shown = shownAt(v, c.pick);
    // The walk starts from the step list and goes round until it has seen the stops of the window,
    // so the list has to be there to begin with.
    QWidget* steps = shown.findChild<QWidget*>(QStringLiteral("SetupStepList"));
    ASSERT_NE(steps, nullptr);
    const testing::TabCycle cycle = testing::walkTabCycle(steps);
    const QStringList spoken = testing::spokenStops(cycle);
    EXPECT_THAT(cycle.problems, IsEmpty()) << spoken.join(QStringLiteral(" | ")).toStdString();
    qsizetype at = 0;
    for (const QString& line : c.heard) {
      // Each search starts at the place of the last match, so a line that comes earlier than its
      // predecessor is not found and the order is checked too. After a miss the loop stops,
      // because indexOf reads a start of -1 as the last entry and would go on from there.
      at = spoken.indexOf(line, at);
      EXPECT_GE(at, 0) << line.toStdString() << " in " << spoken.join(QStringLiteral(" | ")).toStdString();
      if (at < 0) break;
    }
  }
}

TEST_F(SetupContentTest, ARetryReplacesTheNoticeWithTheSpinnerAndLocksTheCharter) {
  SetupContentValues v = agentValues();
  v.agentError = "Talvo is finishing another command. Try again in a moment.";
  auto& c = content(v);
  EXPECT_TRUE(shows(c, "AgentError"));
  // The retry button is the start button under another title, so both go by the name StartAgent.
  auto* retry = detailButton(c, "StartAgent");
  EXPECT_EQ(retry->accessibleName(), QStringLiteral("Retry starting Talvo's agent"));
  retry->click();
  ASSERT_EQ(started.size(), 1u);

  // What the model reports when a start begins: the old error is gone and the work is running. The
  // charter is locked with the button, because its text was already handed to startAgent by the
  // click.
  v.startingAgent = true;
  v.agentError.reset();
  c.setValues(v);
  EXPECT_FALSE(shows(c, "AgentError"));
  EXPECT_TRUE(shows(c, "SpinnerRow"));
  EXPECT_FALSE(find(*c.detail(), "CharterGroup")->isEnabled());
  EXPECT_FALSE(detailButton(c, "StartAgent")->isEnabled());
}

// A failure the guide shows in its step is said when it comes, once: not
// again when the step is drawn anew for something else, again when it comes
// back after a retry; and Tab reaches its sentence.
TEST_F(SetupContentTest, AFailureShownInAStepIsSaidOnceAndReachedByTab) {
  struct Case {
    const char* name;
    SetupStep step;
    std::function<void(SetupContentValues&)> arrange;
    // Sets the failure when given a sentence and takes it away when given nothing, so one function
    // plays both the failure and the retry.
    std::function<void(SetupContentValues&, const std::optional<std::string>&)> fail;
    // Changes something else that the same step shows. The failure's notice is then drawn anew
    // with the same words, which must not be taken for a new failure.
    std::function<void(SetupContentValues&)> redraw;
  };
  const std::vector<Case> cases{
      {"start", SetupStep::agent, [](SetupContentValues&) {},
       [](SetupContentValues& v, const std::optional<std::string>& e) { v.agentError = e; },
       [](SetupContentValues& v) { v.hostRunning = !v.hostRunning; }},
      {"restart", SetupStep::agent,
       [](SetupContentValues& v) { v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere); },
       [](SetupContentValues& v, const std::optional<std::string>& e) { v.restartError = e; },
       [](SetupContentValues& v) { v.talvoHealth = v.talvoHealth ? std::nullopt : std::optional<std::string>("live"); }},
      {"keep running", SetupStep::keepRunning, [](SetupContentValues& v) { v.state = stateWith(3); },
       [](SetupContentValues& v, const std::optional<std::string>& e) { v.keepRunningError = e; },
       [](SetupContentValues& v) { v.backgroundUnavailable = !v.backgroundUnavailable; }},
  };
  const std::string sentence = "Talvo didn't start. The runtime is missing.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupContentValues v = agentValues();
    c.arrange(v);
    auto& shown = shownAt(v, c.step);
    // The recorder listens once something was said.
    kit::announce(&shown, QStringLiteral("start of the check"));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !testing::announcementIn(&shown).isEmpty(); }));
    // Made after the first announcement has come through, so "start of the check" is not among
    // what it records.
    testing::AnnouncementRecorder said(&shown);

    // Four updates follow: the failure comes, the step is redrawn, a retry clears the failure, and
    // it comes back. The sentence must be heard at the first and the fourth, so twice in all.
    c.fail(v, sentence);
    shown.setValues(v);
    c.redraw(v);
    shown.setValues(v);
    c.fail(v, std::nullopt);  // a retry
    shown.setValues(v);
    c.fail(v, sentence);
    shown.setValues(v);
    kit::announce(&shown, QStringLiteral("end of the check"));
    // The marker is announced last, so once it is recorded whatever the updates had to say has
    // been said. Without it, a sentence spoken once too often could arrive after the check.
    ASSERT_TRUE(kit::testing::waitUntil([&] { return said.said.contains(QStringLiteral("end of the check")); }));
    const QString text = QString::fromStdString(sentence);
    EXPECT_THAT(said.said, ::testing::ElementsAre(text, text, QStringLiteral("end of the check")));
    const testing::TabCycle cycle = testing::walkTabCycle(shown.findChild<QWidget*>(QStringLiteral("SetupStepList")));
    EXPECT_THAT(testing::spokenStops(cycle), Contains(text));
  }
}

// Settings open over the guide says the host's results itself: a start or
// restart that fails meanwhile is said there, not by the guide behind it; a
// failure that is the guide's own still is.
TEST_F(SetupContentTest, AHostFailureIsLeftToSettingsWhenItIsOpen) {
  SetupContentValues v = agentValues();
  auto& c = shownAt(v, SetupStep::agent);
  kit::announce(&c, QStringLiteral("start of the check"));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !testing::announcementIn(&c).isEmpty(); }));
  testing::AnnouncementRecorder said(&c);
  QWidget settings;
  // Ties the second window to the same host news as the guide. With that window active, it is the
  // one expected to say what the host reports.
  const SharedSpeaker settingsSays(&settings, &hostNews);
  settings.show();
  settings.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&settings));

  // A failed start is a result of the host, so the guide shows it but leaves the saying to the
  // other window.
  v.agentError = "Talvo didn't start.";
  c.setValues(v);
  // The failure of keepRunning belongs to the guide itself. It is spoken even though another
  // window is active, and being the first entry recorded it also proves that the failed start was
  // passed over.
  c.select(SetupStep::keepRunning);
  v.keepRunningError = "Could not turn on opening at login: denied";
  c.setValues(v);
  kit::announce(&c, QStringLiteral("end of the check"));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return said.said.contains(QStringLiteral("end of the check")); }));
  EXPECT_THAT(said.said, ::testing::ElementsAre(QStringLiteral("Could not turn on opening at login: denied"),
                                                QStringLiteral("end of the check")));
}

// A button greyed by the work it starts hands the keyboard to the step's
// progress line (else its heading) and takes it back once it works again:
// Retry after a failed start, Restart Talvo after a failed restart.
TEST_F(SetupContentTest, TheKeyboardWaitsInTheStepForTheButtonThatStartedTheWork) {
  SetupContentValues v = agentValues();
  auto& c = content(v);
  c.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&c));
  detailButton(c, "StartAgent")->setFocus(Qt::TabFocusReason);
  // With a null widget QTest sends the key to whatever has the focus, as a real key press would
  // go. The cast is needed to choose between the overloads for QWidget and QWindow.
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  ASSERT_EQ(started.size(), 1u);
  v.startingAgent = true;
  c.setValues(v);
  // A disabled button cannot keep the focus, and Qt would pass it on to some other widget. The
  // progress line takes it instead, so the user stays in the step.
  EXPECT_EQ(QApplication::focusWidget(), find(*c.detail(), "SpinnerRow"));
  v.hostOutput = "Starting talvo";
  c.setValues(v);
  // New output changes the progress line. The row is looked up again, as the update may have
  // replaced it, and the focus has to be on the one now shown.
  EXPECT_EQ(QApplication::focusWidget(), find(*c.detail(), "SpinnerRow"));
  v.startingAgent = false;
  v.agentError = "Talvo didn't start.";
  c.setValues(v);
  // The start is over and the button works again, so it gets the focus back although its title has
  // changed to "Retry".
  EXPECT_EQ(QApplication::focusWidget(), detailButton(c, "StartAgent"));
  EXPECT_EQ(detailButton(c, "StartAgent")->text(), QStringLiteral("Retry"));

  v.agentError.reset();
  v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere);
  c.setValues(v);
  // Three steps done moves the detail on to keepRunning, since it was following, so the agent step
  // has to be picked again to reach Restart.
  c.select(SetupStep::agent);
  detailButton(c, "RestartAgent")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  EXPECT_THAT(pressed, Contains(QStringLiteral("restart")));
  v.hostRunning = true;
  c.setValues(v);
  // A restart shows no progress line in this step, so the heading is the place left to hold the
  // keyboard.
  EXPECT_EQ(QApplication::focusWidget(), find(*c.detail(), "SetupStepHeading"));
  v.hostRunning = false;
  v.restartError = "talvo didn't restart.";
  c.setValues(v);
  EXPECT_EQ(QApplication::focusWidget(), detailButton(c, "RestartAgent"));
}

TEST_F(SetupContentTest, TheCharterIsStoredAsTypedAndFollowsTheStoredValue) {
  // Stored before the content is built, to show that the field starts from the saved text and not
  // empty.
  defaults.setValue(SetupModel::charterKey, QStringLiteral("I work nights."));
  auto& c = content(agentValues());
  auto* field = find<QPlainTextEdit>(*c.detail(), "CharterField");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->toPlainText(), QStringLiteral("I work nights."));
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Optional"));

  // The spaces in front and the newline at the end must survive both in the defaults and in what
  // startAgent receives; nothing is trimmed on the way.
  field->setPlainText(QStringLiteral("  Call me Sam.\n"));
  EXPECT_EQ(defaults.stringValue(SetupModel::charterKey), QStringLiteral("  Call me Sam.\n"));
  detailButton(c, "StartAgent")->click();
  EXPECT_EQ(started, std::vector<std::string>{"  Call me Sam.\n"});

  // Written elsewhere (another window bound to the same key).
  defaults.setValue(SetupModel::charterKey, QStringLiteral("Be brief."));
  // The field is not rebuilt for this: the same widget takes on the value that was written from
  // outside.
  EXPECT_EQ(field->toPlainText(), QStringLiteral("Be brief."));

  // Two lines at least, five at most.
  const int two = field->height();
  field->setPlainText(QStringLiteral("1\n2\n3\n4"));
  const int four = field->height();
  field->setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8"));
  EXPECT_GT(four, two);
  EXPECT_GT(field->height(), four);
  const int five = field->height();
  field->setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10"));
  EXPECT_EQ(field->height(), five);
}

/// Stands in for the pairing screen: counts how often it went off screen.
class PairingStub final : public QWidget {
 public:
  int hides = 0;

 protected:
  void hideEvent(QHideEvent* event) override {
    // Hides from the window system, such as minimising, do not count. A hide caused by the content
    // does, also when it hides a parent, so even a short trip off screen during a rebuild is
    // noticed.
    if (!event->spontaneous()) ++hides;
    QWidget::hideEvent(event);
  }
};

TEST_F(SetupContentTest, AStepIsRebuiltOnlyForWhatItShows) {
  auto* pairing = new PairingStub;
  SetupContentValues v;
  v.state = stateWith(0, ClaudeSetup::notInstalled);
  auto& c = content(v, pairing);
  ASSERT_EQ(c.shownStep(), SetupStep::link);
  ASSERT_TRUE(pairing->isVisible());
  // A QPointer turns null when the detail is deleted. With a plain pointer, a new detail at the
  // same address could pass for the old one.
  const QPointer<QWidget> detail = c.detail();
  // Building the content may already have hidden the stub, so later counts are compared with this
  // one and not with zero.
  const int hides = pairing->hides;

  struct Change {
    const char* name;
    std::function<void(SetupContentValues&)> apply;
  };
  const Change unrelated[] = {
      {"host output", [](SetupContentValues& x) { x.hostOutput = "Found tmux"; }},
      {"tools resolving", [](SetupContentValues& x) { x.hostResolving = true; }},
      {"host running", [](SetupContentValues& x) { x.hostRunning = true; }},
      {"keep-alive status",
       [](SetupContentValues& x) {
         x.keepAliveEnabled = true;
         x.keepAliveStatus = QStringLiteral("Automatic recovery stays on after you quit Talvo.");
       }},
      {"Claude state", [](SetupContentValues& x) { x.state->claude = ClaudeSetup::signedOut; }},
      {"default context's health", [](SetupContentValues& x) { x.talvoHealth = "live"; }},
      {"agent error", [](SetupContentValues& x) { x.agentError = "Talvo didn't start."; }},
      {"keep-running error", [](SetupContentValues& x) { x.keepRunningError = "No autostart folder."; }},
      {"starting the agent", [](SetupContentValues& x) { x.startingAgent = true; }},
  };
  // The changes pile up in v and are not undone between rounds, so the later rounds also show that
  // the earlier news together does not cause a rebuild.
  for (const Change& change : unrelated) {
    change.apply(v);
    c.setValues(v);
    settle();
    EXPECT_EQ(c.detail(), detail.data()) << change.name;
    // The same detail is not enough: the pairing screen gets a new code when it leaves the
    // display, so it must not have been hidden for a moment either.
    EXPECT_EQ(pairing->hides, hides) << change.name;
  }
  c.setPermission(new QWidget);
  EXPECT_EQ(c.detail(), detail.data()) << "permission card";

  // What the link step shows does change it.
  v.checkingSession = true;
  c.setValues(v);
  // If the old detail has been deleted its pointer is null, which also differs from the new one.
  // The stub outlives the detail it was shown in and can still be asked whether it is visible.
  EXPECT_NE(c.detail(), detail.data());
  EXPECT_FALSE(pairing->isVisible());
}

TEST_F(SetupContentTest, TypingInTheCharterKeepsTheFocusAndTheCaret) {
  SetupContentValues v = agentValues();
  auto& c = content(v);
  c.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&c));
  auto* field = find<QPlainTextEdit>(*c.detail(), "CharterField");
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("Call me Sam"));
  QTextCursor caret = field->textCursor();
  // Position 4 lies behind "Call", away from the end where typing leaves the caret, so a caret
  // that was merely put at the end again would be noticed.
  caret.setPosition(4);
  field->setTextCursor(caret);

  // The refresh brings news the agent step does not show.
  v.keepAliveEnabled = true;
  v.keepAliveStatus = QStringLiteral("Automatic recovery stays on after you quit Talvo.");
  v.hostOutput = "Resolved tools";
  v.hostResolving = true;
  c.setValues(v);
  settle();
  // The very same widget, so nothing about the typing had to be restored.
  EXPECT_EQ(find<QPlainTextEdit>(*c.detail(), "CharterField"), field);
  EXPECT_TRUE(field->hasFocus());

  // News it does show: the step is drawn anew, the typing goes on where it was.
  v.agentError = "Talvo didn't start.";
  c.setValues(v);
  settle();
  // The old field may be gone after the redraw, so from here on it is not touched. The text, the
  // focus and the caret have to be carried over to the new one.
  auto* again = find<QPlainTextEdit>(*c.detail(), "CharterField");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->hasFocus());
  EXPECT_EQ(again->toPlainText(), QStringLiteral("Call me Sam"));
  EXPECT_EQ(again->textCursor().position(), 4);
}

TEST_F(SetupContentTest, ButtonsRunTheirActions) {
  SetupContentValues v = agentValues();
  v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::needsApproval);
  auto& c = content(v);
  detailButton(c, "OpenLoginItems")->click();
  // This click goes to the login item directly and not through the actions, which is why it is
  // missing from pressed at the end.
  EXPECT_EQ(loginItem.calls, std::vector<std::string>{"openSettings"});
  EXPECT_EQ(detailButton(c, "OpenLoginItems")->accessibleName(), QStringLiteral("Open startup applications in Settings"));

  c.select(SetupStep::agent);
  detailButton(c, "RestartAgent")->click();
  // Set after the click, as the host would report it, so that a second restart cannot be asked for
  // while the first one runs.
  v.hostRunning = true;
  c.setValues(v);
  EXPECT_FALSE(detailButton(c, "RestartAgent")->isEnabled());

  v.state = stateWith(5, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on);
  c.setValues(v);
  c.select(SetupStep::tryIt);
  detailButton(c, "TryAgain")->click();
  settle();
  // Sent to the content itself and not to a button. With every step done, Return closes the guide,
  // which is the "close" between the other two entries.
  QTest::keyClick(&c, Qt::Key_Return);
  c.select(SetupStep::link);
  for (auto* b : c.detail()->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Manage in Settings\u2026")) b->click();
  }
  // The whole log is compared, so a button that ran its action twice or out of turn would fail
  // here.
  EXPECT_EQ(pressed, (QStringList{QStringLiteral("restart"), QStringLiteral("tryAgain"), QStringLiteral("close"),
                                  QStringLiteral("settings")}));
}

// "Sign in…" pressed from the keyboard keeps the keyboard in the Claude step:
// on the sign-in's link as its rows come, on the code field once the sign-in
// asks for a code; ending the sign-in from its Cancel brings it back to
// "Sign in…".
TEST_F(SetupContentTest, TheKeyboardStaysWithTheSignInItStarts) {
  claudeHost.setClaudePath(claude().string());
  // The account looks for Claude at the path set above and has to finish before the content is
  // built, so that the step knows what it can offer.
  kit::testing::runTask(account.refresh());
  SetupContentValues v = agentValues();
  v.state = stateWith(1, ClaudeSetup::signedOut);
  auto& c = content(v);
  c.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&c));
  const auto buttonTitled = [&c](const QString& title) -> QPushButton* {
    for (auto* candidate : c.detail()->findChildren<QPushButton*>()) {
      // Buttons that are hidden are passed over, as a hidden button may carry the same title as
      // the one in view.
      if (candidate->isVisible() && candidate->text() == title) return candidate;
    }
    return nullptr;
  };
  QPushButton* signIn = buttonTitled(QStringLiteral("Sign in\u2026"));
  ASSERT_NE(signIn, nullptr);
  signIn->setFocus(Qt::TabFocusReason);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  ASSERT_EQ(signInProcesses.size(), 1u);
  // What the sign-in process prints drives the rows: the address in this output brings the link,
  // and the link takes the keyboard.
  signInProcesses.back()->write("Browser didn't open? Use the url below to sign in:\nhttps://claude.example/oauth?s=1\n");
  settle();
  auto* progress = c.detail()->findChild<ClaudeSignInProgress*>();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), progress->linkButton());
  // The prompt does not end in a newline, as the process waits on the same line. The code field
  // therefore has to come up from an unfinished line.
  signInProcesses.back()->write("\nPaste code here if prompted > ");
  settle();
  EXPECT_EQ(QApplication::focusWidget(), progress->codeField());

  progress->cancelButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  settle();
  // Searched for by title again, because the button that started the sign-in may have been
  // replaced while the progress rows were up.
  EXPECT_EQ(QApplication::focusWidget(), buttonTitled(QStringLiteral("Sign in\u2026")));
}

// Escape leaves the guide as its toolbar button does, from wherever the
// keyboard is, and what the user typed stays.
TEST_F(SetupContentTest, EscapeLeavesTheGuideAsItsToolbarButtonDoes) {
  struct Case {
    const char* name;
    std::optional<SetupState> state;
    const char* focus;
    // The action expected from Escape. It depends on the state alone: "close" once every step is
    // done and "skip" before that, including the time without a state.
    QString action;
  };
  const Case cases[] = {
      {"before the first refresh, on the steps", std::nullopt, "SetupStepList", QStringLiteral("skip")},
      {"a step to do, in the charter", stateWith(2), "CharterField", QStringLiteral("skip")},
      {"every step done, on the steps", stateWith(5, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on),
       "SetupStepList", QStringLiteral("close")},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    SetupContentValues v = agentValues();
    v.state = t.state;
    auto& c = content(v);
    c.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&c));
    QWidget* focus = find(c, t.focus);
    ASSERT_NE(focus, nullptr);
    focus->setFocus(Qt::TabFocusReason);
    // The text is typed key by key, so that Escape arrives in a field that is being edited.
    if (auto* charter = qobject_cast<QPlainTextEdit*>(focus)) QTest::keyClicks(charter, QStringLiteral("Be brief"));
    // Empties what the cases before have logged, so that a single action is left to compare.
    pressed.clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(pressed, QStringList{t.action});
    if (qobject_cast<QPlainTextEdit*>(focus)) {
      // Escape must not take back what was typed: the charter was stored while typing and is still
      // there after the guide was left.
      EXPECT_EQ(defaults.stringValue(SetupModel::charterKey), QStringLiteral("Be brief"));
    }
  }
}

TEST_F(SetupContentTest, TheDownloadLinkOpensTheSite) {
  SetupContentValues v = agentValues();
  // The link to the site is part of the unlinked step, so both the state and the account are taken
  // back to before the linking.
  v.state = stateWith(0);
  v.linkedAccount.reset();
  auto& c = content(v);
  detailButton(c, "DownloadLink")->click();
  ASSERT_EQ(opener->openedUrls.size(), 1u);
  EXPECT_EQ(opener->openedUrls.front().scheme(), QStringLiteral("https"));
  EXPECT_EQ(opener->openedUrls.front().host(), QStringLiteral("talvo.io"));
}

// The site's link and "Open startup applications…" say in their step when
// nothing opened them, at once or later; the next click that opens clears it.
TEST_F(SetupContentTest, WhatNothingOpenedIsNamedInItsStep) {
  const QString site = QStringLiteral("Nothing could open “") + SetupLinks::download().toString() + QStringLiteral("”.");
  const QString folder = QStringLiteral("Nothing could open “/home/ana/.config/autostart”.");
  struct Case {
    const char* name;
    // Serves as the number of steps done, and so picks the step in view: 0 shows link, and 3 shows
    // keepRunning, whose facet needsApproval brings the button for the startup applications.
    int step;
    const char* button;
    const char* notice;
    bool later;
    QString sentence;
  };
  const Case cases[] = {
      {"the site, no browser", 0, "DownloadLink", "DownloadNothingOpened", false, site},
      {"the site, the opener gives up later", 0, "DownloadLink", "DownloadNothingOpened", true, site},
      {"startup applications", 3, "OpenLoginItems", "LoginItemsNothingOpened", false, folder},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    SetupContentValues v = agentValues();
    v.state = stateWith(t.step, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::needsApproval);
    v.linkedAccount.reset();
    auto& c = content(v);
    ASSERT_NE(detailButton(c, t.button), nullptr);
    // Two ways to fail: with noUrlHandler the opener refuses at once, with failsLater it accepts
    // the address and reports the failure when failPending is called. Until then the step must not
    // show a notice.
    opener->noUrlHandler = !t.later;
    opener->failsLater = t.later;
    loginItem.nothingOpenedSentence = folder;
    detailButton(c, t.button)->click();
    if (t.later) {
      EXPECT_FALSE(shows(c, t.notice));
      opener->failPending();
    }
    ASSERT_TRUE(shows(c, t.notice));
    EXPECT_EQ(find<InlineNotice>(*c.detail(), t.notice)->text(), t.sentence);

    // From here on opening works, so the second click has to clear the notice that the first one
    // left.
    opener->noUrlHandler = false;
    opener->failsLater = false;
    loginItem.nothingOpenedSentence.reset();
    detailButton(c, t.button)->click();
    EXPECT_FALSE(shows(c, t.notice));
  }
}

TEST_F(SetupContentTest, AScreenReaderReadsEveryStepAndTheHeading) {
  SetupContentValues v = agentValues();
  v.state = stateWith(1, ClaudeSetup::signedOut);
  auto& c = content(v);
  const auto names = [&] {
    // The list is fetched anew on each call, so the names are read as they stand after the last
    // update. Children with another role are left out, as the list may hold more than its rows.
    QAccessibleInterface* list = testing::accessibleNamed(&c, QAccessible::List, QStringLiteral("Steps"));
    QStringList read;
    if (list == nullptr) return read;
    for (int i = 0; i < list->childCount(); ++i) {
      if (list->child(i)->role() == QAccessible::ListItem) read << list->child(i)->text(QAccessible::Name);
    }
    return read;
  };
  EXPECT_EQ(names(), (QStringList{QStringLiteral("Step 1, Link with your phone, done"),
                                  QStringLiteral("Step 2, Set up Claude, current step"),
                                  QStringLiteral("Step 3, Start your agent, to do"),
                                  QStringLiteral("Step 4, Keep it running, to do"),
                                  QStringLiteral("Step 5, Try it, to do")}));
  QAccessibleInterface* heading =
      testing::accessibleNamed(&c, QAccessible::Heading, QStringLiteral("Step 2 of 5, Set up Claude, current step"));
  ASSERT_NE(heading, nullptr);
  // The heading has no children for a screen reader, so its number, title and status are read as
  // one sentence and not a second time in pieces.
  EXPECT_EQ(heading->childCount(), 0);

  // The names follow the model.
  v.state = stateWith(2);
  c.setValues(v);
  EXPECT_EQ(names().at(1), QStringLiteral("Step 2, Set up Claude, done"));
  // One more step done changes two rows at once: the second turns to done and the third becomes
  // current.
  EXPECT_EQ(names().at(2), QStringLiteral("Step 3, Start your agent, current step"));
  EXPECT_NE(testing::accessibleNamed(&c, QAccessible::Heading, QStringLiteral("Step 3 of 5, Start your agent, current step")),
            nullptr);
}

TEST(SetupStepTextTest, RowsAndHeadingsReadAsOneSentence) {
  // The spoken number is the position in the enum plus one: claude, at 1, is read as step 2. Rows
  // leave out the total, which the heading gives as "of 5".
  EXPECT_EQ(SetupStepText::rowDescription(SetupStep::claude, SetupStepStatus::current),
            QStringLiteral("Step 2, Set up Claude, current step"));
  EXPECT_EQ(SetupStepText::headingDescription(SetupStep::agent, SetupStepStatus::todo),
            QStringLiteral("Step 3 of 5, Start your agent, to do"));
  EXPECT_EQ(SetupStepText::caption(SetupStepStatus::current), QStringLiteral("Current step"));
  EXPECT_EQ(SetupStepText::caption(SetupStepStatus::todo), QStringLiteral("To do"));
  // Row and heading are built alone here, without the content around them, to show that each names
  // itself from its step and status.
  SetupStepRow row(SetupStep::tryIt, SetupStepStatus::done);
  EXPECT_EQ(row.accessibleName(), QStringLiteral("Step 5, Try it, done"));
  SetupStepHeading heading(SetupStep::link, SetupStepStatus::done);
  EXPECT_EQ(heading.accessibleName(), QStringLiteral("Step 1 of 5, Link with your phone, done"));
}

TEST(SetupHealthTest, TheDefaultContextsRowGivesTheLabel) {
  const auto row = [](std::string name, bool live, std::optional<std::string> state) {
    kit::SlowAgentContext context;
    context.name = std::move(name);
    context.live = live;
    context.state = std::move(state);
    return context;
  };
  struct Case {
    std::vector<kit::SlowAgentContext> rows;
    std::optional<std::string> expected;
    const char* name;
  };
  // A known state decides the label, so "live" wins although the flag is false. An unknown state
  // falls back to the flag: "weird" with false gives "offline". Just the row named "talvo" counts,
  // and without it there is no label at all.
  const Case cases[] = {
      {{row("talvo", false, "live")}, "live", "state wins over the flag"},
      {{row("talvo", false, "weird")}, "offline", "unknown state, flag false"},
      {{row("talvo", true, std::nullopt)}, "live", "no state, flag true"},
      {{row("talvo", true, "auth_required")}, "needs sign-in", "sign-in"},
      {{row("talvo", true, "limited")}, "out of usage", "limited"},
      {{row("work", true, "busy"), row("talvo", true, "stuck")}, "stuck", "the default context's row"},
      {{row("work", true, "busy")}, std::nullopt, "no row"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetupView::talvoHealth(&c.rows), c.expected) << c.name;
  // A null list of rows gives no label, the same result as a list that lacks the row.
  EXPECT_EQ(SetupView::talvoHealth(nullptr), std::nullopt);
}

// Every step with realistic state, light and dark. The sidebar keeps its
// 220-point minimum without clipping and the detail stays within 640 points.
TEST_F(SetupContentTest, Snapshots) {
  struct Case {
    const char* name;
    std::function<void(SetupContentValues&)> arrange;
    SetupStep step;
  };
  const Case cases[] = {
      {"checking", [](SetupContentValues& v) { v.state.reset(); }, SetupStep::link},
      {"link",
       [](SetupContentValues& v) {
         v.state = stateWith(0);
         v.linkedAccount.reset();
       },
       SetupStep::link},
      {"linked", [](SetupContentValues& v) { v.state = stateWith(1, ClaudeSetup::signedOut); }, SetupStep::link},
      {"claude", [](SetupContentValues& v) { v.state = stateWith(1, ClaudeSetup::signedOut); }, SetupStep::claude},
      {"agent",
       [](SetupContentValues& v) { v.agentError = "Talvo is finishing another command. Try again in a moment."; },
       SetupStep::agent},
      {"agentRunning",
       [](SetupContentValues& v) {
         v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere);
         v.talvoHealth = "live";
       },
       SetupStep::agent},
      {"keepRunning",
       [](SetupContentValues& v) {
         v.state = stateWith(3, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::needsApproval);
       },
       SetupStep::keepRunning},
      {"tryIt",
       [](SetupContentValues& v) {
         v.state = stateWith(4, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on);
       },
       SetupStep::tryIt},
      {"done",
       [](SetupContentValues& v) {
         v.state = stateWith(5, ClaudeSetup::ready, AgentSetup::runningHere, KeepRunningSetup::on);
       },
       SetupStep::tryIt},
  };
  for (bool dark : {false, true}) {
    // Set before the content is built, so that its widgets are drawn in this appearance from the
    // start. It lasts for one pass of the outer loop.
    testing::ScopedAppearance appearance(dark);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetupContentValues v = agentValues();
      c.arrange(v);
      auto& shown = content(v);
      if (v.state) shown.select(c.step);
      settle();
      // Gives one file for each case and appearance, such as SetupContent-linked-dark, so the
      // names of the cases must differ from each other.
      const QString name = QStringLiteral("SetupContent-") + QString::fromLatin1(c.name) +
                           (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
      const ViewSnapshot shot = ViewSnapshot::take(shown, name, QSize(900, 640));
      EXPECT_THAT(shot.problems, IsEmpty());
      // Measures the links in the picture that was saved, so that they are judged by the colours
      // actually drawn in light and in dark.
      EXPECT_THAT(testing::faintLinks(QImage(shot.path), shown), IsEmpty());
      EXPECT_GE(find(shown, "SetupSidebar")->width(), SetupContent::sidebarMinimum);
      // Guarded because the case without a state need not have a detail to measure.
      if (shown.detail()) {
        EXPECT_LE(shown.detail()->width(), SetupContent::detailMaximum);
      }
    }
  }
}

}  // namespace
}  // namespace talvo::mac
