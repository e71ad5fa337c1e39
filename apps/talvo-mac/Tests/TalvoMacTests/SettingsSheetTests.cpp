// The settings sheet: Save's steps, what disables it, the notice line, the
// size by tab and mode, the login item and Unlink; each tab rendered in both
// run modes and appearances (build/<preset>/snapshots/SettingsSheet-*.png).
#include <filesystem>
#include <fstream>

#include <QAbstractButton>
#include <QApplication>
#include <QAccessible>
#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGuiApplication>
#include <QPromise>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "AccessibleTestSupport.h"
#include "ContrastMeasure.h"
#include "SettingsTestSupport.h"
#include "StyleTestSupport.h"
#include "TabCycle.h"
#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Cards/PlanUsageRow.h"
#include "TalvoKit/Cards/PlanUsageSection.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Host/ClaudeSignInProcess.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoMac/Host/HostTools.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Setup/ClaudeAccountView.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Window/CommandSignInView.h"
#include "TalvoMac/Window/HostResultView.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using kit::testing::runTask;
using runtime::RuntimeMode;
using testing::ViewSnapshot;
using Tab = SettingsSheet::Tab;

constexpr const char* kHostID = "6f1c2b3a-0000-4000-8000-000000000001";

/// A developer discovery that finds only claude, ten virtual seconds late.
QCoro::Task<HostTools> slowDiscovery(std::shared_ptr<kit::ManualAsyncClock> clock) {
  co_await clock->sleep(10s, qApp);
  HostTools tools;
  tools.paths["claude"] = "/usr/bin/claude";
  co_return tools;
}

QCoro::Task<HostTools> failingDiscovery() {
  throw HostError("No login shell answered.");
  co_return HostTools();
}

class SettingsSheetTest : public testing::SettingsTest {
 protected:
  static QPushButton* button(SettingsSheet& sheet, const char* name) {
    return find<QPushButton>(sheet, name);
  }
  static std::optional<QString> notice(SettingsSheet& sheet) {
    auto* line = find<InlineNotice>(sheet, "SettingsNotice");
    if (line == nullptr || !line->isVisibleTo(&sheet)) return std::nullopt;
    return line->text();
  }
  /// The sheet closed with this result (Accepted or Rejected), or still open.
  static bool closed(SettingsSheet& sheet) { return !sheet.isVisible(); }

  SettingsSheet& shown(SettingsSheet& sheet) {
    sheet.show();
    settle();
    return sheet;
  }

  /// Claude Code signed out: a restart waits on the account's sign-in.
  void restartsWaitOnSignIn() {
    claudeHost.setClaudePath(claude().string());
    hostClock = clock;
    claudeSignIn = [this](const std::string& path) { return account.signInFor(path); };
    script = std::make_shared<FakeHostRuntime::Script>(
        [](const FakeHostRuntime::Call&) -> std::string { throw runtime::RuntimeAuthenticationRequired(); });
  }
  /// Restarts "talvo" in the background into `restarted`; the guard ends the
  /// restart (its sign-in cancelled) before `restarted` goes.
  static auto restartInto(HostManager& host, std::optional<bool>& restarted) {
    kit::detach(&host, [&host, &restarted] {
      return testing::performInto(&host, ContextAction::restart("talvo"), &restarted);
    });
    return qScopeGuard([&host, &restarted] {
      if (host.waitsOnClaudeSignIn()) host.claudeSignIn()->cancel();
      EXPECT_TRUE(kit::testing::waitUntil([&] { return restarted.has_value(); }));
    });
  }
};

TEST_F(SettingsSheetTest, ADraftDifferentOnlyInWhiteSpaceClosesWithoutSaving) {
  auto& s = shown(sheet(Tab::account));
  type(s, "BackendURLField", "  https://talvo.example\n");
  type(s, "UserIDField", "\tuser-1 ");
  type(s, "TokenField", " token-1");
  ASSERT_TRUE(button(s, "SettingsSave")->isEnabled());
  button(s, "SettingsSave")->click();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return closed(s); }));
  EXPECT_EQ(s.result(), QDialog::Accepted);
  EXPECT_THAT(saves, IsEmpty());
}

TEST_F(SettingsSheetTest, AChangedDraftIsSavedTrimmed) {
  auto& s = shown(sheet(Tab::account));
  type(s, "UserIDField", " user-2 ");
  button(s, "SettingsSave")->click();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return closed(s); }));
  EXPECT_THAT(saves, ElementsAre(Credentials{"https://talvo.example", "user-2", "token-1"}));
}

TEST_F(SettingsSheetTest, AnIncompleteDraftDisablesSaveOnEveryTab) {
  struct Case {
    const char* field;
    const char* text;
  };
  for (const Case c : {Case{"TokenField", ""}, Case{"UserIDField", ""}, Case{"BackendURLField", "  \n"}}) {
    SCOPED_TRACE(c.field);
    auto& s = shown(sheet(Tab::account));
    type(s, c.field, c.text);
    for (Tab tab : SettingsSheet::allTabs) {
      s.setTab(tab);
      EXPECT_FALSE(button(s, "SettingsSave")->isEnabled()) << SettingsSheet::title(tab).toStdString();
    }
    // Return does not save either.
    QTest::keyClick(&s, Qt::Key_Return);
    EXPECT_FALSE(closed(s));
    EXPECT_THAT(saves, IsEmpty());
  }
}

TEST_F(SettingsSheetTest, DeveloperModeRefusesARelativePathAndSavesNothing) {
  auto& host = linked();
  host.setMode(RuntimeMode::developer);
  const auto before = defaults.value(HostManager::repoRootKey);
  auto& s = shown(sheet(Tab::runtime, host, link));
  type(s, "RepositoryPathField", "");
  runTask(s.save());
  EXPECT_EQ(notice(s), QStringLiteral("Use an absolute directory path or a path starting with ~/."));
  EXPECT_FALSE(closed(s));
  EXPECT_THAT(saves, IsEmpty());
  EXPECT_EQ(defaults.value(HostManager::repoRootKey), before);
}

TEST_F(SettingsSheetTest, DeveloperModeStoresATildePathExpandedBeforeTheLink) {
  auto& host = linked();
  host.setMode(RuntimeMode::developer);
  auto& s = shown(sheet(Tab::runtime, host, link));
  type(s, "RepositoryPathField", "  ~/src/./x/ ");
  runTask(s.save());
  EXPECT_TRUE(closed(s));
  EXPECT_EQ(defaults.stringValue(HostManager::repoRootKey), QString::fromStdString((profile.home() / "src/x").string()));
  EXPECT_EQ(host.repoRoot(), (profile.home() / "src/x").string());
}

TEST_F(SettingsSheetTest, AFailingSaveShowsItsSentenceAndStaysOpen) {
  saveFailure = "The item is locked";
  auto& s = shown(sheet(Tab::account));
  type(s, "TokenField", "token-2");
  button(s, "SettingsSave")->click();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return notice(s).has_value(); }));
  EXPECT_FALSE(closed(s));
  EXPECT_EQ(notice(s), QStringLiteral("Could not save to keyring: The item is locked"));
  EXPECT_EQ(find<QLineEdit>(s, "TokenField")->text(), QStringLiteral("token-2"));
}

