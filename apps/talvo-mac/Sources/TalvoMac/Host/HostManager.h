#pragma once
// The app's model of this computer as a host of contexts: run mode, the
// agent's permission mode, the host of new contexts, the repository path, the
// discovered tools and the keep-running switch (all in Defaults); context
// actions through the in-process runtime or the repository's script; the
// terminal, Claude Code's installation and the app's own events.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QLatin1String>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoMac/App/ActivityModel.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/App/Credentials.h"
#include "TalvoMac/Host/ClaudeInstaller.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMac/Host/HostCommand.h"
#include "TalvoMac/Host/HostProcess.h"
#include "TalvoMac/Host/HostRuntime.h"
#include "TalvoMac/Host/HostTools.h"
#include "TalvoMac/Host/RuntimeKeepAliveController.h"
#include "TalvoPlatform/Json.h"

class QNetworkAccessManager;

namespace talvo::mac {

class Defaults;
class LaunchGate;
class Opener;
class TerminalLauncher;

namespace HostManagerTexts {
inline constexpr const char* connectAccount = "Connect your Talvo account first.";
inline constexpr const char* installClaude = "Install Claude Code from Talvo Settings first.";
inline constexpr const char* packagedApp = "Run the packaged Talvo app to use its bundled runtime.";
inline constexpr const char* resolveFailed = "Could not resolve tools: ";
inline constexpr const char* busy = "Talvo is finishing another command.";
inline constexpr const char* signingIn =
    "Finish signing in to Claude in your browser. Your context will start after sign-in.";
/// Names the button of the Claude Code block in Settings as it reads.
inline constexpr const char* signInIncomplete = "Claude sign-in did not complete. Try Sign in\u2026 in Settings.";
/// The same inside Settings: beside the button, and on another of its tabs.
inline constexpr const char* signInIncompleteHere = "Claude sign-in did not complete.";
inline constexpr const char* signInIncompleteOnRuntimeTab =
    "Claude sign-in did not complete. Try Sign in\u2026 on the Runtime tab.";
/// A start or restart that ends with its sign-in: the context's name, this,
/// then the sign-in's own sentence.
inline constexpr const char* notStarted = " didn't start. ";
inline constexpr const char* notRestarted = " didn't restart. ";
inline constexpr const char* installing = "Installing Claude Code from Anthropic\u2026";
inline constexpr const char* installed = "Claude Code installed. Sign in to Claude to continue.";
inline constexpr const char* installFailed = "Claude Code install failed. ";
}  // namespace HostManagerTexts

class HostManager final : public QObject {
  Q_OBJECT
 public:
  /// How developer-mode commands run.
  using RunCommand = std::function<QCoro::Task<HostProcessResult>(HostCommand, HostEnvironment)>;
  /// Claude Code's browser sign-in for a `claude` path, started (or the one
  /// already waiting); nothing when none can be had.
  using ClaudeSignIn = std::function<std::shared_ptr<ClaudeSignInDriver>(const std::string& claude)>;

  static constexpr QLatin1String modeKey{"talvo.host.runtimeMode"};
  static constexpr QLatin1String permissionKey{"talvo.host.permission"};
  static constexpr QLatin1String newContextHostKey{"talvo.host.newContextHost"};
  static constexpr QLatin1String repoRootKey{"talvo.host.repoRoot"};
  static constexpr QLatin1String toolsKey{"talvo.host.tools"};
  static constexpr QLatin1String keepAliveKey{"talvo.host.keepAlive"};

  struct Options {
    /// Whether this manager drives the keep-alive controller (false for previews and tests).
    bool manageBackgroundServices = true;
    /// Developer-mode commands; HostProcess::run without a time-out by default.
    RunCommand runCommand;
    /// One runtime per use; BundledRuntime by default.
    HostRuntimeFactory runtimeFactory;
    /// The bundle's runtime directory; AppBundle::current()'s by default.
    std::function<std::optional<std::filesystem::path>()> runtimeDirectory;
    /// The Bundled mode's tool look-up; HostTools::bundled() by default.
    std::function<HostTools()> bundledTools;
    /// The developer mode's discovery; HostTools::discover() by default.
    std::function<QCoro::Task<HostTools>()> discoverTools;
    /// This process's environment; HostTools::processEnvironment() by default.
    std::function<HostEnvironment()> environment;
    RuntimeKeepAliveController::Options keepAlive;
    /// The desktop's opener and terminal; the live ones by default.
    std::shared_ptr<Opener> opener;
    std::shared_ptr<TerminalLauncher> terminal;
    /// The events; the kit's shared session by default.
    QNetworkAccessManager* network = nullptr;
    /// Where the installer comes from; the build's settings by default.
    std::optional<ClaudeInstaller::Source> installer;
    /// Holds the tool resolve that follows a new link until it opens; none when null. It must outlive the manager.
    LaunchGate* launch = nullptr;
    /// Spaces the looks at terminal-hosted contexts and bounds a start's
    /// sign-in; BootClock by default.
    std::shared_ptr<AsyncClock> clock;
    /// The sign-in a start or restart of a signed-out Claude Code waits on (the
    /// app's account model shares its own); a live one of the manager's own by default.
    ClaudeSignIn claudeSignIn;
  };

