#pragma once
// The app's face on the session bus: "io.talvo.mac" at "/io/talvo/mac",
// interface "io.talvo.mac.Actions", with VoiceAction(s), UpdateAction(s) → s
// and Activate(). Owning the name also makes this the one running instance:
// a second TalvoMac started with a launch flag hands it over here and exits.
//
// Only the session bus, never the system bus or TCP. Everything the user sees
// (raising the main window) goes through the hooks the app entry sets.
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/MacUpdateIntent.h"
#include "TalvoMac/Voice/MacVoiceActions.h"

namespace talvo::mac {

/// What TalvoMac was asked to do on the command line.
struct LaunchFlags {
  std::optional<MacVoiceAction> voice;
  std::optional<MacUpdateAction> update;
  /// --help (or -h) and --version: printed, and nothing else runs.
  bool help = false;
  bool version = false;
  /// The sentence for a flag with an unknown value; nothing runs then.
  std::optional<std::string> error;
  /// The sentence naming an option this program does not have; nothing runs then.
  std::optional<std::string> unknownOption;

  bool operator==(const LaunchFlags&) const = default;
};

/// Reads --voice-action=<raw> and --update-action=<raw> (also with the value
/// as the next argument), --help, -h and --version. Any other argument that
/// starts with "-" is an unknown option (Qt's own are gone from the
/// application's arguments by then); other arguments are left alone.
LaunchFlags parseLaunchFlags(const QStringList& arguments);

/// What the command line alone answers, before anything starts: the usage or
/// the version on `out` (0), an unknown option's sentence (2) or a flag
/// value's (1) on `err`. Nothing when the app is to start or hand over.
std::optional<int> answerFromCommandLine(const LaunchFlags& flags, std::ostream& out, std::ostream& err);

/// How long a second start waits for the running instance to take Activate().
inline constexpr int activateTimeoutMs = 5000;

/// When another instance owns the name on `bus`: hands it the flags' actions
/// (Activate() without any, given `activateTimeout` ms to answer), writes the
/// update dialog to `out` or the failure's sentence alone to `err`, and returns
/// the exit code (0 or 1). A flag with an unknown value gives 1 at once.
/// Nothing (start the app) when no bus is connected or no instance runs.
std::optional<int> forwardToRunningInstance(const LaunchFlags& flags, const QDBusConnection& bus, std::ostream& out,
                                            std::ostream& err, int activateTimeout = activateTimeoutMs);

/// The lock the first TalvoMac on the session bus at `busAddress` holds for its life, a file in
/// `runtimeFolder`: taken, this process is the running instance unless the bus says otherwise,
/// which it learns only after connecting. Null when another process holds it or there is no folder.
std::unique_ptr<runtime::RuntimeLock> takeInstanceLock(const QString& runtimeFolder, const QString& busAddress);
/// The same for this process's session (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS).
std::unique_ptr<runtime::RuntimeLock> takeInstanceLock();

class MacActionsService final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "io.talvo.mac.Actions")

 public:
  static constexpr const char* serviceName = "io.talvo.mac";
  static constexpr const char* objectPath = "/io/talvo/mac";
  static constexpr const char* interfaceName = "io.talvo.mac.Actions";
  /// The error of a failed action; its message is the failure's sentence.
  static constexpr const char* failedError = "io.talvo.mac.Error.Failed";

  /// What the app entry lets the service do on screen.
  struct Hooks {
    /// Shows and raises the main window.
    std::function<void()> showMain;
  };

  /// The clock of the wait for a session and the update action; live when empty.
  struct Environment {
    std::shared_ptr<kit::AsyncClock> clock;
    std::function<QCoro::Task<QString>(MacUpdateAction)> update;
  };

  explicit MacActionsService(Hooks hooks, Environment environment = {}, QObject* parent = nullptr);
  ~MacActionsService() override;
  MacActionsService(const MacActionsService&) = delete;
  MacActionsService& operator=(const MacActionsService&) = delete;

  /// Serves the object and takes the name on `bus`. False when no bus is
  /// connected or another instance owns the name (then nothing stays served).
  bool registerOn(QDBusConnection bus);
  /// Gives the name and the object back; harmless when not registered.
  void unregister();
  bool isRegistered() const { return registered_.has_value(); }

  /// Runs the flags of this very process (no other instance was running):
  /// the same as a call from outside, with failures on `err` and the update
  /// dialog on `out`. Both streams must outlive the work.
  void performLaunchFlags(const LaunchFlags& flags, std::ostream& out, std::ostream& err);

 public Q_SLOTS:
  /// Shows the main window, waits up to 10 s for a linked account and hands
  /// the action to the voice controller; answered when that ends.
  void VoiceAction(const QString& action);
  /// Checks for an update ("check") or opens a newer version's download
  /// ("download"); answers with the dialog. Never raises a window.
  QString UpdateAction(const QString& action);
  /// Shows and raises the main window.
  void Activate();

 private:
  /// A bus call answered later.
  struct PendingCall {
    QDBusConnection bus;
    QDBusMessage request;
  };

  std::optional<PendingCall> delay();
  QCoro::Task<void> runVoice(MacVoiceAction action, std::optional<PendingCall> call, std::ostream* err);
  /// The failure's one sentence, as the bus call's error and on `err`.
  static void reportFailure(const std::optional<PendingCall>& call, std::ostream* err, const std::exception_ptr& failure);
  QCoro::Task<void> runUpdate(MacUpdateAction action, std::optional<PendingCall> call, std::ostream* out,
                              std::ostream* err);
  void showMain();

  Hooks hooks_;
  Environment environment_;
  std::optional<QDBusConnection> registered_;
};

}  // namespace talvo::mac