// The sheet's own failures show under the form, away from the control
// pressed: each is said when it comes, twice in a row twice, and Tab reaches
// the sentence.
TEST_F(SettingsSheetTest, TheSheetsOwnFailuresAreSaidEachTimeAndReachedByTab) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Tab tab;
    std::function<void(SettingsSheet&)> act;
    QString sentence;
  };
  const std::vector<Case> cases{
      {"keyring refuses the link", [this] { saveFailure = "The item is locked"; }, Tab::account,
       [](SettingsSheet& s) {
         type(s, "TokenField", "token-2");
         button(s, "SettingsSave")->click();
       },
       QStringLiteral("Could not save to keyring: The item is locked")},
      {"relative repository path", [] {}, Tab::runtime,
       [](SettingsSheet& s) {
         type(s, "RepositoryPathField", "relative");
         button(s, "SettingsSave")->click();
       },
       QStringLiteral("Use an absolute directory path or a path starting with ~/.")},
      {"login item refused", [this] { loginItem.failure = "denied"; }, Tab::general,
       [](SettingsSheet& s) { find<QCheckBox>(s, "LoginItemSwitch")->click(); },
       QStringLiteral("Could not change the login item: denied")},
  };
  auto& host = linked();
  host.setMode(RuntimeMode::developer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto& s = shown(sheet(c.tab, host, link));
    s.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
    // The recorder listens once something was said.
    kit::announce(&s, QStringLiteral("start of the check"));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !testing::announcementIn(&s).isEmpty(); }));
    testing::AnnouncementRecorder said(&s);
    for (int time = 0; time < 2; ++time) {
      if (c.tab == Tab::general) loginItem.failure = "denied";
      c.act(s);
      ASSERT_TRUE(kit::testing::waitUntil([&] { return said.said.size() == time + 1; }));
    }
    EXPECT_THAT(said.said, ElementsAre(c.sentence, c.sentence));
    EXPECT_EQ(notice(s), c.sentence);
    EXPECT_FALSE(closed(s));
    const testing::TabCycle cycle = testing::walkTabCycle(button(s, "SettingsCancel"));
    EXPECT_THAT(testing::spokenStops(cycle), Contains(c.sentence));
    saveFailure.reset();
    loginItem.failure.reset();
    sheetPtr.reset();
  }
}

TEST_F(SettingsSheetTest, ASlowSaveKeepsTheSheetOpenWithSaveOffUntilTheLinkIsStored) {
  QPromise<void> keyring;
  keyring.start();
  heldSave = keyring.future();
  auto& s = shown(sheet(Tab::account));
  type(s, "TokenField", "token-2");
  button(s, "SettingsSave")->click();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return saves.size() == 1; }));
  EXPECT_FALSE(closed(s));
  EXPECT_FALSE(button(s, "SettingsSave")->isEnabled());
  // Return does not start a second save meanwhile.
  QTest::keyClick(&s, Qt::Key_Return);

  keyring.finish();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return closed(s); }));
  EXPECT_EQ(s.result(), QDialog::Accepted);
  EXPECT_EQ(saves.size(), 1u);
}

TEST_F(SettingsSheetTest, CancelWritesNothing) {
  auto& host = linked();
  host.setMode(RuntimeMode::developer);
  auto& s = shown(sheet(Tab::runtime, host, link));
  const auto root = host.repoRoot();
  type(s, "RepositoryPathField", "/elsewhere");
  s.setTab(Tab::account);
  type(s, "TokenField", "token-2");
  button(s, "SettingsCancel")->click();
  EXPECT_TRUE(closed(s));
  EXPECT_EQ(s.result(), QDialog::Rejected);
  EXPECT_THAT(saves, IsEmpty());
  EXPECT_EQ(host.repoRoot(), root);
  EXPECT_EQ(defaults.value(HostManager::repoRootKey), std::nullopt);
}

TEST_F(SettingsSheetTest, ARunningCommandDisablesSaveAndRescanResolvingOnlyRescan) {
  gateActions();
  auto& host = linked();
  auto& s = shown(sheet(Tab::runtime, host, link));
  ASSERT_TRUE(button(s, "SettingsSave")->isEnabled());
  ASSERT_TRUE(button(s, "RescanTools")->isEnabled());

  startStop(host);
  EXPECT_FALSE(button(s, "SettingsSave")->isEnabled());
  EXPECT_FALSE(button(s, "RescanTools")->isEnabled());
  finishStop();
  EXPECT_TRUE(button(s, "SettingsSave")->isEnabled());

  // Resolving: the developer discovery waits on the clock.
  sheetPtr.reset();
  manager.reset();
  manage = false;
  auto options = settingsOptions();
  options.discoverTools = [clock = clock]() -> QCoro::Task<HostTools> { return slowDiscovery(clock); };
  manager = std::make_unique<HostManager>(defaults, options);
  manager->setMode(RuntimeMode::developer);
  auto& d = shown(sheet(Tab::runtime, *manager, link));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return manager->isResolving(); }));
  EXPECT_TRUE(button(d, "SettingsSave")->isEnabled());
  EXPECT_FALSE(button(d, "RescanTools")->isEnabled());
  clock->advance(10s);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !manager->isResolving(); }));
  EXPECT_TRUE(button(d, "RescanTools")->isEnabled());
}

TEST_F(SettingsSheetTest, TheSheetsErrorShowsOverTheHosts) {
  auto options = settingsOptions();
  options.discoverTools = [] { return failingDiscovery(); };
  manager = std::make_unique<HostManager>(defaults, options);
  auto& host = *manager;
  host.setMode(RuntimeMode::developer);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return host.lastError().has_value(); }));
  auto& s = shown(sheet(Tab::runtime, host, link));
  EXPECT_EQ(notice(s), QStringLiteral("Could not resolve tools: No login shell answered."));
  type(s, "RepositoryPathField", "relative");
  runTask(s.save());
  EXPECT_EQ(notice(s), QStringLiteral("Use an absolute directory path or a path starting with ~/."));
}

/// A click as the pointer gives it: through the control's window.
void clickInSettings(QWidget* control) {
  QWidget* window = control->window();
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, control->mapTo(window, control->rect().center()));
}

// A restart that waits on Claude's sign-in while Settings is open (asked for
// in the tray panel): the Claude Code section carries that command's sign-in,
// named by its context, and it works (a typed code reaches Claude Code, its
// Cancel ends it) while the rest of the tab waits for the command; the wait is
// said once. The end points at the button right there, or at its tab.
TEST_F(SettingsSheetTest, ACommandsSignInWorksInTheClaudeCodeSectionAndIsSaidOnce) {
  restartsWaitOnSignIn();
  auto& host = linked();
  auto& s = shown(sheet(Tab::runtime, host, link));
  s.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&s));

  std::optional<bool> restarted;
  // Whatever fails below, the restart ends before `restarted` goes.
  const auto ended = restartInto(host, restarted);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return host.waitsOnClaudeSignIn() && !signInProcesses.empty(); }));
  signInProcesses.back()->write("Paste code here if prompted > ");
  settle();
  auto* block = find<CommandSignInView>(s, "CommandSignIn");
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(block->isVisible());
  ASSERT_NE(block->signIn(), nullptr);
  EXPECT_EQ(block->waitLine()->text(), CommandSignInView::shownWait(QStringLiteral("talvo"), 300));
  const QStringList shownTexts = texts(s);
  EXPECT_EQ(shownTexts.count(QString::fromUtf8(HostManagerTexts::signingIn)), 1) << shownTexts.join(u'|').toStdString();
  EXPECT_THAT(shownTexts, Not(Contains(QStringLiteral("Finish signing in with your Claude account in your browser."))));
  EXPECT_FALSE(find<QCheckBox>(s, "KeepRunningSwitch")->isEnabled());
  EXPECT_FALSE(find<QComboBox>(s, "RunModePicker")->isEnabled());

  clickInSettings(block->signIn()->codeField());
  ASSERT_EQ(QApplication::focusWidget(), block->signIn()->codeField());
  QTest::keyClicks(static_cast<QWidget*>(nullptr), QStringLiteral("abc#def"));
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  EXPECT_THAT(signInProcesses.back()->sent, ElementsAre("abc#def\n"));

  clickInSettings(block->signIn()->cancelButton());
  ASSERT_TRUE(kit::testing::waitUntil([&] { return restarted.has_value(); }));
  EXPECT_FALSE(*restarted);
  settle();
  EXPECT_EQ(notice(s), QStringLiteral("talvo didn't restart. Claude sign-in did not complete."));
  EXPECT_THAT(texts(s), Contains(QStringLiteral("Sign in\u2026")));
  EXPECT_TRUE(find<QCheckBox>(s, "KeepRunningSwitch")->isEnabled());
  clickInSettings(find<QAbstractButton>(s, "SettingsTab-General"));
  settle();
  EXPECT_EQ(notice(s), QStringLiteral("talvo didn't restart. Claude sign-in did not complete. Try Sign in\u2026 on "
                                      "the Runtime tab."));
}

