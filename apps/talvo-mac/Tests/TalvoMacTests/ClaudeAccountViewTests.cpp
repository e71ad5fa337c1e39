// The Claude Code account block and its sign-in progress, rendered with
// realistic data at settings width in both appearances. Look at the PNGs in
// build/<preset>/snapshots/ClaudeAccountView-*.png.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AccessibleTestSupport.h"
#include "AppTest.h"
#include "KitTestSupport.h"
#include "StyleTestSupport.h"
#include "TabCycle.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Setup/ClaudeAccountView.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SharedSpeaker.h"
#include "TalvoMacTestSupport/Host/FakeClaudeAccountHost.h"
#include "TalvoMacTestSupport/Host/FakeClaudeSignInProcess.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"
#include "TalvoPlatform/Iso8601.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using kit::testing::runTask;
using testing::ViewSnapshot;

// Runs a real ClaudeAccountModel against a fake host, scripted command answers and fake sign-in
// processes, so a test decides what each command prints and when a sign-in writes or exits. Tests
// bring the model into a state, build a view on it and read the view's widgets.
class ClaudeAccountViewFixture : public testing::AppTest {
 protected:
  FakeClaudeAccountHost host;
  // Shared by the model, the views and signedIn(), so an expiry is judged against the same now it
  // was computed from. No test here moves it, which keeps limits exact to the second.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // What each command other than --version prints. It starts as signed out, and signedIn()
  // replaces it.
  std::string statusOutput = R"({"loggedIn": false})";
  // One entry for each sign-in process the model asks for, oldest first, so back() is the latest.
  // It is empty until a started sign-in has got that far, and back() must not be called before
  // then.
  std::vector<std::shared_ptr<FakeClaudeSignInProcess>> processes;
  FakeOpener opener;
  // Declared after the members its arguments and callbacks use, so it is built last and destroyed
  // first, while they still exist.
  ClaudeAccountModel model{host, [this](runtime::RuntimeCommand command) { return answer(std::move(command)); },
                           [this](const std::string&) {
                             // The test keeps a share of the process it hands over, to write its
                             // output, end it and read what was sent to it.
                             processes.push_back(std::make_shared<FakeClaudeSignInProcess>());
                             return std::shared_ptr<ClaudeSignInProcess>(processes.back());
                           },
                           clock};

  // The command is taken by value so that it lives in the coroutine's frame, not in a caller that
  // may have moved on.
  QCoro::Task<std::string> answer(runtime::RuntimeCommand command) {
    if (command.arguments.front() == "--version") co_return std::string("1.0.42 (Claude Code)");
    std::string output = statusOutput;  // co_return of a member would move out of it
    co_return output;
  }

