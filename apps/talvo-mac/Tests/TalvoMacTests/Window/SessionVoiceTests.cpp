// The voice controls as the linked window and the tray panel hold them: a
// hold-to-talk press outlives a switch of the active context, the status line
// and the error read whole in the split view, a hold command held by a stalled
// backend shows and waits in both, and the detail pane's header names the
// pick. Rendered inside the main window in the held, recording, failed and
// asking states, and the tray panel asking
// (build/<preset>/snapshots/SessionVoice-*.png).
#include <chrono>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AccessibleTestSupport.h"
#include "KitTestSupport.h"
#include "Shell/ShellTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Support/SlowSends.h"
#include "TalvoKit/Voice/RecordingLevels.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Shell/MainWindow.h"
#include "TalvoMac/Shell/TrayIcon.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Voice/MacAudioController.h"
#include "TalvoMac/Voice/VoiceControlsView.h"
#include "TalvoMac/Window/ContentView.h"
#include "TalvoMac/Window/ElidingLabel.h"
#include "TalvoMac/Window/HostMenuView.h"
#include "TalvoMac/Window/MainSplitView.h"
#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"
#include "TalvoPlatform/Time.h"
#include "SessionWindowTest.h"
#include "TabCycle.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using Capture = MacAudioController::CaptureState;
using kit::testing::runTask;
using kit::testing::waitUntil;
using ::testing::IsEmpty;

constexpr char kSessionTurn[] = "/api/v1/events/turn";
constexpr char kSessionHold[] = "/api/v1/away_mode";

class SessionVoiceTest : public testing::SessionWindowTest {
 protected:
  MacAudioController& audio() { return model->session()->audio(); }
  FakeMacMicrophone& microphone() { return *devices->microphone; }
  std::size_t turns() const { return backend.requests("POST", kSessionTurn).size(); }

  /// The session's next periodic refresh reads the hold as `held`, or fails to
  /// read it (a stalled backend).
  void refreshHold(std::optional<bool> held) {
    backend.answer("GET", kSessionHold,
                   held ? testing::jsonAnswer(*held ? R"({"enabled":true})" : R"({"enabled":false})")
                        : talvo::testing::answer(503));
    const std::size_t before = backend.requests("GET", kSessionHold).size();
    clock->advance(Session::refreshInterval);
    ASSERT_TRUE(waitUntil([&] {
      return backend.requests("GET", kSessionHold).size() > before &&
             audio().holdKnown() == held.has_value() && (!held || audio().isHeld() == *held);
    }));
  }
};

TEST_F(SessionVoiceTest, AContextSwitchWhileHoldingToTalkLeavesTheWholeRecordingToTheRelease) {
  MainSplitView& split = showWindow();
  const QPointer<VoiceControlsView> controls = split.voiceControls();
  QAbstractButton* capsule = controls->holdToTalkButton();
  microphone().recording = QByteArray(300, 'w');

  QTest::mousePress(capsule, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::recording; }));
  switchActiveTo("release-notes");
  ASSERT_TRUE(waitUntil([&] { return controls && controls->context() == std::optional<std::string>("release-notes"); }));

  // Still speaking: nothing is sent until the release.
  ASSERT_EQ(split.voiceControls(), controls.data());
  EXPECT_TRUE(controls->isPressing());
  EXPECT_EQ(microphone().stopCount, 0);
  EXPECT_EQ(audio().capture(), Capture::recording);
  EXPECT_EQ(turns(), 0u);

  QTest::mouseRelease(capsule, Qt::LeftButton);
  EXPECT_EQ(microphone().stopCount, 1);
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::idle; }));
  ASSERT_EQ(turns(), 1u);
  // The turn goes where the recording began.
  const std::string body = backend.requests("POST", kSessionTurn).front().body;
  EXPECT_NE(body.find("talvo"), std::string::npos);
  EXPECT_EQ(body.find("release-notes"), std::string::npos);

  // The next press records for the new active context.
  QTest::mousePress(capsule, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::recording; }));
  EXPECT_EQ(audio().recordingContext(), std::optional<std::string>("release-notes"));
  QTest::mouseRelease(capsule, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::idle; }));
}

