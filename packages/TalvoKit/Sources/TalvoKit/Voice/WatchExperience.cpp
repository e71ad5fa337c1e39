/*
 * Holds the rules and wording shared by the watch and phone voice screens: which scene, action,
 * microphone or caption follows from a given state. Constant tables tie each enum value to its raw
 * name, and lookups in both directions scan the same table, so the two can't drift apart. The
 * session, clock and timing functions work on time points handed in by the caller and never read a
 * clock themselves. Apart from WatchMeterHistory, which collects samples, results depend only on
 * the arguments or the object's own fields.
 */
#include "TalvoKit/Voice/WatchExperience.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace talvo::kit {

namespace {

// One table row, pairing an enum value with its raw name.
template <class E>
struct Named {
  E value;
  std::string_view raw;
};

// Gives an empty view for a value that has no row, so a forgotten row shows up as an empty name
// rather than an error. The views point at string literals and stay valid for the whole run.
template <class E, std::size_t N>
std::string_view rawOf(const std::array<Named<E>, N>& table, E value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.raw;
  }
  return {};
}

// The match is exact and case-sensitive; an unknown name gives no value, which leaves the fallback
// to the caller.
template <class E, std::size_t N>
std::optional<E> valueOf(const std::array<Named<E>, N>& table, std::string_view raw) {
  for (const auto& entry : table) {
    if (entry.raw == raw) return entry.value;
  }
  return std::nullopt;
}

constexpr std::array<Named<WatchPage>, 4> kPages{{
    {WatchPage::record, "record"},
    {WatchPage::playback, "playback"},
    {WatchPage::replies, "replies"},
    {WatchPage::settings, "settings"},
}};

struct ActionInfo {
  WatchAction action;
  std::string_view raw;
  std::string_view title;
  // True for the actions that start playback or move within it. Pausing playback is false.
  bool interruptsCapture;
};

// Row order matters twice: allWatchActions returns it, and infoOf falls back to the first row.
// Raise the count with each new row; too small a count doesn't compile, while too large a one adds
// blank rows that would match an empty name.
constexpr std::array<ActionInfo, 27> kActions{{
    {WatchAction::record, "record", "Record", false},
    {WatchAction::pauseRecording, "pauseRecording", "Pause recording", false},
    {WatchAction::resumeRecording, "resumeRecording", "Resume recording", false},
    {WatchAction::send, "send", "Send recording", false},
    {WatchAction::deleteLastPart, "deleteLastPart", "Delete last part", false},
    {WatchAction::play, "play", "Play replies", true},
    {WatchAction::pausePlayback, "pausePlayback", "Pause replies", false},
    {WatchAction::previous, "previous", "Previous reply", true},
    {WatchAction::next, "next", "Next reply", true},
    {WatchAction::skipBack, "skipBack", "Skip back", true},
    {WatchAction::skipForward, "skipForward", "Skip forward", true},
    {WatchAction::present, "present", "Back to present", true},
    {WatchAction::hold, "hold", "Hold messages", false},
    {WatchAction::catchUp, "catchUp", "Catch me up", false},
    {WatchAction::status, "status", "Read status", false},
    {WatchAction::showRecorder, "showRecorder", "Show recorder", false},
    {WatchAction::showPlayback, "showPlayback", "Show playback", false},
    {WatchAction::showReplies, "showReplies", "Show messages", false},
    {WatchAction::showSettings, "showSettings", "Show settings", false},
    {WatchAction::watchMic, "watchMic", "Use watch microphone", false},
    {WatchAction::phoneMic, "phoneMic", "Use phone microphone", false},
    {WatchAction::headphoneMic, "headphoneMic", "Use headphone mic", false},
    {WatchAction::sendLogs, "sendLogs", "Send logs", false},
    {WatchAction::manualReplies, "manualReplies", "Let replies wait", false},
    {WatchAction::announceReplies, "announceReplies", "Announce replies", false},
    {WatchAction::startSession, "startSession", "Start session", false},
    {WatchAction::endSession, "endSession", "End session", false},
}};

