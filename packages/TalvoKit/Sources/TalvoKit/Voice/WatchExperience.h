#pragma once
// Shared rules of the watch app and of the phone that records for the watch:
// pages and actions, double tap, microphone choice, the record screen's scene,
// the Mind & Body session, the phone's take clock and start timings, the
// watch meter, the reply message keys and the phone's refusal captions.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoPlatform/Time.h"

namespace talvo::kit {

enum class WatchPage { record, playback, replies, settings };
inline constexpr std::array allWatchPages = {WatchPage::record, WatchPage::playback, WatchPage::replies,
                                             WatchPage::settings};
std::string_view toString(WatchPage page);
std::optional<WatchPage> watchPageFromString(std::string_view raw);

enum class WatchAction {
  record,
  pauseRecording,
  resumeRecording,
  send,
  deleteLastPart,
  play,
  pausePlayback,
  previous,
  next,
  skipBack,
  skipForward,
  present,
  hold,
  catchUp,
  status,
  showRecorder,
  showPlayback,
  showReplies,
  showSettings,
  watchMic,
  phoneMic,
  headphoneMic,
  sendLogs,
  manualReplies,
  announceReplies,
  startSession,
  endSession,
};
/// Every action, in declaration order.
const std::vector<WatchAction>& allWatchActions();
std::string_view toString(WatchAction action);
std::optional<WatchAction> watchActionFromString(std::string_view raw);
std::string_view title(WatchAction action);
/// Playback navigation stops a capture in progress.
bool interruptsCapture(WatchAction action);

enum class WatchMicChoice { watch, phone, headphones };
inline constexpr std::array allWatchMicChoices = {WatchMicChoice::watch, WatchMicChoice::phone,
                                                  WatchMicChoice::headphones};
std::string_view toString(WatchMicChoice choice);
std::optional<WatchMicChoice> watchMicChoiceFromString(std::string_view raw);
WatchAction action(WatchMicChoice choice);

enum class WatchReplyMode { manual, announce };
inline constexpr std::array allWatchReplyModes = {WatchReplyMode::manual, WatchReplyMode::announce};
std::string_view toString(WatchReplyMode mode);
std::optional<WatchReplyMode> watchReplyModeFromString(std::string_view raw);
WatchAction action(WatchReplyMode mode);

/// The watch, then the phone when reachable, then headphones when available.
std::vector<WatchMicChoice> offeredWatchMicChoices(bool phoneReachable, bool headsetAvailable);
/// The phone unless the watch's microphone is used; then headphones when
/// preferred and available, else the watch.
WatchMicChoice resolveWatchMicChoice(bool usesWatchMic, bool headsetPreferred, bool headsetAvailable);

namespace WatchDoubleTap {
/// On the record page: send when possible, else the tap action; on playback:
/// pause or play; elsewhere nothing.
std::optional<WatchAction> action(WatchPage page, bool canSend, std::optional<WatchAction> tapAction, bool playing);
}  // namespace WatchDoubleTap

enum class WatchCaptureScene {
  ready,
  starting,
  recording,
  paused,
  saving,
  queued,
  sending,
  received,
  retrying,
  failed,
  working,
  held,
  error,
};
std::string_view toString(WatchCaptureScene scene);
std::optional<WatchCaptureScene> watchCaptureSceneFromString(std::string_view raw);
std::string_view title(WatchCaptureScene scene);
bool microphoneIsHot(WatchCaptureScene scene);
/// The first that applies: starting, recording, saving, paused (staged), the
/// transfer's scene, held, working, else ready.
WatchCaptureScene resolveWatchCaptureScene(bool recording, bool starting, bool saving, bool staged,
                                           std::optional<WatchCaptureScene> transfer, bool held, bool working);

enum class WatchRecordCentre { scene, glance, ring, held, empty };
/// Waiting replies show as a glance over the quiet scenes (ready, held, working).
WatchRecordCentre resolveWatchRecordCentre(WatchCaptureScene scene, int waiting);

enum class WatchSessionEndReason { user, limit, otherWorkout, failed };
inline constexpr std::array allWatchSessionEndReasons = {WatchSessionEndReason::user, WatchSessionEndReason::limit,
                                                         WatchSessionEndReason::otherWorkout,
                                                         WatchSessionEndReason::failed};
std::string_view toString(WatchSessionEndReason reason);
std::optional<WatchSessionEndReason> watchSessionEndReasonFromString(std::string_view raw);
std::string_view line(WatchSessionEndReason reason);
std::optional<std::string_view> announcement(WatchSessionEndReason reason);
/// The other reason, except that a failure does not replace a known reason.
WatchSessionEndReason merged(WatchSessionEndReason reason, WatchSessionEndReason other);

namespace WatchSession {
inline constexpr double limit = 3600;
inline constexpr double endTimeout = 10;
inline constexpr std::string_view startFacts =
    "Up to 60 minutes, saved to Health. Replies play on your Watch. Ends a workout running in another app.";
bool isOver(platform::TimePoint start, platform::TimePoint now);
int minutesLeft(platform::TimePoint start, platform::TimePoint now);
std::string status(platform::TimePoint start, platform::TimePoint now);
/// "Saved to Health. m:ss[, average heart rate N bpm][, N active kcal]."
std::string summary(double duration, std::optional<double> averageHeartRate, std::optional<double> activeEnergy);
std::string unconfirmed(WatchSessionEndReason reason);
}  // namespace WatchSession

namespace PhoneTakeClock {
/// Whole seconds of the finished parts; `sampleRate` is not 0.
long long stagedSeconds(const std::vector<long long>& finishedPartSamples, double sampleRate);
double elapsed(double staged, std::optional<platform::TimePoint> liveSince, platform::TimePoint at);
}  // namespace PhoneTakeClock

struct PhoneStartTiming {
  static constexpr double slowThreshold = 4;