TEST_F(SessionVoiceTest, TheTrayPanelKeepsItsControlsThroughASwitch) {
  linkedSession();
  HostMenuServices services;
  services.quit = [] {};
  panel = std::make_unique<HostMenuView>(*model, [] {}, services);
  panel->show();
  ASSERT_TRUE(waitUntil([&] { return panel->content() && panel->content()->voiceControls(); }));
  const QPointer<VoiceControlsView> controls = panel->content()->voiceControls();

  controls->recordButton()->click();
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::recording; }));
  switchActiveTo("ios-build");
  ASSERT_TRUE(waitUntil([&] { return controls && controls->context() == std::optional<std::string>("ios-build"); }));
  ASSERT_EQ(panel->content()->voiceControls(), controls.data());
  EXPECT_EQ(audio().capture(), Capture::recording);

  controls->recordButton()->click();
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::idle; }));
  EXPECT_EQ(turns(), 1u);
}

/// The status line as the user sees it: shown, wide enough for its whole text.
QString shownStatus(const VoiceControlsView& controls) {
  const auto labels = controls.findChildren<ElidingLabel*>();
  if (labels.size() != 1 || !labels.front()->isVisible() || labels.front()->width() <= 0) return {};
  return labels.front()->text();
}

/// Waits until the status line shows the text.
void expectShown(const VoiceControlsView& controls, const QString& text) {
  EXPECT_TRUE(waitUntil([&] { return shownStatus(controls) == text; }))
      << "shows \"" << shownStatus(controls).toStdString() << "\"";
}

// "Hold messages" or "Catch me up" pressed from the keyboard while the
// backend stalls: the button greys out at once and a second press (keys or
// pointer, in the window or the tray panel) sends nothing; after a few seconds
// the status line says the command is still under way, in both; the keyboard
// stays on the button while the hold cannot be read, through the time-out and
// until the hold turns out as asked after all.
TEST_F(SessionVoiceTest, AHoldCommandHeldByAStalledBackendShowsAndWaitsAndKeepsTheKeyboard) {
  struct Case {
    const char* name;
    const char* title;
    const char* still;
    const char* failure;
    const char* afterAll;
    const char* titleAfter;
  };
  // Each command starts from where the last one left the hold.
  const Case cases[] = {
      {"hold", "Hold messages", "Still asking Talvo to hold messages…",
       "Couldn’t hold messages. Talvo returned HTTP 504.", "Messages held after all.", "Catch me up"},
      {"catch up", "Catch me up", "Still asking Talvo to catch you up…",
       "Couldn’t catch you up. Talvo returned HTTP 504.", "Catching you up after all.", "Hold messages"},
  };
  MainSplitView& split = showWindow();
  VoiceControlsView& controls = *split.voiceControls();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QAbstractButton* button = controls.holdButton();
  controls.holdToTalkButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(controls.holdToTalkButton(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), button);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool asksHold = std::string(c.name) == "hold";
    ASSERT_EQ(button->text(), QString::fromUtf8(c.title));
    ASSERT_FALSE(testing::greyedOut(button));
    const auto gate = std::make_shared<talvo::testing::AnswerGate>();
    const auto release = qScopeGuard([&] { gate->open(); });
    talvo::testing::ScriptedAnswer stalled = talvo::testing::answer(504);
    stalled.gate = gate;
    backend.answerOnce("POST", kSessionTurn, stalled);
    backend.clearRequests();

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return turns() == 1; }));
    EXPECT_TRUE(testing::greyedOut(button));
    EXPECT_EQ(QApplication::focusWidget(), button);
    // Pressed again, by the keys and by the pointer.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::mouseClick(button, Qt::LeftButton);

    clock->advance(kit::SlowSends::after);
    expectShown(controls, QString::fromUtf8(c.still));
    EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(window.get()) == QString::fromUtf8(c.still); }))
        << testing::announcementIn(window.get()).toStdString();
    EXPECT_EQ(QApplication::focusWidget(), button);

    // The stalled backend cannot tell the hold either.
    refreshHold(std::nullopt);
    EXPECT_EQ(QApplication::focusWidget(), button);
    expectShown(controls, QString::fromUtf8(c.still));

    // The tray panel shows the same, and its button waits too.
    auto* menu = new HostMenuView(*model, [] {}, HostMenuServices{.quit = [] {}});
    const QPointer<TrayPanel> tray = new TrayPanel(menu);
    const auto closeTray = qScopeGuard([&] { delete tray.data(); });
    tray->popUp(QRect(600, 0, 24, 24), QRect(0, 0, 1280, 800));
    ASSERT_TRUE(QTest::qWaitForWindowActive(tray.data()));
    ASSERT_TRUE(waitUntil([&] { return menu->content() && menu->content()->voiceControls(); }));
    VoiceControlsView& panelControls = *menu->content()->voiceControls();
    expectShown(panelControls, QString::fromUtf8(c.still));
    QAbstractButton* panelButton = panelControls.holdButton();
    EXPECT_TRUE(testing::greyedOut(panelButton));
    QTest::mouseClick(panelButton, Qt::LeftButton);
    panelButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(QApplication::focusWidget(), panelButton);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !tray; }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(QApplication::focusWidget(), button);

    // The time-out: the failure shows, the keyboard is still on the button.
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return controls.notice()->isVisible(); }));
    EXPECT_EQ(controls.notice()->text(), QString::fromUtf8(c.failure));
    EXPECT_NE(shownStatus(controls), QString::fromUtf8(c.still));
    EXPECT_EQ(QApplication::focusWidget(), button);
    ASSERT_TRUE(kit::testing::answersTakenIn(*network));
    EXPECT_EQ(turns(), 1u);

    // The backend had it all the same: the hold reads as asked.
    refreshHold(asksHold);
    ASSERT_TRUE(waitUntil([&] { return !controls.notice()->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(window.get()) == QString::fromUtf8(c.afterAll); }))
        << testing::announcementIn(window.get()).toStdString();
    EXPECT_EQ(button->text(), QString::fromUtf8(c.titleAfter));
    EXPECT_FALSE(testing::greyedOut(button));
    EXPECT_EQ(QApplication::focusWidget(), button);
    ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  }
}

