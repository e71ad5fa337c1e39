#pragma once
// One browser sign-in of Claude Code: runs `claude auth login`, finds the
// sign-in link in its output, offers a code field, forwards a typed code,
// watches the status and decides how the attempt ended.
//
// Drivers live in a shared_ptr (make one with create()): the exit decision
// keeps its driver until the status has arrived, while the poll, the
// code-field timer and the process callbacks hold it weakly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoMac/Host/ClaudeAuthStatus.h"
#include "TalvoMac/Host/ClaudeSignInProcess.h"

namespace talvo::mac {

class ClaudeSignInDriver final : public QObject, public std::enable_shared_from_this<ClaudeSignInDriver> {
  Q_OBJECT

 public:
  struct Phase {
    enum class Kind { failed, waiting, signedIn, cancelled };
    Kind kind = Kind::waiting;
    /// The sentence shown for `failed`; empty otherwise.
    std::string failure;

    static Phase failedWith(std::string sentence) { return Phase{Kind::failed, std::move(sentence)}; }
    static Phase waiting() { return Phase{Kind::waiting, {}}; }
    static Phase signedIn() { return Phase{Kind::signedIn, {}}; }
    static Phase cancelled() { return Phase{Kind::cancelled, {}}; }
    bool operator==(const Phase&) const = default;
  };

  /// Asks Claude Code for its status; nothing (or a throw) counts as signed out.
  using StatusQuery = std::function<QCoro::Task<std::optional<ClaudeAuthStatus>>()>;

  static constexpr std::chrono::milliseconds defaultPollInterval{2000};
  static constexpr std::chrono::milliseconds defaultCodeFieldDelay{8000};

  static inline const std::string startFailureLeadIn = "Claude Code's sign-in didn't start. ";
  static inline const std::string unfinishedSentence = "Sign-in didn't finish. Try again.";
  /// A failed exit's sentence when the program gave no reason of its own.
  static inline const std::string failedSentence =
      "Claude Code couldn't sign you in. Try again, and finish the steps in your browser.";
  /// The most of the program's reason shown, in characters.
  static constexpr std::size_t reasonLimit = 300;

  /// In `waiting`; starts nothing.
  static std::shared_ptr<ClaudeSignInDriver> create(std::shared_ptr<ClaudeSignInProcess> process, bool alreadySignedIn,
                                                    StatusQuery status, std::shared_ptr<kit::AsyncClock> clock,
                                                    std::chrono::milliseconds pollInterval = defaultPollInterval,
                                                    std::chrono::milliseconds codeFieldDelay = defaultCodeFieldDelay);

  const Phase& phase() const { return phase_; }
  bool isWaiting() const { return phase_.kind == Phase::Kind::waiting; }
  const std::optional<QUrl>& signInURL() const { return signInURL_; }
  bool awaitingCode() const { return awaitingCode_; }
  /// The program's sentence refusing the last submitted code while it waits
  /// for another ("That doesn't look like the full code. …"); empty otherwise.
  const std::string& codeRejection() const { return codeRejection_; }
  /// Everything the child wrote, in arrival order.
  const std::string& transcript() const { return transcript_; }
  bool alreadySignedIn() const { return alreadySignedIn_; }
  /// The status that showed the attempt succeeded; nothing before that.
  const std::optional<ClaudeAuthStatus>& confirmedStatus() const { return confirmedStatus_; }

  /// Called once, when the attempt succeeds.
  void setOnSignedIn(std::function<void()> action) { onSignedIn_ = std::move(action); }

  /// Starts the child, the status poll (unless already signed in) and the
  /// code-field timer. Called once, right after create().
  void start();
  /// Sends the trimmed code and a line feed while waiting, forgetting an
  /// earlier code's rejection; a blank code is dropped.
  void submit(const std::string& code);
  /// Ends a waiting attempt; does nothing in any other phase.
  void cancel();

  /// The first https link in the text, colour and cursor sequences removed
  /// and trailing punctuation dropped.
  static std::optional<QUrl> firstURL(std::string_view text);
  /// The program's reason for a failed sign-in: the last line it wrote after
  /// its sign-in link, its code prompt and `from`, as plain text of at most
  /// reasonLimit characters; empty when it wrote none.
  static std::string failureReason(std::string_view transcript, std::size_t from = 0);

 Q_SIGNALS:
  void changed();

 private:
  ClaudeSignInDriver(std::shared_ptr<ClaudeSignInProcess> process, bool alreadySignedIn, StatusQuery status,
                     std::shared_ptr<kit::AsyncClock> clock, std::chrono::milliseconds pollInterval,
                     std::chrono::milliseconds codeFieldDelay);

  void received(const std::string& chunk);
  void exited(std::int32_t code);
  void concludeExit(std::int32_t code, const std::optional<ClaudeAuthStatus>& status);
  void succeed(ClaudeAuthStatus status);
  void stop();
  QCoro::Task<void> pollStatus(kit::Generation::Ticket ticket);
  QCoro::Task<void> offerCodeField(kit::Generation::Ticket ticket);
  static QCoro::Task<void> decideExit(std::shared_ptr<ClaudeSignInDriver> driver, std::int32_t code);
  static QCoro::Task<std::optional<ClaudeAuthStatus>> askStatus(StatusQuery status);

  std::shared_ptr<ClaudeSignInProcess> process_;
  bool alreadySignedIn_;
  StatusQuery status_;
  std::shared_ptr<kit::AsyncClock> clock_;
  std::chrono::milliseconds pollInterval_;
  std::chrono::milliseconds codeFieldDelay_;

  Phase phase_ = Phase::waiting();
  std::optional<ClaudeAuthStatus> confirmedStatus_;
  std::optional<QUrl> signInURL_;
  bool awaitingCode_ = false;
  std::string codeRejection_;
  std::string transcript_;
  /// Where the output after the last submitted code begins in the transcript.
  std::optional<std::size_t> codeSentAt_;
  std::function<void()> onSignedIn_;
  /// The poll and the code-field timer of this attempt; stop() moves it on.
  kit::Generation tasks_;
  kit::ModelState state_{[this] { Q_EMIT changed(); }};
};

}  // namespace talvo::mac