  // Puts the model in a signed-in state through the same JSON status it would read from the
  // command. An empty subscription or a missing expiry leaves its key out altogether:
  // signedIn("free", std::nullopt) gives a subscriptionType and no loginExpiresAt. The refresh has
  // finished on return, so a view can be built at once.
  void signedIn(const std::string& subscription, std::optional<std::chrono::seconds> expiresIn) {
    host.setClaudePath("/home/someone/.local/bin/claude");
    // The object stays open here; its closing brace is added once the optional keys are in.
    std::string json = R"({"loggedIn": true, "authMethod": "claude.ai", "email": "ada@lovelace.example")";
    if (!subscription.empty()) json += R"(, "subscriptionType": ")" + subscription + "\"";
    if (expiresIn) json += R"(, "loginExpiresAt": ")" + platform::formatIso8601(clock->now() + *expiresIn) + "\"";
    statusOutput = json + "}";
    runTask(model.refresh());
  }

  // Work run from the event loop can queue more work, so one pass may not reach the end of a
  // chain. Three passes of no length cover the short chains here; anything that takes longer goes
  // through waitUntil.
  static void settle() {
    for (int i = 0; i < 3; ++i) kit::testing::spinEventLoop(0ms);
  }

  // A waiting sign-in's sleeps end once it stops: let them, or their frames leak.
  void TearDown() override {
    // There may be no sign-in at all. Cancelling comes before settling, so the ended sleeps resume
    // while the model and clock are still alive.
    if (model.signIn()) model.signIn()->cancel();
    settle();
  }

  /// Visible texts of labels, buttons and notices inside the view.
  static QStringList texts(QWidget& view) {
    // Labels come first and then buttons, whatever their place on screen, so callers look for a
    // text and not for an order. isVisibleTo asks whether a widget would show if the view did, so
    // this also works on a view that was never shown.
    QStringList found;
    for (auto* label : view.findChildren<QLabel*>()) {
      if (label->isVisibleTo(&view) && !label->text().isEmpty()) found << label->text();
    }
    for (auto* button : view.findChildren<QAbstractButton*>()) {
      if (button->isVisibleTo(&view)) found << button->text();
    }
    return found;
  }

  // The title must match exactly, ellipsis included. Null means that no such button would show,
  // which some tests use as the expected answer.
  static QPushButton* button(QWidget& view, const QString& title) {
    for (auto* candidate : view.findChildren<QPushButton*>()) {
      if (candidate->isVisibleTo(&view) && candidate->text() == title) return candidate;
    }
    return nullptr;
  }
};

/// Lays the block out as the settings section does: a margin and room below.
struct Pane {
  // Adding the block to the layout makes this widget its parent, so the pane deletes it. A block
  // on the heap can be left to that; one on the stack must be taken out first, as shoot() does.
  QWidget widget;
  explicit Pane(QWidget* block) {
    auto* layout = new QVBoxLayout(&widget);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(block);
    layout->addStretch(1);
  }
};

// Each test runs once per appearance; the parameter is true for dark.
class ClaudeAccountViewSnapshotTest : public ClaudeAccountViewFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Set while the fixture is constructed, so the views a test builds start out in the run's
  // appearance.
  testing::ScopedAppearance appearance{GetParam()};
  // The appearance is part of the name, so the two runs don't overwrite each other's picture:
  // "code" gives ClaudeAccountView-code-light and ClaudeAccountView-code-dark.
  QString name(const char* which) const {
    return QStringLiteral("ClaudeAccountView-") + QLatin1String(which) + (GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light"));
  }
  ViewSnapshot shoot(QWidget& view, const char* which, int height = 300) {
    Pane pane(&view);
    ViewSnapshot shot = ViewSnapshot::take(pane.widget, name(which), QSize(420, height));
    // The view belongs to the caller's stack. Left in the pane it would be deleted with it, and
    // then destroyed again at the end of the test. Detaching hides it, but texts() and button()
    // still work.
    view.setParent(nullptr);
    return shot;
  }
};

TEST_P(ClaudeAccountViewSnapshotTest, InstallFailureWithDetails) {
  host.installError = "curl: (6) Could not resolve host: downloads.claude.example\nThe installer exited with status 1.";
  // The failure is already there when the view is built, so the view has to show it from the
  // model's state and not from a change it hears of.
  runTask(model.install());
  ClaudeAccountView view(model, opener, clock);
  auto* details = view.findChild<kit::DisclosureGroup*>();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->title(), QStringLiteral("Details"));
  EXPECT_THAT(texts(view), Not(Contains(QString::fromStdString(*host.installError))));  // collapsed at first
  // Opened before the picture is taken, so that the installer's output is in the PNG and counts as
  // visible in the texts below.
  details->setExpanded(true);
  const ViewSnapshot shot = shoot(view, "install-failed", 340);
  EXPECT_THAT(shot.problems, IsEmpty());
  const QStringList shown = texts(view);
  EXPECT_THAT(shown, Contains(QStringLiteral("Not installed")));
  EXPECT_THAT(shown, Contains(QStringLiteral("Retry")));
  EXPECT_THAT(shown, Contains(QString::fromStdString(*host.installError)));
  auto* notice = view.findChild<InlineNotice*>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), QStringLiteral("Claude Code didn’t install. Check your internet connection, then try again."));
  // The visible word doesn't say what is retried, so the accessible name does.
  EXPECT_EQ(button(view, QStringLiteral("Retry"))->accessibleName(), QStringLiteral("Retry installing Claude Code"));
}