TEST_F(SessionVoiceTest, TheStatusLineAndTheErrorReadWholeInTheSplitView) {
  MainSplitView& split = showWindow();
  VoiceControlsView& controls = *split.voiceControls();
  // The controls take the detail column's measure, not their smallest size.
  EXPECT_GT(controls.width(), controls.minimumSizeHint().width());
  EXPECT_LE(controls.holdToTalkButton()->parentWidget()->width(), VoiceControlsView::maxWindowWidth);

  backend.answer("GET", "/api/v1/away_mode", testing::jsonAnswer(R"({"enabled":true})"));
  runTask(audio().refreshHold());
  expectShown(controls, QStringLiteral("Messages held · new replies stay quiet"));

  microphone().recording = QByteArray(300, 'w');
  audio().beginRecording("talvo");
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::recording; }));
  expectShown(controls, QStringLiteral("Recording to talvo"));

  backend.answerOnce("POST", kSessionTurn, talvo::testing::answer(500));
  audio().endRecording();
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::failed; }));
  expectShown(controls, QStringLiteral("Recording kept for retry"));
  ASSERT_TRUE(waitUntil([&] { return controls.notice()->isVisible(); }));
  // The whole sentence: the notice's label is as tall as its wrapped text.
  auto* sentence = controls.notice()->findChild<QLabel*>();
  ASSERT_NE(sentence, nullptr);
  EXPECT_EQ(sentence->text(), QString::fromStdString(*audio().error()));
  EXPECT_GE(sentence->height(), sentence->heightForWidth(sentence->width()));
  EXPECT_GE(controls.notice()->height(), controls.notice()->heightForWidth(controls.notice()->width()));
}

// Messages held ("Catch me up" shown): Tab goes from the toolbar through the
// sidebar, the conversation and the voice controls to the message field and
// round again, each stop seen, named and in the order seen.
TEST_F(SessionVoiceTest, TabWalksTheMainWindowInTheOrderSeen) {
  MainSplitView& split = showWindow();
  backend.answer("GET", "/api/v1/away_mode", testing::jsonAnswer(R"({"enabled":true})"));
  runTask(audio().refreshHold());
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QWidget* first = nullptr;
  for (auto* button : window->findChildren<QToolButton*>()) {
    if (button->text() == QStringLiteral("Start context")) first = button;
  }
  ASSERT_NE(first, nullptr);
  const testing::TabCycle cycle = testing::walkTabCycle(first);
  const QStringList names = testing::stopNames(cycle);
  EXPECT_THAT(cycle.problems, IsEmpty()) << names.join(QStringLiteral(", ")).toStdString();
  ASSERT_FALSE(cycle.stops.empty());
  EXPECT_EQ(cycle.stops.back(), split.composer()->findChild<QWidget*>(QStringLiteral("ComposerEditor")))
      << names.join(QStringLiteral(", ")).toStdString();
}

