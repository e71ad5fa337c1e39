#include <QApplication>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QtTest/qtestspontaneevent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DesktopLinkTestSupport.h"
#include "TalvoMac/Setup/DesktopLinkView.h"
#include "TalvoMac/Style/InlineNotice.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using testing::answer;
using testing::kPoll;

class DesktopLinkViewTest : public testing::DesktopLinkTest {
 protected:
  DesktopLinkView& makeView(bool compact = false) {
    auto view = std::make_unique<DesktopLinkView>(&appModel(), [this] { ++settingsShown; }, compact,
                                                  linkEnvironment());
    view->resize(760, 720);
    auto& made = *view;
    views.push_back(std::move(view));
    return made;
  }
  static QString shownCode(const DesktopLinkView& view) {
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
  second.show();
  view.show();
  kit::testing::flushEvents();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(shownCode(view), code);

  // Minimised and restored: the window system hides and shows it.
  QHideEvent hidden;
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
  spinEventLoop(50ms);
  second.show();
  ASSERT_TRUE(waitUntil([&] { return creations() == 2; }));
}

TEST_F(DesktopLinkViewTest, TheAccountErrorShowsUntilTheScreenHasItsOwn) {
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

  backend.answerOnce("GET", kPoll, answer(404));
  clock->advance(2s);
  ASSERT_TRUE(waitUntil([&] { return view.model().error().has_value(); }));
  EXPECT_EQ(notice(view), QStringLiteral("Talvo returned HTTP 404."));

  // "Retry saved session" asks the app model to check the link again.
  const std::size_t checks = backend.requests("GET", "/api/v1/auth/me").size();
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

}  // namespace
}  // namespace talvo::mac
