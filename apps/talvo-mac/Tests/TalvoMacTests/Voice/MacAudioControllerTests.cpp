/*
 * Drives the Mac's voice controller through recording, upload, reply playback, the message hold
 * and teardown, with a fake backend, microphone, player and output route. Time comes from a manual
 * clock, so limits and repeated passes run only when a test advances it, while network answers
 * arrive through the real event loop and are waited for. Most tests script the backend first, then
 * act on the controller or hand it ledger events, and finally read its state and the requests the
 * backend recorded. Scripted answers must be in place before the action that triggers them, and a
 * one-time answer is used before the standing one for the same path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include "AppTest.h"
#include "ConversationTestSupport.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/SlowSends.h"
#include "TalvoMacTestSupport/Voice/FakeMacMicrophone.h"
#include "TalvoMacTestSupport/Voice/FakeMacOutputRoute.h"
#include "TalvoMacTestSupport/Voice/FakeMacReplyPlayer.h"
#include "TalvoMac/Voice/MacAudioController.h"
#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"
#include "testing/FakeBackend.h"
#include "WorkSettled.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using Capture = MacAudioController::CaptureState;
using kit::testing::runTask;
using kit::testing::waitUntil;
using ::testing::Contains;
using platform::Json;
using talvo::testing::answer;
using talvo::testing::FakeBackend;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;

constexpr char kTurn[] = "/api/v1/events/turn";
constexpr char kBracket[] = "/api/v1/events/recording_state";
constexpr char kHold[] = "/api/v1/away_mode";
constexpr char kPresence[] = "/api/v1/playback/presence";
constexpr char kLease[] = "/api/v1/playback/lease";
constexpr char kEvents[] = "/api/v1/events";

std::string claimPath(const std::string& id) { return "/api/v1/responses/" + id + "/playback_claim"; }

std::string base64(const std::string& text) { return QByteArray::fromStdString(text).toBase64().toStdString(); }

Json bodyOf(const RecordedRequest& request) { return platform::parseJson(request.body); }

class MacAudioControllerTest : public testing::AppTest {
 protected:
  // Sets a standing success for each common path, so a test scripts only what it wants to differ.
  // The controller is made last, since it is handed the URL, the stream and the fakes prepared
  // before it.
  void SetUp() override {
    stream.setAccountID(std::nullopt);  // no live stream unless a test asks for one
    backend.answer("POST", kTurn, answer(200));
    backend.answer("POST", kBracket, answer(200));
    backend.answer("GET", kHold, answer(200, R"({"enabled":false})"));
    backend.answer("POST", kPresence, answer(200));
    backend.answer("POST", kLease, answer(200, R"({"recording":[]})"));
    backend.answer("POST", kEvents, answer(200));
    microphone.recording = QByteArray(300, 'w');
    controller = makeController(&stream);
  }

  void TearDown() override {
    // Gates open before anything is torn down, so no answer stays held. The controller is then
    // stopped and destroyed ahead of the network manager it was given, and it may already be null
    // because some tests destroy it themselves.
    for (const auto& gate : gates) gate->open();
    if (controller) controller->stop();
    controller.reset();
    // Ends the requests still open, so no coroutine is left waiting.
    network.reset();
    EXPECT_TRUE(testing::workSettled());
  }

  // Builds a controller on the shared fakes with the given stream client. Each change signal adds
  // to the fixture's counter, so a test can also prove that an action signalled nothing.
  std::unique_ptr<MacAudioController> makeController(kit::LedgerStreamClient* client) {
    auto made = std::make_unique<MacAudioController>(
        kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), network.get()), "mac-1", microphone, player,
        launchedAt, levels, &route, clock, client);
    QObject::connect(made.get(), &MacAudioController::changed, [this] { ++changes; });
    return made;
  }

  // Makes a reply created at launch time plus the offset, with a clip of its own. Entries in extra
  // replace payload fields, and a null audio_base64 removes the clip altogether: {"tts_pending":
  // true, "audio_base64": null} leaves a reply that has no audio yet.
  kit::LedgerEvent reply(const std::string& id, std::chrono::seconds offset = 0s, Json extra = Json::object()) const {
    Json payload{{"message", "Reply " + id}, {"audio_base64", base64("clip-" + id)}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    if (payload["audio_base64"].is_null()) payload.erase("audio_base64");
    return kit::LedgerEvent(id, "agent_response", std::nullopt, launchedAt + offset, platform::dumpJson(payload),
                            false, std::nullopt, true);
  }

  // Notices are numbered n-1, n-2 and so on, so two of them never share an ID within a test.
  // Unless a time is given they are dated by the manual clock's present, unlike replies, which are
  // dated from launch.
  kit::LedgerEvent notice(const std::string& type, Json payload, std::optional<std::string> source = std::nullopt,
                          std::optional<platform::TimePoint> at = std::nullopt) const {
    return kit::LedgerEvent("n-" + std::to_string(++noticeCount), type, std::move(source), at.value_or(clock->now()),
                            platform::dumpJson(payload), false, std::nullopt, true);
  }

  // Hands the change straight to the controller, as if pushed, so no hold request has to be
  // answered first.
  void holdOff() { controller->receive(notice("away_mode_changed", Json{{"enabled", false}})); }
  void holdOn() { controller->receive(notice("away_mode_changed", Json{{"enabled", true}})); }

  // This is a standing answer, so a reply that is requeued wins its second claim too. A one-time
  // answer for the same path still comes first.
  void won(const std::string& id) { backend.answer("POST", claimPath(id), answer(200, R"({"won":true})")); }

  /// A claim still open when the next pass comes is not sent again.
  bool answersTakenIn() const { return kit::testing::answersTakenIn(*network); }

  // Begins a recording and waits until the microphone has really started. A failed ASSERT in a
  // helper leaves only the helper, so the test body would carry on after it.
  void record(const std::string& context = "talvo") {
    controller->beginRecording(context);
    ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::recording; }));
  }

  std::vector<std::string> played() const {
    std::vector<std::string> clips;
    for (const auto& clip : player.played) clips.push_back(clip.toStdString());
    return clips;
  }

  /// The outcome posts, in the order they arrived.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> result;
    for (const auto& request : backend.requests("POST", kEvents)) {
      // Each post becomes one line such as "r played", which lets a test compare IDs, outcomes and
      // order in a single expectation.
      result.push_back(bodyOf(request)["payload"]["agent_response_event_id"].get<std::string>() + " " +
                       bodyOf(request)["payload"]["outcome"].get<std::string>());
    }
    return result;
  }

  std::vector<std::string> brackets() const {
    std::vector<std::string> result;
    for (const auto& request : backend.requests("POST", kBracket)) {
      result.push_back(bodyOf(request)["state"].get<std::string>());
    }
    return result;
  }

  std::vector<std::string> leases() const {
    std::vector<std::string> result;
    for (const auto& request : backend.requests("POST", kLease)) {
      const Json body = bodyOf(request);
      std::string line = body["agent_response_event_id"].get<std::string>() + (body["playing"].get<bool>() ? " playing" : " stopped");
      // Gives lines such as "r playing" or "r stopped recording". A missing or null reason adds
      // nothing to the line.
      if (body.contains("reason") && body["reason"].is_string()) line += " " + body["reason"].get<std::string>();
      result.push_back(line);
    }
    return result;
  }

  /// The next turn upload waits, as a frozen backend holds it, until the
  /// returned gate opens; then it fails with 504. Opened at the latest by TearDown.
  std::shared_ptr<talvo::testing::AnswerGate> holdNextUpload() {
    // The fixture keeps a second reference to the gate so that TearDown can open it even when the
    // test stops early on a failed assertion.
    auto gate = gates.emplace_back(std::make_shared<talvo::testing::AnswerGate>());
    ScriptedAnswer held = answer(504);
    held.gate = gate;
    // Only one upload is held. Those after it get the standing answer.
    backend.answerOnce("POST", kTurn, held);
    return gate;
  }

  /// Records a turn for `context` and ends it; returns once its upload has reached the backend.
  void sendRecording(const std::string& context) {
    // Counting from the current total lets this be called several times in one test. On return the
    // upload has arrived but may still be unanswered, which is what the held-upload tests need.
    const std::size_t before = backend.requests("POST", kTurn).size();
    record(context);
    controller->endRecording();
    ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kTurn).size() == before + 1; }));
  }

  /// The turn ID the `index`th turn upload carried.
  std::string uploadedTurnID(std::size_t index) const {
    return backend.requests("POST", kTurn).at(index).part("client_event_id").value_or("<missing>");
  }

  /// The ledger's record of a turn, as the stream brings it.
  kit::LedgerEvent turnRecord(const std::string& clientEventID) const {
    return testing::ledgerEvent("turn-" + clientEventID, "user_turn", platform::formatIso8601(clock->now()),
                                {{"context_at_record", "talvo"}, {"client_event_id", clientEventID}});
  }

  bool waitPlaying(const std::string& id) {
    // Asks for three things at once: the player is sounding, the controller names this reply, and
    // its preparation is over. A reply can be current while its audio is still being fetched, so
    // the controller's word alone would be too early.
    return waitUntil([&] {
      return player.playing() && controller->playing() && controller->playing()->id() == id &&
             !controller->preparingReply();
    });
  }

  // Initialisers run in this order, so the clock must come before launchedAt and the stream, which
  // are built from it. The controller is declared after everything it was handed and would be
  // destroyed before it.
  FakeBackend backend;
  std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  platform::TimePoint launchedAt = clock->now();
  kit::LedgerStreamClient stream{clock};
  FakeMacMicrophone microphone;
  FakeMacReplyPlayer player;
  FakeMacOutputRoute route;
  std::shared_ptr<kit::RecordingLevels> levels = std::make_shared<kit::RecordingLevels>(0.1, 0.03, 0.18, 0.4, 16);
  std::unique_ptr<MacAudioController> controller;
  int changes = 0;
  // Mutable because notice() is const and still has to number its events.
  mutable int noticeCount = 0;
  std::vector<std::shared_ptr<talvo::testing::AnswerGate>> gates;
};

// MARK: Capture

enum class Setup { nilContext, stopped, requesting, recording, uploading, failed, idleWithError };

std::string setupName(const ::testing::TestParamInfo<Setup>& info) {
  static const char* const names[] = {"NilContext", "Stopped", "Requesting", "Recording",
                                      "Uploading",  "Failed",  "IdleWithError"};
  return names[static_cast<int>(info.param)];
}

class MacAudioControllerBeginTest : public MacAudioControllerTest, public ::testing::WithParamInterface<Setup> {};

TEST_P(MacAudioControllerBeginTest, BeginChangesNothingWhereItMayNotStart) {
  // Differs from the "talvo" used by the setups, so a start that was wrongly accepted would show
  // up in recordingContext().
  std::optional<std::string> context = "other";
  switch (GetParam()) {
    case Setup::nilContext:
      context = std::nullopt;
      break;
    case Setup::stopped:
      controller->stop();
      break;
    case Setup::requesting:
      // Keeps the microphone's start pending, which holds the controller in the requesting state
      // while begin is called again.
      microphone.holdStart = true;
      controller->beginRecording("talvo");
      ASSERT_TRUE(waitUntil([&] { return microphone.startCount == 1; }));
      break;
    case Setup::recording:
      record();
      break;
    case Setup::uploading:
      // The two second delay keeps the upload open, so the controller is still uploading when the
      // state is captured below.
      backend.answer("POST", kTurn, answer(200, "{}", 2s));
      record();
      controller->endRecording();
      break;
    case Setup::failed:
      backend.answer("POST", kTurn, answer(500));
      record();
      controller->endRecording();
      ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::failed; }));
      break;
    case Setup::idleWithError:
      // An error from a failed start stays until a start really begins.
      microphone.startError = std::make_exception_ptr(MacAudioError(MacAudioError::Kind::noInput));
      controller->beginRecording("talvo");
      ASSERT_TRUE(waitUntil([&] { return controller->error().has_value(); }));
      // The microphone would now start normally, so the missing context is the one thing that can
      // refuse the next begin. The old error has to survive that refusal.
      microphone.startError = nullptr;
      context = std::nullopt;
      break;
  }
  const Capture capture = controller->capture();
  const auto error = controller->error();
  const auto recordingContext = controller->recordingContext();
  const int starts = microphone.startCount;
  // The counter catches a change signal sent even though every visible value stayed the same.
  const int changesBefore = changes;

  // A start that may not begin returns before it changes anything or asks the microphone.
  controller->beginRecording(context);
  EXPECT_EQ(controller->capture(), capture);
  EXPECT_EQ(controller->error(), error);
  EXPECT_EQ(controller->recordingContext(), recordingContext);
  EXPECT_EQ(microphone.startCount, starts);
  EXPECT_EQ(changes, changesBefore);
  // Lets the suspended start finish, so it isn't left waiting at teardown.
  if (GetParam() == Setup::requesting) microphone.releaseStart();
}

INSTANTIATE_TEST_SUITE_P(States, MacAudioControllerBeginTest,
                         ::testing::Values(Setup::nilContext, Setup::stopped, Setup::requesting, Setup::recording,
                                           Setup::uploading, Setup::failed, Setup::idleWithError),
                         setupName);

// The same toggle begins a recording and then cancels it while the microphone is still starting.
// Since no recording began, the backend must hear neither a bracket nor a turn.
TEST_F(MacAudioControllerTest, EndWhileRequestingCancelsWithoutBracketOrUpload) {
  microphone.holdStart = true;
  controller->toggleRecording("talvo");
  ASSERT_TRUE(waitUntil([&] { return microphone.startCount == 1; }));
  EXPECT_EQ(controller->capture(), Capture::requesting);
  EXPECT_EQ(controller->recordingContext(), "talvo");

  controller->toggleRecording("talvo");
  EXPECT_EQ(controller->capture(), Capture::idle);
  EXPECT_EQ(controller->recordingContext(), std::nullopt);
  // The cancel stops the microphone at once, although its start hasn't completed. The late start
  // then needs a second stop, or the microphone would stay open with nobody recording.
  EXPECT_EQ(microphone.stopCount, 1);

  // The start completes late: the microphone is stopped again, nothing else.
  microphone.releaseStart();
  ASSERT_TRUE(waitUntil([&] { return microphone.stopCount == 2; }));
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(controller->capture(), Capture::idle);
  EXPECT_TRUE(backend.requests("POST", kBracket).empty());
  EXPECT_TRUE(backend.requests("POST", kTurn).empty());
}

TEST_F(MacAudioControllerTest, FailedUploadIsRetriedAsTheSameTurnWhateverContextTheToggleNames) {
  // The first upload fails and the retry falls through to the standing 200.
  backend.answerOnce("POST", kTurn, answer(500));
  record("talvo");
  clock->advance(3s);
  controller->toggleRecording("talvo");
  EXPECT_EQ(controller->capture(), Capture::uploading);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::failed; }));
  EXPECT_EQ(controller->error(),
            "Couldn’t send the recording. Retry keeps the same turn and context. Talvo returned HTTP 500.");
  EXPECT_EQ(controller->recordingContext(), "talvo");

  // Time moves on before the retry, so a duration or timestamp worked out again would differ from
  // the first upload and show in the comparison of parts.
  clock->advance(10s);
  // After a failure the toggle means retry, so the context named here is ignored and the turn
  // keeps "talvo".
  controller->toggleRecording("elsewhere");
  EXPECT_EQ(controller->capture(), Capture::uploading);
  EXPECT_EQ(controller->error(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  EXPECT_EQ(controller->recordingContext(), std::nullopt);

  const auto sent = backend.requests("POST", kTurn);
  ASSERT_EQ(sent.size(), 2u);
  // Without this check two uploads with no parts would pass the comparison below without comparing
  // anything.
  ASSERT_FALSE(sent[0].parts.empty());
  ASSERT_EQ(sent[0].parts.size(), sent[1].parts.size());
  for (std::size_t i = 0; i < sent[0].parts.size(); ++i) {
    EXPECT_EQ(sent[0].parts[i].name, sent[1].parts[i].name);
    EXPECT_EQ(sent[0].parts[i].content, sent[1].parts[i].content) << sent[0].parts[i].name;
  }
  const auto context = std::find_if(sent[1].parts.begin(), sent[1].parts.end(),
                                    [](const auto& p) { return p.name == "context_at_record"; });
  ASSERT_NE(context, sent[1].parts.end());
  EXPECT_EQ(context->content, "talvo");
}

TEST_F(MacAudioControllerTest, AnOlderUploadFailingLateDoesNotUndoANewerSuccess) {
  // The uploads are answered in order: the first with 500, the first retry with 500 after 400 ms,
  // and the second retry with the standing 200.
  backend.answerOnce("POST", kTurn, answer(500));
  backend.answerOnce("POST", kTurn, answer(500, "{}", 400ms));
  record();
  controller->endRecording();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::failed; }));

  // Retry pressed twice: the first retry fails slowly, the second goes through.
  controller->sendPending();
  // The first retry must have taken the slow failure before the second is sent, or the two answers
  // could change places.
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kTurn).size() == 2; }));
  controller->sendPending();
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kTurn).size() == 3; }));
  // Both answers, the late failure among them, have been taken in.
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(controller->capture(), Capture::idle);
  EXPECT_EQ(controller->error(), std::nullopt);
  EXPECT_EQ(controller->recordingContext(), std::nullopt);
}

// An upload held by a frozen backend is marked slow after a few seconds. When
// it then fails and the turn shows up on the ledger all the same (the
// backend got it before the time-out), the kept turn is settled: nothing is
// left to retry, and nothing is sent twice.
TEST_F(MacAudioControllerTest, AFailedTurnThatShowsUpOnTheLedgerIsDeliveredAfterAll) {
  const auto gate = holdNextUpload();
  controller->observe();
  sendRecording("talvo");
  // One second short of the threshold the upload isn't slow yet, and at exactly the threshold it
  // is. The state stays uploading, as slowness is a mark beside it and doesn't end the attempt.
  clock->advance(kit::SlowSends::after - 1s);
  EXPECT_FALSE(controller->uploadIsSlow());
  clock->advance(1s);
  EXPECT_TRUE(controller->uploadIsSlow());
  EXPECT_EQ(controller->capture(), Capture::uploading);

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::failed; }));
  EXPECT_FALSE(controller->uploadIsSlow());
  EXPECT_EQ(controller->error(),
            "Couldn’t send the recording. Retry keeps the same turn and context. Talvo returned HTTP 504.");

  // Another turn's record changes nothing; this one's, in whatever case the backend keeps it, settles it.
  const std::string turnID = uploadedTurnID(0);
  // A fresh random ID stands for a turn recorded elsewhere. It must not settle the failed turn, or
  // audio that was never delivered would be lost.
  Q_EMIT stream.eventReceived(turnRecord(platform::toLower(kit::uuidText(QUuid::createUuid()))));
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(controller->capture(), Capture::failed);
  // The ID comes back in lower case, so the match must ignore case.
  Q_EMIT stream.eventReceived(turnRecord(platform::toLower(turnID)));
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  EXPECT_EQ(controller->error(), std::nullopt);
  EXPECT_EQ(controller->recordingContext(), std::nullopt);
  // Names the context of the turn that had been reported as failed and arrived after all. The next
  // recording clears it.
  EXPECT_EQ(controller->deliveredAfterAll(), "talvo");

  // A retry now has nothing to send; the next recording is a new turn.
  controller->sendPending();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(backend.requests("POST", kTurn).size(), 1u);
  sendRecording("talvo");
  EXPECT_EQ(controller->deliveredAfterAll(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  // Reusing the settled turn's ID would make the new recording look like a repeat of the old one.
  EXPECT_NE(uploadedTurnID(1), turnID);
}

// The record of a turn whose upload is still held settles it at once: the
// recorder is free, and the upload's late failure is not shown.
TEST_F(MacAudioControllerTest, ATurnThatShowsUpWhileItsUploadIsHeldIgnoresItsLateFailure) {
  const auto gate = holdNextUpload();
  controller->observe();
  sendRecording("talvo");
  // Still in flight: a new recording waits.
  controller->beginRecording("talvo");
  EXPECT_EQ(controller->capture(), Capture::uploading);

  Q_EMIT stream.eventReceived(turnRecord(uploadedTurnID(0)));
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  // No failure had been reported for this turn, so there is nothing to take back and the late
  // delivery notice stays unset.
  EXPECT_EQ(controller->deliveredAfterAll(), std::nullopt);
  // The slow mark belongs to the settled upload, so its timer must no longer have an effect when
  // the threshold passes.
  clock->advance(kit::SlowSends::after);
  EXPECT_FALSE(controller->uploadIsSlow());

  // The held upload now fails with 504. Its turn is already settled, so the failure must bring
  // back neither the failed state nor an error.
  gate->open();
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(controller->capture(), Capture::idle);
  EXPECT_EQ(controller->error(), std::nullopt);
  sendRecording("docs");
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  EXPECT_EQ(backend.requests("POST", kTurn).at(1).part("context_at_record"), "docs");
}

// The session ends while an upload is held and before it turns slow: the
// controller goes, and neither the timer nor the late answer reaches it.
TEST_F(MacAudioControllerTest, TheSessionEndingMidUploadLeavesNothingWaitingOnTheController) {
  const auto gate = holdNextUpload();
  sendRecording("talvo");
  // Well before the slow threshold, so that timer is still pending when the controller goes away.
  clock->advance(1s);
  controller->stop();
  EXPECT_EQ(controller->capture(), Capture::idle);
  controller.reset();
  // The timer falls due and then the held answer arrives, both after the controller is gone. There
  // is no state left to compare: the test passes when neither touches the destroyed object and
  // TearDown finds the work settled.
  clock->advance(kit::SlowSends::after);
  gate->open();
  ASSERT_TRUE(answersTakenIn());
}

TEST_F(MacAudioControllerTest, RecordingLimitUploadsAtSixHundredSecondsAndNeverEndsALaterRecording) {
  record();
  clock->advance(599s);
  // After 599 s the limit has 1 s left, which puts it at 600 s without waiting for it to fire.
  EXPECT_THAT(clock->pendingDelays(), Contains(1s));
  EXPECT_EQ(controller->capture(), Capture::recording);
  clock->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kTurn).size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));

  // A recording ended early leaves no limit behind for the next one.
  record();
  // Had this recording's limit survived its early end, 500 s of it would remain, and it would cut
  // off the next recording during the 550 s step below.
  clock->advance(100s);
  controller->endRecording();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  record();
  clock->advance(550s);
  EXPECT_THAT(clock->pendingDelays(), Contains(50s));
  EXPECT_EQ(controller->capture(), Capture::recording);
  clock->advance(50s);
  // The three uploads are the recording ended by the limit, the one ended at 100 s and the last
  // one, again ended by the limit.
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kTurn).size() == 3; }));
}

// The first "started" is answered 400 ms late. The turn upload and the next recording go ahead
// meanwhile, but the brackets queue behind it, because a "stopped" that overtook its "started"
// would leave the backend believing that a recording is still running.
TEST_F(MacAudioControllerTest, BracketsGoOutOneAfterAnotherBehindASlowAnswer) {
  backend.answerOnce("POST", kBracket, answer(200, "{}", 400ms));
  record();
  controller->endRecording();
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  record();
  controller->endRecording();
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kBracket).size() == 4; }));
  EXPECT_EQ(brackets(), (std::vector<std::string>{"started", "stopped", "started", "stopped"}));
  const auto sent = backend.requests("POST", kBracket);
  // Each pair of brackets carries one turn ID, and the two recordings carry different ones, so a
  // late "stopped" can't close the wrong recording.
  EXPECT_EQ(bodyOf(sent[0])["turn_id"], bodyOf(sent[1])["turn_id"]);
  EXPECT_EQ(bodyOf(sent[2])["turn_id"], bodyOf(sent[3])["turn_id"]);
  EXPECT_NE(bodyOf(sent[0])["turn_id"], bodyOf(sent[2])["turn_id"]);
}

TEST_F(MacAudioControllerTest, MicrophoneChangeSendsWhatWasCapturedOnlyWhenItIsBeingSent) {
  // Nothing recording: nothing happens.
  microphone.fail();
  EXPECT_EQ(controller->error(), std::nullopt);

  record();
  // A failing microphone ends the recording as endRecording() would and sends what was captured.
  // The message says the audio is being sent, so it may be set only when the stop really produced
  // a recording.
  microphone.fail();
  EXPECT_EQ(controller->capture(), Capture::uploading);
  EXPECT_EQ(controller->error(), "The microphone changed. The captured audio is being sent.");
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  EXPECT_EQ(backend.requests("POST", kTurn).size(), 1u);

  // The stop fails: nothing is sent, and its own error stays.
  record();
  // The stop itself now fails, so there is no audio to send. The controller goes idle with the
  // stop's own error, and the upload count stays at one.
  microphone.stopError = std::make_exception_ptr(MacAudioError(MacAudioError::Kind::emptyRecording));
  microphone.fail();
  EXPECT_EQ(controller->capture(), Capture::idle);
  EXPECT_EQ(controller->error(), MacAudioError::description(MacAudioError::Kind::emptyRecording));
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(backend.requests("POST", kTurn).size(), 1u);
}

// MARK: Replies

TEST_F(MacAudioControllerTest, RepliesPlayByCreationThenIdWhateverOrderTheyArrive) {
  holdOff();
  for (const char* id : {"a", "b", "z"}) won(id);
  // All three are handed over before the event loop turns, so none can start playing before the
  // others are queued. "z" and "a" share a creation time and are ordered by ID, and "b" comes last
  // because it was created a second later.
  controller->receive(reply("b", 1s));
  controller->receive(reply("z", 0s));
  controller->receive(reply("a", 0s));
  ASSERT_TRUE(waitPlaying("a"));
  player.finish(true);
  ASSERT_TRUE(waitPlaying("z"));
  player.finish(true);
  ASSERT_TRUE(waitPlaying("b"));
  player.finish(true);
  EXPECT_EQ(played(), (std::vector<std::string>{"clip-a", "clip-z", "clip-b"}));
}

// The first answer to a claim, and whether the next claim pass should ask again. A loss with a
// retry time and a failed request are tried again, while a plain loss is final.
struct ClaimCase {
  const char* name;
  ScriptedAnswer first;
  bool claimedAgain;
};

class MacAudioControllerClaimTest : public MacAudioControllerTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(MacAudioControllerClaimTest, LostOrFailedClaims) {
  controller->observe();
  // The hold is known before the reply comes in, so silence afterwards can be due only to the
  // claim.
  ASSERT_TRUE(waitUntil([&] { return controller->holdKnown(); }));
  backend.answerOnce("POST", claimPath("r"), GetParam().first);
  won("r");
  controller->receive(reply("r"));
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", claimPath("r")).size() == 1; }));
  ASSERT_TRUE(answersTakenIn());
  EXPECT_TRUE(player.played.empty());

  // The claim pass 5 s later.
  clock->advance(5s);
  // The 5 s step is past the retry time of 2 s in the first case. The second claim gets the
  // standing win, so whether it was sent at all shows in both playback and the count.
  if (GetParam().claimedAgain) {
    ASSERT_TRUE(waitPlaying("r"));
    EXPECT_EQ(backend.requests("POST", claimPath("r")).size(), 2u);
  } else {
    ASSERT_TRUE(answersTakenIn());
    EXPECT_TRUE(player.played.empty());
    EXPECT_EQ(backend.requests("POST", claimPath("r")).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MacAudioControllerClaimTest,
    ::testing::Values(ClaimCase{"LostWithRetryTime", answer(200, R"({"won":false,"retry_after":2})"), true},
                      ClaimCase{"LostWithoutRetryTime", answer(200, R"({"won":false})"), false},
                      ClaimCase{"RequestFailed", answer(500), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacAudioControllerTest, AReplyThePlayerCannotStartEndsFailedAndIsNotClaimedAgain) {
  // What a Mac without a sound server goes through with every reply.
  player.playError = std::make_exception_ptr(MacAudioError(MacAudioError::Kind::playerFailed));
  won("r");
  controller->observe();
  ASSERT_TRUE(waitUntil([&] { return controller->holdKnown(); }));
  controller->receive(reply("r"));
  ASSERT_TRUE(waitUntil([&] { return outcomes().size() == 1; }));
  EXPECT_EQ(outcomes(), std::vector<std::string>{"r failed"});
  EXPECT_EQ(controller->error(), "Couldn’t play the reply: The reply could not play.");
  EXPECT_EQ(controller->playing(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return leases().size() == 1; }));
  EXPECT_EQ(leases(), std::vector<std::string>{"r stopped failed"});

  // Six passes cover 30 s, long enough for a reply left in the queue to be claimed again and to
  // fail in a loop.
  for (int pass = 1; pass <= 6; ++pass) {
    clock->advance(5s);
    ASSERT_TRUE(answersTakenIn());
  }
  EXPECT_EQ(backend.requests("POST", claimPath("r")).size(), 1u);
  EXPECT_EQ(outcomes().size(), 1u);
}

// A reply clip fetched from the blob store is played only when its bytes are
// the ones its digest names: one cut on the way ends failed, never "played".
TEST_F(MacAudioControllerTest, AReplyClipIsPlayedOnlyWhenItsBytesMatchItsDigest) {
  const std::string clip = "RIFF-reply-clip-whole";
  const std::string digest = platform::sha256Hex(clip);
  holdOff();
  for (const char* id : {"whole", "cut"}) won(id);
  backend.answerOnce("GET", "/api/v1/blobs/" + digest, answer(200, clip));
  // The first fetch gets the whole clip and later ones get its first 11 bytes, "RIFF-reply-",
  // under the same digest. Such a cut still begins like a proper clip, so only the digest
  // comparison can tell.
  backend.answer("GET", "/api/v1/blobs/" + digest, answer(200, clip.substr(0, 11)));
  const Json fromBlob{{"audio_base64", nullptr}, {"audio_sha256", digest}};

  controller->receive(reply("whole", 0s, fromBlob));
  ASSERT_TRUE(waitPlaying("whole"));
  EXPECT_EQ(played(), std::vector<std::string>{clip});
  player.finish(true);
  ASSERT_TRUE(waitUntil([&] { return outcomes().size() == 2; }));

  controller->receive(reply("cut", 1s, fromBlob));
  ASSERT_TRUE(waitUntil([&] { return outcomes().size() == 3; }));
  // The cut reply has no "started" line: its bytes are checked before the player gets them, so no
  // part of it is heard.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"whole started", "whole played", "cut failed"}));
  EXPECT_EQ(controller->error(),
            "Couldn’t play the reply: The reply's audio arrived with other bytes than its digest.");
  EXPECT_EQ(played(), std::vector<std::string>{clip});
  EXPECT_EQ(controller->playing(), std::nullopt);
}

TEST_F(MacAudioControllerTest, AReplyWhoseSoundOutputBreaksIsSaidAndPlaysAgain) {
  won("r");
  controller->observe();
  ASSERT_TRUE(waitUntil([&] { return controller->holdKnown(); }));
  controller->receive(reply("r"));
  ASSERT_TRUE(waitPlaying("r"));
  // The sound server stops while the reply plays.
  player.finish(false);
  EXPECT_EQ(controller->error(),
            "Couldn’t play the reply: The sound output stopped before the end. It will play again shortly.");
  EXPECT_EQ(controller->playing(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return outcomes().size() == 2; }));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"r started", "r interrupted"}));

  // Claimed again by the claim pass once its retry time has come, and heard whole.
  clock->advance(5s);
  ASSERT_TRUE(answersTakenIn());
  // The first pass may come before the retry time has been reached, so one more pass is allowed.
  // The claim count below still shows that just one new claim was sent.
  if (!player.playing()) clock->advance(5s);
  ASSERT_TRUE(waitPlaying("r"));
  EXPECT_EQ(player.played.size(), 2u);
  EXPECT_EQ(backend.requests("POST", claimPath("r")).size(), 2u);
  player.finish(true);
  ASSERT_TRUE(waitUntil([&] { return outcomes().size() == 4; }));
  EXPECT_EQ(outcomes().back(), "r played");
  // The earlier error promised another try, so it must be gone once the reply has been heard
  // whole.
  EXPECT_EQ(controller->error(), std::nullopt);
}

TEST_F(MacAudioControllerTest, OnePlayedReplyReportsInOrderAndStartedReachesTheBackendFirst) {
  // "started" answers slowly; "played" must not arrive while it is still open.
  std::atomic<bool> startedOpen = false;
  std::atomic<bool> overtaken = false;
  // While "started" is still being answered the handler keeps startedOpen set. Any other outcome
  // arriving in that time marks the order as broken, which the log of arrivals alone might not
  // show.
  backend.answerWith("POST", kEvents, [&](const RecordedRequest& request) {
    const std::string outcome = bodyOf(request)["payload"]["outcome"].get<std::string>();
    if (outcome == "started") {
      startedOpen = true;
      std::this_thread::sleep_for(400ms);
      startedOpen = false;
    } else if (startedOpen) {
      overtaken = true;
    }
    return answer(200);
  });
  holdOff();
  won("r");
  // The digest and item IDs make the controller report the item as heard in addition to the usual
  // outcome posts.
  controller->receive(reply("r", 0s, Json{{"digest_id", "d1"}, {"item_id", "i1"}}));
  ASSERT_TRUE(waitPlaying("r"));
  player.finish(true);  // a short reply: over before "started" was answered
  // The second hold request is the last call of a played reply, so waiting for it means the whole
  // sequence is in the log.
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", kHold).size() == 2; }));

  std::vector<std::string> calls;
  for (const auto& request : backend.requests()) {
    if (request.path == kEvents) {
      calls.push_back("outcome " + bodyOf(request)["payload"]["outcome"].get<std::string>());
    } else if (request.path == kLease) {
      calls.push_back(bodyOf(request)["playing"].get<bool>() ? "lease playing" : "lease stopped");
    } else if (request.path == kHold) {
      calls.push_back("hold");
    } else if (request.path == claimPath("r")) {
      calls.push_back("claim");
    } else if (request.path == "/api/v1/digests/d1/items/i1/heard") {
      calls.push_back("digest");
    } else {
      calls.push_back(request.path);
    }
  }
  const auto at = [&](const std::string& call) {
    // A call that never happened yields the list's size, which is greater than every real
    // position, so a missing call on the left of a comparison fails it.
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  // The eight calls are the claim, two hold requests, two leases, two outcomes and the digest
  // report.
  ASSERT_EQ(calls.size(), 8u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "claim");
  EXPECT_EQ(calls[1], "hold");
  EXPECT_LT(at("hold"), at("lease playing"));
  EXPECT_LT(at("hold"), at("outcome started"));
  EXPECT_LT(at("outcome started"), at("outcome played"));
  EXPECT_LT(at("outcome played"), at("digest"));
  EXPECT_EQ(calls.back(), "hold");
  EXPECT_FALSE(overtaken);
  // Sorted because this test fixes which leases were sent, not the order in which the two arrived.
  auto reported = leases();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"r playing", "r stopped played"}));
  EXPECT_EQ(controller->playing(), std::nullopt);
}

TEST_F(MacAudioControllerTest, ReplyWaitingForSpeechHoldsThoseBehindThenPlaysThroughTheSpeechEndpoint) {
  backend.answer("POST", "/api/v1/responses/s/tts", answer(200, R"({"audio_base64":")" + base64("speech-s") + "\"}"));
  won("s");
  won("t");
  controller->observe();
  ASSERT_TRUE(waitUntil([&] { return controller->holdKnown(); }));
  // This reply has no audio and says that its speech is still being made. It was created first, so
  // "t" must wait behind it although its own clip is ready.
  controller->receive(reply("s", 0s, Json{{"tts_pending", true}, {"audio_base64", nullptr}}));
  controller->receive(reply("t", 1s));
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", claimPath("t")).size() == 1; }));
  ASSERT_TRUE(answersTakenIn());
  for (int pass = 1; pass <= 8; ++pass) {
    clock->advance(5s);
    // Each pass claims "t" again while it waits: two claims after the first pass, nine after the
    // eighth. Waiting for every claim keeps the clock from running ahead of work that is still
    // open.
    ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", claimPath("t")).size() == 1u + pass; }));
    ASSERT_TRUE(answersTakenIn());
  }
  EXPECT_TRUE(player.played.empty());  // 40 s: still waiting for its speech

  // At 45 s the controller stops waiting for the speech to arrive and asks the speech endpoint for
  // it, once.
  clock->advance(5s);
  ASSERT_TRUE(waitPlaying("s"));
  EXPECT_EQ(backend.requests("POST", "/api/v1/responses/s/tts").size(), 1u);
  player.finish(true);
  ASSERT_TRUE(waitPlaying("t"));
  EXPECT_EQ(played(), (std::vector<std::string>{"speech-s", "clip-t"}));
}

// MARK: Hold and intake

TEST_F(MacAudioControllerTest, NothingPlaysUntilTheHoldIsKnown) {
  // The hold can't be fetched. The reply is still claimed and won, but it stays silent, because
  // playing while the hold is unknown could break a hold the user has set.
  backend.answer("GET", kHold, answer(500));
  won("r");
  controller->observe();
  controller->receive(reply("r"));
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", claimPath("r")).size() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return !backend.requests("GET", kHold).empty(); }));
  ASSERT_TRUE(answersTakenIn());
  EXPECT_FALSE(controller->holdKnown());
  EXPECT_TRUE(player.played.empty());

  // The fetch has to work again as well, since the controller asks for the hold once more before a
  // reply sounds.
  backend.answer("GET", kHold, answer(200, R"({"enabled":false})"));
  holdOff();
  ASSERT_TRUE(waitPlaying("r"));
}

TEST_F(MacAudioControllerTest, PushedHoldChangeWinsOverAFetchInFlight) {
  // The fetch answers "held" 300 ms later, after the pushed change to "not held". The push is
  // newer, so the late answer must not overwrite it.
  backend.answer("GET", kHold, answer(200, R"({"enabled":true})", 300ms));
  auto fetch = controller->refreshHold();
  holdOff();
  runTask(std::move(fetch));
  EXPECT_FALSE(controller->isHeld());
  EXPECT_TRUE(controller->holdKnown());
}

TEST_F(MacAudioControllerTest, HoldOnDropsAndStopsRepliesThatDoNotPassAndReleaseBringsNoneBack) {
  holdOff();
  for (const char* id : {"a", "b", "c", "p"}) won(id);
  controller->receive(reply("a", 0s));
  controller->receive(reply("b", 1s));
  ASSERT_TRUE(waitPlaying("a"));
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", claimPath("b")).size() == 1; }));

  // Turning the hold on stops the playing reply within the call itself, which is why the next two
  // checks don't wait.
  holdOn();
  EXPECT_EQ(controller->playing(), std::nullopt);
  EXPECT_FALSE(player.playing());
  ASSERT_TRUE(waitUntil([&] { return outcomes().size() == 2; }));
  // "b" was queued but not yet audible, so dropping it posts no outcome.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"a started", "a interrupted"}));

  // Held: "c" is dropped for good, a reply that passes the hold still plays.
  backend.answer("GET", kHold, answer(200, R"({"enabled":true})"));
  controller->receive(reply("c", 2s));
  controller->receive(reply("p", 3s, Json{{"passes_hold", true}}));
  ASSERT_TRUE(waitPlaying("p"));
  player.finish(true);

  backend.answer("GET", kHold, answer(200, R"({"enabled":false})"));
  holdOff();
  clock->advance(5s);
  ASSERT_TRUE(answersTakenIn());
  // After the release and another claim pass, neither the interrupted "a" nor the dropped "b" and
  // "c" come back. "c" wasn't even claimed, so it remained free for another device.
  EXPECT_EQ(played(), (std::vector<std::string>{"clip-a", "clip-p"}));
  EXPECT_TRUE(backend.requests("POST", claimPath("c")).empty());
}

TEST_F(MacAudioControllerTest, FailedHoldFetchParksTheReplyUntilTheHoldIsKnownAgain) {
  holdOff();
  won("r");
  controller->receive(reply("r"));
  ASSERT_TRUE(waitPlaying("r"));

  backend.answer("GET", kHold, answer(503));
  runTask(controller->refreshHold());
  // A failed fetch makes the hold unknown again, and that silences a reply already playing. Unlike
  // a real hold it doesn't drop the reply, which starts over once the hold is known, so the clip
  // is listed twice.
  EXPECT_FALSE(controller->holdKnown());
  EXPECT_EQ(controller->playing(), std::nullopt);
  EXPECT_FALSE(player.playing());

  backend.answer("GET", kHold, answer(200, R"({"enabled":false})"));
  runTask(controller->refreshHold());
  ASSERT_TRUE(waitPlaying("r"));
  EXPECT_EQ(played(), (std::vector<std::string>{"clip-r", "clip-r"}));
}

struct NoticeCase {
  const char* name;
  std::optional<std::string> source;
  // How long before the present the notice was created. The cases sit on either side of the limit:
  // 14 s old still interrupts and 15 s old does not.
  std::chrono::seconds age;
  bool interrupts;
};

class MacAudioControllerNoticeTest : public MacAudioControllerTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(MacAudioControllerNoticeTest, AnotherDevicesRecordingNotice) {
  holdOff();
  won("r");
  controller->receive(reply("r"));
  ASSERT_TRUE(waitPlaying("r"));
  ASSERT_TRUE(waitUntil([&] { return leases().size() == 1; }));
  // Moves the clock far enough that even the oldest notice is dated after launch: 15 s old at 20 s
  // means it was created at 5 s.
  clock->advance(20s);

  controller->receive(
      notice("recording_state", Json{{"state", "started"}}, GetParam().source, clock->now() - GetParam().age));
  if (!GetParam().interrupts) {
    ASSERT_TRUE(answersTakenIn());
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(leases(), (std::vector<std::string>{"r playing"}));
    return;
  }
  EXPECT_FALSE(player.playing());
  // Requeued: it must win a new claim before it plays again.
  ASSERT_TRUE(waitPlaying("r"));
  EXPECT_EQ(backend.requests("POST", claimPath("r")).size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return leases().size() >= 2; }));
  EXPECT_EQ(leases()[1], "r stopped recording");
}

INSTANTIATE_TEST_SUITE_P(Notices, MacAudioControllerNoticeTest,
                         ::testing::Values(NoticeCase{"PhoneFourteenSecondsOld", "phone", 14s, true},
                                           NoticeCase{"NoSource", std::nullopt, 0s, true},
                                           NoticeCase{"FromThisMac", "mac", 0s, false},
                                           NoticeCase{"PhoneFifteenSecondsOld", "phone", 15s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hold command asked for again while it is on its way (a second press, a
// voice action, for any context: the hold is the account's) goes out once;
// the other command takes its place.
TEST_F(MacAudioControllerTest, AHoldCommandOnItsWayIsSentOnce) {
  const auto gate = holdNextUpload();
  controller->observe();
  controller->messageCommand("hold my messages", "talvo");
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kTurn).size() == 1; }));
  // The same command again, even for another context, is already covered by the one on its way.
  // "catch me up" is the opposite command and is kept to be sent next.
  controller->messageCommand("hold my messages", "talvo");
  controller->messageCommand("hold my messages", "docs");
  controller->messageCommand("catch me up", "talvo");
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return !controller->holdCommand(); }));
  ASSERT_TRUE(answersTakenIn());
  const auto turns = backend.requests("POST", kTurn);
  // Two turns for four calls. The held one failed with 504, and that didn't keep its successor
  // from going out.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns.at(0).part("text"), "hold my messages");
  EXPECT_EQ(turns.at(1).part("text"), "catch me up");
}

TEST_F(MacAudioControllerTest, LeaseAnswerNamingARecorderGivesWay) {
  // The answer to the first lease names a device that is recording, so this Mac stops and claims
  // the reply again. The next lease gets the standing empty list, and the second try plays on.
  backend.answerOnce("POST", kLease, answer(200, R"({"recording":["phone-1"]})"));
  holdOff();
  won("r");
  controller->receive(reply("r"));
  ASSERT_TRUE(waitUntil([&] { return player.played.size() == 2; }));
  ASSERT_GE(leases().size(), 2u);
  EXPECT_EQ(leases()[0], "r playing");
  EXPECT_EQ(leases()[1], "r stopped recording");
  EXPECT_EQ(backend.requests("POST", claimPath("r")).size(), 2u);
}

TEST_F(MacAudioControllerTest, PlaybackElsewhereDropsAQueuedReplyButNotOtherOutcomes) {
  holdOff();
  won("a");
  won("b");
  controller->receive(reply("a", 0s));
  controller->receive(reply("b", 1s));
  ASSERT_TRUE(waitPlaying("a"));
  // A "started" from another device doesn't take the queued "b" away: it still plays once "a" is
  // done.
  controller->receive(notice("client_playback", Json{{"outcome", "started"}, {"agent_response_event_id", "b"}}));
  // A "played" for the reply sounding here doesn't cut it off, as the listener would otherwise
  // lose the end of it.
  controller->receive(notice("client_playback", Json{{"outcome", "played"}, {"agent_response_event_id", "a"}}));
  EXPECT_TRUE(player.playing());  // already audible here: it goes on
  player.finish(true);
  ASSERT_TRUE(waitPlaying("b"));
  controller->receive(notice("client_playback", Json{{"outcome", "played"}, {"agent_response_event_id", "b"}}));
  EXPECT_TRUE(player.playing());
}

// MARK: Routing and teardown

TEST_F(MacAudioControllerTest, RoutingReportsPresenceAndRenewsClaims) {
  controller->observe();
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kPresence).size() == 1; }));
  EXPECT_TRUE(route.started());
  won("s");
  // A reply still waiting for its speech stays claimed without playing, which makes the regular
  // renewal of claims visible.
  controller->receive(reply("s", 0s, Json{{"tts_pending", true}, {"audio_base64", nullptr}}));
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", claimPath("s")).size() == 1; }));
  ASSERT_TRUE(answersTakenIn());

  for (int second = 5; second <= 30; second += 5) {
    clock->advance(5s);
    // One new claim for every 5 s pass: two in all at 5 s and seven at 30 s. The presence report
    // has a longer period and goes out a second time at 30 s.
    ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", claimPath("s")).size() == 1u + second / 5; }));
    ASSERT_TRUE(answersTakenIn());
  }
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kPresence).size() == 2; }));
  // A change of output is reported at once, without waiting for the next period, because the
  // headphones flag is part of the report.
  route.change(true);
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kPresence).size() == 3; }));
  EXPECT_EQ(bodyOf(backend.requests("POST", kPresence).back())["headphones"], true);
  clock->advance(30s);
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kPresence).size() == 4; }));
}

TEST_F(MacAudioControllerTest, AfterStopOnlyTheStoppedBracketGoesOutAndNothingElseMoves) {
  controller->observe();
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kPresence).size() == 1; }));
  record();
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kBracket).size() == 1; }));
  // Stopping in the middle of a recording discards the audio but still closes the bracket, so the
  // backend doesn't go on believing that this Mac is recording.
  controller->stop();
  EXPECT_EQ(controller->capture(), Capture::idle);
  EXPECT_FALSE(route.started());
  ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", kBracket).size() == 2; }));
  EXPECT_EQ(brackets(), (std::vector<std::string>{"started", "stopped"}));

  won("r");
  // From here on the stopped controller gets everything a live one would react to: a toggle, a
  // reply, a hold change and a minute of passes. The single microphone start counted below is the
  // one from before the stop.
  controller->toggleRecording("talvo");
  controller->receive(reply("r"));
  holdOff();
  clock->advance(60s);
  ASSERT_TRUE(answersTakenIn());
  EXPECT_EQ(controller->capture(), Capture::idle);
  EXPECT_EQ(microphone.startCount, 1);
  EXPECT_TRUE(backend.requests("POST", kTurn).empty());
  EXPECT_TRUE(backend.requests("POST", claimPath("r")).empty());
  EXPECT_EQ(backend.requests("POST", kPresence).size(), 1u);
  EXPECT_TRUE(player.played.empty());
}

TEST_F(MacAudioControllerTest, ARecordedTurnAndItsReplyOverTheLiveStream) {
  kit::LedgerStreamClient live(clock);
  // Replaces the controller from SetUp with one on a stream that may connect. The stream client is
  // local to this test, so the controller must be destroyed before the test returns, which the
  // last line does.
  controller = makeController(&live);
  auto connection = backend.expectStream("/api/v1/ledger/stream");
  controller->observe();
  ASSERT_TRUE(waitUntil([&] { return connection->isConnected(); }));
  const std::string target = connection->request().target;
  // The subscription lists the event types it wants, so a type missing here would never reach the
  // controller over the stream.
  for (const char* type : {"agent_response", "away_mode_changed", "client_playback", "recording_state", "user_turn"}) {
    EXPECT_NE(target.find(std::string("event_types=") + type), std::string::npos) << target;
  }
  ASSERT_TRUE(waitUntil([&] { return controller->holdKnown(); }));

  record();
  clock->advance(4s);
  controller->toggleRecording("talvo");
  ASSERT_TRUE(waitUntil([&] { return controller->capture() == Capture::idle; }));
  EXPECT_EQ(backend.requests("POST", kTurn).size(), 1u);

  won("reply-1");
  const Json event{{"id", "reply-1"},
                   {"event_type", "agent_response"},
                   {"created_at", platform::formatIso8601(clock->now())},
                   {"payload", Json{{"message", "Done."}, {"audio_base64", base64("clip-reply-1")}}}};
  connection->sendEvent(platform::dumpJson(event), "1");
  ASSERT_TRUE(waitPlaying("reply-1"));
  player.finish(true);
  ASSERT_TRUE(waitUntil([&] { return outcomes().size() == 2; }));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"reply-1 started", "reply-1 played"}));

  controller->stop();
  // Stopping the controller must also close the stream it opened through observe().
  EXPECT_TRUE(waitUntil([&] { return !connection->isConnected(); }));
  controller.reset();
}

}  // namespace
}  // namespace talvo::mac