// A value without a row gets the record row, so the reference is always valid. This differs from
// rawOf, which answers with an empty name.
const ActionInfo& infoOf(WatchAction action) {
  for (const auto& info : kActions) {
    if (info.action == action) return info;
  }
  return kActions.front();
}

constexpr std::array<Named<WatchMicChoice>, 3> kMicChoices{{
    {WatchMicChoice::watch, "watch"},
    {WatchMicChoice::phone, "phone"},
    {WatchMicChoice::headphones, "headphones"},
}};

constexpr std::array<Named<WatchReplyMode>, 2> kReplyModes{{
    {WatchReplyMode::manual, "manual"},
    {WatchReplyMode::announce, "announce"},
}};

struct SceneInfo {
  WatchCaptureScene scene;
  std::string_view raw;
  std::string_view title;
};

// ready has an empty title on purpose of the table's layout: title() gives the same empty view for
// it as for a scene without a row, so an empty title does not prove the scene is unknown.
constexpr std::array<SceneInfo, 13> kScenes{{
    {WatchCaptureScene::ready, "ready", ""},
    {WatchCaptureScene::starting, "starting", "Starting mic"},
    {WatchCaptureScene::recording, "recording", "Recording"},
    {WatchCaptureScene::paused, "paused", "Paused"},
    {WatchCaptureScene::saving, "saving", "Saving take"},
    {WatchCaptureScene::queued, "queued", "Saved here"},
    {WatchCaptureScene::sending, "sending", "Sending"},
    {WatchCaptureScene::received, "received", "Transferred"},
    {WatchCaptureScene::retrying, "retrying", "Will retry"},
    {WatchCaptureScene::failed, "failed", "Couldn't send"},
    {WatchCaptureScene::working, "working", "Thinking"},
    {WatchCaptureScene::held, "held", "Holding replies"},
    {WatchCaptureScene::error, "error", "Needs attention"},
}};

constexpr std::array<Named<WatchSessionEndReason>, 4> kEndReasons{{
    {WatchSessionEndReason::user, "user"},
    {WatchSessionEndReason::limit, "limit"},
    {WatchSessionEndReason::otherWorkout, "otherWorkout"},
    {WatchSessionEndReason::failed, "failed"},
}};

constexpr std::string_view kSessionDoneAnnouncement =
    "mind and body session's done and saved. replies wait on the watch again.";