// A command's sign-in ended in Settings is said once, where the user is and
// in the sheet's words (the button is right here): the command strip of the
// window behind says nothing of it, though it shows the end too, nor does the
// Claude Code block when it comes back showing the program's reason.
TEST_F(SettingsSheetTest, ACommandsSignInEndedInSettingsIsSaidThereOnce) {
  struct Case {
    const char* name;
    std::function<void(CommandSignInView&)> end;
    QString sentence;
  };
  const std::string refusal = "Couldn't log in: That code wasn't accepted. Sign in again to get a new code.";
  const std::vector<Case> cases{
      {"cancelled", [](CommandSignInView& block) { clickInSettings(block.signIn()->cancelButton()); },
       QStringLiteral("talvo didn't restart. Claude sign-in did not complete.")},
      {"code refused",
       [this, refusal](CommandSignInView&) {
         signInProcesses.back()->write(refusal + "\n");
         signInProcesses.back()->finish(1);
       },
       QStringLiteral("talvo didn't restart. ") + QString::fromStdString(refusal)},
  };
  restartsWaitOnSignIn();
  auto& host = linked();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget behind;
    auto* behindLayout = new QVBoxLayout(&behind);
    behindLayout->addWidget(new HostResultView(host));
    behind.resize(480, 320);
    behind.show();
    auto& s = sheet(Tab::runtime, host, link);
    // A sheet of the window: what it says is said in the window.
    s.setParent(&behind, s.windowFlags());
    const auto sheetFirst = qScopeGuard([&] { sheetPtr.reset(); });
    shown(s);
    s.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s));

    std::optional<bool> restarted;
    const auto ended = restartInto(host, restarted);
    auto* block = find<CommandSignInView>(s, "CommandSignIn");
    ASSERT_TRUE(kit::testing::waitUntil([&] { return block->signIn() != nullptr; }));
    // What waits is said first.
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !testing::announcementIn(&behind).isEmpty(); }));
    testing::AnnouncementRecorder said(&behind);

    c.end(*block);
    ASSERT_TRUE(kit::testing::waitUntil([&] { return restarted.has_value(); }));
    EXPECT_TRUE(kit::testing::waitUntil([&] { return testing::announcementIn(&behind) == c.sentence; }))
        << testing::announcementIn(&behind).toStdString();
    // Said after whatever else the end would have said.
    kit::announce(&s, QStringLiteral("end of the check"));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return said.said.contains(QStringLiteral("end of the check")); }));
    EXPECT_THAT(said.said, ElementsAre(c.sentence, QStringLiteral("end of the check")));
  }
}

/// Settings over a Claude Code that is the stand-in, signed out: its sign-in
/// asks for a code as the real program does, refuses one without its "#"
/// and signs in with "standin#code".
class SettingsSignInTest : public SettingsSheetTest {
 protected:
  SettingsSignInTest() {
    std::filesystem::create_directories(scenarios);
    std::ofstream(scenarios / "login") << "code\n";
    std::ofstream(scenarios / "auth") << "signed-out\n";
    claudeHost.setClaudePath(standin.string());
    sheetAccount = &live;
  }
  void TearDown() override {
    if (live.signIn()) live.signIn()->cancel();
    SettingsSheetTest::TearDown();
  }

  HostEnvironment environment() const {
    const HostAccount owner{"someone", profile.home().string(), "/bin/sh"};
    return HostTools::vendorEnvironment(standin.string(), owner, HostEnvironment{});
  }

  std::filesystem::path standin = std::filesystem::path(TALVO_TESTING_BIN_DIR) / "claude-standin";
  std::filesystem::path scenarios = profile.home() / ".claude-standin";
  // Its commands run in this test's home, where the stand-in reads its scenarios.
  ClaudeAccountModel live{claudeHost,
                          [home = profile.home().string()](runtime::RuntimeCommand command) {
                            command.environment["HOME"] = home;
                            return ClaudeAccountModel::liveRun()(std::move(command));
                          },
                          [this](const std::string& claude) {
                            return std::make_shared<LiveClaudeSignInProcess>(
                                claude, std::vector<std::string>{"auth", "login"}, environment(),
                                profile.home().string(), LiveClaudeSignInProcess::defaultKillGrace);
                          },
                          clock};
};

// Pasting the code and pressing Return is the ordinary way: in Settings' own
// sign-in the field takes its Return (the sheet's Save does not close
// Settings over it), Claude Code gets the code, and its refusal, then the
// account it signed in to, show and are said right there. Arriving in the
// sign-in, the keyboard hears what waits, not only the control it lands on.
TEST_F(SettingsSignInTest, ReturnInTheCodeFieldSendsItAndItsAnswerShowsInSettings) {
  auto& host = linked();
  auto& s = shown(sheet(Tab::runtime, host, link));
  s.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
  // The tab reads the status as it shows.
  QPushButton* signIn = nullptr;
  ASSERT_TRUE(kit::testing::waitUntil([&] {
    for (auto* each : s.findChildren<QPushButton*>()) {
      if (each->isVisible() && each->accessibleName() == QStringLiteral("Sign in with your Claude account")) signIn = each;
    }
    return signIn != nullptr;
  }));
  signIn->setFocus(Qt::TabFocusReason);
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
  ClaudeSignInProgress* rows = nullptr;
  ASSERT_TRUE(kit::testing::waitUntil([&] {
    rows = s.findChild<ClaudeSignInProgress*>();
    return rows != nullptr && QApplication::focusWidget() == rows->codeField();
  }));
  EXPECT_TRUE(kit::testing::waitUntil([&] {
    return testing::announcementIn(&s) == QStringLiteral("Finish signing in with your Claude account in your browser.");
  })) << testing::announcementIn(&s).toStdString();

  QTest::keyClicks(static_cast<QWidget*>(nullptr), QStringLiteral("abc"));
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  EXPECT_TRUE(s.isVisible());
  const QString refusal =
      QStringLiteral("That doesn't look like the full code. Copy all of it, including the # in the middle.");
  const auto refusalShown = [&] {
    for (auto* notice : rows->findChildren<InlineNotice*>()) {
      if (notice->isVisible() && notice->text() == refusal) return true;
    }
    return false;
  };
  EXPECT_TRUE(kit::testing::waitUntil(refusalShown));
  EXPECT_EQ(testing::readText(scenarios / "code"), "abc\n");
  EXPECT_TRUE(kit::testing::waitUntil([&] { return testing::announcementIn(&s) == refusal; }))
      << testing::announcementIn(&s).toStdString();
  EXPECT_TRUE(live.isSigningIn());
  EXPECT_TRUE(s.isVisible());

  // The refused code came back to the field; the whole one signs in.
  ASSERT_EQ(QApplication::focusWidget(), rows->codeField());
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(static_cast<QWidget*>(nullptr), QStringLiteral("standin#code"));
  QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
  EXPECT_TRUE(kit::testing::waitUntil([&] { return texts(s).contains(QStringLiteral("someone@example.com")); }))
      << texts(s).join(u'|').toStdString();
  EXPECT_TRUE(s.isVisible());
  EXPECT_TRUE(kit::testing::waitUntil([&] {
    return testing::announcementIn(&s) == QStringLiteral("Claude account, someone@example.com");
  })) << testing::announcementIn(&s).toStdString();
  EXPECT_THAT(saves, IsEmpty());
}