TEST_P(ClaudeAccountViewSnapshotTest, FailedSignIn) {
  host.setClaudePath("/home/someone/.local/bin/claude");
  runTask(model.refresh());
  model.startSignIn();
  // Lets the sign-in get as far as creating its process; until then processes is empty.
  settle();
  // statusOutput still says signed out, so the exit code and the status agree that the sign-in
  // failed.
  processes.back()->finish(1);
  // The exit counts once Claude Code's status, asked on the runtime worker, has answered.
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !model.signIn()->isWaiting(); }));
  ClaudeAccountView view(model, opener, clock);
  const ViewSnapshot shot = shoot(view, "sign-in-failed");
  EXPECT_THAT(shot.problems, IsEmpty());
  EXPECT_THAT(texts(view), Contains(QStringLiteral("Installed · signed out")));
  auto* notice = view.findChild<InlineNotice*>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(),
            QStringLiteral("Claude Code couldn't sign you in. Try again, and finish the steps in your browser."));
  EXPECT_EQ(button(view, QStringLiteral("Sign in…"))->accessibleName(), QStringLiteral("Sign in with your Claude account"));
}

TEST_P(ClaudeAccountViewSnapshotTest, FreePlanExpiringInTwoDays) {
  // 48 hours is inside the three-day limit and the plan is free, so both notices are due at once.
  signedIn("free", 48h);
  ClaudeAccountView view(model, opener, clock);
  const ViewSnapshot shot = shoot(view, "free-expiring", 360);
  EXPECT_THAT(shot.problems, IsEmpty());
  QStringList notices;
  for (auto* notice : view.findChildren<InlineNotice*>()) notices << notice->text();
  // The order counts here: the expiry comes before the plan.
  EXPECT_THAT(notices, ::testing::ElementsAre(
                           QStringLiteral("Your Claude sign-in expires in 2 days. Sign in again to keep Talvo working."),
                           QStringLiteral("Talvo’s Mac agent needs a paid Claude plan.")));
  const QStringList shown = texts(view);
  EXPECT_THAT(shown, Contains(QStringLiteral("ada@lovelace.example")));
  EXPECT_THAT(shown, Contains(QStringLiteral("Free")));
  auto* upgrade = button(view, QStringLiteral("Upgrade your Claude plan"));
  ASSERT_NE(upgrade, nullptr);
  // The click ends in the fake opener, which records the address, so no browser starts.
  upgrade->click();
  EXPECT_THAT(opener.openedUrls, ::testing::ElementsAre(ClaudeAccountView::upgradeURL()));
  EXPECT_EQ(ClaudeAccountView::upgradeURL().scheme(), QStringLiteral("https"));
  EXPECT_EQ(ClaudeAccountView::upgradeURL().path(), QStringLiteral("/upgrade"));
}