  platform::TimePoint pressedAt;
  std::optional<platform::TimePoint> phoneStartedAt;
  std::optional<platform::TimePoint> phoneSentAt;
  platform::TimePoint shownAt;

  bool isSlow() const;
  std::string summary() const;
  bool operator==(const PhoneStartTiming&) const = default;
};

/// The last 32 levels of the watch meter, 0 to 1, oldest first.
class WatchMeterHistory {
 public:
  static constexpr std::size_t capacity = 32;
  /// −50 dB → 0 up to 0 dB → 1; a level that is not finite counts as 0.
  void append(float decibels);
  void reset() { samples_.clear(); }
  const std::vector<double>& samples() const { return samples_; }
  bool operator==(const WatchMeterHistory&) const = default;

 private:
  std::vector<double> samples_;
};

namespace WatchReplyRoute {
inline constexpr std::string_view versionKey = "replySpeaker";
inline constexpr int version = 1;
inline constexpr std::string_view speakerOutput = "speaker";
inline constexpr std::string_view controlKind = "watch.reply.control";
inline constexpr std::string_view stateKind = "watch.reply.state";
inline constexpr std::string_view streamKind = "watch.reply.stream";
inline constexpr std::string_view streamVersionKey = "replyStream";
inline constexpr int streamVersion = 1;
inline constexpr std::string_view cueKind = "watch.cue";
inline constexpr std::string_view watchMicPreferredKey = "watchMicPreferred";
inline constexpr std::string_view inputPreferenceKind = "watch.input.prefer";
}  // namespace WatchReplyRoute

namespace WatchPhoneMicRefusal {
inline constexpr std::string_view backgroundedNoWarmSession = "backgrounded_no_warm_session";
inline constexpr std::string_view micStartFailed = "mic_start_failed";
std::string_view reason(bool appActive, bool warmSessionLive);
std::string_view caption(const std::optional<std::string>& reason);
std::string_view watchFallbackCaption(const std::optional<std::string>& reason);
}  // namespace WatchPhoneMicRefusal

}  // namespace talvo::kit