// A code with its "#" that Claude Code refuses once sent (stale, expired,
// mistyped) ends the sign-in, from Sign in… and from Sign in again… alike:
// Settings stays open, the program's reason shows in the block and is said
// there once (not again when the block shows something else), the keyboard
// is left on the button that starts the next attempt, and Tab back from it
// reaches the sentence.
TEST_F(SettingsSignInTest, ACodeRefusedOnceSentIsSaidWithItsReasonAndLeavesTheKeyboardOnSignIn) {
  struct Case {
    const char* auth;
    QString button;
  };
  const std::vector<Case> cases{{"signed-out", QStringLiteral("Sign in with your Claude account")},
                                {"signed-in", QStringLiteral("Sign in again with your Claude account")}};
  const QString reason = QStringLiteral(
      "Couldn't log in: That code wasn't accepted. It may be incomplete, expired, already used, or from an earlier "
      "sign-in attempt. Sign in again to get a new code.");
  auto& host = linked();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    std::ofstream(scenarios / "auth") << c.auth << "\n";
    runTask(live.refresh());
    auto& s = shown(sheet(Tab::runtime, host, link));
    s.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
    const auto shownButton = [&]() -> QPushButton* {
      for (auto* each : s.findChildren<QPushButton*>()) {
        if (each->isVisible() && each->accessibleName() == c.button) return each;
      }
      return nullptr;
    };
    ASSERT_TRUE(kit::testing::waitUntil([&] { return shownButton() != nullptr; }));
    shownButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
    ClaudeSignInProgress* rows = nullptr;
    ASSERT_TRUE(kit::testing::waitUntil([&] {
      rows = s.findChild<ClaudeSignInProgress*>();
      return rows != nullptr && QApplication::focusWidget() == rows->codeField();
    }));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !testing::announcementIn(&s).isEmpty(); }));
    testing::AnnouncementRecorder said(&s);

    // Wherever the keyboard goes on the way, it stays in the block: a screen
    // reader would read the whole sheet anew on a stop outside it.
    auto* block = s.findChild<ClaudeAccountView*>();
    ASSERT_NE(block, nullptr);
    QStringList outside;
    const auto watch = QObject::connect(qApp, &QApplication::focusChanged, &s, [&](QWidget*, QWidget* now) {
      if (now == nullptr || !block->isAncestorOf(now)) outside << testing::describeStop(now);
    });
    QTest::keyClicks(static_cast<QWidget*>(nullptr), QStringLiteral("stale#code"));
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
    EXPECT_TRUE(s.isVisible());
    ASSERT_TRUE(kit::testing::waitUntil([&] { return live.signIn() && !live.signIn()->isWaiting(); }));
    EXPECT_EQ(testing::readText(scenarios / "code"), "stale#code\n");
    InlineNotice* notice = nullptr;
    ASSERT_TRUE(kit::testing::waitUntil([&] {
      for (auto* each : s.findChildren<InlineNotice*>()) {
        if (each->isVisible() && each->text() == reason) notice = each;
      }
      return notice != nullptr;
    })) << texts(s).join(u'|').toStdString();
    EXPECT_TRUE(kit::testing::waitUntil([&] { return testing::announcementIn(&s) == reason; }))
        << testing::announcementIn(&s).toStdString();
    EXPECT_TRUE(s.isVisible());
    ASSERT_NE(shownButton(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), shownButton());
    QObject::disconnect(watch);
    EXPECT_THAT(outside, IsEmpty());
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), notice);
    QAccessibleInterface* stop = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(QAccessible::Name), reason);

    // The block shows another plan under the same failure: nothing new to say.
    std::ofstream(scenarios / "account") << R"({"email":"someone@example.com","subscriptionType":"team"})";
    runTask(live.refresh());
    settle();
    // Said after whatever the change would have said.
    kit::announce(&s, QStringLiteral("end of the check"));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return said.said.contains(QStringLiteral("end of the check")); }));
    EXPECT_THAT(said.said, ElementsAre(reason, QStringLiteral("end of the check")));
    EXPECT_THAT(saves, IsEmpty());
    std::filesystem::remove(scenarios / "account");
    sheetPtr.reset();
  }
}

// A screen reader meets the tab picker as tabs: their names in order, the
// shown one selected, and pressing one shows it.
TEST_F(SettingsSheetTest, ThePickerReadsAsTabsAndSwitchesByPress) {
  auto& host = linked();
  auto& s = shown(sheet(Tab::runtime, host, link));
  QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(find<QWidget>(s, "SettingsTabs"));
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->role(), QAccessible::PageTabList);
  EXPECT_EQ(picker->text(QAccessible::Name), QStringLiteral("Settings"));
  const auto tabs = [&] {
    std::vector<std::pair<std::string, bool>> read;
    for (int i = 0; i < picker->childCount(); ++i) {
      QAccessibleInterface* tab = picker->child(i);
      EXPECT_EQ(tab->role(), QAccessible::PageTab);
      read.emplace_back(tab->text(QAccessible::Name).toStdString(), tab->state().selected);
    }
    return read;
  };
  using Read = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(tabs(), (Read{{"General", false}, {"Runtime", true}, {"Usage", false}, {"Account", false}}));

  QAccessibleInterface* usage = QAccessible::queryAccessibleInterface(find<QAbstractButton>(s, "SettingsTab-Usage"));
  ASSERT_NE(usage->actionInterface(), nullptr);
  EXPECT_THAT(usage->actionInterface()->actionNames(), Contains(QAccessibleActionInterface::pressAction()));
  usage->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(s.tab(), Tab::usage);
  EXPECT_EQ(tabs(), (Read{{"General", false}, {"Runtime", false}, {"Usage", true}, {"Account", false}}));
}

TEST_F(SettingsSheetTest, SizeFollowsTabAndMode) {
  testing::ScopedAppearance appearance;
  auto& host = linked();
  auto& s = shown(sheet(Tab::runtime, host, link));
  // The tall sheet as tall as the screen allows.
  const QSize tall(620, std::min(680, s.screen()->availableGeometry().height()));
  EXPECT_EQ(s.size(), tall);

  // Animated: the old size first, the new one after the animation.
  s.setTab(Tab::general);
  EXPECT_EQ(s.targetSize(), QSize(620, 480));
  EXPECT_NE(s.size(), QSize(620, 480));
  ASSERT_TRUE(kit::testing::waitUntil([&] { return s.size() == QSize(620, 480); }));

  // Under reduced motion at once.
  appearance.appearance.set(false, false, true);
  s.setTab(Tab::runtime);
  EXPECT_EQ(s.size(), tall);
  host.setMode(RuntimeMode::developer);
  EXPECT_EQ(s.size(), QSize(620, 480));
  for (Tab tab : SettingsSheet::allTabs) {
    s.setTab(tab);
    EXPECT_EQ(s.size(), QSize(620, 480)) << SettingsSheet::title(tab).toStdString();
  }
}

