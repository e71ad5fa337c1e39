#pragma once
// The voice loop of one linked account: records a turn for a context and
// uploads it (a failed upload is kept for an identical retry, and settled
// when the turn shows up on the ledger after all), tells the
// user's other devices while it records, takes agent replies from the ledger
// stream, wins them against the other devices with short claims, plays them
// one at a time and reports what happened, and honours the message hold.
//
// Everything runs on the GUI thread. Late work is dropped by generations, the
// hold revision and the stopped flag, checked after every co_await behind a
// QPointer: the owner may delete the controller right after stop().
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoKit/Support/SlowSends.h"
#include "TalvoKit/Voice/RecordingLevels.h"
#include "TalvoKit/Voice/VoiceTurn.h"
#include "TalvoMac/Voice/MacOutputRouting.h"
#include "TalvoMac/Voice/MacPlaying.h"
#include "TalvoMac/Voice/MacRecording.h"

namespace talvo::mac {

class MacAudioController final : public QObject {
  Q_OBJECT

 public:
  enum class CaptureState { idle, requesting, recording, uploading, failed };

  /// A hold command the user sent in words ("hold my messages", "catch me
  /// up") and how far it came.
  struct HoldCommand {
    enum class Phase {
      sending,
      failed,
      /// It failed, and then the hold was seen to be what it asked for.
      landedAfterAll,
    };
    /// The hold it asks for: on for "hold my messages", off for "catch me up".
    bool hold = false;
    Phase phase = Phase::sending;
    /// Its failure's sentence, which error() shows until something else fails.
    std::string failure;
    bool operator==(const HoldCommand&) const = default;
  };

  static constexpr std::chrono::seconds recordingLimit{600};
  static constexpr std::chrono::seconds presenceInterval{30};
  static constexpr std::chrono::seconds claimInterval{5};
  /// A won claim older than this is renewed before the reply plays.
  static constexpr std::chrono::seconds claimFreshness{5};
  /// Another device's recording notice younger than this stops playback.
  static constexpr std::chrono::seconds recordingNoticeWindow{15};

  /// The event types the controller's stream lease asks for.
  static const std::set<std::string>& streamEventTypes();

  /// `recorder` and `player` must outlive the controller. Without `output` it
  /// makes its own MacOutputRoute; `clock` defaults to the system clock (every
  /// "now", the 600 s limit and the 5 s and 30 s timers run on it) and
  /// `stream` to the process-wide ledger stream client.
  MacAudioController(kit::TalvoAPI api, std::string deviceID, MacRecording& recorder, MacPlaying& player,
                     platform::TimePoint launchedAt, std::shared_ptr<kit::RecordingLevels> levels,
                     MacOutputRouting* output = nullptr, std::shared_ptr<kit::AsyncClock> clock = nullptr,
                     kit::LedgerStreamClient* stream = nullptr, QObject* parent = nullptr);
  /// Gives the stream lease back when stop() was never called.
  ~MacAudioController() override;
  MacAudioController(const MacAudioController&) = delete;
  MacAudioController& operator=(const MacAudioController&) = delete;

  // Published state; changed() follows each change.
  CaptureState capture() const { return capture_; }
  /// Messages are held: replies that do not pass the hold are not played.
  bool isHeld() const { return isHeld_; }
  /// The hold was fetched or pushed; nothing plays until it is.
  bool holdKnown() const { return holdKnown_; }
  /// The reply being prepared or played.
  const std::optional<kit::LedgerEvent>& playing() const { return playing_; }
  const std::optional<std::string>& error() const { return error_; }
  /// Where the current or kept turn goes.
  const std::optional<std::string>& recordingContext() const { return recordingContext_; }
  /// The upload in flight has been under way for kit::SlowSends::after or longer.
  bool uploadIsSlow() const;
  /// The context of a kept turn whose upload had failed and that then showed
  /// up on the ledger: it was delivered after all. Cleared by the next recording.
  const std::optional<std::string>& deliveredAfterAll() const { return deliveredAfterAll_; }
  /// The newest hold command until it is settled: cleared once the hold it
  /// asked for is read back after its success, and by the next recording.
  const std::optional<HoldCommand>& holdCommand() const { return holdCommand_; }
  /// The hold command in flight has been under way for kit::SlowSends::after or longer.
  bool commandIsSlow() const;
  /// `playing` was taken from the queue and its audio has not started yet.
  bool preparingReply() const { return preparingReply_; }
  /// The current recording's levels, for the meter.
  const std::shared_ptr<kit::RecordingLevels>& levels() const { return levels_; }

  // Capture.
  /// idle: begins; requesting or recording: ends; failed: sends the kept turn again.
  void toggleRecording(std::optional<std::string> context);
  void beginRecording(std::optional<std::string> context);
  /// Ends the recording and uploads it, or cancels a start in progress.
  void endRecording();
  /// Uploads the kept turn.
  void sendPending();

  // Playback.
  /// Starts the next reply when nothing blocks it.
  void advancePlayback();
  /// Stops the current reply; with `requeue` it goes back to the front of the
  /// queue. Does not start the next one.
  void interruptPlayback(bool requeue, std::string reason);

