/*
 * Checks the voice controls at two levels: first the plain state value that turns a situation into
 * titles, status lines and enabled flags, then live widgets driven through a real controller. The
 * fixture joins that controller to a scripted HTTP backend, a fake microphone, player and output
 * route, and a manual clock, so a test decides when an answer arrives and when time passes. A
 * click on a view goes to the controller, and the new state comes back to the views built on it;
 * tests wait for the state, then read the widgets. Views point at the controller and have to be
 * destroyed before it. The last part takes pictures of the window and menu variants in light and
 * dark.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include "AccessibleTestSupport.h"
#include "AppTest.h"
#include "ConversationTestSupport.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "StyleTestSupport.h"
#include "TabCycle.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/SlowSends.h"
#include "TalvoKit/Voice/RecordingWaveformView.h"
#include "TalvoMac/Shell/TrayIcon.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Voice/FloatingCapsuleButtonStyle.h"
#include "TalvoMac/Window/ElidingLabel.h"
#include "TalvoMac/Voice/MacAudioController.h"
#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/VoiceControlsView.h"
#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"
#include "TalvoMacTestSupport/Voice/FakeMacOutputRoute.h"
#include "TalvoMacTestSupport/Voice/FakeMacReplyPlayer.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"
#include "ViewSnapshot.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using Capture = MacAudioController::CaptureState;
using kit::testing::runTask;
using kit::testing::waitUntil;
using platform::Json;
using talvo::testing::answer;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;
using testing::ScopedAppearance;
using testing::ViewSnapshot;
using ::testing::IsEmpty;

// Spoken turns and hold commands are both posted here, so a count of its requests includes both
// kinds.
constexpr char kControlsTurn[] = "/api/v1/events/turn";
// Only read by these tests: the hold is changed by a command posted as a turn, and this answer
// tells the controller what the hold is now.
constexpr char kControlsHold[] = "/api/v1/away_mode";

// Builds a quiet state by default (context "talvo", hold known and off), so a table row names only
// what differs. The flags are positional: state(Capture::idle, false, false, true, true) has no
// reply, nothing in preparation, and a hold that is known and on.
VoiceControlsState state(Capture capture, bool hasReply = false, bool preparing = false, bool holdKnown = true,
                         bool held = false, std::optional<std::string> recordingContext = "talvo",
                         bool hasContext = true) {
  // The slow flags and the hold command keep the type's own defaults here; slow() and asking() set
  // them on top.
  VoiceControlsState made;
  made.capture = capture;
  made.recordingContext = std::move(recordingContext);
  made.hasReply = hasReply;
  made.preparingReply = preparing;
  made.holdKnown = holdKnown;
  made.isHeld = held;
  made.hasContext = hasContext;
  return made;
}

// Takes and returns the state by value so that it can wrap a state() call inside a table row. Only
// the flag changes, so the capture has to be uploading already for the status line to speak of a
// slow upload.
VoiceControlsState slow(VoiceControlsState made) {
  made.uploadIsSlow = true;
  return made;
}

/// A hold command on its way, for long when `slow`.
VoiceControlsState asking(VoiceControlsState made, bool hold, bool slow = true) {
  // The hold value is what the command asks for, not what is true now: the row that asks to catch
  // up has isHeld true and hold false.
  made.holdCommand = MacAudioController::HoldCommand{hold, MacAudioController::HoldCommand::Phase::sending, {}};
  made.commandIsSlow = slow;
  return made;
}

// The window and the menu share their wording except while messages are held, where the window
// adds that new replies stay quiet.
TEST(VoiceControlsStateTest, StatusLineOfBothVariants) {
  struct Case {
    const char* name;
    VoiceControlsState state;
    const char* status;
    const char* window;
  };
  // Several rows set two conditions at once to fix which one wins. Recording beats a hold and a
  // slow command, a failed recording and a playing reply beat the hold, and a slow command beats a
  // playing reply and an unknown hold. A command that is not slow yet leaves the line as it was.
  const std::vector<Case> cases = {
      {"requesting", state(Capture::requesting), "Waiting for microphone…", "Waiting for microphone…"},
      {"recording", state(Capture::recording, false, false, true, true), "Recording to talvo", "Recording to talvo"},
      {"recording nowhere", state(Capture::recording, false, false, true, false, std::nullopt), "Recording to Talvo",
       "Recording to Talvo"},
      {"uploading", state(Capture::uploading), "Sending recording…", "Sending recording…"},
      {"uploading for long", slow(state(Capture::uploading)), "Still sending the recording to talvo…",
       "Still sending the recording to talvo…"},
      {"failed", state(Capture::failed, false, false, true, true), "Recording kept for retry",
       "Recording kept for retry"},
      {"preparing", state(Capture::idle, true, true), "Preparing reply…", "Preparing reply…"},
      {"playing under hold", state(Capture::idle, true, false, true, true), "Playing reply on this Mac",
       "Playing reply on this Mac"},
      {"hold unknown", state(Capture::idle, false, false, false), "Checking message hold…", "Checking message hold…"},
      {"held", state(Capture::idle, false, false, true, true), "Messages held",
       "Messages held · new replies stay quiet"},
      {"quiet", state(Capture::idle), "", ""},
      {"asking to hold", asking(state(Capture::idle), true), "Still asking Talvo to hold messages…",
       "Still asking Talvo to hold messages…"},
      {"asking to catch up", asking(state(Capture::idle, false, false, true, true), false),
       "Still asking Talvo to catch you up…", "Still asking Talvo to catch you up…"},
      {"asking while a reply plays", asking(state(Capture::idle, true), true), "Still asking Talvo to hold messages…",
       "Still asking Talvo to hold messages…"},
      {"asking, hold unknown", asking(state(Capture::idle, false, false, false), true),
       "Still asking Talvo to hold messages…", "Still asking Talvo to hold messages…"},
      {"asking, not for long yet", asking(state(Capture::idle, false, false, true, true), false, false),
       "Messages held", "Messages held · new replies stay quiet"},
      {"asking while recording", asking(state(Capture::recording), true), "Recording to talvo", "Recording to talvo"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // The expected texts are UTF-8 bytes, some with an ellipsis or a middle dot, so they are
    // decoded before the comparison.
    EXPECT_EQ(item.state.status(), QString::fromUtf8(item.status));
    EXPECT_EQ(item.state.windowStatus(), QString::fromUtf8(item.window));
  }
}

// The two buttons are gated separately. Record stops working while an upload runs but stays usable
// as Cancel while the microphone is awaited; the hold button ignores the capture and depends on
// the context, a known hold and no command being under way.
TEST(VoiceControlsStateTest, MenuRecordButtonAndHoldButton) {
  struct Case {
    const char* name;
    VoiceControlsState state;
    const char* title;
    const char* symbol;
    bool recordEnabled;
    bool holdEnabled;
  };
  // The last row passes false for slow: the hold button goes off as soon as a command is sent, not
  // only once it has taken long.
  const std::vector<Case> cases = {
      {"idle", state(Capture::idle), "Record", "mic.fill", true, true},
      {"no context", state(Capture::idle, false, false, true, false, std::nullopt, false), "Record", "mic.fill", false,
       false},
      {"requesting", state(Capture::requesting), "Cancel", "mic.fill", true, true},
      {"recording", state(Capture::recording), "Send recording", "stop.fill", true, true},
      {"uploading", state(Capture::uploading), "Record", "mic.fill", false, true},
      {"failed", state(Capture::failed), "Retry recording", "mic.fill", true, true},
      {"hold unknown", state(Capture::idle, false, false, false), "Record", "mic.fill", true, false},
      {"command on its way", asking(state(Capture::idle), true, false), "Record", "mic.fill", true, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.state.recordTitle(), QString::fromUtf8(item.title));
    EXPECT_EQ(item.state.recordSymbol(), QString::fromUtf8(item.symbol));
    EXPECT_EQ(item.state.recordEnabled(), item.recordEnabled);
    EXPECT_EQ(item.state.holdEnabled(), item.holdEnabled);
  }
  // Known and on, so the same button now offers the opposite command.
  const VoiceControlsState held = state(Capture::idle, false, false, true, true);
  EXPECT_EQ(held.holdTitle(), QStringLiteral("Catch me up"));
  EXPECT_EQ(held.holdSymbol(), QStringLiteral("play"));
  EXPECT_EQ(held.holdToolTip(), QStringLiteral("Speak everything you missed."));
  EXPECT_EQ(state(Capture::idle).holdTitle(), QStringLiteral("Hold messages"));
  EXPECT_EQ(state(Capture::idle).holdToolTip(), QStringLiteral("Keep new replies quiet."));
  // A reply still being prepared can be stopped too.
  EXPECT_TRUE(state(Capture::idle, true, true).showsStop());
  // The meter waits for the recording itself; while the microphone is still being asked for there
  // is nothing to measure.
  EXPECT_FALSE(state(Capture::requesting).showsMeter());
  EXPECT_TRUE(state(Capture::recording).showsMeter());
}

// Runs real views on a real controller. Each route has a standing answer that succeeds; a test
// replaces it with answer, or uses answerOnce to spoil a single request and let the next one fall
// back to the standing answer.
class VoiceControlsViewTest : public testing::AppTest {
 protected:
  void SetUp() override {
    stream.setAccountID(std::nullopt);
    backend.answer("POST", kControlsTurn, answer(200));
    backend.answer("POST", "/api/v1/events/recording_state", answer(200));
    backend.answer("GET", kControlsHold, answer(200, R"({"enabled":false})"));
    backend.answer("POST", "/api/v1/playback/presence", answer(200));
    backend.answer("POST", "/api/v1/playback/lease", answer(200, R"({"recording":[]})"));
    backend.answer("POST", "/api/v1/events", answer(200));
    microphone.recording = QByteArray(300, 'w');
    // Works on the fixture's own microphone, player, route and stream, which therefore have to
    // outlive it. That is also how a test can change the fakes after this point and still reach
    // the controller.
    controller = std::make_unique<MacAudioController>(
        kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), network.get()), "mac-1", microphone, player,
        clock->now(), levels, &route, clock, &stream);
  }

  // The order follows who points at whom: views use the controller, and the controller's API
  // client uses the network manager through a raw pointer.
  void TearDown() override {
    views.clear();
    // TearDown runs even if SetUp broke off early, and then there may be no controller to stop.
    if (controller) controller->stop();
    controller.reset();
    network.reset();
    // Asked last, when the controller and the network manager are gone, so that work left running
    // after them fails the test.
    EXPECT_TRUE(testing::workSettled());
  }

  // Makes the menu variant when menu is true, else the window variant. The view is owned by the
  // list through a pointer, so the returned reference survives later calls that grow the list and
  // ends with views.clear().
  VoiceControlsView& view(bool menu, std::optional<std::string> context = "talvo") {
    views.push_back(std::make_unique<VoiceControlsView>(controller.get(), std::move(context), menu));
    return *views.back();
  }

  // Brings the controller to a known hold by scripting the answer and reading it once. The answer
  // stays in place, so later reads report the same hold until a test scripts another.
  void knowHold(bool held) {
    backend.answer("GET", kControlsHold, answer(200, held ? R"({"enabled":true})" : R"({"enabled":false})"));
    runTask(controller->refreshHold());
    ASSERT_TRUE(controller->holdKnown());
  }

  // Starting is asynchronous and passes through requesting, so this waits for the microphone to
  // run. It cannot be used while the microphone's holdStart is set, because the start would then
  // wait for releaseStart.
  void recording() {
    controller->beginRecording("talvo");
    ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  }

  // Leaves the controller with a recording kept for retry. Only this one upload gets the 500,
  // which has to be scripted before the recording ends; a retry meets the standing 200.
  void failedUpload() {
    backend.answerOnce("POST", kControlsTurn, answer(500));
    recording();
    controller->endRecording();
    ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::failed; }));
  }

  // Delivers a reply and waits until the fake player has it. The claim on the reply has to be
  // answered as won, and its path contains the id, so it is scripted for exactly this reply.
  void playing(const std::string& id) {
    backend.answer("POST", "/api/v1/responses/" + id + "/playback_claim", answer(200, R"({"won":true})"));
    // The clip travels inside the event as base64, so no route for fetching audio has to be
    // scripted.
    const Json payload{{"message", "Reply"}, {"audio_base64", QByteArray("clip").toBase64().toStdString()}};
    controller->receive(kit::LedgerEvent(id, "agent_response", std::nullopt, clock->now() + 1s,
                                         platform::dumpJson(payload), false, std::nullopt, true));
    ASSERT_TRUE(waitUntil([&] { return player.playing(); }));
  }

  FakeBackend backend;
  // Held by pointer so that TearDown can destroy it at a chosen moment, after the controller.
  std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
  // Stands still until a test advances it, so an upload or command becomes slow only when the test
  // says so, however long the real wait is.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // Has a clock of its own: advancing the fixture's clock to make a send slow does not move the
  // stream's time.
  kit::LedgerStreamClient stream{std::make_shared<kit::ManualAsyncClock>()};
  FakeMacMicrophone microphone;
  FakeMacReplyPlayer player;
  FakeMacOutputRoute route;
  // Shared with the controller, so a test can push levels straight into the meter without any
  // audio.
  std::shared_ptr<kit::RecordingLevels> levels = std::make_shared<kit::RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  std::unique_ptr<MacAudioController> controller;
  // Declared after the controller, so the views also go first if the fixture is destroyed without
  // a full TearDown.
  std::vector<std::unique_ptr<VoiceControlsView>> views;
};

// Covers the two ways a press can end: a release, wherever the pointer is by then, and the view
// being hidden. Each has to stop the microphone exactly once.
TEST_F(VoiceControlsViewTest, PressReleaseAndHidingMidPressReachTheControllerOnceEach) {
  VoiceControlsView& controls = view(false);
  controls.resize(800, 80);
  controls.show();
  QAbstractButton* capsule = controls.holdToTalkButton();
  ASSERT_NE(capsule, nullptr);

  QTest::mousePress(capsule, Qt::LeftButton);
  QTest::mouseMove(capsule, QPoint(5, 5));
  // A second press with no release in between must not start a second recording, so the start
  // count below stays at 1.
  QTest::mousePress(capsule, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  EXPECT_EQ(microphone.startCount, 1);
  EXPECT_TRUE(controls.isPressing());
  EXPECT_EQ(capsule->accessibleName(), QStringLiteral("Send recording"));
  // Released far outside the capsule: still sent.
  QTest::mouseRelease(capsule, Qt::LeftButton, {}, QPoint(-200, 300));
  // Read without waiting: the release stops the microphone before it returns, and only the upload
  // goes on afterwards.
  EXPECT_EQ(microphone.stopCount, 1);
  EXPECT_FALSE(controls.isPressing());
  // Idle comes back once the upload is answered, so the request can be counted from here on.
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  EXPECT_EQ(backend.requests("POST", kControlsTurn).size(), 1u);

  QTest::mousePress(capsule, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  // Once hidden, the capsule might not get the release, so hiding has to end the press itself or
  // the microphone would run on.
  controls.hide();
  EXPECT_EQ(microphone.stopCount, 2);
  EXPECT_FALSE(controls.isPressing());
  // The late release finds no press to end, so the stop count stays at 2.
  QTest::mouseRelease(capsule, Qt::LeftButton);
  EXPECT_EQ(microphone.stopCount, 2);
}

// A press of the pointer focuses the capsule but shows no focus ring; the
// keyboard's focus does.
TEST_F(VoiceControlsViewTest, OnlyTheKeyboardsFocusShowsARingOnTheCapsule) {
  VoiceControlsView& controls = view(false);
  controls.resize(800, 80);
  controls.show();
  controls.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&controls));
  QAbstractButton* capsule = controls.holdToTalkButton();
  // The reference picture, compared pixel by pixel with the two below. The capsule looks different
  // while recording, so the capture has to be back at idle before another picture is taken.
  const QImage plain = capsule->grab().toImage();
  // After a walk by Tab, a press of the pointer.
  controls.setAttribute(Qt::WA_KeyboardFocusChange);
  // Qt keeps the flag set above on the window to mark that focus last moved by keyboard, and
  // styles read it when they decide on a focus ring. A capsule that trusted the flag alone could
  // show a ring after this press.
  QTest::mousePress(capsule, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  QTest::mouseRelease(capsule, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  capsule->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(capsule->hasFocus());
  EXPECT_EQ(capsule->grab().toImage(), plain);

  // Set again so that the keyboard half starts from the flag, whatever the pointer's press did to
  // it.
  controls.setAttribute(Qt::WA_KeyboardFocusChange);
  capsule->setFocus(Qt::TabFocusReason);
  EXPECT_NE(capsule->grab().toImage(), plain);
}

// The window's capsule still takes the press and tracks it, but passes nothing on without a
// context; the menu's Record button is disabled instead.
TEST_F(VoiceControlsViewTest, WithoutAContextPressingRecordsNothing) {
  VoiceControlsView& controls = view(false, std::nullopt);
  controls.show();
  QTest::mousePress(controls.holdToTalkButton(), Qt::LeftButton);
  EXPECT_TRUE(controls.isPressing());
  kit::testing::flushEvents();  // a recording would start on the next turn
  EXPECT_EQ(microphone.startCount, 0);
  EXPECT_EQ(controller->capture(), Capture::idle);
  QTest::mouseRelease(controls.holdToTalkButton(), Qt::LeftButton);
  EXPECT_FALSE(controls.holdButton()->isEnabled());

  VoiceControlsView& menu = view(true, std::nullopt);
  EXPECT_FALSE(menu.recordButton()->isEnabled());
}

// Two views on one controller: a click in either one has to change the button, the meter and the
// status of both.
TEST_F(VoiceControlsViewTest, KeyboardAndTheMenuButtonToggleAndTheMeterShowsOnlyWhileRecording) {
  microphone.holdStart = true;
  VoiceControlsView& window = view(false);
  VoiceControlsView& menu = view(true);
  window.show();
  menu.show();
  // The accessible default action is a click: the primary toggle.
  window.holdToTalkButton()->click();
  // With holdStart set the start hangs, which keeps the short requesting state in place long
  // enough to look at.
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::requesting; }));
  EXPECT_EQ(menu.recordButton()->text(), QStringLiteral("Cancel"));
  EXPECT_FALSE(window.meter()->isVisible());
  EXPECT_FALSE(menu.meter()->isVisible());

  // The capture turns to requesting before the microphone is called, so wait for the call itself
  // before letting the start go on.
  ASSERT_TRUE(waitUntil([&] { return microphone.startCount == 1; }));
  kit::testing::flushEvents();
  microphone.releaseStart();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  EXPECT_TRUE(window.meter()->isVisible());
  EXPECT_TRUE(menu.meter()->isVisible());
  EXPECT_EQ(window.meter()->size(), QSize(160, 28));
  // Only the height is fixed for the menu's meter; its width is left out of the check, unlike the
  // 160 by 28 of the window's.
  EXPECT_EQ(menu.meter()->height(), 22);
  EXPECT_EQ(menu.recordButton()->text(), QStringLiteral("Send recording"));
  EXPECT_EQ(window.statusText(), QStringLiteral("Recording to talvo"));

  menu.recordButton()->click();
  EXPECT_EQ(microphone.stopCount, 1);
  // The click stops the microphone and moves to uploading before it returns, so there is no wait
  // here and the state cannot have passed already.
  EXPECT_EQ(controller->capture(), Capture::uploading);
  EXPECT_TRUE(testing::greyedOut(menu.recordButton()));
  EXPECT_FALSE(window.meter()->isVisible());
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
}

// Nothing has read the hold at first, so the button starts greyed out and offers a command only
// after knowHold.
TEST_F(VoiceControlsViewTest, HoldButtonWaitsForTheHoldAndSendsTheCommandInWords) {
  VoiceControlsView& controls = view(false);
  EXPECT_TRUE(testing::greyedOut(controls.holdButton()));
  knowHold(true);
  ASSERT_FALSE(testing::greyedOut(controls.holdButton()));
  EXPECT_EQ(controls.holdButton()->text(), QStringLiteral("Catch me up"));
  EXPECT_EQ(controls.statusText(), QStringLiteral("Messages held · new replies stay quiet"));
  controls.holdButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !backend.requests("POST", kControlsTurn).empty(); }));
  // The hold is not set through a route of its own: the button sends the words a user would say,
  // as a turn.
  EXPECT_NE(backend.requests("POST", kControlsTurn).front().body.find("catch me up"), std::string::npos);
}

// Walks through a failed upload, its retry and a playing reply, since the retry and stop buttons
// show only while there is something for them to act on.
TEST_F(VoiceControlsViewTest, RetryAndStopAppearWithTheirStates) {
  knowHold(false);
  VoiceControlsView& controls = view(true);
  controls.show();
  EXPECT_FALSE(controls.retryButton()->isVisible());
  EXPECT_FALSE(controls.stopButton()->isVisible());

  failedUpload();
  ASSERT_TRUE(controls.retryButton()->isVisible());
  ASSERT_TRUE(controls.notice()->isVisible());
  EXPECT_EQ(controls.notice()->text(), QString::fromStdString(*controller->error()));
  controls.retryButton()->click();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  // One request for the failed upload and one for the retry.
  EXPECT_EQ(backend.requests("POST", kControlsTurn).size(), 2u);
  EXPECT_FALSE(controls.notice()->isVisible());

  playing("r1");
  ASSERT_TRUE(controls.stopButton()->isVisible());
  controls.stopButton()->click();
  // Stopping takes effect within the click: player, controller and button are all read without a
  // wait.
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(controller->playing(), std::nullopt);
  EXPECT_FALSE(controls.stopButton()->isVisible());
}

// A screen reader hears what a sighted user sees of a spoken turn held by a
// frozen backend: that it is still being sent, its failure with the reason,
// and, once the turn shows up on the ledger after all, the failure taken back
// and the turn said sent. Retry says what it sends and where.
TEST_F(VoiceControlsViewTest, ASlowFailedRecordingIsSaidAndWithdrawnWhenItShowsUpAfterAll) {
  // Keeps the backend from answering until it is opened, which makes the upload hang for as long
  // as the test needs.
  const auto gate = std::make_shared<talvo::testing::AnswerGate>();
  // Opens the gate on every way out, including a failed assertion, so the backend is not left
  // waiting on it.
  const auto release = qScopeGuard([&] { gate->open(); });
  ScriptedAnswer held = answer(504);
  held.gate = gate;
  backend.answerOnce("POST", kControlsTurn, held);
  // Called before any event is emitted on the stream below, so that the controller is following it
  // by then.
  controller->observe();
  VoiceControlsView& controls = view(false);
  controls.resize(800, 120);
  controls.show();
  recording();
  controller->endRecording();
  // The request has to be out before the clock moves, or the wait for a slow send might not have
  // begun when the time passes.
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kControlsTurn).size() == 1; }));
  clock->advance(kit::SlowSends::after);
  ASSERT_TRUE(waitUntil([&] {
    return testing::announcementIn(&controls) == QStringLiteral("Still sending the recording to talvo…");
  })) << testing::announcementIn(&controls).toStdString();
  // The status line says it too, as the composer does of a typed turn.
  EXPECT_EQ(controls.statusText(), QStringLiteral("Still sending the recording to talvo…"));

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::failed; }));
  ASSERT_TRUE(controls.notice()->isVisible());
  // Only the reason at the end is fixed; the sentence in front of it may be reworded.
  EXPECT_THAT(controls.notice()->text().toStdString(), ::testing::EndsWith("Talvo returned HTTP 504."));
  // The spoken text is compared with the visible notice, so the two cannot drift apart.
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&controls) == controls.notice()->text(); }))
      << testing::announcementIn(&controls).toStdString();
  QAccessibleInterface* retry = QAccessible::queryAccessibleInterface(controls.retryButton());
  EXPECT_EQ(retry->text(QAccessible::Name), QStringLiteral("Retry"));
  EXPECT_EQ(retry->text(QAccessible::Description), QStringLiteral("Retry sending the recording to talvo"));

  // The backend had it all the same: its record comes on the stream.
  const auto turnID = backend.requests("POST", kControlsTurn).at(0).part("client_event_id");
  // The id the client gave its upload. It is checked before use because the event below
  // dereferences it.
  ASSERT_TRUE(turnID);
  // The ledger gives the record its own id, "late"; the client's id inside it is what ties it to
  // the recording that seemed to have failed.
  Q_EMIT stream.eventReceived(testing::ledgerEvent("late", "user_turn", platform::formatIso8601(clock->now()),
                                                   {{"context_at_record", "talvo"}, {"client_event_id", *turnID}}));
  ASSERT_TRUE(waitUntil([&] { return !controls.notice()->isVisible(); }));
  EXPECT_FALSE(controls.retryButton()->isVisible());
  EXPECT_EQ(controls.statusText(), QString());
  ASSERT_TRUE(waitUntil([&] {
    return testing::announcementIn(&controls) == QStringLiteral("Sent the recording to talvo after all.");
  })) << testing::announcementIn(&controls).toStdString();

  // A Retry that comes too late sends nothing.
  controls.retryButton()->click();
  // By now any request the click had caused would have been made and answered, so the count of 1
  // shows that it caused none.
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(backend.requests("POST", kControlsTurn).size(), 1u);
}

// "Hold messages" and "Catch me up" held by a frozen backend get what a turn
// gets: said to go on after a while, the failure said with its reason, and,
// once the hold is seen to be what the command asked for, the failure taken
// back and the command said done after all. A later command starts clean.
TEST_F(VoiceControlsViewTest, AStalledHoldCommandIsSaidAndItsFailureWithdrawnWhenTheHoldLands) {
  // One row for each direction of the command. The command always asks for the opposite of
  // heldBefore: the first row starts with no hold and asks for one, the second starts held and
  // asks to catch up.
  struct Case {
    const char* name;
    bool heldBefore;
    const char* still;
    const char* failure;
    const char* afterAll;
  };
  const Case cases[] = {
      {"hold", false, "Still asking Talvo to hold messages…", "Couldn’t hold messages. Talvo returned HTTP 504.",
       "Messages held after all."},
      {"catch up", true, "Still asking Talvo to catch you up…", "Couldn’t catch you up. Talvo returned HTTP 504.",
       "Catching you up after all."},
  };
  controller->observe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round sets its own starting hold, whatever the round before left behind.
    knowHold(c.heldBefore);
    VoiceControlsView& controls = view(false);
    controls.resize(800, 120);
    controls.show();
    const auto gate = std::make_shared<talvo::testing::AnswerGate>();
    // Lives inside the loop, so each round's gate is opened before the next round makes its own.
    const auto release = qScopeGuard([&] { gate->open(); });
    ScriptedAnswer held = answer(504);
    held.gate = gate;
    backend.answerOnce("POST", kControlsTurn, held);
    // Forgets the last round's commands, so the wait below can look for exactly one request in
    // either round.
    backend.clearRequests();

    QTest::mouseClick(controls.holdButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kControlsTurn).size() == 1; }));
    clock->advance(kit::SlowSends::after);
    ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&controls) == QString::fromUtf8(c.still); }))
        << testing::announcementIn(&controls).toStdString();

    gate->open();
    ASSERT_TRUE(waitUntil([&] { return controls.notice()->isVisible(); }));
    EXPECT_EQ(controls.notice()->text(), QString::fromUtf8(c.failure));
    ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&controls) == QString::fromUtf8(c.failure); }))
        << testing::announcementIn(&controls).toStdString();

    // The backend had it all the same: the hold changes.
    Q_EMIT stream.eventReceived(testing::ledgerEvent("hold-" + std::string(c.name), "away_mode_changed",
                                                     platform::formatIso8601(clock->now()),
                                                     {{"enabled", !c.heldBefore}}));
    // The emitted hold is the one the command asked for, and that agreement is what withdraws the
    // failure. In the first round heldBefore is false, so the event says true.
    ASSERT_TRUE(waitUntil([&] { return !controls.notice()->isVisible(); }));
    EXPECT_EQ(controller->isHeld(), !c.heldBefore);
    ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&controls) == QString::fromUtf8(c.afterAll); }))
        << testing::announcementIn(&controls).toStdString();

    // The next command goes through: nothing of the last one comes back.
    backend.answer("GET", kControlsHold, answer(200, c.heldBefore ? R"({"enabled":true})" : R"({"enabled":false})"));
    QTest::mouseClick(controls.holdButton(), Qt::LeftButton);
    // The command just sent goes back the other way: after the first round's hold the button means
    // catch up, and the hold read from the backend ends at heldBefore, false.
    ASSERT_TRUE(waitUntil([&] { return controller->isHeld() == c.heldBefore; }));
    // The hold can change before the command is finished with, so both are waited for before
    // looking for leftovers.
    ASSERT_TRUE(waitUntil([&] { return !controller->holdCommand(); }));
    EXPECT_FALSE(controls.notice()->isVisible());
    EXPECT_EQ(controller->error(), std::nullopt);
    // The next round makes a fresh view, so its announcements must not mix with those of this one.
    views.clear();
  }
}

// A stalled backend has the hold checked again, and its button waits greyed
// out meanwhile: the keyboard stays on it instead of going to the next
// control or the window, and it works again once the hold is known.
TEST_F(VoiceControlsViewTest, TheKeyboardWaitsOnTheHoldButtonWhileTheHoldIsChecked) {
  // Known at first, so the button can be reached by Tab; a failed read further down makes the hold
  // unknown again.
  knowHold(false);
  VoiceControlsView& controls = view(false);
  controls.resize(800, 120);
  controls.show();
  controls.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&controls));
  controls.holdToTalkButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(controls.holdToTalkButton(), Qt::Key_Tab);
  ASSERT_TRUE(controls.holdButton()->hasFocus());

  backend.answer("GET", kControlsHold, answer(503));
  runTask(controller->refreshHold());
  ASSERT_TRUE(testing::greyedOut(controls.holdButton()));
  // Qt moves the focus away from a widget that gets disabled, so keeping it means the button may
  // only look and act disabled.
  EXPECT_EQ(QApplication::focusWidget(), controls.holdButton());
  // Pressed meanwhile, it sends nothing.
  QTest::keyClick(controls.holdButton(), Qt::Key_Space);
  QTest::mouseClick(controls.holdButton(), Qt::LeftButton);

  backend.answer("GET", kControlsHold, answer(200, R"({"enabled":false})"));
  runTask(controller->refreshHold());
  EXPECT_FALSE(testing::greyedOut(controls.holdButton()));
  EXPECT_EQ(QApplication::focusWidget(), controls.holdButton());
  // Waits for the answers to any requests still out, so that an empty list really means the two
  // presses sent nothing.
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_TRUE(backend.requests("POST", kControlsTurn).empty());
}

// A recording that fails on its own (nothing captured, no microphone) has no
// upload to retry: its sentence shows, and a screen reader hears it.
TEST_F(VoiceControlsViewTest, ARecordingThatFailsOnItsOwnIsSaid) {
  // atStart tells where the failure is injected: in starting the microphone, or in stopping it
  // after a recording that ran.
  struct Case {
    const char* name;
    bool atStart;
    MacAudioError::Kind kind;
  };
  const Case cases[] = {{"no audio captured", false, MacAudioError::Kind::emptyRecording},
                        {"no microphone", true, MacAudioError::Kind::noInput}};
  knowHold(false);
  VoiceControlsView& controls = view(false);
  controls.resize(800, 120);
  controls.show();
  controls.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&controls));
  QAbstractButton* capsule = controls.holdToTalkButton();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = std::make_exception_ptr(MacAudioError(c.kind));
    // One of the two errors is set and the other cleared in each round, so the failure of the last
    // round does not act again.
    microphone.startError = c.atStart ? failure : nullptr;
    microphone.stopError = c.atStart ? nullptr : failure;
    capsule->setFocus(Qt::TabFocusReason);
    QTest::keyClick(capsule, Qt::Key_Space);
    // A start that fails never gets to recording, so only the other case has a second key press to
    // stop it.
    if (!c.atStart) {
      ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
      QTest::keyClick(capsule, Qt::Key_Space);
    }
    // Idle is also the state before the key press, so the error has to be there as well to tell
    // that the attempt is over.
    ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle && controller->error(); }));
    const QString sentence = QString::fromStdString(MacAudioError::description(c.kind));
    EXPECT_EQ(controls.notice()->text(), sentence);
    EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(&controls) == sentence; }))
        << testing::announcementIn(&controls).toStdString();
  }
  // The loop compares the notice with the same function that supplies its text, so the wording
  // itself is pinned here once.
  EXPECT_EQ(MacAudioError::description(MacAudioError::Kind::emptyRecording),
            "No audio was captured. Please try recording again.");
  EXPECT_TRUE(backend.requests("POST", kControlsTurn).empty());
}

// The window's controls and the tray panel's show the same recording: its
// news is said once, in the panel the user is in.
TEST_F(VoiceControlsViewTest, TheWindowAndThePanelSayTheRecordingsNewsOnce) {
  knowHold(false);
  // The window's controls come first: what they would say is due first.
  VoiceControlsView& window = view(false);
  window.resize(800, 120);
  window.show();
  const QPointer<TrayPanel> panel = new TrayPanel(new VoiceControlsView(controller.get(), "talvo", true));
  // The panel is not in the fixture's list of views, so it has to be deleted before TearDown
  // destroys the controller its view uses. The QPointer turns null if the panel goes earlier, and
  // deleting null does nothing.
  const auto closePanel = qScopeGuard([&] { delete panel.data(); });
  panel->popUp(QRect(600, 0, 24, 24), QRect(0, 0, 1280, 800));
  // Which panel speaks depends on where the user is, so the tray panel has to be active before the
  // recording fails.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.data()));

  failedUpload();
  const QString failure = QString::fromStdString(*controller->error());
  EXPECT_TRUE(waitUntil([&] { return testing::announcementIn(panel.data()) == failure; }))
      << testing::announcementIn(panel.data()).toStdString();
  // Read only after the panel has spoken, when the window's announcement would already have been
  // made.
  EXPECT_EQ(testing::announcementIn(&window), QString());
}

// In the tray panel, Record and Hold messages keep the keyboard while they
// are greyed out (the recording on its way, the hold not known again yet),
// and work again once what they wait for is over.
TEST_F(VoiceControlsViewTest, ThePanelsButtonsKeepTheKeyboardWhileGreyedOut) {
  knowHold(false);
  auto* controls = new VoiceControlsView(controller.get(), "talvo", true);
  const QPointer<TrayPanel> panel = new TrayPanel(controls);
  const auto closePanel = qScopeGuard([&] { delete panel.data(); });
  panel->popUp(QRect(600, 0, 24, 24), QRect(0, 0, 1280, 800));
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.data()));
  // Record, then send: it greys out while the recording is on its way.
  const auto gate = std::make_shared<talvo::testing::AnswerGate>();
  const auto release = qScopeGuard([&] { gate->open(); });
  ScriptedAnswer held = answer(200);
  // Holds the answer to the upload back, so that uploading lasts while the keyboard and the mouse
  // are tried on the button.
  held.gate = gate;
  backend.answerOnce("POST", kControlsTurn, held);
  QPushButton* record = controls->recordButton();
  record->setFocus(Qt::TabFocusReason);
  QTest::keyClick(record, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  QTest::keyClick(record, Qt::Key_Space);
  // The key press moves to uploading at once; the gate then keeps it there.
  ASSERT_EQ(controller->capture(), Capture::uploading);
  EXPECT_TRUE(testing::greyedOut(record));
  // On a failure this also prints which widget has taken the focus instead.
  EXPECT_EQ(QApplication::focusWidget(), record) << testing::describeStop(QApplication::focusWidget()).toStdString();
  // Pressed meanwhile, it starts no recording.
  QTest::keyClick(record, Qt::Key_Space);
  QTest::mouseClick(record, Qt::LeftButton);
  EXPECT_EQ(controller->capture(), Capture::uploading);
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  EXPECT_FALSE(testing::greyedOut(record));
  EXPECT_EQ(QApplication::focusWidget(), record);
  // Still the one start from the beginning: neither the key nor the click on the greyed-out button
  // was kept for later.
  EXPECT_EQ(microphone.startCount, 1);

  // Hold messages, whose hold then cannot be read back.
  QAbstractButton* hold = controls->holdButton();
  backend.answer("GET", kControlsHold, answer(500));
  hold->setFocus(Qt::TabFocusReason);
  QTest::keyClick(hold, Qt::Key_Space);
  // The command itself is accepted, but the controller then reads the hold back, gets the 500 and
  // can no longer say what it is.
  ASSERT_TRUE(waitUntil([&] { return !controller->holdKnown(); }));
  EXPECT_TRUE(testing::greyedOut(hold));
  EXPECT_EQ(QApplication::focusWidget(), hold) << testing::describeStop(QApplication::focusWidget()).toStdString();
  // The hold is on now, so the same button comes back with the opposite command and still has the
  // focus.
  knowHold(true);
  EXPECT_FALSE(testing::greyedOut(hold));
  EXPECT_EQ(QApplication::focusWidget(), hold);
}

// Record pressed from the keyboard in the tray panel is renamed twice in a
// moment ("Cancel" while the microphone starts, then "Send recording"): what
// it is called once the microphone runs is said, once.
TEST_F(VoiceControlsViewTest, ThePanelsRecordSaysItsNewNameOnce) {
  knowHold(false);
  microphone.holdStart = true;
  auto* controls = new VoiceControlsView(controller.get(), "talvo", true);
  const QPointer<TrayPanel> panel = new TrayPanel(controls);
  const auto closePanel = qScopeGuard([&] { delete panel.data(); });
  panel->popUp(QRect(600, 0, 24, 24), QRect(0, 0, 1280, 800));
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.data()));
  // What the panel says from here on.
  kit::announceNow(panel.data(), QStringLiteral("earlier news"));
  // Made after the earlier news, so its list begins with what the key press below brings about.
  testing::AnnouncementRecorder said(panel.data());

  QPushButton* record = controls->recordButton();
  record->setFocus(Qt::TabFocusReason);
  QTest::keyClick(record, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return microphone.startCount == 1; }));
  // The name does change to Cancel, but that is not announced: the expected list further down has
  // no entry for it.
  EXPECT_EQ(record->accessibleName(), QStringLiteral("Cancel"));
  microphone.releaseStart();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  EXPECT_EQ(record->accessibleName(), QStringLiteral("Send recording"));
  // Said after whatever was due before it.
  kit::announce(panel.data(), QStringLiteral("later news"));
  // Serves as an end mark. Once it has been heard, anything due before it has been heard too, so
  // the list can be compared as a whole.
  ASSERT_TRUE(waitUntil([&] { return said.said.contains(QStringLiteral("later news")); }));
  EXPECT_EQ(said.said, (QStringList{QStringLiteral("Send recording"), QStringLiteral("later news")}));
  // Sends the recording and waits for idle, so that the panel is not deleted in the middle of one.
  QTest::keyClick(record, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
}

// In a narrow detail column (the inspector open) the status takes a line of
// its own instead of being squeezed to nothing beside the controls.
TEST_F(VoiceControlsViewTest, ANarrowColumnPutsTheStatusOnALineOfItsOwn) {
  // With a hold known to be off, the playing reply alone decides the status text.
  knowHold(false);
  VoiceControlsView& controls = view(false);
  controls.resize(716, 80);
  controls.show();
  playing("r1");
  ASSERT_EQ(controls.statusText(), QStringLiteral("Playing reply on this Mac"));
  const ElidingLabel* status = controls.findChild<ElidingLabel*>();
  ASSERT_NE(status, nullptr);
  // Goes narrow, wide and narrow again, so the status has to move in both directions. 716 keeps it
  // beside the controls and 410 puts it below; the 600 in the check only tells these two widths
  // apart and is not the layout's own limit.
  for (const int width : {410, 716, 410}) {
    controls.resize(width, controls.sizeHint().height());
    kit::testing::flushEvents();  // the layout runs on a posted request
    // The label shortens its text when it lacks room, so text equal to the full text means that
    // nothing was cut off.
    EXPECT_EQ(status->text(), status->fullText()) << "width " << width;
    EXPECT_GT(status->width(), 0) << "width " << width;
    EXPECT_EQ(controls.statusBelow(), width < 600) << "width " << width;
  }
}

TEST_F(VoiceControlsViewTest, TheMeterFollowsTheDesktopsReduceMotion) {
  ScopedAppearance appearance;
  // The third flag is the one that asks for reduced motion; it alone changes in the second half.
  appearance.appearance.set(false, false, true);
  VoiceControlsView& window = view(false);
  VoiceControlsView& menu = view(true);
  window.show();
  menu.show();
  recording();
  // The still row redraws at a slow, even pace instead of once per frame.
  EXPECT_EQ(window.meter()->tickInterval(), std::optional<std::chrono::milliseconds>(100ms));
  EXPECT_EQ(menu.meter()->tickInterval(), std::optional<std::chrono::milliseconds>(100ms));

  // Switched in the middle of a recording: meters already on screen have to follow without being
  // made again.
  appearance.appearance.set(false, false, false);
  // The normal pace is not fixed here, only that it is no longer the slow one.
  EXPECT_NE(window.meter()->tickInterval(), std::optional<std::chrono::milliseconds>(100ms));
  EXPECT_NE(menu.meter()->tickInterval(), std::optional<std::chrono::milliseconds>(100ms));
  controller->endRecording();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
}

// Compares style pointers, so the buttons have to share one style object, even across two views,
// and not just look alike.
TEST_F(VoiceControlsViewTest, CapsulesShareOneStyleOverTheAppsStyle) {
  VoiceControlsView& first = view(false);
  VoiceControlsView& second = view(false);
  QStyle* style = first.holdButton()->style();
  ASSERT_NE(qobject_cast<FloatingCapsuleButtonStyle*>(style), nullptr);
  // The first view's hold button supplied the pointer, so it is left out of the list.
  for (QAbstractButton* button : {first.retryButton(), first.stopButton(), second.holdButton(), second.retryButton()}) {
    EXPECT_EQ(button->style(), style);
  }
  // What the capsule does not draw itself, the app's style draws.
  EXPECT_NE(qobject_cast<TalvoStyle*>(static_cast<FloatingCapsuleButtonStyle*>(style)->baseStyle()), nullptr);
}

// The parameter is true for dark; the fixture's helpers bring the controller into each state
// before its pictures are taken.
class VoiceControlsSnapshotTest : public VoiceControlsViewTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Takes three pictures of the current state: the window at 1000 and at 640 pixels, and the menu
  // at the panel's 340. It makes its own two views, so callers clear the list between states. The
  // name and the appearance go into the picture's name, which keeps states and modes apart.
  void shoot(const QString& state) {
    const QString suffix = GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light");
    VoiceControlsView& window = view(false);
    const ViewSnapshot wide = ViewSnapshot::take(window, QStringLiteral("VoiceControls-window-") + state + suffix,
                                                 QSize(1000, window.sizeHint().height()));
    EXPECT_THAT(wide.problems, IsEmpty());
    // The row keeps to its measure on a wide window.
    EXPECT_LE(window.holdToTalkButton()->parentWidget()->width(), VoiceControlsView::maxWindowWidth);
    const ViewSnapshot narrow = ViewSnapshot::take(window, QStringLiteral("VoiceControls-window-narrow-") + state + suffix,
                                                   QSize(640, window.sizeHint().height()));
    EXPECT_THAT(narrow.problems, IsEmpty());
    VoiceControlsView& menu = view(true);
    // At the panel's width first: a status too long beside Record takes a line of its own.
    menu.resize(340, menu.sizeHint().height());
    // The menu is shown and its posted layout run at 340 pixels before the height is asked for,
    // since a status that moves to its own line makes the menu taller.
    menu.show();
    kit::testing::flushEvents();
    // heightForWidth gives -1 when the layout's height does not depend on its width, and the size
    // hint is used then.
    const ViewSnapshot panel = ViewSnapshot::take(menu, QStringLiteral("VoiceControls-menu-") + state + suffix,
                                                  QSize(340, menu.heightForWidth(340) > 0 ? menu.heightForWidth(340)
                                                                                          : menu.sizeHint().height()));
    EXPECT_THAT(panel.problems, IsEmpty());
  }
};

// One test walks through all the states, each picture starting from what the last step left, so
// the order of the steps matters.
TEST_P(VoiceControlsSnapshotTest, IdleRecordingFailedAndPlaying) {
  ScopedAppearance appearance(GetParam());
  knowHold(false);
  shoot(QStringLiteral("idle"));
  views.clear();

  recording();
  // Real time, not the manual clock: the levels are stamped in real seconds.
  const double now = platform::secondsSinceReferenceDate(std::chrono::system_clock::now());
  // Forty levels 0.1 s apart, from 4 s ago up to 0.1 s ago. The remainder jumps about but is the
  // same in each run: i = 0 gives 0.2, i = 1 gives 0.62, i = 2 gives 0.44, and the highest is
  // 0.74.
  for (int i = 0; i < 40; ++i) levels->push(0.2f + 0.6f * static_cast<float>((i * 7) % 10) / 10.0f, 0, now - 4 + i * 0.1);
  shoot(QStringLiteral("recording"));
  views.clear();
  controller->endRecording();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));

  failedUpload();
  shoot(QStringLiteral("failed"));
  views.clear();
  // Sends the kept recording again, which succeeds this time, so the next picture is free of the
  // failure.
  controller->sendPending();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));

  playing("r2");
  shoot(QStringLiteral("playing"));
  views.clear();
  // Ends the reply, or its stop button would still be in the next picture.
  controller->interruptPlayback(false, "interrupted");

  // Asking Talvo to hold messages, the backend stalled: the button greyed out, the status said.
  const auto gate = std::make_shared<talvo::testing::AnswerGate>();
  const auto release = qScopeGuard([&] { gate->open(); });
  ScriptedAnswer stalled = answer(200);
  stalled.gate = gate;
  backend.answerOnce("POST", kControlsTurn, stalled);
  // The recording, the failed upload and its retry were posted earlier, so this is 3 and the
  // command is the fourth. Waiting for one more than before works whatever came first.
  const std::size_t sent = backend.requests("POST", kControlsTurn).size();
  // Sent straight through the controller, because no view exists at this point; shoot then makes
  // views that find the command already under way.
  controller->messageCommand("hold my messages", "talvo");
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kControlsTurn).size() == sent + 1; }));
  clock->advance(kit::SlowSends::after);
  // The gate is still closed here, so the pictures show the command pending. It opens at the end
  // of the test, before TearDown waits for work to settle.
  shoot(QStringLiteral("asking"));
}

// Runs the test once for light and once for dark; the function gives each run a readable name in
// place of a number.
INSTANTIATE_TEST_SUITE_P(Appearances, VoiceControlsSnapshotTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

}  // namespace
}  // namespace talvo::mac