// Growing in place must not push Save and Cancel off a short screen.
TEST_F(SettingsSheetTest, AGrowingSheetStaysOnTheScreen) {
  auto& host = linked();
  for (const bool animated : {false, true}) {
    testing::ScopedAppearance appearance;
    appearance.appearance.set(false, false, !animated);
    auto& s = shown(sheet(Tab::usage, host, link));
    const QRect area = s.screen()->availableGeometry();
    // Low on the screen: room for the short sheet, not for the tall one.
    s.move(s.pos().x(), area.bottom() - SettingsSheet::shortHeight - 20);
    s.setTab(Tab::runtime);
    ASSERT_TRUE(kit::testing::waitUntil([&] { return s.size() == s.targetSize(); }));
    kit::testing::flushEvents();  // the move that follows the last resize
    EXPECT_TRUE(area.contains(s.frameGeometry())) << "animated " << animated;
    for (const char* name : {"SettingsSave", "SettingsCancel"}) {
      QPushButton* b = button(s, name);
      EXPECT_TRUE(area.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size()))) << name;
    }
    s.close();
  }
}

// The keyboard starts on the tab shown and moves with the selection.
TEST_F(SettingsSheetTest, TheKeyboardFollowsTheSelectedTab) {
  auto& host = linked();
  auto& s = shown(sheet(Tab::runtime, host, link));
  s.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
  EXPECT_EQ(QApplication::focusWidget(), find<QAbstractButton>(s, "SettingsTab-Runtime"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
  settle();
  EXPECT_EQ(s.tab(), Tab::usage);
  EXPECT_EQ(QApplication::focusWidget(), find<QAbstractButton>(s, "SettingsTab-Usage"));
  s.setTab(Tab::general);
  EXPECT_EQ(QApplication::focusWidget(), find<QAbstractButton>(s, "SettingsTab-General"));
}

// The keyboard's tab shows a ring 3:1 against the picker behind it, selected
// or not, in both appearances.
TEST_F(SettingsSheetTest, TheFocusedTabShowsItsRing) {
  testing::ScopedAppearance appearance;
  auto& host = linked();
  auto& s = shown(sheet(Tab::runtime, host, link));
  s.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
  QWidget* elsewhere = button(s, "SettingsCancel");
  for (const bool dark : {false, true}) {
    appearance.appearance.set(dark);
    for (const char* name : {"SettingsTab-Runtime", "SettingsTab-Usage"}) {
      auto* tab = find<QAbstractButton>(s, name);
      elsewhere->setFocus(Qt::TabFocusReason);
      const QImage plain = s.grab().toImage();
      s.setAttribute(Qt::WA_KeyboardFocusChange);
      tab->setFocus(Qt::TabFocusReason);
      const QRect around = testing::areaInGrab(s, *tab, tab->rect());
      EXPECT_GE(testing::pixelsStandingOut(plain, s.grab().toImage(), around), tab->width() + tab->height())
          << name << " " << dark;
    }
  }
}

// By the keyboard: Tab walks the tabs, the form, then the footer, with no
// silent stop; a pick that looks up the tools keeps its control focused once
// the form comes back.
TEST_F(SettingsSheetTest, TheKeyboardFollowsTheFormInTheOrderSeen) {
  manage = false;
  auto options = settingsOptions();
  options.discoverTools = [clock = clock]() -> QCoro::Task<HostTools> { return slowDiscovery(clock); };
  manager = std::make_unique<HostManager>(defaults, options);
  auto& s = shown(sheet(Tab::runtime, *manager, link));
  s.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
  clock->advance(10s);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !manager->isResolving(); }));

  std::vector<QString> walk;
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(qobject_cast<QScrollArea*>(now), nullptr) << "a silent stop";
    walk.push_back(now->objectName());
    if (now->objectName() == QStringLiteral("SettingsSave")) break;
  }
  const auto at = [&](const char* name) {
    return std::find(walk.begin(), walk.end(), QString::fromLatin1(name)) - walk.begin();
  };
  ASSERT_LT(at("RunModePicker"), static_cast<long>(walk.size()));
  EXPECT_LT(at("RunModePicker"), at("SettingsCancel"));
  EXPECT_LT(at("SessionHostPicker"), at("SettingsCancel"));
  EXPECT_LT(at("SettingsCancel"), at("SettingsSave"));

  // From the keyboard, developer mode picked and Rescan tools pressed: the tools
  // are looked up, the control waits disabled, the keyboard comes back to it.
  // The picker is worked closed (an arrow) and through its list (open, arrow, Return).
  const auto pickInList = [](QWidget* control, Qt::Key key) {
    auto* picker = static_cast<QComboBox*>(control);
    picker->showPopup();
    QTest::keyClick(picker->view(), key);
    QTest::keyClick(picker->view(), Qt::Key_Return);
    // As the desktop does once the list closes (the offscreen one leaves the list active).
    picker->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(picker->window()));
  };
  struct Case {
    const char* control;
    RuntimeMode from;
    std::function<void(QWidget*)> press;
  };
  const Case cases[] = {
      {"RunModePicker", RuntimeMode::bundled, [](QWidget* control) { QTest::keyClick(control, Qt::Key_Down); }},
      {"RunModePicker", RuntimeMode::bundled, [&](QWidget* control) { pickInList(control, Qt::Key_Down); }},
      {"RescanTools", RuntimeMode::developer, [](QWidget* control) { QTest::keyClick(control, Qt::Key_Space); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    if (manager->mode() != c.from) {
      manager->setMode(c.from);
      clock->advance(10s);
      ASSERT_TRUE(kit::testing::waitUntil([&] { return !manager->isResolving(); }));
    }
    QWidget* control = find<QWidget>(s, c.control);
    control->setFocus(Qt::TabFocusReason);
    c.press(control);
    ASSERT_TRUE(kit::testing::waitUntil([&] { return manager->isResolving(); }));
    EXPECT_FALSE(control->isEnabled());
    EXPECT_NE(QApplication::focusWidget(), button(s, "SettingsCancel"));
    EXPECT_NE(QApplication::focusWidget(), button(s, "SettingsSave"));
    clock->advance(10s);
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !manager->isResolving(); }));
    settle();
    EXPECT_EQ(QApplication::focusWidget(), control);
  }
}

// Each tab, linked and not, in both run modes: Tab goes from the picker through
// the form to the footer and round again, each stop seen in full (the form
// scrolls to it), named for assistive tools, in the order seen.
TEST_F(SettingsSheetTest, TabWalksEveryTabInTheOrderSeen) {
  struct Case {
    Tab tab;
    bool linked;
    RuntimeMode mode;
  };
  std::vector<Case> cases;
  for (Tab tab : SettingsSheet::allTabs) {
    for (bool isLinked : {true, false}) {
      for (RuntimeMode mode : runtime::allRuntimeModes) cases.push_back({tab, isLinked, mode});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(SettingsSheet::title(c.tab).toStdString() + (c.linked ? " linked " : " unlinked ") +
                 runtime::toString(c.mode));
    auto& host = linked();
    if (c.mode != host.mode()) {
      host.setMode(c.mode);
      ASSERT_TRUE(kit::testing::waitUntil([&] { return !host.isResolving(); }));
    }
    auto& s = shown(sheet(c.tab, host, c.linked ? link : Credentials{}));
    s.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
    // The sheet opens with the keyboard on the tab it shows: the picker's one stop.
    const testing::TabCycle cycle = testing::walkTabCycle(QApplication::focusWidget());
    const QStringList names = testing::stopNames(cycle);
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.front(), QStringLiteral("SettingsTab-") + SettingsSheet::title(c.tab));
    EXPECT_THAT(cycle.problems, IsEmpty()) << names.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(names.back(), button(s, "SettingsSave")->isEnabled() ? QStringLiteral("SettingsSave")
                                                                    : QStringLiteral("SettingsCancel"));
  }
}