TEST_P(ClaudeAccountViewSnapshotTest, SignInWaitingForACode) {
  host.setClaudePath("/home/someone/.local/bin/claude");
  runTask(model.refresh());
  model.startSignIn();
  settle();
  // The link is wrapped in terminal codes for underlining, which must not end up in the address
  // opened below. The prompt has no line end, so it has to be noticed in an unfinished line.
  processes.back()->write(
      "Visit \x1B[4mhttps://claude.example/oauth/authorize?code=true&state=Zx81\x1B[0m\nPaste your code here > ");
  ClaudeAccountView view(model, opener, clock);
  auto* field = view.findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  // A first code was refused; the program's sentence shows under the field.
  model.signIn()->submit("F3kq29xb");
  processes.back()->write("That doesn't look like the full code. Copy all of it, including the # in the middle.\n");
  // Set after the refusal, because a refused code is put back into the field and would replace
  // text typed earlier.
  field->setText(QStringLiteral("F3kq#29xb"));
  const ViewSnapshot shot = shoot(view, "code", 260);
  EXPECT_THAT(shot.problems, IsEmpty());
  const QStringList shown = texts(view);
  EXPECT_THAT(shown, Contains(QStringLiteral("Browser didn’t open?")));
  EXPECT_THAT(shown, Contains(QStringLiteral("Open sign-in page")));
  EXPECT_THAT(shown, Contains(QStringLiteral("If the page shows a code, paste it here.")));
  EXPECT_THAT(shown, Contains(QStringLiteral(
                         "That doesn't look like the full code. Copy all of it, including the # in the middle.")));
  button(view, QStringLiteral("Open sign-in page"))->click();
  EXPECT_THAT(opener.openedUrls,
              ::testing::ElementsAre(QUrl(QStringLiteral("https://claude.example/oauth/authorize?code=true&state=Zx81"))));
  // The phase and the rows are checked straight after the click, with no event loop pass between,
  // so cancelling has to take effect at once.
  button(view, QStringLiteral("Cancel"))->click();
  EXPECT_EQ(model.signIn()->phase(), ClaudeSignInDriver::Phase::cancelled());
  EXPECT_THAT(texts(view), Contains(QStringLiteral("Installed · signed out")));
  EXPECT_EQ(view.findChild<InlineNotice*>(), nullptr);  // a cancel leaves no notice
}

INSTANTIATE_TEST_SUITE_P(Appearances, ClaudeAccountViewSnapshotTest, ::testing::Bool());

// Googletest doesn't allow TEST_F and TEST_P in one suite, so the tests that need only one
// appearance have their own.
class ClaudeAccountViewTest : public ClaudeAccountViewFixture {};