  /// How often the terminal-hosted contexts are looked at while background services run.
  static constexpr std::chrono::seconds terminalCheckInterval{20};
  /// How long a start or restart waits for the user to sign in to Claude.
  static constexpr std::chrono::seconds signInTimeout{300};

  explicit HostManager(Defaults& defaults, QObject* parent = nullptr);
  HostManager(Defaults& defaults, Options options, QObject* parent = nullptr);
  ~HostManager() override;

  /// ~/src/talvo: the repository path until one is set.
  static std::string defaultRepositoryPath(const std::string& home);

  runtime::RuntimeMode mode() const { return mode_; }
  runtime::RuntimePermission permission() const { return permission_; }
  runtime::RuntimeHostKind newContextHost() const { return newContextHost_; }
  bool keepAliveEnabled() const { return keepAliveEnabled_; }
  const std::string& repoRoot() const { return repoRoot_; }
  const std::optional<HostTools>& tools() const { return tools_; }
  bool isRunning() const { return isRunning_; }
  bool isResolving() const { return isResolving_; }
  const std::optional<std::string>& lastOutput() const { return lastOutput_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::optional<Credentials>& credentials() const { return credentials_; }
  RuntimeKeepAliveController& keepAlive() const { return *keepAlive_; }
  /// The settings store the manager keeps its settings in (the setup window's charter lives there too).
  Defaults& defaults() const { return defaults_; }
  const HostEnvironment& accountEnvironment() const { return accountEnvironment_; }
  bool manageBackgroundServices() const { return options_.manageBackgroundServices; }
  /// The context the running command starts when it is a start; none while
  /// another command (or none) runs.
  std::optional<std::string> runningStart() const { return isRunning_ ? runningStart_ : std::nullopt; }
  /// The browser sign-in the running start or restart waits on; null otherwise.
  const std::shared_ptr<ClaudeSignInDriver>& claudeSignIn() const { return claudeSignIn_; }
  /// A running start or restart waits on claudeSignIn() now.
  bool waitsOnClaudeSignIn() const { return isRunning_ && claudeSignIn_ && claudeSignIn_->isWaiting(); }
  /// The context whose start or restart waits on claudeSignIn().
  const std::string& claudeSignInContext() const { return claudeSignInContext_; }
  /// When, on clock(), that wait gives up.
  AsyncClock::Instant claudeSignInDeadline() const { return claudeSignInDeadline_; }
  /// The clock that spaces the manager's looks and bounds a sign-in.
  AsyncClock& clock() const { return *options_.clock; }
  /// The desktop's opener (the views open the sign-in page through it).
  Opener& opener() const { return *options_.opener; }

  // -- Settings ----------------------------------------------------------------

  /// Stores the account link and starts a tool resolution followed by a
  /// keep-alive refresh (not awaited).
  void configure(Credentials credentials);
  /// Set by the app model once the session is validated; empty while a link is checked.
  void setAccountEnvironment(HostEnvironment environment);
  /// The backend refused the link (401/403, or another user) since the last
  /// configure(): keep-alive no longer stands by for it.
  void accountRejected();
  void setMode(runtime::RuntimeMode mode);
  void setPermission(runtime::RuntimePermission permission);
  void setNewContextHost(runtime::RuntimeHostKind host);
  /// Throws HostError for a path that is not absolute; nothing changes then.
  void setRepoRoot(const std::string& path);
  /// Stores the switch and refreshes keep-alive (settings and setup).
  void setKeepAliveEnabled(bool enabled);
  /// Finds the tools of the current mode; without `force`, only when none are known.
  QCoro::Task<void> resolveTools(bool force);
  /// Configures the keep-alive controller for a validated Bundled account, stands
  /// it by while a complete link is being checked, and stops it otherwise.
  void refreshKeepAlive();

  // -- Context actions -----------------------------------------------------------

  /// True when the action succeeded; its text is in lastOutput, a failure in lastError.
  QCoro::Task<bool> perform(ContextAction action);
  /// Starts a new or stopped context; always reports a context-start event.
  QCoro::Task<bool> start(ContextStartOptions options);
  /// The views dismiss a shown result with these.
  void clearLastError();
  void clearLastOutput();
  std::optional<runtime::HeadlessProgress> localProgress(const std::string& name) const;
  /// Whether this computer hosts the context and knows its host is down; a
  /// terminal-hosted one as the last checkTerminalHosts() found it.
  bool localHostStopped(const std::string& name) const;
  /// Looks, on the runtime worker, for this computer's terminal-hosted
  /// contexts meant to run whose session has gone or whose agent has exited.
  /// Runs after every context action and, with background services, every
  /// terminalCheckInterval; an answer overtaken by a newer look is dropped,
  /// and a look that fails finds none down.
  QCoro::Task<void> checkTerminalHosts();
  /// The backend's row with this computer's fact laid over it: a context
  /// whose host is known down here reads offline, whatever the backend says.
  kit::SlowAgentContext withLocalFacts(kit::SlowAgentContext context) const;
  bool isHeadless(const std::string& name) const;
  bool needsClaudeSignIn(const std::string& name) const;
  /// This computer's contexts that want to run, by name.
  std::vector<std::string> localContextNames() const;
  ActivitySnapshot activitySnapshot(const std::string& name) const;

  // -- Terminal, installation and events ----------------------------------------

  /// The line that attaches a terminal to the context; throws the runtime's or the name rule's sentence.
  std::string attachCommand(const std::string& name) const;
  /// Downloads and runs Claude Code's installer, then resolves the tools again.
  QCoro::Task<void> installClaude();
  /// Posts the event body to the backend in the background; dropped unless the
  /// link is complete and its URL may carry the token.
  void report(const platform::Json& body);

 Q_SIGNALS:
  void changed();
  /// A report posted by report() has been answered (whatever the answer): the
  /// backend's list may have changed with it.
  void reported();

 private:
  /// What a Bundled-mode action asks of the runtime (show is answered here).
  struct BundledRequest {
    std::string action;
    std::string name;
    runtime::RuntimePerformOptions options;
    bool show = false;
  };
  /// What a developer-mode action runs: the script for an action, or a start.
  struct ScriptRequest {
    std::optional<ContextAction> action;
    std::optional<ContextStartOptions> start;
  };

  std::shared_ptr<HostRuntime> bundledRuntime() const;
  /// The runtime of a Bundled account for a query; nothing outside that mode or when it cannot be built.
  std::shared_ptr<HostRuntime> queryRuntime() const;
  QCoro::Task<void> resolveThenRefresh();
  QCoro::Task<void> watchTerminalHosts(Generation::Ticket ticket);
  QCoro::Task<bool> startContext(ContextStartOptions options);
  QCoro::Task<bool> bundledOperation(bool requireClaude, BundledRequest request);
  QCoro::Task<std::string> runBody(std::shared_ptr<HostRuntime> runtime, BundledRequest request);
  /// Waits for a browser sign-in of that `claude` for the context `name` (at
  /// most signInTimeout); nothing once signed in, else the sentence why not.
  QCoro::Task<std::optional<std::string>> signInToClaude(std::string claude, std::string name);
  std::string show(const HostRuntime& runtime, const std::string& name);
  QCoro::Task<bool> execute(ScriptRequest request);
  HostCommand buildScript(const ScriptRequest& request) const;
  /// Claude Code's environment, with this manager's home directory and the
  /// network variables of its environment.
  HostEnvironment vendorEnvironment(const std::string& claude) const;
  /// Sets isRunning and clears both texts; `starting` names the context a start starts.
  void begin(std::optional<std::string> starting = std::nullopt);
  /// lastError = message, isRunning cleared.
  void fail(std::string message);
  /// Sets lastOutput_ or lastError_: they carry programs' output (the
  /// installer's curl, the runtime's start), which may name a proxy with its
  /// password. None reaches the screen.
  void assignShown(std::optional<std::string>& text, std::optional<std::string> value);

  Defaults& defaults_;
  Options options_;
  std::string home_;
  ModelState state_;
  runtime::RuntimeMode mode_ = runtime::RuntimeMode::bundled;
  runtime::RuntimePermission permission_ = runtime::RuntimePermission::automatic;
  runtime::RuntimeHostKind newContextHost_ = runtime::defaultForNewContexts;
  std::optional<Credentials> credentials_;
  RuntimeKeepAliveController* keepAlive_ = nullptr;
  bool keepAliveEnabled_ = true;
  std::string repoRoot_;
  std::optional<HostTools> tools_;
  bool isRunning_ = false;
  /// What begin() was given; it names the running start only while isRunning_.
  std::optional<std::string> runningStart_;
  bool isResolving_ = false;
  std::optional<std::string> lastOutput_;
  std::optional<std::string> lastError_;
  HostEnvironment accountEnvironment_;
  bool accountRejected_ = false;
  std::shared_ptr<ClaudeSignInDriver> claudeSignIn_;
  std::string claudeSignInContext_;
  AsyncClock::Instant claudeSignInDeadline_{};
  /// Terminal-hosted contexts found down by the newest look, by name.
  std::vector<std::string> terminalHostsDown_;
  Generation terminalChecks_;
  Generation terminalWatch_;
};

}  // namespace talvo::mac