/// The Usage tab over a backend that reports both kinds of usage, each in
/// two rows, and spend in two categories.
class UsageFiguresTest : public SettingsSheetTest {
 protected:
  SettingsSheet& usageShown() {
    backend = std::make_unique<talvo::testing::FakeBackend>();
    backend->answer("GET", "/api/v1/usage",
                    talvo::testing::answer(
                        200, R"({"usage":[{"provider":"claude","window":"5h","used_percent":38,"stale":false,)"
                             R"("as_of":"2026-03-01T12:00:00Z","resets_at":"2026-03-01T15:00:00Z"},)"
                             R"({"provider":"claude","window":"7d","used_percent":71,"stale":false,)"
                             R"("as_of":"2026-03-01T12:00:00Z","resets_at":"2026-03-05T00:00:00Z"}]})"));
    backend->answer("GET", "/api/v1/account/usage",
                    talvo::testing::answer(
                        200, R"({"week_pct":42,"spend":{"period_start":"2026-03-01T00:00:00Z",)"
                             R"("period_end":"2026-04-01T00:00:00Z","total_usd":12.5,"by_category":[)"
                             R"({"category":"Speech","usd":9.25,"count":31},{"category":"Transcription","usd":3.25,"count":12}]}})"));
    auto& s = shown(sheet(Tab::usage, linked(), Credentials{backend->url(), "user-1", "token-1"}));
    s.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&s));
    EXPECT_TRUE(kit::testing::waitUntil(
        [&] { return find(s, "SpendPeriod") != nullptr && s.findChildren<kit::PlanUsageRow*>().size() == 2; }, 5s));
    settle();
    return s;
  }

  /// Opens the spend by category and the further limits from the keyboard.
  void openGroups(SettingsSheet& s) {
    auto* group = find<QToolButton>(*find(s, "SpendByCategory"), "DisclosureHeader");
    group->setFocus(Qt::TabFocusReason);
    QTest::keyClick(group, Qt::Key_Space);
    QToolButton* more = nullptr;
    for (auto* header : s.findChildren<QToolButton*>(QStringLiteral("DisclosureHeader"))) {
      if (header->accessibleName() == QStringLiteral("More limits")) more = header;
    }
    ASSERT_NE(more, nullptr);
    more->setFocus(Qt::TabFocusReason);
    QTest::keyClick(more, Qt::Key_Space);
    settle();
  }
};

// The Usage tab's figures come on screen after the tab does, where a screen
// reader's review of the window misses them: Tab reaches each one, and its
// name says the figure (a screen reader says a text's name and nothing else
// of it), the spend by category too once opened.
TEST_F(UsageFiguresTest, TabReachesEveryUsageFigureNamedWithItsFigure) {
  auto& s = usageShown();
  QWidget* tabs = QApplication::focusWidget();
  const auto spoken = [&] {
    const testing::TabCycle cycle = testing::walkTabCycle(tabs);
    EXPECT_THAT(cycle.problems, IsEmpty()) << testing::stopNames(cycle).join(QStringLiteral(", ")).toStdString();
    QStringList names;
    for (const auto& stop : cycle.stops) {
      QAccessibleInterface* face = stop ? QAccessible::queryAccessibleInterface(stop.data()) : nullptr;
      if (face != nullptr) names << face->text(QAccessible::Name);
    }
    return names;
  };
  const QStringList figures = spoken();
  const auto has = [&](const QStringList& names, const QString& start, const QString& part) {
    return std::any_of(names.begin(), names.end(),
                       [&](const QString& name) { return name.startsWith(start) && name.contains(part); });
  };
  const std::string all = figures.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(has(figures, QString(), QStringLiteral(", $12.50"))) << all;
  EXPECT_TRUE(figures.contains(QStringLiteral("Weekly limit used, 42%"))) << all;
  EXPECT_TRUE(has(figures, QStringLiteral("Claude 5-hour, 38 percent used. "), QStringLiteral("As of "))) << all;
  // The weekly window and the categories wait in their closed groups.
  EXPECT_TRUE(figures.contains(QStringLiteral("More limits"))) << all;
  EXPECT_FALSE(has(figures, QStringLiteral("Claude"), QStringLiteral("71"))) << all;
  EXPECT_FALSE(has(figures, QStringLiteral("Speech"), QString())) << all;

  // Opened from the keyboard, a group's rows join the cycle.
  openGroups(s);
  const QStringList opened = spoken();
  const std::string openedAll = opened.join(QStringLiteral(" | ")).toStdString();
  EXPECT_TRUE(opened.contains(QStringLiteral("Speech, $9.25"))) << openedAll;
  EXPECT_TRUE(opened.contains(QStringLiteral("Transcription, $3.25"))) << openedAll;
  EXPECT_TRUE(has(opened, QStringLiteral("Claude 7d, 71 percent used. "), QStringLiteral("As of "))) << openedAll;
}

// Each figure the keyboard reaches shows the focus ring, 3:1 against what it
// covers, in both appearances; the pointer's focus shows none.
TEST_F(UsageFiguresTest, EveryUsageFigureShowsTheFocusRing) {
  testing::ScopedAppearance appearance;
  auto& s = usageShown();
  QWidget* tabs = QApplication::focusWidget();
  openGroups(s);
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    appearance.appearance.set(dark);
    settle();
    int figures = 0;
    for (const auto& stop : testing::walkTabCycle(tabs).stops) {
      // The controls have rings of their own; the texts are the figures.
      if (!stop || qobject_cast<QAbstractButton*>(stop.data()) != nullptr || stop == tabs) continue;
      ++figures;
      // Scrolled into view by the focus, then seen without it and with it.
      s.setAttribute(Qt::WA_KeyboardFocusChange, false);
      stop->setFocus(Qt::MouseFocusReason);
      tabs->setFocus(Qt::MouseFocusReason);
      settle();
      const QImage plain = s.grab().toImage();
      s.setAttribute(Qt::WA_KeyboardFocusChange);
      stop->setFocus(Qt::TabFocusReason);
      settle();
      // The ring may lie just outside a text that comes up to its edges.
      const QRect around = testing::areaInGrab(s, *stop, stop->rect().adjusted(-6, -6, 6, 6));
      EXPECT_GE(testing::pixelsStandingOut(plain, s.grab().toImage(), around), stop->width() + stop->height())
          << testing::describeStop(stop).toStdString();
    }
    // The period, the weekly gauge, two categories and two windows.
    EXPECT_GE(figures, 6);
  }
}

TEST_F(SettingsSheetTest, RescanShowsOnTheRuntimeTabOnlyAndRepositoryInDeveloperModeOnly) {
  auto& host = linked();
  auto& s = shown(sheet(Tab::general, host, link));
  for (Tab tab : SettingsSheet::allTabs) {
    s.setTab(tab);
    EXPECT_EQ(button(s, "RescanTools")->isVisible(), tab == Tab::runtime) << SettingsSheet::title(tab).toStdString();
  }
  s.setTab(Tab::runtime);
  EXPECT_FALSE(find(s, "RepositorySection")->isVisible());
  host.setMode(RuntimeMode::developer);
  settle();
  EXPECT_TRUE(find(s, "RepositorySection")->isVisible());
}

