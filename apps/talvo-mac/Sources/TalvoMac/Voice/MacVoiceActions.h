#pragma once
// The voice actions that reach the voice controller from outside the window
// (the session bus, the command line, the desktop's shortcuts), and the
// session they reach it through. The session sets itself here when it starts
// and clears it when it stops, unless a newer session took its place.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/Session.h"
#include "TalvoPlatform/UserFacingError.h"

class QObject;

namespace talvo::mac {

enum class MacVoiceAction { record, submit, retry, stopReply, hold, catchUp };

namespace MacVoiceActionValues {
inline constexpr std::array<MacVoiceAction, 6> all{MacVoiceAction::record,    MacVoiceAction::submit,
                                                   MacVoiceAction::retry,     MacVoiceAction::stopReply,
                                                   MacVoiceAction::hold,      MacVoiceAction::catchUp};
inline constexpr std::string_view typeDisplayName = "Talvo action";
/// "record", "submit", "retry", "stopReply", "hold", "catchUp".
std::string_view rawValue(MacVoiceAction action);
/// Exactly the six raw values; anything else is none.
std::optional<MacVoiceAction> fromRawValue(std::string_view raw);
/// "Start recording", "Send recording", …
QString displayTitle(MacVoiceAction action);
}  // namespace MacVoiceActionValues

class MacVoiceActions final {
 public:
  MacVoiceActions() = delete;

  /// No account session runs.
  class IntentError final : public platform::UserFacingError {
   public:
    enum class Kind { linkRequired };
    explicit IntentError(Kind kind);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };
  static constexpr const char* linkRequiredText = "Open Talvo and link this Mac with your phone first.";

  /// The current session; clear while none runs.
  static inline QPointer<Session> session;

  /// Hands `action` to the current session's voice controller with the
  /// picker's active context. Throws IntentError without a session. Whether
  /// the controller took it up is not reported.
  static void perform(MacVoiceAction action);
};

namespace MacVoiceIntent {

inline constexpr std::string_view title = "Control Talvo audio";
inline constexpr std::string_view actionTitle = "Action";
inline constexpr int sessionChecks = 100;
inline constexpr std::chrono::milliseconds checkInterval{100};

/// Waits for a session (up to 100 checks 0.1 s apart on `clock`), then
/// performs. Throws what perform throws (IntentError after the wait ran out).
/// Ends without performing when `context` is destroyed during the wait.
QCoro::Task<void> perform(MacVoiceAction action, std::shared_ptr<kit::AsyncClock> clock, QObject* context);

}  // namespace MacVoiceIntent

}  // namespace talvo::mac
