/*
 * Drives the pairing screen with scripted backend answers and a clock moved by hand, then reads
 * back what a user would see or hear. A test queues an answer, shows the view, advances the clock
 * by two seconds to bring on a poll, and waits for the model or the visible widgets to change.
 * Before checking that no further request was made, the tests let pending answers be taken in,
 * since a late one could still change the count. The last test puts the same screen into the whole
 * guide and walks it by keyboard.
 */
#include <QApplication>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QtTest/qtestspontaneevent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../AccessibleTestSupport.h"
#include "../TabCycle.h"
#include "DesktopLinkTestSupport.h"
#include "TalvoMac/Setup/DesktopLinkView.h"
#include "TalvoMac/Setup/SetupView.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMacTestSupport/Platform/FakeLoginItem.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
using testing::answer;
using testing::kPairCodes;
using testing::kPoll;
using ::testing::IsEmpty;

class DesktopLinkViewTest : public testing::DesktopLinkTest {
 protected:
  // The view is returned still hidden, so the test decides when its job starts. The unique_ptr in
  // views owns it, and the reference stays good when more views are added because only the
  // pointers move.
  DesktopLinkView& makeView(bool compact = false) {
    auto view = std::make_unique<DesktopLinkView>(&appModel(), [this] { ++settingsShown; }, compact,
                                                  linkEnvironment());
    view->resize(760, 720);
    auto& made = *view;
    views.push_back(std::move(view));
    return made;
  }
  static QString shownCode(const DesktopLinkView& view) {
    // isVisibleTo(&view) asks whether the label would show if the view did, so a hidden leftover
    // label is skipped and the result does not depend on the window being on screen. With no such
    // label the code reads as empty.
    for (auto* label : view.findChildren<QLabel*>(QStringLiteral("desktopLinkCode"))) {
      if (label->isVisibleTo(&view)) return label->text();
    }
    return {};
  }
  static QString notice(const DesktopLinkView& view) {
    for (auto* found : view.findChildren<InlineNotice*>()) {
      if (found->isVisibleTo(&view)) return found->text();
    }
    return {};
  }
  int settingsShown = 0;
};

TEST_F(DesktopLinkViewTest, ShowingTheScreenStartsAJobAndLeavingItEndsIt) {
  DesktopLinkView& view = makeView();
  kit::testing::flushEvents();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(creations(), 0u);

  view.show();
  ASSERT_TRUE(waitUntil([&] { return !shownCode(view).isEmpty(); }));
  EXPECT_EQ(shownCode(view).toStdString(), view.model().pair()->code);
  EXPECT_EQ(creations(), 1u);

  // The poll is counted as soon as it is made, and the view is hidden before its answer is taken
  // in. An "expired" arriving after that must leave the model as it was, and ten more minutes on
  // the clock must bring no second poll.
  backend.answerOnce("GET", kPoll, answer(200, R"({"status":"expired"})", 200ms));
  clock->advance(2s);
  ASSERT_TRUE(waitUntil([&] { return polls() == 1; }));
  view.hide();
  ASSERT_TRUE(answersTakenIn());
  clock->advance(10min);
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(polls(), 1u);
  EXPECT_FALSE(view.model().expired());

  // Back on display, the screen starts over with a new code.
  answerCodes(std::chrono::minutes(5));
  view.show();
  ASSERT_TRUE(waitUntil([&] { return creations() == 2 && view.model().pair() && !shownCode(view).isEmpty(); }));
  // The second code the backend hands out, which tells a fresh pairing from the first one being
  // shown again.
  EXPECT_EQ(shownCode(view), QStringLiteral("122222"));
  EXPECT_FALSE(view.model().expired());
}

