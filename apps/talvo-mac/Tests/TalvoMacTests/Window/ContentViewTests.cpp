#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>

#include "AccessibleTestSupport.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "Shell/ShellTestSupport.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Window/ContentView.h"
#include "TalvoMac/Window/HostResultView.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"

namespace talvo::mac {
namespace {

using kit::testing::waitUntil;
using Screen = ContentRoot::Screen;

class ContentViewTest : public testing::ShellTest {
 protected:
  void TearDown() override {
    view.reset();
    ShellTest::TearDown();
  }

  /// The window's content for the model, on screen. The setup guide is put
  /// away as soon as it shows, so that every launch run gets to ask it.
  ContentView& show(AppModel& app, bool keepGuideAway = true) {
    if (keepGuideAway) {
      QObject::connect(&app.setup(), &SetupModel::changed, &app, [&app] {
        if (app.setup().isPresented()) app.setup().setPresented(false);
      });
    }
    view = std::make_unique<ContentView>(app);
    view->resize(900, 600);
    view->show();
    return *view;
  }

  bool answersTakenIn() const { return kit::testing::answersTakenIn(*network); }

  /// The launch run has reached its setup check, and every refresh has its answers. The check
  /// still reads the keep-running service on the runtime worker before its facts change.
  void settled(AppModel& app, int checks) {
    ASSERT_TRUE(waitUntil([&] { return !app.checkingSession() && statusRuns >= checks; }));
    ASSERT_TRUE(answersTakenIn());
  }

  std::unique_ptr<ContentView> view;
};

TEST_F(ContentViewTest, WithoutALinkTheGuideIsAskedWithoutASessionAndNothingRefreshes) {
  stored = Credentials{"https://api.talvo.io", "", ""};
  AppModel& app = makeModel();
  ContentView& content = show(app, false);
  EXPECT_EQ(content.launchKey(), "none-false");
  // The link step is open, so the guide takes the whole window, strip and all, as soon as it shows:
  // it needs no refresh to know.
  EXPECT_TRUE(app.setup().isPresented());
  EXPECT_EQ(content.root().screen(), Screen::setup);
  EXPECT_TRUE(content.root().hostResult() != nullptr);

  // The guide's own refresh once it shows.
  ASSERT_TRUE(waitUntil([&] { return app.setup().state().has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return statusRuns >= 1; }));
  ASSERT_TRUE(answersTakenIn());
  EXPECT_FALSE(app.setup().facts().hasSession);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(content.root().screen(), Screen::setup);
  EXPECT_FALSE(content.root().hostResult()->isVisibleTo(&content.root()));
}

// A command's result reads across the window, not wrapped into a narrow column.
TEST_F(ContentViewTest, TheResultStripIsAsWideAsTheWindow) {
  script = std::make_shared<FakeHostRuntime::Script>([](const FakeHostRuntime::Call&) {
    return std::string("Restarted research. It picks up where it left off in a moment.");
  });
  AppModel& app = makeModel();
  ContentView& content = show(app);
  settled(app, 1);
  EXPECT_TRUE(kit::testing::runTask(app.host().perform(ContextAction::restart("research"))));
  HostResultView* strip = content.root().hostResult();
  ASSERT_TRUE(waitUntil([&] { return strip->isVisible(); }));
  // Showing it posted a layout request: let the layout place it.
  kit::testing::flushEvents();
  EXPECT_GE(strip->width(), content.width() - 2 * 12 - 2);
  // Said to a screen-reader user wherever the focus is, and not a silent stop.
  EXPECT_TRUE(waitUntil([&] {
    return testing::announcementIn(content.window()) ==
           QStringLiteral("Restarted research. It picks up where it left off in a moment.");
  }));
  EXPECT_EQ(strip->findChild<QScrollArea*>()->focusPolicy(), Qt::NoFocus);

  // The same command again ends with the same words: said again all the same.
  testing::AnnouncementRecorder recorder(content.window());
  EXPECT_TRUE(kit::testing::runTask(app.host().perform(ContextAction::restart("research"))));
  EXPECT_TRUE(waitUntil([&] { return !recorder.said.isEmpty(); }));
  EXPECT_EQ(recorder.said,
            QStringList{QStringLiteral("Restarted research. It picks up where it left off in a moment.")});
}

TEST_F(ContentViewTest, WhileCheckingNothingRunsThenOneRefreshAndOneSetupCheck) {
  auto check = testing::jsonAnswer(R"({"user_id":"user-1"})");
  check.gate = std::make_shared<talvo::testing::AnswerGate>();
  backend.answerOnce("GET", me, check);
  AppModel& app = makeModel();
  ContentView& content = show(app);
  EXPECT_EQ(content.launchKey(), "none-true");
  EXPECT_EQ(content.root().screen(), Screen::checking);

  // The check is in flight, and stays so until the gate opens.
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", me).size() == 1; }));
  EXPECT_EQ(statusRuns, 0);
  EXPECT_EQ(healthRequests(), 0u);
  EXPECT_FALSE(app.setup().state().has_value());

  check.gate->open();
  settled(app, 1);
  ASSERT_NE(app.session(), nullptr);
  EXPECT_EQ(content.launchKey(), "1-false");
  EXPECT_EQ(content.root().screen(), Screen::session);
  // The session's own first refresh and the launch run's.
  EXPECT_EQ(healthRequests(), 2u);
  EXPECT_EQ(statusRuns, 1);
  // The check's facts come once its read on the runtime worker is back.
  ASSERT_TRUE(waitUntil([&] { return app.setup().facts().hasSession; }));
  EXPECT_EQ(app.setup().facts().health.size(), 5u);
}

TEST_F(ContentViewTest, NewCredentialsStartTheLaunchRunOnceForTheNewSession) {
  AppModel& app = makeModel();
  ContentView& content = show(app);
  settled(app, 1);
  ASSERT_NE(app.session(), nullptr);
  // Watched, not compared by address: the new content may be built where the old one was.
  const QPointer<SessionContent> first = content.root().sessionContent();
  ASSERT_NE(first, nullptr);
  const auto healthBefore = healthRequests();

  kit::testing::runTask(app.update(stored));
  EXPECT_EQ(content.launchKey(), "none-true");
  EXPECT_EQ(content.root().screen(), Screen::checking);
  settled(app, 2);

  EXPECT_EQ(content.launchKey(), "2-false");
  EXPECT_EQ(statusRuns, 2);
  EXPECT_EQ(healthRequests(), healthBefore + 2);
  SessionContent* second = content.root().sessionContent();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(&second->session(), app.session());
  // Dropped with deleteLater.
  EXPECT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return first.isNull();
  })) << "the first session's content was kept for the new session";
}

