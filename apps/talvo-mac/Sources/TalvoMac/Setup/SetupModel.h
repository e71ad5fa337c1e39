#pragma once
// The model behind the five-step setup guide: gathers the facts of this
// computer and the account, derives the guide's state, opens the guide when
// it needs attention, runs its actions (start the agent, keep it running,
// try again), notices the agent's first reply and reports every change of
// the guide to the backend.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QLatin1String>
#include <QObject>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoMac/Setup/SetupState.h"
#include "TalvoPlatform/Json.h"

namespace talvo::mac {

class AgentService;
class Defaults;
class LoginItem;
class SetupClaude;
class SetupHost;
class SetupSession;

namespace SetupTexts {
inline constexpr const char* hostBusy = "Talvo is finishing another command. Try again in a moment.";
inline constexpr const char* loginItemFailed = "The system didn't add Talvo to startup applications. ";
}  // namespace SetupTexts

class SetupModel final : public QObject {
  Q_OBJECT

 public:
  static constexpr QLatin1String firstReplySeenKey{"talvo.setup.firstReplySeen"};
  /// Where the setup window keeps the charter it passes to startAgent().
  static constexpr QLatin1String charterKey{"talvo.setup.charter"};
  static constexpr std::string_view reportType = "mac_setup_step";

  struct Options {
    /// The background agent and the app's login item.
    std::shared_ptr<AgentService> agent;
    std::shared_ptr<LoginItem> loginItem;
    /// The wall clock; the system's by default.
    std::shared_ptr<kit::AsyncClock> clock;
  };

  SetupModel(SetupHost& host, SetupClaude& claude, Defaults& defaults, Options options, QObject* parent = nullptr);

  bool isPresented() const { return isPresented_; }
  /// The setup command and the menu show the guide through this.
  void setPresented(bool presented);
  /// Absent until the first refresh.
  const std::optional<SetupState>& state() const { return state_; }
  bool startingAgent() const { return startingAgent_; }
  const std::optional<std::string>& agentError() const { return agentError_; }
  const std::optional<std::string>& keepRunningError() const { return keepRunningError_; }
  /// The facts of the last refresh.
  const SetupFacts& facts() const { return facts_; }
  /// When the try-it step began; only replies from then on complete it.
  const std::optional<platform::TimePoint>& tryItSince() const { return tryItSince_; }
  bool skipped() const { return skipped_; }

  /// Refreshes and opens the guide when the link, Claude or agent step is
  /// open; nothing at all once skipped or while shown. A null session means
  /// no linked account: the guide opens at once, without the refresh.
  QCoro::Task<void> autoPresent(SetupSession* session);
  /// autoPresent for no session, which needs no wait.
  void autoPresentWithoutSession();
  /// Gathers the facts and applies them.
  QCoro::Task<void> refresh(SetupSession* session);
  /// Marks the try-it step done at the agent's first reply and refreshes
  /// afterwards (on a later turn).
  void noteConversation(SetupSession* session);
  /// Restarts the try-it step.
  void tryAgain();
  /// Starts the default context with the charter, unless the agent step is done.
  QCoro::Task<void> startAgent(std::string charter, SetupSession* session);
  /// Turns keep running on (Bundled mode) and adds the app to the startup applications.
  QCoro::Task<void> turnOnKeepRunning(SetupSession* session);
  /// Hides the guide, and keeps it from opening by itself until the next launch.
  void skip();
  void close();

  struct KeepRunningStatus {
    KeepRunningSetup setup = KeepRunningSetup::off;
    /// No user service manager answers (Bundled mode): the agent cannot be registered.
    bool backgroundUnavailable = false;
    bool operator==(const KeepRunningStatus&) const = default;
  };
  /// The keep-running step from the agent's and the login item's status. The
  /// agent's status (systemctl) is read on the runtime worker.
  QCoro::Task<KeepRunningStatus> keepRunningStatus() const;

 Q_SIGNALS:
  void changed();

 private:
  void apply(SetupSession* session);
  void reportStep(const SetupState& state);
  bool firstReplySeen() const;

  SetupHost& host_;
  SetupClaude& claude_;
  Defaults& defaults_;
  Options options_;

  bool isPresented_ = false;
  std::optional<SetupState> state_;
  bool startingAgent_ = false;
  std::optional<std::string> agentError_;
  std::optional<std::string> keepRunningError_;

  SetupFacts facts_;
  kit::Generation refreshes_;
  std::optional<platform::TimePoint> tryItSince_;
  bool skipped_ = false;
  struct Reported {
    SetupState state;
    std::optional<std::string> agentError;
  };
  std::optional<Reported> lastReported_;

  kit::ModelState model_{[this] { Q_EMIT changed(); }};
};

}  // namespace talvo::mac