TEST_F(DesktopLinkViewTest, MovedOrMinimisedTheScreenKeepsItsCode) {
  QWidget first;
  QWidget second;
  // Owned by whichever holder it sits in.
  auto& view = *new DesktopLinkView(&appModel(), [] {}, true, linkEnvironment(), &first);
  first.show();
  ASSERT_TRUE(waitUntil([&] { return !shownCode(view).isEmpty(); }));
  const QString code = shownCode(view);

  // A view rebuilt around the screen moves it elsewhere in one go.
  view.setParent(&second);
  // Qt hides a widget when its parent changes, so the view needs its own show(). Hide and show
  // both happen before the event loop runs again, and the job must live through that; the last
  // part of this test lets events run in between and gets a second code.
  second.show();
  view.show();
  kit::testing::flushEvents();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(shownCode(view), code);

  // Minimised and restored: the window system hides and shows it.
  QHideEvent hidden;
  // A spontaneous event is one that comes from the window system. Calling hide() here instead
  // would count as leaving the screen. The cast to QObject is needed because QWidget declares
  // event() protected, while the virtual call still reaches the view's own handler.
  QSpontaneKeyEvent::setSpontaneous(&hidden);
  // Delivered as is: sending would clear the window system's mark.
  static_cast<QObject*>(&view)->event(&hidden);
  QShowEvent shown;
  QSpontaneKeyEvent::setSpontaneous(&shown);
  static_cast<QObject*>(&view)->event(&shown);
  kit::testing::flushEvents();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(shownCode(view), code);

  // Gone for a turn and back: a new code.
  second.hide();
  kit::testing::flushEvents();
  second.show();
  ASSERT_TRUE(waitUntil([&] { return creations() == 2; }));
}

TEST_F(DesktopLinkViewTest, TheAccountErrorShowsUntilTheScreenHasItsOwn) {
  // The stored session is refused with 401, so the app model has an error of its own while the
  // screen can still fetch a code. Both must show together: the notice about the account and a
  // usable code.
  stored = Credentials{backend.url(), "user-7", "revoked"};
  backend.answer("GET", "/api/v1/auth/me", answer(401));
  DesktopLinkView& view = makeView();
  view.show();
  ASSERT_TRUE(waitUntil([&] { return appModel().accountError().has_value() && view.model().pair(); }));
  EXPECT_TRUE(waitUntil([&] { return notice(view).toStdString() == AppModelTexts::expired; })) << notice(view).toStdString();
  EXPECT_FALSE(shownCode(view).isEmpty());
  auto* retry = [&]() -> QPushButton* {
    for (auto* button : view.findChildren<QPushButton*>()) {
      if (button->isVisibleTo(&view) && button->text() == QStringLiteral("Retry saved session")) return button;
    }
    return nullptr;
  }();
  ASSERT_NE(retry, nullptr);

  // A failed poll gives the screen's own model an error, which then takes the place of the
  // account's in the notice.
  backend.answerOnce("GET", kPoll, answer(404));
  clock->advance(2s);
  ASSERT_TRUE(waitUntil([&] { return view.model().error().has_value(); }));
  EXPECT_EQ(notice(view), QStringLiteral("Talvo returned HTTP 404."));

  // "Retry saved session" asks the app model to check the link again.
  const std::size_t checks = backend.requests("GET", "/api/v1/auth/me").size();
  // Looked up again because the screen redraws itself when an error comes, and the button found
  // earlier may be gone by now.
  retry = nullptr;
  for (auto* button : view.findChildren<QPushButton*>()) {
    if (button->isVisibleTo(&view) && button->text() == QStringLiteral("Retry saved session")) retry = button;
  }
  ASSERT_NE(retry, nullptr);
  retry->click();
  EXPECT_TRUE(waitUntil([&] { return backend.requests("GET", "/api/v1/auth/me").size() == checks + 1; }));
}

TEST_F(DesktopLinkViewTest, TryAgainGetsANewCodeAndAdvancedSignInOpensTheSettings) {
  DesktopLinkView& view = makeView(true);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.model().pair().has_value(); }));
  backend.answerOnce("GET", kPoll, answer(500));
  clock->advance(2s);
  ASSERT_TRUE(waitUntil([&] { return view.model().error().has_value(); }));
  // The click happens inside the loop, so a count of exactly one also shows that a single visible
  // button carries this title.
  for (auto* button : view.findChildren<QPushButton*>()) {
    if (!button->isVisibleTo(&view)) continue;
    if (button->text() == QStringLiteral("Advanced sign-in…")) button->click();
  }
  EXPECT_EQ(settingsShown, 1);
  QPushButton* tryAgain = nullptr;
  for (auto* button : view.findChildren<QPushButton*>()) {
    if (button->isVisibleTo(&view) && button->text() == QStringLiteral("Try again")) tryAgain = button;
  }
  ASSERT_NE(tryAgain, nullptr);
  tryAgain->click();
  ASSERT_TRUE(waitUntil([&] { return creations() == 2 && view.model().pair() && !view.model().error(); }));
  EXPECT_EQ(view.model().pair()->pollSecret, "secret-2");
}

