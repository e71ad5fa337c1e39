/*
 * Checks the decision rules behind a watch voice remote: what a double tap does, which microphone
 * is chosen, which scene and centre the record page shows, and the exact sentences shown or
 * spoken. The functions take plain flags, enums, numbers and time points, so the tests need no
 * mocks and no waiting. The tests share only the constant t0 and can run in any order. The meter
 * history is the one object here that changes between calls, which is why its test resets it
 * halfway.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TalvoKit/Voice/WatchExperience.h"

namespace talvo::kit {
namespace {

using namespace std::chrono_literals;

// Time is passed in as an argument throughout, so a fixed instant keeps the results independent of
// when the tests run.
const platform::TimePoint t0 = platform::fromSecondsSinceReferenceDate(800'000'000.0);

TEST(WatchExperience, ActionsKeepTheirOrderTitlesAndRawValues) {
  const auto& all = allWatchActions();
  // ASSERT stops the test here if the count is wrong, because all[8] below would read past the end
  // of a list that is too short.
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all.front(), WatchAction::record);
  EXPECT_EQ(all[8], WatchAction::next);
  EXPECT_EQ(all.back(), WatchAction::endSession);
  // The round trip also proves the names distinct: two actions with the same name could not both
  // come back from it.
  for (WatchAction action : all) EXPECT_EQ(watchActionFromString(toString(action)), action);
  EXPECT_EQ(toString(WatchAction::deleteLastPart), "deleteLastPart");
  EXPECT_EQ(title(WatchAction::showReplies), "Show messages");
  EXPECT_EQ(title(WatchAction::headphoneMic), "Use headphone mic");
  EXPECT_EQ(title(WatchAction::manualReplies), "Let replies wait");

  // Collected in list order, so the comparison checks order as well as membership. A new
  // interrupting action has to be added below at the place it has in allWatchActions().
  std::vector<WatchAction> interrupting;
  for (WatchAction action : all) {
    if (interruptsCapture(action)) interrupting.push_back(action);
  }
  EXPECT_EQ(interrupting, (std::vector{WatchAction::play, WatchAction::previous, WatchAction::next,
                                       WatchAction::skipBack, WatchAction::skipForward, WatchAction::present}));
  // Lookup is case-sensitive: "Record" finds nothing, although the action is called record.
  EXPECT_FALSE(watchActionFromString("Record"));
}

TEST(WatchExperience, DoubleTap) {
  using WatchDoubleTap::action;
  // With the second argument true the tap sends, whatever action came in as the third. With it
  // false that third argument is handed back unchanged, so nullopt stays nullopt even when the
  // last flag is true.
  EXPECT_EQ(action(WatchPage::record, true, WatchAction::record, false), WatchAction::send);
  EXPECT_EQ(action(WatchPage::record, false, WatchAction::pauseRecording, false), WatchAction::pauseRecording);
  EXPECT_EQ(action(WatchPage::record, false, std::nullopt, true), std::nullopt);
  // On the playback page the last flag picks between pause and play; the record action passed in
  // here has no effect.
  EXPECT_EQ(action(WatchPage::playback, true, WatchAction::record, true), WatchAction::pausePlayback);
  EXPECT_EQ(action(WatchPage::playback, false, std::nullopt, false), WatchAction::play);
  // These pages ignore the double tap even with inputs that yield an action on the other two.
  for (WatchPage page : {WatchPage::replies, WatchPage::settings}) {
    EXPECT_EQ(action(page, true, WatchAction::record, true), std::nullopt);
  }
}

TEST(WatchExperience, Microphones) {
  // The watch is offered even with both flags false and comes first. The first flag adds the
  // phone, the second the headphones, in that order.
  EXPECT_EQ(offeredWatchMicChoices(false, false), std::vector{WatchMicChoice::watch});
  EXPECT_EQ(offeredWatchMicChoices(true, true),
            (std::vector{WatchMicChoice::watch, WatchMicChoice::phone, WatchMicChoice::headphones}));
  EXPECT_EQ(offeredWatchMicChoices(false, true), (std::vector{WatchMicChoice::watch, WatchMicChoice::headphones}));
  // With the first flag false the phone wins, though both others are true. With it true,
  // headphones need both remaining flags; either one missing falls back to the watch.
  EXPECT_EQ(resolveWatchMicChoice(false, true, true), WatchMicChoice::phone);
  EXPECT_EQ(resolveWatchMicChoice(true, true, true), WatchMicChoice::headphones);
  EXPECT_EQ(resolveWatchMicChoice(true, true, false), WatchMicChoice::watch);
  EXPECT_EQ(resolveWatchMicChoice(true, false, true), WatchMicChoice::watch);
  EXPECT_EQ(action(WatchMicChoice::headphones), WatchAction::headphoneMic);
  EXPECT_EQ(action(WatchReplyMode::announce), WatchAction::announceReplies);
}

TEST(WatchExperience, CaptureSceneAndRecordCentre) {
  const auto none = std::optional<WatchCaptureScene>();
  // The calls walk down the precedence: starting beats the second flag, paused beats a scene
  // passed in, that scene beats the last two flags, held beats working, and ready is what remains
  // when nothing is set.
  EXPECT_EQ(resolveWatchCaptureScene(true, true, false, false, none, false, false), WatchCaptureScene::starting);
  EXPECT_EQ(resolveWatchCaptureScene(false, false, false, true, WatchCaptureScene::sending, false, false),
            WatchCaptureScene::paused);
  EXPECT_EQ(resolveWatchCaptureScene(false, false, false, false, WatchCaptureScene::retrying, true, true),
            WatchCaptureScene::retrying);
  EXPECT_EQ(resolveWatchCaptureScene(false, false, false, false, none, true, true), WatchCaptureScene::held);
  EXPECT_EQ(resolveWatchCaptureScene(false, false, false, false, none, false, true), WatchCaptureScene::working);
  EXPECT_EQ(resolveWatchCaptureScene(false, false, false, false, none, false, false), WatchCaptureScene::ready);
  EXPECT_EQ(title(WatchCaptureScene::received), "Transferred");
  EXPECT_EQ(title(WatchCaptureScene::ready), "");
  EXPECT_TRUE(microphoneIsHot(WatchCaptureScene::recording));
  // The microphone doesn't count as hot until recording has really begun.
  EXPECT_FALSE(microphoneIsHot(WatchCaptureScene::starting));
  EXPECT_EQ(watchCaptureSceneFromString("error"), WatchCaptureScene::error);

  struct Case {
    WatchCaptureScene scene;
    int waiting;
    WatchRecordCentre centre;
  };
  // Waiting items turn working, ready and held into a glance, while recording keeps its own scene
  // even with 5 waiting. With none waiting, those three show the ring, the empty state and the
  // held state.
  const Case cases[] = {
      {WatchCaptureScene::recording, 5, WatchRecordCentre::scene}, {WatchCaptureScene::working, 0, WatchRecordCentre::ring},
      {WatchCaptureScene::working, 1, WatchRecordCentre::glance},  {WatchCaptureScene::ready, 0, WatchRecordCentre::empty},
      {WatchCaptureScene::ready, 2, WatchRecordCentre::glance},    {WatchCaptureScene::held, 0, WatchRecordCentre::held},
      {WatchCaptureScene::held, 3, WatchRecordCentre::glance},     {WatchCaptureScene::failed, 0, WatchRecordCentre::scene},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveWatchRecordCentre(c.scene, c.waiting), c.centre) << toString(c.scene) << " " << c.waiting;
  }
}

TEST(WatchExperience, MindAndBodySession) {
  // Minutes are rounded up: after 59 min 1 s there are 59 s left, which reads as 1. So 0 appears
  // only once the whole hour has passed.
  EXPECT_EQ(WatchSession::minutesLeft(t0, t0), 60);
  EXPECT_EQ(WatchSession::minutesLeft(t0, t0 + 59min + 1s), 1);
  EXPECT_EQ(WatchSession::minutesLeft(t0, t0 + 60min), 0);
  EXPECT_EQ(WatchSession::minutesLeft(t0, t0 + 3h), 0);
  // A time before the start is capped: 3605 s left would round up to 61, but the answer stays at
  // 60.
  EXPECT_EQ(WatchSession::minutesLeft(t0, t0 - 5s), 60);
  // The limit itself counts as over: 3599 s is still running, 3600 s is not.
  EXPECT_FALSE(WatchSession::isOver(t0, t0 + 3599s));
  EXPECT_TRUE(WatchSession::isOver(t0, t0 + 3600s));
  EXPECT_EQ(WatchSession::status(t0, t0 + 59min + 1s), "Mind & Body session, 1 minute left.");
  EXPECT_EQ(WatchSession::status(t0, t0), "Mind & Body session, 60 minutes left.");

  // Values are rounded, not cut: 754.6 s becomes 755 s, which is 12 × 60 + 35, and 71.5 becomes
  // 72. A missing value drops its whole phrase.
  EXPECT_EQ(WatchSession::summary(754.6, 71.5, std::nullopt), "Saved to Health. 12:35, average heart rate 72 bpm.");
  EXPECT_EQ(WatchSession::summary(59, std::nullopt, std::nullopt), "Saved to Health. 0:59.");
  // Minutes don't carry into hours, so 3600 s reads 60:00. A half rounds up: 120.5 becomes 121.
  EXPECT_EQ(WatchSession::summary(3600, 60.4, 120.5), "Saved to Health. 60:00, average heart rate 60 bpm, 121 active kcal.");

  // A failure gives way to the more specific reason, whichever side it is passed on.
  EXPECT_EQ(merged(WatchSessionEndReason::user, WatchSessionEndReason::failed), WatchSessionEndReason::user);
  EXPECT_EQ(merged(WatchSessionEndReason::failed, WatchSessionEndReason::limit), WatchSessionEndReason::limit);
  EXPECT_EQ(announcement(WatchSessionEndReason::otherWorkout), announcement(WatchSessionEndReason::limit));
  EXPECT_EQ(announcement(WatchSessionEndReason::limit),
            "mind and body session's done and saved. replies wait on the watch again.");
  // A session the user ended has no announcement, so callers must handle the empty optional.
  EXPECT_FALSE(announcement(WatchSessionEndReason::user));
  EXPECT_EQ(WatchSession::unconfirmed(WatchSessionEndReason::failed),
            "Mind & Body session was interrupted. Health didn't confirm the end, so it may not be saved.");
}

TEST(WatchExperience, PhoneClockAndTimings) {
  EXPECT_EQ(PhoneTakeClock::stagedSeconds({16000, 8000}, 16000), 1);
  EXPECT_EQ(PhoneTakeClock::stagedSeconds({}, 16000), 0);
  EXPECT_EQ(PhoneTakeClock::elapsed(3, t0 + 5s, t0), 3);  // a live part that starts later adds nothing
  // The live part is added to the seconds already staged: 3 + 2.5 = 5.5. Without a live start, as
  // in the next check, only the 3 remain.
  EXPECT_DOUBLE_EQ(PhoneTakeClock::elapsed(3, t0, t0 + 2500ms), 5.5);
  EXPECT_EQ(PhoneTakeClock::elapsed(3, std::nullopt, t0 + 1h), 3);

  // Exactly 4000 ms is not slow yet; the 4001 ms case below is. Missing time points print as "-"
  // and take each interval that depends on them along.
  PhoneStartTiming bare{t0, std::nullopt, std::nullopt, t0 + 4s};
  EXPECT_FALSE(bare.isSlow());
  EXPECT_EQ(bare.summary(),
            "press_to_shown_ms=4000 press_to_phone_start_ms=- phone_start_to_send_ms=- transit_ms=-");
  // Intervals are rounded to the nearest millisecond. Sending happens at 2500.5 ms, so from the
  // phone start it is 2500.5 - 1200 = 1300.5, shown as 1301, and transit is 4001 - 2500.5 =
  // 1500.5, shown as 1501.
  PhoneStartTiming full{t0, t0 + 1200ms, t0 + std::chrono::microseconds(2'500'500), t0 + 4001ms};
  EXPECT_TRUE(full.isSlow());
  EXPECT_EQ(full.summary(),
            "press_to_shown_ms=4001 press_to_phone_start_ms=1200 phone_start_to_send_ms=1301 transit_ms=1501");
}

TEST(WatchExperience, MeterHistory) {
  WatchMeterHistory history;
  for (float db : {-50.0f, -25.0f, 0.0f, 10.0f, -std::numeric_limits<float>::infinity(),
                   std::numeric_limits<float>::quiet_NaN()}) {
    history.append(db);
  }
  // The range -50 to 0 dB maps linearly to 0 to 1, so -25 gives 0.5. Louder input is capped at 1,
  // and both minus infinity and NaN become 0, so no unusable number reaches the samples.
  EXPECT_EQ(history.samples(), (std::vector<double>{0, 0.5, 1, 1, 0, 0}));
  history.reset();
  // Feeds -50 to -18, one value more than the history holds. The oldest, -50, drops out, so the
  // front is -49, which maps to 1/50.
  for (int i = 0; i < 33; ++i) history.append(static_cast<float>(-50 + i));
  ASSERT_EQ(history.samples().size(), 32u);
  EXPECT_DOUBLE_EQ(history.samples().front(), 1.0 / 50);  // the first value is gone
}

TEST(WatchExperience, PhoneRefusals) {
  // Only both flags false gives the background reason; one true flag is enough to turn it into a
  // failed start.
  EXPECT_EQ(WatchPhoneMicRefusal::reason(false, false), "backgrounded_no_warm_session");
  EXPECT_EQ(WatchPhoneMicRefusal::reason(true, false), "mic_start_failed");
  EXPECT_EQ(WatchPhoneMicRefusal::reason(false, true), "mic_start_failed");
  EXPECT_EQ(WatchPhoneMicRefusal::caption(std::string("stale")), "That press reached the iPhone late. Try again.");
  EXPECT_EQ(WatchPhoneMicRefusal::caption(std::string("nothing_to_delete")), "Nothing to delete.");
  // Unknown codes and a missing code share one general caption, so a new code still gives the user
  // a sentence.
  EXPECT_EQ(WatchPhoneMicRefusal::caption(std::string("other")), "The iPhone couldn't do that. Try again.");
  EXPECT_EQ(WatchPhoneMicRefusal::caption(std::nullopt), "The iPhone couldn't do that. Try again.");
  EXPECT_EQ(WatchPhoneMicRefusal::watchFallbackCaption(std::string("backgrounded_no_warm_session")),
            "iPhone mic is asleep. Open Talvo on the iPhone once. Recording on the Watch");
  EXPECT_EQ(WatchPhoneMicRefusal::watchFallbackCaption(std::nullopt), "iPhone mic unavailable. Recording on the Watch");
  EXPECT_EQ(WatchReplyRoute::inputPreferenceKind, "watch.input.prefer");
}

}  // namespace
}  // namespace talvo::kit