TEST_F(ContentViewTest, ARunWhoseSessionWasReplacedDuringItsRefreshAsksNothing) {
  AppModel& app = makeModel();
  ASSERT_TRUE(waitUntil([&] { return app.session() != nullptr; }));
  ASSERT_TRUE(answersTakenIn());
  // The launch run's refresh hangs on the health answer; new credentials come meanwhile.
  auto held = testing::jsonAnswer(testing::fiveContexts());
  held.gate = std::make_shared<talvo::testing::AnswerGate>();
  backend.answerOnce("GET", health, held);
  const auto healthBefore = healthRequests();
  ContentView& content = show(app);
  ASSERT_TRUE(waitUntil([&] { return healthRequests() == healthBefore + 1; }));
  kit::testing::runTask(app.update(stored));
  // The old run's answer arrives late and is taken in.
  held.gate->open();
  settled(app, 1);

  // Only the new session's run asked the guide.
  EXPECT_EQ(statusRuns, 1);
  EXPECT_EQ(content.launchKey(), "2-false");
}

TEST_F(ContentViewTest, HidingEndsTheRunAndShowingStartsItAgain) {
  AppModel& app = makeModel();
  ContentView& content = show(app);
  settled(app, 1);
  content.hide();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(statusRuns, 1);
  content.show();
  settled(app, 2);
  EXPECT_EQ(statusRuns, 2);
}