// Checks both sides of each limit. Three days are 259,200 seconds: exactly that far ahead gives no
// notice, while one second less does, and is rounded down to 2 days. Zero seconds ahead already
// counts as expired.
TEST_F(ClaudeAccountViewTest, ExpiryNoticeByDistanceFromNow) {
  struct Case {
    std::chrono::seconds ahead;
    std::optional<QString> notice;
    // Whether "Sign in again…" is emphasised, which is expected only once the sign-in has expired.
    bool prominent;
  };
  const Case cases[] = {
      {0s, QStringLiteral("Your Claude sign-in has expired. Sign in again so Talvo can keep working."), true},
      {-3600s, QStringLiteral("Your Claude sign-in has expired. Sign in again so Talvo can keep working."), true},
      {259'199s, QStringLiteral("Your Claude sign-in expires in 2 days. Sign in again to keep Talvo working."), false},
      {259'200s, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A paid plan keeps the plan notice away, so the number of notices below depends on the expiry
    // alone.
    signedIn("max", c.ahead);
    ClaudeAccountView view(model, opener, clock);
    const auto notices = view.findChildren<InlineNotice*>();
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1) << c.ahead.count();
      EXPECT_EQ(notices.front()->text(), *c.notice);
    } else {
      EXPECT_TRUE(notices.isEmpty()) << c.ahead.count();
    }
    // The row with the expiry shows in every case, with or without a notice.
    EXPECT_EQ(texts(view).contains(QStringLiteral("Sign-in expires")), true);
    auto* again = button(view, QStringLiteral("Sign in again…"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->property("talvoProminent").toBool(), c.prominent) << c.ahead.count();
  }
}

// A link nothing opened, at once or later, says so under the rows; a click that opens clears it.
TEST_F(ClaudeAccountViewTest, ALinkNothingOpenedIsNamedUnderTheRows) {
  // Clicks the link twice, first with an opener that fails and then with one that works, and
  // returns what the notice said after the first click. An empty string means that no visible
  // notice appeared.
  const auto sayAfterClicking = [&](ClaudeAccountView& view, const QString& title, bool later) {
    // Exactly one kind of failure is on: either the opener refuses during the click, or it reports
    // the failure when failPending() is called.
    opener.noUrlHandler = !later;
    opener.failsLater = later;
    QPushButton* link = button(view, title);
    if (!link) {
      ADD_FAILURE() << "no link " << title.toStdString();
      return QString();
    }
    link->click();
    if (later) {
      // Until the opener has reported back, nothing has failed and nothing may be said.
      EXPECT_EQ(view.findChild<InlineNotice*>(QStringLiteral("NothingOpened")), nullptr);
      opener.failPending();
    }
    auto* notice = view.findChild<InlineNotice*>(QStringLiteral("NothingOpened"));
    const QString said = notice && notice->isVisibleTo(&view) ? notice->text() : QString();
    opener.noUrlHandler = false;
    opener.failsLater = false;
    link->click();
    // The notice must be gone from the view, not just hidden, since findChild finds hidden
    // children too.
    EXPECT_EQ(view.findChild<InlineNotice*>(QStringLiteral("NothingOpened")), nullptr);
    return said;
  };

  signedIn("free", std::nullopt);
  for (const bool later : {false, true}) {
    // A new view for each round, so a notice left from the round before can't be mistaken for this
    // one's.
    ClaudeAccountView view(model, opener, clock);
    EXPECT_EQ(sayAfterClicking(view, QStringLiteral("Upgrade your Claude plan"), later),
              QStringLiteral("Nothing could open “") + ClaudeAccountView::upgradeURL().toString() +
                  QStringLiteral("”."))
        << later;
  }

  // The second half repeats the check for the sign-in link, which exists only once the process has
  // printed its address.
  model.startSignIn();
  settle();
  processes.back()->write("Visit https://claude.example/oauth/authorize?code=true&state=Zx81\nPaste your code here > ");
  settle();
  for (const bool later : {false, true}) {
    ClaudeAccountView view(model, opener, clock);
    EXPECT_EQ(sayAfterClicking(view, QStringLiteral("Open sign-in page"), later),
              QStringLiteral("Nothing could open “https://claude.example/oauth/authorize?code=true&state=Zx81”."))
        << later;
  }
}

TEST_F(ClaudeAccountViewTest, PaidPlanNoticeOnlyForFreeOrUnknown) {
  // An empty subscription leaves the key out of the status, which stands for an unknown plan: it
  // gets the upgrade link and the text "No plan". "FrEe" shows that case doesn't matter.
  const std::pair<std::string, bool> cases[] = {{"free", true}, {"FrEe", true}, {"", true}, {"pro", false},
                                                {"team", false}};
  for (const auto& [subscription, shown] : cases) {
    signedIn(subscription, std::nullopt);
    ClaudeAccountView view(model, opener, clock);
    EXPECT_EQ(button(view, QStringLiteral("Upgrade your Claude plan")) != nullptr, shown) << subscription;
    EXPECT_EQ(texts(view).contains(QStringLiteral("No plan")), subscription.empty()) << subscription;
  }
}

TEST_F(ClaudeAccountViewTest, InstallRowsComeFirstAndFollowTheHost) {
  host.setClaudePath("/home/someone/.local/bin/claude");
  runTask(model.refresh());
  model.startSignIn();
  settle();
  ClaudeAccountView view(model, opener, clock);
  EXPECT_NE(view.findChild<ClaudeSignInProgress*>(), nullptr);
  // There is no refresh after this, so the existing view has to follow the host's own change and
  // let the install rows win over the waiting sign-in.
  host.setClaudePath(std::nullopt);  // Claude Code vanished while the sign-in waits
  EXPECT_THAT(texts(view), Contains(QStringLiteral("Not installed")));
  auto* install = button(view, QStringLiteral("Install Claude Code"));
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(install->isEnabled());
  // Either flag alone must grey the button. The same pointer is used throughout, so these changes
  // must update the button in place; rebuilding the rows would leave it dangling.
  host.setBusy(false, true);
  EXPECT_FALSE(install->isEnabled());
  host.setBusy(true, false);
  EXPECT_FALSE(install->isEnabled());
  host.setBusy(false, false);
  EXPECT_TRUE(install->isEnabled());
}

TEST_F(ClaudeAccountViewTest, CodeFieldReturnSubmitsEvenBlankAndEmpties) {
  host.setClaudePath("/home/someone/.local/bin/claude");
  runTask(model.refresh());
  model.startSignIn();
  settle();
  processes.back()->write("Paste code: ");
  ClaudeAccountView view(model, opener, clock);
  view.show();
  auto* field = view.findChild<QLineEdit*>();
  auto* send = button(view, QStringLiteral("Continue"));
  ASSERT_NE(field, nullptr);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->accessibleName(), QStringLiteral("Send the sign-in code to Claude Code"));
  // Blanks alone don't enable Continue, but Return still works in the field: it empties it and
  // sends nothing to the process.
  field->setText(QStringLiteral("   "));
  EXPECT_FALSE(send->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(field->text(), QString());
  EXPECT_THAT(processes.back()->sent, IsEmpty());
  field->setText(QStringLiteral(" ab-12 "));
  EXPECT_TRUE(send->isEnabled());
  // Unrelated changes leave the typed code alone.
  host.setBusy(true, false);
  EXPECT_EQ(field->text(), QStringLiteral(" ab-12 "));
  send->click();
  EXPECT_EQ(field->text(), QString());
  // The spaces around the code are trimmed and a line end is added, so " ab-12 " goes out as
  // "ab-12" and a newline. The blank attempt left no entry.
  EXPECT_THAT(processes.back()->sent, ::testing::ElementsAre("ab-12\n"));
}

// A refused code: the program's sentence shows under the field, is said (once,
// where the user is, though another window shows the sign-in too), and Tab
// reaches it after the field; the code comes back into the field to be
// mended. The sentence stays until the next code.
TEST_F(ClaudeAccountViewTest, ARefusedCodeIsSaidAndComesBackToTheField) {
  host.setClaudePath("/home/someone/.local/bin/claude");
  runTask(model.refresh());
  model.startSignIn();
  settle();
  processes.back()->write("Paste code here if prompted > ");
  // The one behind comes first: what it would say is due first.
  Pane behind(new ClaudeAccountView(model, opener, clock));
  behind.widget.show();
  // On the heap, because the pane deletes it.
  auto* view = new ClaudeAccountView(model, opener, clock);
  Pane pane(view);
  pane.widget.show();
  pane.widget.activateWindow();
  // Activation is asynchronous, and keyboard focus needs an active window, so the test stops here
  // if the window never gets it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&pane.widget));
  auto* field = view->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  // Gives the text of the first notice on screen, or an empty string. Hidden notices are skipped,
  // so one that is kept but not shown doesn't count.
  const auto notice = [&]() -> QString {
    for (auto* shown : view->findChildren<InlineNotice*>())
      if (shown->isVisible()) return shown->text();
    return {};
  };
  const QString refusal =
      QStringLiteral("That doesn't look like the full code. Copy all of it, including the # in the middle.");
  // Text before the code is sent is not its answer.
  processes.back()->write(refusal.toStdString() + "\n");
  EXPECT_EQ(notice(), QString());

  field->setFocus(Qt::TabFocusReason);
  QTest::keyClicks(field, QStringLiteral("abc"));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(field->text(), QString());
  EXPECT_THAT(processes.back()->sent, ::testing::ElementsAre("abc\n"));
  // The colour codes around the sentence must not reach the notice, which is compared with the
  // plain text.
  processes.back()->write("\x1B[31m" + refusal.toStdString() + "\x1B[0m\n");
  EXPECT_EQ(notice(), refusal);
  // A refusal doesn't end the sign-in; the same process waits for the next code.
  EXPECT_TRUE(model.signIn()->isWaiting());
  // Return emptied the field, so this text was put back by the refusal.
  EXPECT_EQ(field->text(), QStringLiteral("abc"));
  EXPECT_TRUE(kit::testing::waitUntil([&] { return testing::announcementIn(&pane.widget) == refusal; }))
      << testing::announcementIn(&pane.widget).toStdString();
  // Read only after the front window has spoken. The other view's turn would have come earlier, so
  // silence here means it chose not to speak.
  EXPECT_EQ(testing::announcementIn(&behind.widget), QString());
  // The walk starts at the field, which is stop 0. Continue can be stop 1 only because the
  // restored code enables it, and the sentence follows as stop 2.
  const testing::TabCycle cycle = testing::walkTabCycle(field);
  EXPECT_THAT(cycle.problems, IsEmpty());
  ASSERT_GE(cycle.stops.size(), 3u);
  EXPECT_EQ(cycle.stops[1], button(*view, QStringLiteral("Continue")));
  // The name is read through the accessibility interface because that is what a screen reader
  // gets.
  QAccessibleInterface* third = QAccessible::queryAccessibleInterface(cycle.stops[2].data());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->text(QAccessible::Name), refusal);

  // Mended and sent again: taken, the sentence goes.
  field->setFocus(Qt::TabFocusReason);
  // Focus given with the Tab reason selects the whole text, and typing would replace it. End drops
  // the selection, so "#def" is added to "abc".
  QTest::keyClick(field, Qt::Key_End);
  QTest::keyClicks(field, QStringLiteral("#def"));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(notice(), QString());
  EXPECT_THAT(processes.back()->sent, ::testing::ElementsAre("abc\n", "abc#def\n"));
}