// On an unlinked first start the guide's link step holds the pairing screen
// above the download link. The screen redraws itself as a code fails or
// comes: Tab still reaches its pieces where they are seen, each named, and
// the failure is read out as it comes and by the button that answers it.
TEST_F(DesktopLinkViewTest, TheGuidesLinkStepTabsThroughThePairingScreenInTheOrderSeen) {
  // Only the first request for a code fails; the one made by "Try again" gets a normal answer.
  backend.answerOnce("POST", kPairCodes, answer(503));
  FakeLoginItem loginItem;
  SetupViewServices services;
  services.opener = opener.get();
  services.loginItem = &loginItem;
  services.clock = std::make_shared<kit::ManualAsyncClock>();
  services.hostname = [] { return QStringLiteral("Ada’s Workstation"); };
  // The guide takes the screen it asks for, so the test keeps a QPointer, which turns null if the
  // guide deletes it. It is also null until the callback has run, hence the check in the wait
  // below.
  QPointer<DesktopLinkView> pairing;
  services.pairing = [&] {
    pairing = new DesktopLinkView(&appModel(), [] {}, true, linkEnvironment());
    return pairing.data();
  };
  AppModel& app = appModel();
  // Declared after loginItem, pairing and services, so the guide is destroyed before the objects
  // its services point to.
  auto guide = std::make_unique<SetupView>(&app, &app.setup(), &app.claudeAccount(), &app.host(), [] {}, services);
  guide->resize(900, 720);
  guide->show();
  guide->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(guide.get()));
  const QString failure = QStringLiteral("Talvo returned HTTP 503.");
  ASSERT_TRUE(waitUntil([&] { return pairing && pairing->isVisible() && pairing->model().error().has_value(); }));
  EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(guide.get()) == failure; }))
      << testing::announcementIn(guide.get()).toStdString();
  auto* steps = guide->findChild<QWidget*>(QStringLiteral("SetupStepList"));
  ASSERT_NE(steps, nullptr);
  const auto walk = [&] {
    kit::testing::flushEvents();
    const testing::TabCycle cycle = testing::walkTabCycle(steps);
    const QStringList spoken = testing::spokenStops(cycle);
    EXPECT_THAT(cycle.problems, IsEmpty()) << spoken.join(QStringLiteral(" | ")).toStdString();
    return spoken;
  };
  const QString download = guide->findChild<QWidget*>(QStringLiteral("DownloadLink"))->accessibleName();

  QStringList spoken = walk();
  const QString getTalvo = QStringLiteral("Get Talvo on your iPhone first");
  const QStringList failed{QStringLiteral("Try again"), QStringLiteral("Advanced sign-in…"), getTalvo, download};
  // Compares four neighbouring stops, so an extra stop between them fails the test. If the first
  // name is missing, indexOf gives -1 and mid(-1, 4) returns at most three entries, which cannot
  // match either.
  EXPECT_EQ(spoken.mid(spoken.indexOf(failed.front()), failed.size()), failed)
      << spoken.join(QStringLiteral(" | ")).toStdString();

  // "Try again" from the keyboard: the code comes and takes the focus.
  QPushButton* again = nullptr;
  for (auto* button : pairing->findChildren<QPushButton*>()) {
    if (button->isVisible() && button->text() == QStringLiteral("Try again")) again = button;
  }
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->accessibleDescription(), failure);
  again->setFocus(Qt::TabFocusReason);
  QTest::keyClick(again, Qt::Key_Space);
  // The button that was pressed goes away with the failure. Waiting for the focus to land on the
  // code, and not just for the code to exist, proves the keyboard was not dropped on the way.
  ASSERT_TRUE(waitUntil([&] {
    auto* focused = QApplication::focusWidget();
    return focused && focused->objectName() == QStringLiteral("desktopLinkCode");
  }));
  const QString code = QApplication::focusWidget()->accessibleName();
  spoken = walk();
  const QStringList shown{code, QStringLiteral("Advanced sign-in…"), getTalvo, download};
  EXPECT_EQ(spoken.mid(spoken.indexOf(shown.front()), shown.size()), shown)
      << spoken.join(QStringLiteral(" | ")).toStdString();
}

}  // namespace
}  // namespace talvo::mac