TEST_F(SessionVoiceTest, TheDetailHeaderNamesThePickAndItsHealth) {
  MainSplitView& split = showWindow();
  EXPECT_EQ(split.detailTitle(), QStringLiteral("talvo"));
  EXPECT_EQ(split.detailSubtitle(), split.subtitle());
  EXPECT_FALSE(split.detailSubtitle().isEmpty());

  switchActiveTo("weekend-plans");
  ASSERT_TRUE(waitUntil([&] { return split.detailTitle() == QStringLiteral("weekend-plans"); }));
  EXPECT_TRUE(split.detailSubtitle().startsWith(QStringLiteral("out of usage until"))) << split.detailSubtitle().toStdString();
}

class SessionVoiceSnapshotTest : public SessionVoiceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void shoot(const QString& state) {
    const QString name = QStringLiteral("SessionVoice-") + state + (GetParam() ? QStringLiteral("-dark")
                                                                                : QStringLiteral("-light"));
    // The splitter's handles sit on the columns' edges by design.
    for (QWidget* handle : window->findChildren<QWidget*>(QStringLiteral("qt_splithandle_"))) {
      handle->setProperty("talvoMayOverlap", true);
    }
    const testing::ViewSnapshot shot = testing::ViewSnapshot::take(*window, name, MainWindow::defaultSize);
    EXPECT_THAT(shot.problems, IsEmpty()) << state.toStdString();
  }
};

TEST_P(SessionVoiceSnapshotTest, HeldRecordingAndFailedInTheMainWindow) {
  testing::ScopedAppearance appearance(GetParam());
  MainSplitView& split = showWindow();
  VoiceControlsView& controls = *split.voiceControls();

  backend.answer("GET", "/api/v1/away_mode", testing::jsonAnswer(R"({"enabled":true})"));
  runTask(audio().refreshHold());
  shoot(QStringLiteral("held"));
  EXPECT_FALSE(shownStatus(controls).isEmpty());

  // "Catch me up" held by a stalled backend, in the window and the tray panel.
  const auto gate = std::make_shared<talvo::testing::AnswerGate>();
  const auto release = qScopeGuard([&] { gate->open(); });
  talvo::testing::ScriptedAnswer stalled = testing::jsonAnswer("{}");
  stalled.gate = gate;
  backend.answerOnce("POST", kSessionTurn, stalled);
  QTest::mouseClick(controls.holdButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return turns() == 1; }));
  clock->advance(kit::SlowSends::after);
  expectShown(controls, QStringLiteral("Still asking Talvo to catch you up…"));
  shoot(QStringLiteral("asking"));
  HostMenuView menu(*model, [] {}, HostMenuServices{.quit = [] {}});
  ASSERT_TRUE(waitUntil([&] { return menu.content() && menu.content()->voiceControls(); }));
  const testing::ViewSnapshot panelShot = testing::ViewSnapshot::take(
      menu, QStringLiteral("SessionVoice-panel-asking") + (GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light")));
  EXPECT_THAT(panelShot.problems, IsEmpty());
  expectShown(*menu.content()->voiceControls(), QStringLiteral("Still asking Talvo to catch you up…"));
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return !audio().holdCommand(); }));

  backend.answer("GET", "/api/v1/away_mode", testing::jsonAnswer(R"({"enabled":false})"));
  runTask(audio().refreshHold());
  microphone().recording = QByteArray(300, 'w');
  audio().beginRecording("talvo");
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::recording; }));
  const double now = platform::secondsSinceReferenceDate(std::chrono::system_clock::now());
  for (int i = 0; i < 40; ++i) {
    devices->levels->push(0.2f + 0.6f * static_cast<float>((i * 7) % 10) / 10.0f, 0, now - 4 + i * 0.1);
  }
  shoot(QStringLiteral("recording"));
  EXPECT_FALSE(shownStatus(controls).isEmpty());

  backend.answerOnce("POST", kSessionTurn, talvo::testing::answer(500));
  audio().endRecording();
  ASSERT_TRUE(waitUntil([&] { return audio().capture() == Capture::failed; }));
  shoot(QStringLiteral("failed"));
  EXPECT_FALSE(shownStatus(controls).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Appearances, SessionVoiceSnapshotTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

}  // namespace
}  // namespace talvo::mac