// An installation that fails is said where it shows, once: by the block,
// unless its window says the host's results already (Settings, whose notice
// line shows the installer's own failure). Its button greys while it runs:
// the line saying so holds the keyboard, then Retry has it, and Tab reaches
// the sentence.
TEST_F(ClaudeAccountViewTest, AFailedInstallIsSaidOnceAndLeavesTheKeyboardOnRetry) {
  struct Case {
    const char* name;
    bool windowSaysHostResults;
  };
  const QString sentence = QStringLiteral("Claude Code didn’t install. Check your internet connection, then try again.");
  for (const Case c : {Case{"alone", false}, Case{"in a window that says the host's results", true}}) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Exists only in the second case. Declared after the window, so it is destroyed before it.
    std::optional<SharedSpeaker> hostResults;
    if (c.windowSaysHostResults) hostResults.emplace(&window, &host);
    auto* view = new ClaudeAccountView(model, opener, clock, &host);
    layout->addWidget(view);
    // What Qt would hand the keyboard on to.
    layout->addWidget(new QPushButton(QStringLiteral("After")));
    window.resize(420, 480);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // One announcement is made and waited for before the recorder starts, so that it stays out of
    // the recorded list.
    kit::announce(&window, QStringLiteral("start of the check"));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !testing::announcementIn(&window).isEmpty(); }));
    testing::AnnouncementRecorder said(&window);

    // Holds the installation open until finish(), so the state in between can be checked for as
    // long as needed.
    QPromise<void> installer;
    installer.start();
    host.installHeld = installer.future();
    host.installError = "curl: (6) Could not resolve host: downloads.claude.example";
    // The first attempt's failure stays until the next: its button reads Retry then.
    QPushButton* install = button(*view, QStringLiteral("Install Claude Code"));
    if (install == nullptr) install = button(*view, QStringLiteral("Retry"));
    ASSERT_NE(install, nullptr);
    install->setFocus(Qt::TabFocusReason);
    // Without a widget, QTest sends the key to the one with focus, so this also proves that the
    // button really had the keyboard.
    QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Space);
    settle();
    ASSERT_TRUE(model.installing());
    // A disabled button can't keep the focus. It must have gone to the progress line and not on to
    // the "After" button.
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->accessibleName(), QStringLiteral("Installing Claude Code from Anthropic…"));
    installer.finish();
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !model.installing(); }));
    settle();
    EXPECT_EQ(QApplication::focusWidget(), button(*view, QStringLiteral("Retry")));
    // The block shows something else under the same failure: nothing new to say.
    host.setBusy(false, true);
    host.setBusy(false, false);
    // Marks the end of the recording. Once it has been heard, a second announcement of the failure
    // would be in the list too, so the exact comparisons below prove that it was said once or not
    // at all.
    kit::announce(&window, QStringLiteral("end of the check"));
    ASSERT_TRUE(kit::testing::waitUntil([&] { return said.said.contains(QStringLiteral("end of the check")); }));
    if (c.windowSaysHostResults) {
      EXPECT_THAT(said.said, ::testing::ElementsAre(QStringLiteral("end of the check")));
    } else {
      EXPECT_THAT(said.said, ::testing::ElementsAre(sentence, QStringLiteral("end of the check")));
    }
    const testing::TabCycle cycle = testing::walkTabCycle(button(*view, QStringLiteral("Retry")));
    EXPECT_THAT(testing::spokenStops(cycle), Contains(sentence));
    // The host is put back for the next round, but the model is shared and keeps its failure,
    // which is why the button may already read Retry then.
    host.installHeld.reset();
    host.installError.reset();
    host.setLastError(std::nullopt);
  }
}