// Signed: negative when `to` lies before `from`. The callers below decide what a clock that ran
// backwards means for them.
double secondsBetween(platform::TimePoint from, platform::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string_view toString(WatchPage page) { return rawOf(kPages, page); }
std::optional<WatchPage> watchPageFromString(std::string_view raw) { return valueOf(kPages, raw); }

const std::vector<WatchAction>& allWatchActions() {
  // Built from the table on first use and kept for the whole run, so callers may hold on to the
  // reference.
  static const std::vector<WatchAction> all = [] {
    std::vector<WatchAction> actions;
    for (const auto& info : kActions) actions.push_back(info.action);
    return actions;
  }();
  return all;
}

std::string_view toString(WatchAction action) { return infoOf(action).raw; }

std::optional<WatchAction> watchActionFromString(std::string_view raw) {
  for (const auto& info : kActions) {
    if (info.raw == raw) return info.action;
  }
  return std::nullopt;
}

std::string_view title(WatchAction action) { return infoOf(action).title; }
bool interruptsCapture(WatchAction action) { return infoOf(action).interruptsCapture; }

std::string_view toString(WatchMicChoice choice) { return rawOf(kMicChoices, choice); }
std::optional<WatchMicChoice> watchMicChoiceFromString(std::string_view raw) { return valueOf(kMicChoices, raw); }

// The switch names each choice and has no default, which lets the compiler warn when a new one is
// added. The last return covers values outside the enum.
WatchAction action(WatchMicChoice choice) {
  switch (choice) {
    case WatchMicChoice::watch:
      return WatchAction::watchMic;
    case WatchMicChoice::phone:
      return WatchAction::phoneMic;
    case WatchMicChoice::headphones:
      return WatchAction::headphoneMic;
  }
  return WatchAction::watchMic;
}

std::string_view toString(WatchReplyMode mode) { return rawOf(kReplyModes, mode); }
std::optional<WatchReplyMode> watchReplyModeFromString(std::string_view raw) { return valueOf(kReplyModes, raw); }

WatchAction action(WatchReplyMode mode) {
  return mode == WatchReplyMode::manual ? WatchAction::manualReplies : WatchAction::announceReplies;
}

std::vector<WatchMicChoice> offeredWatchMicChoices(bool phoneReachable, bool headsetAvailable) {
  // The watch microphone is offered whatever the arguments say, so the list is never empty and it
  // comes first.
  std::vector<WatchMicChoice> choices{WatchMicChoice::watch};
  if (phoneReachable) choices.push_back(WatchMicChoice::phone);
  if (headsetAvailable) choices.push_back(WatchMicChoice::headphones);
  return choices;
}

// The phone wins as soon as the watch microphone is not in use, whatever the headset flags say. A
// preferred headset that is not available falls back to the watch.
WatchMicChoice resolveWatchMicChoice(bool usesWatchMic, bool headsetPreferred, bool headsetAvailable) {
  if (!usesWatchMic) return WatchMicChoice::phone;
  return headsetPreferred && headsetAvailable ? WatchMicChoice::headphones : WatchMicChoice::watch;
}

std::optional<WatchAction> WatchDoubleTap::action(WatchPage page, bool canSend, std::optional<WatchAction> tapAction,
                                                  bool playing) {
  switch (page) {
    case WatchPage::record:
      // Sending comes before the ordinary tap action. When there is nothing to send and tapAction
      // is empty, the double tap does nothing.
      return canSend ? std::optional(WatchAction::send) : tapAction;
    case WatchPage::playback:
      return playing ? WatchAction::pausePlayback : WatchAction::play;
    case WatchPage::replies:
    case WatchPage::settings:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view toString(WatchCaptureScene scene) {
  for (const auto& info : kScenes) {
    if (info.scene == scene) return info.raw;
  }
  return {};
}

std::optional<WatchCaptureScene> watchCaptureSceneFromString(std::string_view raw) {
  for (const auto& info : kScenes) {
    if (info.raw == raw) return info.scene;
  }
  return std::nullopt;
}

std::string_view title(WatchCaptureScene scene) {
  for (const auto& info : kScenes) {
    if (info.scene == scene) return info.title;
  }
  return {};
}

// Starting, paused and saving do not count as hot.
bool microphoneIsHot(WatchCaptureScene scene) { return scene == WatchCaptureScene::recording; }

// The order of the tests is the precedence, since several flags can be true at once. What happens
// to the current take comes before its transfer, and the transfer before held and working:
// recording with replies held shows recording, and a transfer in the sending state hides working.
WatchCaptureScene resolveWatchCaptureScene(bool recording, bool starting, bool saving, bool staged,
                                           std::optional<WatchCaptureScene> transfer, bool held, bool working) {
  if (starting) return WatchCaptureScene::starting;
  if (recording) return WatchCaptureScene::recording;
  if (saving) return WatchCaptureScene::saving;
  if (staged) return WatchCaptureScene::paused;
  if (transfer) return *transfer;
  if (held) return WatchCaptureScene::held;
  if (working) return WatchCaptureScene::working;
  return WatchCaptureScene::ready;
}

WatchRecordCentre resolveWatchRecordCentre(WatchCaptureScene scene, int waiting) {
  // Waiting replies replace the centre only in the three quiet scenes below. With held, 2 waiting
  // gives glance and 0 gives held; while recording, the count makes no difference.
  const bool glance = waiting > 0;
  switch (scene) {
    case WatchCaptureScene::ready:
      return glance ? WatchRecordCentre::glance : WatchRecordCentre::empty;
    case WatchCaptureScene::held:
      return glance ? WatchRecordCentre::glance : WatchRecordCentre::held;
    case WatchCaptureScene::working:
      return glance ? WatchRecordCentre::glance : WatchRecordCentre::ring;
    default:
      return WatchRecordCentre::scene;
  }
}

std::string_view toString(WatchSessionEndReason reason) { return rawOf(kEndReasons, reason); }
std::optional<WatchSessionEndReason> watchSessionEndReasonFromString(std::string_view raw) {
  return valueOf(kEndReasons, raw);
}

std::string_view line(WatchSessionEndReason reason) {
  switch (reason) {
    case WatchSessionEndReason::user:
      return "Mind & Body session ended.";
    case WatchSessionEndReason::limit:
      return "Mind & Body session reached 60 minutes.";
    case WatchSessionEndReason::otherWorkout:
      return "Another workout ended the Mind & Body session.";
    case WatchSessionEndReason::failed:
      return "Mind & Body session was interrupted.";
  }
  return {};
}

std::optional<std::string_view> announcement(WatchSessionEndReason reason) {
  // Only endings the user did not ask for and that are not failures are announced; user and failed
  // give none.
  if (reason == WatchSessionEndReason::limit || reason == WatchSessionEndReason::otherWorkout) {
    return kSessionDoneAnnouncement;
  }
  return std::nullopt;
}

// The second reason wins unless it is failed, so a vague failure can't hide a known cause: limit
// with failed stays limit, and failed with user becomes user. The order of arguments matters, as
// user with limit gives limit but limit with user gives user.
WatchSessionEndReason merged(WatchSessionEndReason reason, WatchSessionEndReason other) {
  return other == WatchSessionEndReason::failed ? reason : other;
}

bool WatchSession::isOver(platform::TimePoint start, platform::TimePoint now) {
  // Reaching the limit exactly counts as over, the same moment at which minutesLeft arrives at 0.
  return secondsBetween(start, now) >= limit;
}

int WatchSession::minutesLeft(platform::TimePoint start, platform::TimePoint now) {
  const double elapsed = secondsBetween(start, now);
  // A `now` before the start, as after a clock change, shows the full 60 instead of a larger
  // number.
  if (elapsed < 0) return 60;
  // Rounds up, so 30 s left still reads as 1 minute and 0 appears only once the limit is reached.
  // The max keeps an overrun session from going negative.
  return static_cast<int>(std::ceil(std::max(limit - elapsed, 0.0) / 60));
}

std::string WatchSession::status(platform::TimePoint start, platform::TimePoint now) {
  const int minutes = minutesLeft(start, now);
  return "Mind & Body session, " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") + " left.";
}

std::string WatchSession::summary(double duration, std::optional<double> averageHeartRate,
                                  std::optional<double> activeEnergy) {
  // Rounded once, before the split into minutes and seconds, so the seconds can't come out as 60:
  // 754.6 becomes 755 and prints as 12:35. There is no hour field, so 3725 prints as 62:05.
  const long long seconds = std::llround(duration);
  char clock[48];
  std::snprintf(clock, sizeof clock, "%lld:%02lld", seconds / 60, seconds % 60);
  std::string text = "Saved to Health. " + std::string(clock);
  // Each measurement is left out entirely when absent, so the sentence stays whole. With both it
  // ends like "12:35, average heart rate 72 bpm, 41 active kcal."
  if (averageHeartRate) text += ", average heart rate " + std::to_string(std::llround(*averageHeartRate)) + " bpm";
  if (activeEnergy) text += ", " + std::to_string(std::llround(*activeEnergy)) + " active kcal";
  return text + ".";
}

std::string WatchSession::unconfirmed(WatchSessionEndReason reason) {
  return std::string(line(reason)) + " Health didn't confirm the end, so it may not be saved.";
}

long long PhoneTakeClock::stagedSeconds(const std::vector<long long>& finishedPartSamples, double sampleRate) {
  long long total = 0;
  for (long long samples : finishedPartSamples) total += samples;
  // Samples are summed before the division so that fractions of a second in each part are not
  // lost. Two parts of 24000 samples at 16000 per second give 3 s, where rounding each part down
  // would give 2. sampleRate must be above zero.
  return static_cast<long long>(std::floor(static_cast<double>(total) / sampleRate));
}

double PhoneTakeClock::elapsed(double staged, std::optional<platform::TimePoint> liveSince, platform::TimePoint at) {
  if (!liveSince) return staged;
  // Adds the running part to the finished ones: 12 s staged and 3 s live give 15. The max keeps
  // the display from dropping below the staged time when `at` is earlier than the live start.
  return staged + std::max(secondsBetween(*liveSince, at), 0.0);
}

// A delay equal to the threshold is not slow yet.
bool PhoneStartTiming::isSlow() const { return secondsBetween(pressedAt, shownAt) > slowThreshold; }

std::string PhoneStartTiming::summary() const {
  // Whole milliseconds, or "-" when either time was not recorded, so each key is printed in any
  // case. Negative spans are printed as they are.
  auto ms = [](std::optional<platform::TimePoint> from, std::optional<platform::TimePoint> to) -> std::string {
    if (!from || !to) return "-";
    return std::to_string(std::llround(secondsBetween(*from, *to) * 1000));
  };
  // The last three spans follow one another and add up to the first, apart from rounding. Shown
  // 350 ms after the press, with the phone starting at 120 and sending at 200, it prints 350, 120,
  // 80 and 150.
  return "press_to_shown_ms=" + ms(pressedAt, shownAt) + " press_to_phone_start_ms=" + ms(pressedAt, phoneStartedAt) +
         " phone_start_to_send_ms=" + ms(phoneStartedAt, phoneSentAt) + " transit_ms=" + ms(phoneSentAt, shownAt);
}

void WatchMeterHistory::append(float decibels) {
  // Maps -50 to 0 dB onto 0 to 1, so -25 gives 0.5, and levels outside are clamped. The finite
  // check comes first because clamp would let NaN through; NaN and both infinities are stored as
  // 0.
  const double value = std::isfinite(decibels) ? std::clamp((static_cast<double>(decibels) + 50) / 50, 0.0, 1.0) : 0.0;
  samples_.push_back(value);
  // Drops the oldest samples from the front, so the newest `capacity` values remain in order of
  // arrival.
  if (samples_.size() > capacity) samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(capacity));
}

std::string_view WatchPhoneMicRefusal::reason(bool appActive, bool warmSessionLive) {
  // Either condition alone is enough to blame the microphone start; the backgrounded reason needs
  // both to be false.
  return appActive || warmSessionLive ? micStartFailed : backgroundedNoWarmSession;
}

std::string_view WatchPhoneMicRefusal::caption(const std::optional<std::string>& reason) {
  static const std::map<std::string, std::string_view, std::less<>> captions{
      {"backgrounded_no_warm_session", "iPhone mic is asleep. Open Talvo on the iPhone once."},
      {"mic_start_failed", "iPhone mic couldn't start."},
      {"stale", "That press reached the iPhone late. Try again."},
      {"hold_unavailable", "The iPhone couldn't change hold."},
      {"coordinator_unavailable", "Talvo on the iPhone is still starting. Try again."},
      {"nothing_to_submit", "Nothing to send yet."},
      {"submit_failed", "The iPhone couldn't send the take."},
      {"recording_active", "Stop recording first."},
      {"nothing_to_delete", "Nothing to delete."},
  };
  // A missing reason and one not in the table share the general caption below, so a new reason
  // still shows a readable sentence.
  if (reason) {
    auto found = captions.find(*reason);
    if (found != captions.end()) return found->second;
  }
  return "The iPhone couldn't do that. Try again.";
}

std::string_view WatchPhoneMicRefusal::watchFallbackCaption(const std::optional<std::string>& reason) {
  // An empty optional compares unequal to the constant, so a missing reason gets the general text.
  if (reason == backgroundedNoWarmSession) {
    return "iPhone mic is asleep. Open Talvo on the iPhone once. Recording on the Watch";
  }
  return "iPhone mic unavailable. Recording on the Watch";
}

}  // namespace talvo::kit