TEST_F(ContentViewTest, SettingsActionOfSetupAndPairingFollowsTheLinkWhenPressed) {
  stored = Credentials{"https://api.talvo.io", "", ""};
  AppModel& app = makeModel();
  ContentView& content = show(app);
  EXPECT_EQ(content.settingsTab(), std::nullopt);

  content.root().showSettings();
  EXPECT_EQ(content.settingsTab(), SettingsSheet::Tab::account);
  ASSERT_NE(content.settingsSheet(), nullptr);
  EXPECT_EQ(content.settingsSheet()->tab(), SettingsSheet::Tab::account);
  content.settingsSheet()->close();
  kit::testing::flushEvents();
  EXPECT_EQ(content.settingsTab(), std::nullopt);
  EXPECT_EQ(content.settingsSheet(), nullptr);

  // Complete credentials, read at the press: the Runtime tab.
  const Credentials complete{backend.url(), "user-1", "token-2"};
  ASSERT_NO_THROW(kit::testing::runTask(app.update(complete)));
  content.root().showSettings();
  EXPECT_EQ(content.settingsTab(), SettingsSheet::Tab::runtime);
  EXPECT_EQ(content.settingsSheet()->originalCredentials(), complete);
  // Asking for another tab replaces the sheet.
  SettingsSheet* runtimeSheet = content.settingsSheet();
  content.openSettings(SettingsSheet::Tab::usage);
  EXPECT_NE(content.settingsSheet(), runtimeSheet);
  EXPECT_EQ(content.settingsTab(), SettingsSheet::Tab::usage);
  // The replaced sheet goes later and takes nothing with it.
  kit::testing::flushEvents();
  EXPECT_EQ(content.settingsTab(), SettingsSheet::Tab::usage);
}

// A saved link the backend refused: the pairing screen asks to link again, and
// its "Advanced sign-in…" opens the Account tab, which does not call it linked.
TEST_F(ContentViewTest, ARefusedLinkIsSignedInAgainOnTheAccountTab) {
  talvo::testing::ScriptedAnswer refused;
  refused.status = 401;
  refused.body = "{}";
  backend.answerOnce("GET", me, refused);
  AppModel& app = makeModel();
  ContentView& content = show(app);
  ASSERT_TRUE(waitUntil([&] { return app.isStarted() && !app.checkingSession() && app.accountError(); }));
  ASSERT_EQ(app.session(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return content.root().screen() == Screen::pairing; }));
  const auto linkedShown = [&] {
    QWidget* section = content.settingsSheet()->findChild<QWidget*>(QStringLiteral("LinkedAccountSection"));
    return section != nullptr && section->isVisibleTo(content.settingsSheet());
  };

  content.root().showSettings();
  EXPECT_EQ(content.settingsTab(), SettingsSheet::Tab::account);
  EXPECT_FALSE(linkedShown());

  // Checked again and accepted while the sheet is open: linked after all.
  app.startSession();
  ASSERT_TRUE(waitUntil([&] { return app.session() != nullptr; }));
  EXPECT_TRUE(linkedShown());
  content.root().showSettings();
  EXPECT_EQ(content.settingsTab(), SettingsSheet::Tab::runtime);
}

TEST_F(ContentViewTest, AnUnlinkInFlightHoldsSaveAndUnlinkInASheetOpenedAgain) {
  // The backend holds the unlink's answer until the test lets it go.
  auto gate = std::make_shared<talvo::testing::AnswerGate>();
  backend.answerUnscripted([gate](const talvo::testing::RecordedRequest& request)
                               -> std::optional<talvo::testing::ScriptedAnswer> {
    if (request.method != "DELETE") return std::nullopt;
    auto held = talvo::testing::answer(204, "");
    held.gate = gate;
    return held;
  });
  const auto letGo = qScopeGuard([gate] { gate->open(); });
  AppModel& app = makeModel();
  ContentView& content = show(app);
  settled(app, 1);
  const auto deletes = [&] {
    std::size_t count = 0;
    for (const auto& request : backend.requests()) count += request.method == "DELETE" ? 1 : 0;
    return count;
  };
  const auto sheetButton = [&](const char* name) {
    return content.settingsSheet()->findChild<QPushButton*>(QString::fromLatin1(name));
  };

  content.openSettings(SettingsSheet::Tab::account);
  ASSERT_NE(sheetButton("UnlinkButton"), nullptr);
  sheetButton("UnlinkButton")->click();
  ASSERT_TRUE(waitUntil([&] { return deletes() == 1; }));
  EXPECT_TRUE(app.changingAccount());
  content.settingsSheet()->close();
  kit::testing::flushEvents();

  content.openSettings(SettingsSheet::Tab::account);
  content.settingsSheet()->findChild<QLineEdit*>(QStringLiteral("TokenField"))->setText(QStringLiteral("token-2"));
  EXPECT_FALSE(sheetButton("SettingsSave")->isEnabled());
  EXPECT_FALSE(sheetButton("UnlinkButton")->isEnabled());
  sheetButton("SettingsSave")->click();
  sheetButton("UnlinkButton")->click();

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return !app.changingAccount(); }));
  // The unlink's answer clears the link: no save survived it.
  EXPECT_FALSE(app.credentials().isComplete());
  EXPECT_EQ(deletes(), 1u);
}