// Tab goes through the block as it shows, top to bottom, in its place
// between what comes before and after it, also once its rows are rebuilt and
// the sign-in's link comes late.
TEST_F(ClaudeAccountViewTest, TabFollowsTheBlockFromTopToBottom) {
  host.setClaudePath("/home/someone/.local/bin/claude");
  runTask(model.refresh());
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // These two buttons show where the block's stops must lie in the window's order.
  auto* before = new QPushButton(QStringLiteral("Before"));
  auto* view = new ClaudeAccountView(model, opener, clock);
  auto* after = new QPushButton(QStringLiteral("After"));
  layout->addWidget(before);
  layout->addWidget(view);
  layout->addWidget(after);
  window.resize(420, 480);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  QPushButton* signIn = button(*view, QStringLiteral("Sign in…"));
  ASSERT_NE(signIn, nullptr);
  signIn->setFocus(Qt::TabFocusReason);
  // Pressed from the keyboard, so the rows are rebuilt while the focus is inside them.
  QTest::keyClick(signIn, Qt::Key_Space);
  settle();
  ASSERT_NE(view->findChild<ClaudeSignInProgress*>(), nullptr);
  // Written after the progress rows exist, so the link's button joins them late and still has to
  // come before the code field.
  processes.back()->write("Visit https://claude.example/oauth/authorize?code=true&state=Zx81\nPaste your code here > ");
  settle();

  const testing::TabCycle cycle = testing::walkTabCycle(before);
  EXPECT_THAT(cycle.problems, IsEmpty());
  std::vector<QWidget*> reached;
  for (const auto& stop : cycle.stops) reached.push_back(stop.data());
  // Continue waits for a code.
  const std::vector<QWidget*> expected{before, button(*view, QStringLiteral("Open sign-in page")),
                                       view->findChild<QLineEdit*>(), button(*view, QStringLiteral("Cancel")), after};
  // The exact list also catches extra stops. On a mismatch the names of the stops are printed.
  EXPECT_EQ(reached, expected) << testing::stopNames(cycle).join(QStringLiteral(", ")).toStdString();
}

}  // namespace
}  // namespace talvo::mac