  // Intake, hold and lifetime.
  /// Starts routing, follows the ledger stream and fetches the hold. Once.
  void observe();
  /// Sorts one ledger event (the stream's handler calls it on the next turn).
  void receive(const kit::LedgerEvent& event);
  /// Fetches the hold and applies it unless a pushed change came meanwhile.
  QCoro::Task<void> refreshHold();
  /// Sends a hold command in words ("hold my messages", "catch me up") to the
  /// context; nothing while the same command is on its way.
  void messageCommand(std::string text, std::optional<std::string> context);
  /// Ends everything for good; later calls and completions change nothing.
  void stop();

 Q_SIGNALS:
  void changed();

 private:
  struct ClaimState;
  struct ClaimEntry {
    std::shared_ptr<ClaimState> state;
    QFuture<bool> result;
  };

  platform::TimePoint now() const { return clock_->now(); }
  bool isFresh(const kit::LedgerEvent& reply) const;
  bool isPlaying(const std::string& id) const { return playing_ && playing_->id() == id; }
  bool blockedByHold(const kit::LedgerEvent& reply) const;
  /// Time since the last won claim; "forever" without one.
  std::chrono::system_clock::duration sinceLastClaim(const std::string& id) const;

  // Capture.
  QCoro::Task<void> startMicrophone(kit::Generation::Ticket ticket);
  QCoro::Task<void> limitRecording(kit::Generation::Ticket ticket);
  void postBracket(bool started);
  QCoro::Task<void> upload(kit::VoiceTurn turn, kit::Generation::Ticket ticket);
  void microphoneChanged();
  /// A user turn on the ledger: the kept turn's own record settles it.
  void turnRecorded(const kit::LedgerEvent& event);

  // Replies.
  void takeIn(const kit::LedgerEvent& reply);
  QFuture<bool> claim(const kit::LedgerEvent& reply);
  QCoro::Task<void> runClaim(kit::LedgerEvent reply, std::shared_ptr<ClaimState> state);
  void lostClaim(const std::string& id, std::optional<double> retryAfter);
  void discard(const std::string& id);
  QCoro::Task<void> refreshClaims();
  QCoro::Task<void> play(kit::LedgerEvent reply, kit::Generation::Ticket ticket);
  void finished(const kit::LedgerEvent& reply, bool success);
  /// The player ended `reply` unsuccessfully after it started.
  void outputLost(const kit::LedgerEvent& reply);
  QCoro::Task<void> afterFinish(kit::LedgerEvent reply, QFuture<void> posted, bool success);
  void stopForTakeElsewhere();
  void reportLease(const kit::LedgerEvent& reply, bool playing, std::optional<std::string> reason);
  /// Posts a playback outcome behind every outcome posted before it.
  QFuture<void> postOutcome(const kit::LedgerEvent& reply, std::string outcome);

  // Hold and routing.
  void applyHold(bool held);
  QCoro::Task<void> sendCommand(std::string text, std::string context, kit::Generation::Ticket ticket);
  void startRouting();
  void armPresenceTimer(kit::Generation::Ticket ticket);
  void armClaimTimer(kit::Generation::Ticket ticket);
  void reportPresence();

  kit::TalvoAPI api_;
  std::string deviceID_;
  MacRecording& recorder_;
  MacPlaying& player_;
  platform::TimePoint launchedAt_;
  std::shared_ptr<kit::RecordingLevels> levels_;
  std::unique_ptr<MacOutputRouting> ownOutput_;
  MacOutputRouting* output_;
  std::shared_ptr<kit::AsyncClock> clock_;
  QPointer<kit::LedgerStreamClient> stream_;
  kit::ModelState state_;

  // Published.
  CaptureState capture_ = CaptureState::idle;
  bool isHeld_ = true;
  bool holdKnown_ = false;
  std::optional<kit::LedgerEvent> playing_;
  std::optional<std::string> error_;
  std::optional<std::string> recordingContext_;
  bool preparingReply_ = false;
  std::optional<std::string> deliveredAfterAll_;
  std::optional<HoldCommand> holdCommand_;

  // Capture.
  std::optional<QUuid> recordingID_;
  std::optional<platform::TimePoint> startedAt_;
  std::optional<kit::VoiceTurn> pending_;
  kit::Generation generation_;
  kit::Generation uploadGeneration_;
  kit::SlowSends slowUploads_;
  kit::Generation limitGeneration_;
  std::optional<QFuture<void>> lastBracket_;
  bool stopped_ = false;

  // Replies.
  std::vector<kit::LedgerEvent> queue_;
  std::set<std::string> seen_;
  std::map<std::string, ClaimEntry> claims_;
  std::map<std::string, platform::TimePoint> lastClaimAt_;
  std::map<std::string, platform::TimePoint> retryAt_;
  kit::Generation playGeneration_;
  std::optional<kit::Generation::Ticket> playbackTask_;
  std::optional<QFuture<void>> lastOutcome_;

  // Intake and routing.
  bool observing_ = false;
  bool routing_ = false;
  kit::Generation routingGeneration_;
  std::vector<QMetaObject::Connection> observers_;
  std::optional<QUuid> streamToken_;
  int holdRevision_ = 0;
  kit::Generation commandGeneration_;
  /// The hold was seen to be what the command in flight asks for.
  bool commandReached_ = false;
};

}  // namespace talvo::mac