// The account link changes while the setup guide covers the session: the
// session's screen goes with its session, and Skip shows what stands now.
TEST_F(ContentViewTest, TheLinkChangesWhileTheGuideIsOpen) {
  script = std::make_shared<FakeHostRuntime::Script>([](const FakeHostRuntime::Call&) { return std::string("done"); });
  struct Case {
    const char* label;
    std::function<void(AppModel&)> change;
    bool linkedAfter;
  };
  const std::vector<Case> cases = {
      {"unlinked, then a pairing approved",
       [this](AppModel& app) {
         backend.answerOnce("DELETE", "/api/v1/desktop/" + app.session()->hostID(), testing::jsonAnswer(""));
         kit::testing::runTask(app.unlink());
         ASSERT_EQ(app.session(), nullptr);
         kit::testing::runTask(app.update(Credentials{backend.url(), "user-1", "token-2"}));
       },
       true},
      {"a new backend URL saved",
       [](AppModel& app) {
         Credentials changed = app.credentials();
         changed.backendURL += "/";
         kit::testing::runTask(app.update(changed));
       },
       true},
      {"the session refused on a refresh",
       [this](AppModel& app) {
         talvo::testing::ScriptedAnswer refused;
         refused.status = 401;
         backend.answerOnce("GET", health, refused);
         backend.answerOnce("GET", me, refused);
         kit::testing::runTask(app.session()->refresh());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AppModel& app = makeModel();
    ContentView& content = show(app, false);
    settled(app, 1);
    app.setup().setPresented(true);
    ASSERT_EQ(content.root().screen(), Screen::setup);
    const QPointer<SessionContent> before = content.root().sessionContent();
    ASSERT_NE(before, nullptr);

    c.change(app);
    ASSERT_TRUE(waitUntil([&] { return !app.checkingSession() && (app.session() != nullptr) == c.linkedAfter; }));
    // The replaced session is deleted; the host then reports a command while the guide still shows.
    kit::testing::flushEvents();
    EXPECT_TRUE(kit::testing::runTask(app.host().perform(ContextAction::restart("research"))));
    ASSERT_EQ(content.root().screen(), Screen::setup);

    app.setup().skip();
    kit::testing::flushEvents();
    EXPECT_TRUE(before.isNull());
    if (c.linkedAfter) {
      EXPECT_EQ(content.root().screen(), Screen::session);
      ASSERT_NE(content.root().sessionContent(), nullptr);
      EXPECT_EQ(&content.root().sessionContent()->session(), app.session());
      EXPECT_TRUE(content.root().sessionContent()->isVisible());
    } else {
      EXPECT_EQ(content.root().screen(), Screen::pairing);
      EXPECT_EQ(content.root().sessionContent(), nullptr);
    }
    view.reset();
    model.reset();
    statusRuns = 0;
  }
}

TEST_F(ContentViewTest, HotKeyNoticeFollowsTheSessionsProblem) {
  struct Case {
    const char* name;
    std::optional<GlobalHotKey::Unavailable> refuse;
    QString text;
  };
  const std::vector<Case> cases = {
      {"grabbed", std::nullopt, QString()},
      {"taken", GlobalHotKey::Unavailable::taken,
       QStringLiteral("Control–Alt–Space is already in use. Record from the window or menu bar.")},
      {"no grab on this desktop", GlobalHotKey::Unavailable::unsupported,
       QStringLiteral("Control–Alt–Space is not available on this desktop. Record from the window or menu bar.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices->refuseHotKey = c.refuse;
    AppModel& app = makeModel();
    ContentView& content = show(app);
    settled(app, 1);
    SessionContent* session = content.root().sessionContent();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->hotKeyNotice()->isVisibleTo(session), !c.text.isEmpty());
    EXPECT_EQ(session->hotKeyNotice()->text(), c.text);
    view.reset();
    model.reset();
    statusRuns = 0;
  }
}

}  // namespace
}  // namespace talvo::mac