TEST_F(SettingsSheetTest, MissingToolsAreNamedInOrder) {
  manage = false;
  auto options = settingsOptions();
  options.discoverTools = []() -> QCoro::Task<HostTools> {
    HostTools tools;
    tools.paths["claude"] = "/usr/bin/claude";
    tools.paths["bun"] = "/usr/bin/bun";
    co_return tools;
  };
  manager = std::make_unique<HostManager>(defaults, options);
  manager->setMode(RuntimeMode::developer);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return manager->tools().has_value(); }));
  auto& s = shown(sheet(Tab::runtime, *manager, link));
  auto* missing = find<QLabel>(s, "MissingTools");
  ASSERT_TRUE(missing->isVisible());
  EXPECT_EQ(missing->text(), QStringLiteral("Tools not found: tmux, codex, agy, python3. Install the tools for the "
                                            "providers you use, then rescan."));
}

// -- Login item -------------------------------------------------------------------

TEST_F(SettingsSheetTest, RequiresApprovalShowsOnWithTheAllowButtonUntilActivationReadsEnabled) {
  loginItem.current = ServiceStatus::requiresApproval;
  auto& s = shown(sheet(Tab::general));
  auto* toggle = find<QCheckBox>(s, "LoginItemSwitch");
  EXPECT_TRUE(toggle->isChecked());
  auto* allow = button(s, "AllowLoginItem");
  ASSERT_TRUE(allow->isVisible());
  EXPECT_EQ(allow->text(), QStringLiteral("Allow Talvo in startup applications\u2026"));
  allow->click();
  EXPECT_THAT(loginItem.calls, ElementsAre("openSettings"));

  loginItem.current = ServiceStatus::enabled;
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_FALSE(allow->isVisible());
}

TEST_F(SettingsSheetTest, AllowShowsInTheNoticeWhenNothingOpenedStartupApplications) {
  loginItem.current = ServiceStatus::requiresApproval;
  auto& s = shown(sheet(Tab::general));
  const QString sentence = QStringLiteral("Nothing could open “/home/ana/.config/autostart”.");
  loginItem.nothingOpenedSentence = sentence;
  button(s, "AllowLoginItem")->click();
  settle();
  EXPECT_EQ(notice(s), sentence);
  // The next try says its own outcome.
  loginItem.nothingOpenedSentence.reset();
  button(s, "AllowLoginItem")->click();
  settle();
  EXPECT_EQ(notice(s), std::nullopt);
}

TEST_F(SettingsSheetTest, TheToggleShowsTheStatusReadAfterEachChange) {
  struct Case {
    ServiceStatus start;
    std::optional<std::string> failure;
    bool checkedAfter;
    std::optional<QString> noticeAfter;
  };
  const Case cases[] = {
      {ServiceStatus::notRegistered, std::nullopt, true, std::nullopt},
      {ServiceStatus::notFound, std::string("boom"), false, QStringLiteral("Could not change the login item: boom")},
      {ServiceStatus::enabled, std::nullopt, false, std::nullopt},
      {ServiceStatus::enabled, std::string("denied"), true, QStringLiteral("Could not change the login item: denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.start).toStdString() + " " + c.failure.value_or("ok"));
    loginItem.current = c.start;
    loginItem.failure = c.failure;
    auto& s = shown(sheet(Tab::general));
    auto* toggle = find<QCheckBox>(s, "LoginItemSwitch");
    toggle->click();
    EXPECT_EQ(toggle->isChecked(), c.checkedAfter);
    EXPECT_EQ(notice(s), c.noticeAfter);
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_TRUE(button(s, "SettingsSave")->isEnabled());
  }
}

TEST_F(SettingsSheetTest, EveryWayOfTogglingTheLoginSwitchActs) {
  for (const testing::SwitchToggle& way : testing::switchToggles()) {
    SCOPED_TRACE(way.name);
    loginItem.current = ServiceStatus::notRegistered;
    loginItem.calls.clear();
    auto& s = shown(sheet(Tab::general));
    QAccessibleInterface* toggle = testing::accessibleNamed(&s, QAccessible::CheckBox, QStringLiteral("Open Talvo at login"));
    ASSERT_NE(toggle, nullptr);
    way.toggle(toggle);
    EXPECT_THAT(loginItem.calls, ElementsAre("register"));
    EXPECT_TRUE(toggle->state().checked);
    way.toggle(toggle);
    EXPECT_THAT(loginItem.calls, ElementsAre("register", "unregister"));
    EXPECT_FALSE(toggle->state().checked);
  }
}

// Space on the focused login switch changes it and leaves the keyboard on it.
TEST_F(SettingsSheetTest, TheLoginSwitchKeepsTheKeyboardThroughItsChange) {
  auto& s = shown(sheet(Tab::general));
  s.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&s));
  auto* toggle = find<QCheckBox>(s, "LoginItemSwitch");
  for (int i = 0; i < 8 && QApplication::focusWidget() != toggle; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), toggle);
  for (const bool on : {true, false}) {
    QTest::keyClick(toggle, Qt::Key_Space);
    settle();
    EXPECT_EQ(toggle->isChecked(), on);
    EXPECT_EQ(QApplication::focusWidget(), toggle) << on;
  }
  EXPECT_THAT(loginItem.calls, ElementsAre("register", "unregister"));
}

// What the General and Runtime tabs change is done at once, and Cancel leaves
// it done: those tabs say so above the footer, and Cancel says so to a screen
// reader; the tabs whose changes wait for Save say nothing of it.
TEST_F(SettingsSheetTest, TheTabsThatApplyAtOnceSaySoAndCancelLeavesTheirChanges) {
  auto& host = linked();
  auto& s = shown(sheet(Tab::general, host, link));
  const QString note = QStringLiteral("Changes on this tab apply at once; Cancel does not undo them.");
  for (Tab tab : SettingsSheet::allTabs) {
    s.setTab(tab);
    settle();
    const bool atOnce = tab == Tab::general || tab == Tab::runtime;
    SCOPED_TRACE(SettingsSheet::title(tab).toStdString());
    EXPECT_EQ(texts(s).contains(note), atOnce);
    EXPECT_EQ(button(s, "SettingsCancel")->accessibleDescription(), atOnce ? note : QString());
  }

  s.setTab(Tab::general);
  find<QCheckBox>(s, "LoginItemSwitch")->click();
  s.setTab(Tab::runtime);
  auto* picker = find<QComboBox>(s, "RunModePicker");
  picker->setFocus(Qt::TabFocusReason);
  QTest::keyClick(picker, Qt::Key_Down);
  ASSERT_EQ(host.mode(), RuntimeMode::developer);
  button(s, "SettingsCancel")->click();
  ASSERT_TRUE(closed(s));
  EXPECT_EQ(loginItem.current, ServiceStatus::enabled);
  EXPECT_EQ(host.mode(), RuntimeMode::developer);
}

// -- Unlink -----------------------------------------------------------------------

TEST_F(SettingsSheetTest, UnlinkClosesOnSuccessAndKeepsTheRowOnAnHTTPError) {
  backend = std::make_unique<talvo::testing::FakeBackend>();
  const std::string path = std::string("/api/v1/desktop/") + kHostID;
  talvo::testing::ScriptedAnswer failed;
  failed.status = 500;
  backend->answerOnce("DELETE", path, failed);
  talvo::testing::ScriptedAnswer ok;
  ok.status = 204;
  ok.body = "";
  backend->answer("DELETE", path, ok);

  auto& s = shown(sheet(Tab::account));
  ASSERT_EQ(find<QLabel>(s, "LinkedUserID")->text(), QStringLiteral("user-1"));
  button(s, "UnlinkButton")->click();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return notice(s).has_value(); }));
  EXPECT_EQ(notice(s), QStringLiteral("Talvo returned HTTP 500."));
  EXPECT_FALSE(closed(s));
  EXPECT_TRUE(find(s, "LinkedAccountSection")->isVisible());

  button(s, "UnlinkButton")->click();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return closed(s); }));
  EXPECT_EQ(s.result(), QDialog::Accepted);
  EXPECT_EQ(backend->requests("DELETE", path).size(), 2u);
}

