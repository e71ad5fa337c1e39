#pragma once
// The state and loops behind a permission card: the card's own newer copy of
// the prompt, the answer in flight, the last failure, and the refresh loop
// that follows the prompt while it waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "TalvoKit/Cards/PermissionPrompt.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"

namespace talvo::kit {

class PermissionPromptCardModel : public QObject {
  Q_OBJECT

 public:
  /// Sends the answer (true approves once, false denies) and gives the prompt after it.
  using Respond = std::function<QCoro::Task<PermissionPrompt>(bool approve)>;
  /// Fetches the prompt's current state.
  using Refresh = std::function<QCoro::Task<PermissionPrompt>()>;

  static constexpr std::chrono::seconds refreshInterval{1};
  static constexpr const char* answerFailedText = "Couldn't confirm the answer. Check the request status.";
  static constexpr const char* refreshFailedText = "Couldn't refresh the request. Approval requires a connection.";

  /// `clock` gives the time the deadline is compared with and paces the
  /// refresh loop; it defaults to the live one.
  PermissionPromptCardModel(PermissionPrompt prompt, Respond respond, Refresh refresh,
                            std::shared_ptr<AsyncClock> clock = nullptr, QObject* parent = nullptr);

  /// The prompt as the parent last passed it.
  const PermissionPrompt& prompt() const { return prompt_; }
  /// What the card shows: its own newer copy when it has one, else the parent's.
  const PermissionPrompt& shown() const { return current_ ? *current_ : prompt_; }
  bool isSending() const { return sending_; }
  const std::optional<std::string>& error() const { return error_; }
  bool canRespond() const { return static_cast<bool>(respond_); }
  bool isOnScreen() const { return onScreen_; }
  const std::shared_ptr<AsyncClock>& clock() const { return clock_; }

  /// The parent's prompt. A prompt unequal to the last one is shown at once;
  /// another pending ID restarts the refresh loop while it runs.
  void setPrompt(PermissionPrompt prompt);
  /// Sends one answer unless one is in flight, there is no respond, or the
  /// shown prompt is no longer pending now.
  void answer(bool approve);
  /// The card came on screen: fetch at once, then every second while pending.
  void startRefreshing();
  /// The card left the screen: the loop ends; an answer in flight goes on.
  void stopRefreshing();

  /// Whole seconds until the deadline, rounded up, never below 0; none when
  /// the deadline does not parse.
  static std::optional<long long> secondsLeft(const PermissionPrompt& prompt, platform::TimePoint t);
  /// The countdown line for `seconds` left: seconds under a minute, minutes
  /// and seconds under an hour, hours and minutes beyond ("23h 58m").
  static QString countdownText(long long seconds);

 Q_SIGNALS:
  /// After every change of state.
  void changed();
  /// The shown prompt changed (another value, or a first copy of its own).
  void shownPromptChanged(const talvo::kit::PermissionPrompt& prompt);

 private:
  static QCoro::Task<void> sendAnswer(QPointer<PermissionPromptCardModel> self, Respond respond, bool approve);
  QCoro::Task<void> refreshLoop(Generation::Ticket ticket);
  /// Records the fetch's outcome; whether the loop goes on. A fetch sent
  /// before the latest answer landed (`sentAfter` is no longer current) is
  /// dropped: the backend may have read the prompt before the answer reached it.
  bool applyFetch(std::optional<PermissionPrompt> fetched, const Generation::Ticket& sentAfter);
  void adopt(PermissionPrompt prompt);
  void finish(const PermissionPrompt& shownBefore);
  bool pendingNow() const;

  PermissionPrompt prompt_;
  Respond respond_;
  Refresh refresh_;
  std::shared_ptr<AsyncClock> clock_;
  std::optional<PermissionPrompt> current_;
  bool sending_ = false;
  std::optional<std::string> error_;
  bool onScreen_ = false;
  Generation loop_;  // moved on whenever a refresh loop starts or stops
  Generation answers_;  // moved on whenever the backend confirms an answer
};

}  // namespace talvo::kit