TEST_F(SettingsSheetTest, AnUnlinkWaitingForTheBackendOffersNoSaveMeanwhile) {
  backend = std::make_unique<talvo::testing::FakeBackend>();
  const std::string path = std::string("/api/v1/desktop/") + kHostID;
  backend->answer("DELETE", path, talvo::testing::answer(204, "", 300ms));

  auto& s = shown(sheet(Tab::account));
  button(s, "UnlinkButton")->click();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !backend->requests("DELETE", path).empty(); }));
  type(s, "TokenField", "token-2");
  EXPECT_FALSE(button(s, "SettingsSave")->isEnabled());
  EXPECT_FALSE(button(s, "UnlinkButton")->isEnabled());
  button(s, "SettingsSave")->click();
  QTest::keyClick(&s, Qt::Key_Return);

  ASSERT_TRUE(kit::testing::waitUntil([&] { return closed(s); }));
  EXPECT_THAT(saves, IsEmpty());
  EXPECT_EQ(backend->requests("DELETE", path).size(), 1u);
}

// A screen reader hears what Unlink ends: the saved account, whatever the draft says.
TEST_F(SettingsSheetTest, UnlinkSaysWhichAccountItUnlinks) {
  auto& s = shown(sheet(Tab::account));
  type(s, "UserIDField", "someone-else");
  QAccessibleInterface* unlink = QAccessible::queryAccessibleInterface(button(s, "UnlinkButton"));
  ASSERT_NE(unlink, nullptr);
  EXPECT_EQ(unlink->text(QAccessible::Name), QStringLiteral("Unlink"));
  EXPECT_EQ(unlink->text(QAccessible::Description), QStringLiteral("Unlinks this Mac from the account user-1"));
}

TEST_F(SettingsSheetTest, AnIncompleteSavedLinkShowsOnlyManualSignIn) {
  auto& s = shown(sheet(Tab::account, linked(), Credentials{"https://talvo.example", "user-1", ""}));
  EXPECT_EQ(find(s, "LinkedAccountSection"), nullptr);
  EXPECT_TRUE(find(s, "ManualSignInSection")->isVisible());
  EXPECT_EQ(find<QLineEdit>(s, "TokenField")->echoMode(), QLineEdit::Password);
  // The linked row shows the saved user, not the draft.
  auto& linkedSheet = shown(sheet(Tab::account));
  type(linkedSheet, "UserIDField", "someone-else");
  EXPECT_EQ(find<QLabel>(linkedSheet, "LinkedUserID")->text(), QStringLiteral("user-1"));
}

// -- Pictures ---------------------------------------------------------------------

struct ShotCase {
  Tab tab;
  RuntimeMode mode;
  bool dark;
};

class SettingsSheetSnapshotTest : public SettingsSheetTest, public ::testing::WithParamInterface<ShotCase> {};

TEST_P(SettingsSheetSnapshotTest, RendersEveryTab) {
  const ShotCase c = GetParam();
  testing::ScopedAppearance appearance{c.dark};
  appearance.appearance.set(c.dark, false, true);
  backend = std::make_unique<talvo::testing::FakeBackend>();
  talvo::testing::ScriptedAnswer usage;
  usage.body =
      R"({"usage":[{"provider":"claude","window":"5h","used_percent":38,"stale":false,"as_of":"2026-03-01T12:00:00Z",)"
      R"("resets_at":"2026-03-01T15:00:00Z"},{"provider":"claude","window":"7d","used_percent":71,"stale":false,)"
      R"("as_of":"2026-03-01T12:00:00Z","resets_at":"2026-03-05T00:00:00Z"}]})";
  backend->answer("GET", "/api/v1/usage", usage);
  talvo::testing::ScriptedAnswer spend;
  spend.body =
      R"({"week_pct":42,"spend":{"period_start":"2026-03-01T00:00:00Z","period_end":"2026-04-01T00:00:00Z",)"
      R"("total_usd":12.5,"by_category":[{"category":"Speech","usd":9.25,"count":31},)"
      R"({"category":"Transcription","usd":3.25,"count":12}]}})";
  backend->answer("GET", "/api/v1/account/usage", spend);

  claudeHost.setClaudePath("/home/someone/.local/bin/claude");
  statusOutput = R"({"loggedIn": true, "authMethod": "claude.ai", "email": "ada@lovelace.example", "subscriptionType": "max"})";
  runTask(account.refresh());
  loginItem.current = ServiceStatus::requiresApproval;

  auto& host = linked();
  if (c.mode == RuntimeMode::developer) {
    host.setMode(RuntimeMode::developer);
    kit::testing::waitUntil([&] { return !host.isResolving(); });
  }
  auto& s = sheet(c.tab, host, Credentials{backend->url(), "user-1", "token-1"});
  s.show();
  if (c.tab == Tab::usage) {
    kit::testing::waitUntil([&] { return !s.findChildren<kit::PlanUsageSection*>().isEmpty(); }, 5s);
  }
  settle();
  const QString name = QStringLiteral("SettingsSheet-") + SettingsSheet::title(c.tab) +
                       (c.mode == RuntimeMode::bundled ? QStringLiteral("-bundled") : QStringLiteral("-developer")) +
                       (c.dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
  const ViewSnapshot shot = ViewSnapshot::take(s, name);
  EXPECT_THAT(shot.problems, IsEmpty());
  EXPECT_EQ(shot.size, s.targetSize());
  const QStringList shown = texts(s);
  EXPECT_THAT(shown, Contains(QStringLiteral("Settings")));
  EXPECT_THAT(shown, Contains(QStringLiteral("Save")));
  EXPECT_THAT(shown, Contains(QStringLiteral("Cancel")));
  // The footer lies inside the sheet.
  QWidget* footer = find(s, "SettingsFooter");
  EXPECT_LE(footer->geometry().bottom(), s.height());
  EXPECT_GE(footer->height(), 60);

  // Read off the picture: link text 4.5:1, a control's outline 3:1.
  const QImage picture(shot.path);
  EXPECT_THAT(testing::faintLinks(picture, s), IsEmpty());
  if (c.tab != Tab::runtime) return;
  EXPECT_GE(testing::textContrast(picture, s, *button(s, "RescanTools")), 4.5);
  if (c.mode != RuntimeMode::bundled) return;  // the switches and a scrolled form show in this mode
  bool sawUnchecked = false;
  for (QCheckBox* box : s.findChildren<QCheckBox*>()) {
    if (!box->isVisible() || box->isChecked()) continue;
    sawUnchecked = true;
    EXPECT_GE(testing::checkBoxContrast(picture, s, *box), 3) << box->accessibleName().toStdString();
  }
  EXPECT_TRUE(sawUnchecked);
  const QScrollBar* bar = find<QScrollArea>(s, "SettingsForm")->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_GE(testing::handleContrast(picture, s, *bar), 3);
}

std::vector<ShotCase> shotCases() {
  std::vector<ShotCase> cases;
  for (Tab tab : SettingsSheet::allTabs) {
    for (RuntimeMode mode : runtime::allRuntimeModes) {
      for (bool dark : {false, true}) cases.push_back({tab, mode, dark});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tabs, SettingsSheetSnapshotTest, ::testing::ValuesIn(shotCases()),
                         [](const ::testing::TestParamInfo<ShotCase>& info) {
                           return SettingsSheet::title(info.param.tab).toStdString() +
                                  (info.param.mode == RuntimeMode::bundled ? "Bundled" : "Developer") +
                                  (info.param.dark ? "Dark" : "Light");
                         });

}  // namespace
}  // namespace talvo::mac
