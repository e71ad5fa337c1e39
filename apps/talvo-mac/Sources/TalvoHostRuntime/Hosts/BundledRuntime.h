#pragma once
// The owner of every context of one account on this machine: its stored
// contexts, the tmux server, the headless session hosts and Claude Code's
// sign-in check. It keeps no state but files; build one per use.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoHostRuntime/Hosts/TmuxInputBox.h"
#include "TalvoHostRuntime/Commands/RuntimeAuthReporter.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoHostRuntime/Supervision/RuntimeLocalHealth.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"

namespace talvo::runtime {

/// The JSON object in Claude Code's sign-in status output: the text from its
/// first "{" to its last "}", when that parses as an object.
std::optional<Json> claudeAuthStatusObject(std::string_view output);

/// What an action may carry besides its word and the context name.
struct RuntimePerformOptions {
  /// On start, replace the stored model or effort when not empty.
  std::string model{};
  std::string effort{};
  /// Charter of a context that this start creates.
  std::string charter{};
  /// Host of a context that this start creates; the new host of "set-host".
  std::optional<RuntimeHostKind> host{};
  /// Recovery mode: act only on a context the user wants running, after the
  /// recovery checks of a restart.
  bool requiringRunningIntent = false;
  /// Asked in recovery mode before anything is written and again just before
  /// the stop of a restart; empty means always allowed.
  std::function<bool()> recoveryAllowed{};
  /// Observed at the recovery gates and by the host waits.
  std::stop_token cancel{};
};

class BundledRuntime final {
 public:
  /// Without a reporter a new one is made for the connection, posting
  /// through `send` and timed by `clock`. `run` runs every tmux command and
  /// the sign-in query; `send` carries the control requests of headless hosts.
  explicit BundledRuntime(RuntimeConnection connection, std::shared_ptr<RuntimeAuthReporter> authReporter = nullptr,
                          RuntimeRunner run = RuntimeProcess::liveRunner(), HTTPSend send = liveHTTPSend(),
                          std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared());

  const RuntimeConnection& connection() const { return connection_; }
  RuntimeAuthReporter& authReporter() const { return *authReporter_; }
  const RuntimeRunner& run() const { return run_; }
  const HTTPSend& send() const { return send_; }
  platform::Clock& clock() const { return *clock_; }

  /// The account's stored contexts (directories holding a context.json),
  /// sorted by name. One unreadable context.json fails the whole call.
  std::vector<RuntimeContext> contexts() const;

  // -- Context actions (BundledRuntimePerform.cpp) ------------------------------

  using PerformOptions = RuntimePerformOptions;

  /// Runs one context action ("list", "start", "restart", "stop", "delete",
  /// "clear", "clear-now", "set-host") under operation.lock, taken without
  /// waiting, after rewriting connection.json. Returns the text for the user.
  std::string perform(const std::string& action, const std::string& name = {},
                      const PerformOptions& options = {}) const;

  /// Runs tmux on the account's private server; a non-zero status is returned,
  /// only a failure to run throws.
  RuntimeResult tmux(const std::vector<std::string>& arguments) const;

  // -- tmux host (BundledRuntimeTmux.cpp, BundledRuntimeClear.cpp) -------------

  /// A startup screen of the agent and the tmux keys that answer it.
  struct StartupPrompt {
    std::string id;
    std::vector<std::string> keys;
    bool operator==(const StartupPrompt&) const = default;
  };
  /// The startup screen the pane shows, if it is one the start answers.
  static std::optional<StartupPrompt> startupPrompt(std::string_view screen, RuntimePermission permission);
  /// The text in the agent's input box (its lines joined by line feeds,
  /// whitespace trimmed); nothing when the screen shows no input box.
  static std::optional<std::string> inputBoxText(std::string_view screen);

  /// Types the text into an idle session of a running tmux context, under
  /// operation.lock taken without waiting.
  void nudge(const std::string& text, const std::string& name, const std::string& sessionID) const;
  /// The shell line that attaches a terminal to the context's session.
  std::string attachCommand(const std::string& name) const;
  /// The line typed to ask the agent to wrap up before a clear.
  static std::string wrapUpRequest(const std::string& request);

  /// How long a "busy" record must stand against the screen before it counts
  /// as a withdrawn prompt: during the prompt's hook the agent shows its
  /// working marker, and once the hook is done it writes the transcript.
  static constexpr std::chrono::seconds withdrawnPromptAge{5};
  /// Whether the record may be a prompt that Escape took back while its
  /// UserPromptSubmit hook ran (which the agent ends with no event): "busy"
  /// recorded by that hook, with the prompt's digest, at least
  /// withdrawnPromptAge before `now`, and no sub-agent running. Only then is
  /// the pane worth a look.
  static bool mayBeWithdrawnPrompt(const RuntimeProgress& progress, platform::TimePoint now);
  /// Whether the record's "busy" is such a prompt: mayBeWithdrawnPrompt, no
  /// working or waiting marker on the pane's screen, the input box (read
  /// with the pane's history, as the clear reads it) holding that prompt's
  /// own text (its digest, white space aside) alone or on its last lines,
  /// under text typed while the hook ran (a box whose window hides lines
  /// above may show only the prompt's last lines), and no transcript entry
  /// (`lastActivity`) after the record: what the agent writes for a prompt
  /// before its turn carries the time it took the prompt, before its hooks ran.
  static bool promptWithdrawn(const RuntimeProgress& progress, const TmuxInputBox::Pane& pane,
                              std::optional<platform::TimePoint> lastActivity, platform::TimePoint now);
  /// Looks at the tmux context again and, when its "busy" record is still a
  /// withdrawn prompt, records it idle (settledProgress). Throws when the
  /// record or the transcript cannot be read, or the record written.
  void settleWithdrawnPrompt(const RuntimeContext& context) const;
  /// settleWithdrawnPrompt for every tmux context (only a record that
  /// mayBeWithdrawnPrompt costs a look at the pane), so the record and the
  /// backend hear of it before the next supervision pass. A context that
  /// fails is left to the next call.
  void settleWithdrawnPrompts() const;
  /// How long postQueuedProgress starts posts, all contexts together: with a
  /// backend that hangs, a loop's cycle waits at most this and one post's
  /// time-outs (its connect's and its answer's), less than a new poster
  /// waits for the lock. The posts share one kept-alive connection.
  static constexpr std::chrono::seconds queuedProgressWindow{1};
  /// Posts the progress events left queued in each context whose poster's
  /// lock is free: a poster killed mid-post, or one that never started,
  /// leaves the turn's last events there, and no hook may come to post them.
  /// A context whose poster is at work is left to it; past `window` the rest
  /// is left to the next call.
  void postQueuedProgress(std::chrono::milliseconds window = queuedProgressWindow) const;

  /// What this machine sees of the context (BundledRuntimeLocalHealth.cpp).
  RuntimeLocalHealth localHealth(const RuntimeContext& context) const;
  /// The same, with the session's presence and pane state taken from a
  /// listing of every session; only the screen is asked of tmux. A session
  /// that ended since the listing is asked about afresh.
  RuntimeLocalHealth localHealth(const RuntimeContext& context, const RuntimeTmuxPanes& panes) const;
  /// Every session's pane facts in one tmux call; nothing when tmux gives no
  /// listing it can read (each context is then asked about on its own).
  std::optional<RuntimeTmuxPanes> tmuxPanes() const;
  /// The tmux-hosted contexts meant to run whose session has gone or whose
  /// agent has exited, by name. Blocking (runs tmux, once when it can).
  std::vector<std::string> tmuxHostsDown() const;

  // -- Headless host ------------------------------------------------------------

  /// Refuses a recovery restart of a live host that is not idle.
  void requireHeadlessIdle(const RuntimeContext& context) const;
  /// Whether the context's tmux session or headless host is up.
  bool isRunning(const RuntimeContext& context) const;
  RuntimeLocalHealth headlessHealth(const RuntimeContext& context) const;
  /// The stored context of that name; nothing on any failure.
  std::optional<RuntimeContext> context(const std::string& name) const;
  /// The progress the app may show for a headless context that is meant to run.
  std::optional<HeadlessProgress> headlessProgress(const std::string& name) const;
  /// Whether this computer hosts the context and knows its host is down: the
  /// user stopped it, or its headless host is gone (a sign-in request that
  /// outlives the host is shown instead). A tmux session is not looked for
  /// here: tmuxHostsDown() does that, off the caller's thread.
  bool hostStopped(const std::string& name) const;

  // -- Claude Code sign-in ------------------------------------------------------

  /// Throws RuntimeAuthenticationRequired unless `claude --setting-sources
  /// <the context's> auth status --json`, run in its workspace, exits 0 and
  /// says "loggedIn": true; a failure to run passes through. A sign-in from
  /// settings the context does not read must not count.
  void requireClaudeSignIn(const RuntimeContext& context) const;
  /// The check before a start: writes a missing workspace first (the check
  /// runs there); on failure, writes the context's workspace, leaves a
  /// sign-in report and rethrows.
  void checkClaudeAuth(const RuntimeContext& context) const;
  /// Raises, keeps, re-posts or withdraws the context's sign-in report to
  /// match its local health. Never throws; does not wait for posts.
  void reconcileAuth(const RuntimeContext& context, const RuntimeLocalHealth& local,
                     std::optional<platform::TimePoint> now = std::nullopt) const;

 private:
  // The operations behind perform: they take no operation.lock and save no
  // connection, so callers go through perform. Tests reach them as a friend.
  friend class BundledRuntimeTestAccess;
  /// The steps of perform's actions (BundledRuntimePerform.cpp).
  struct Action;

  /// Brings the context up (headless: startHeadless). A tmux context gets a
  /// session running `TalvoRuntime launch`; the start answers the agent's
  /// startup screens and waits up to 60 seconds for the channel's first
  /// successful poll. Sets desiredRunning. When the agent shows that it
  /// ignores its channel, the session is ended and the context stored as
  /// stopped before the start fails. Returns the text for the user.
  std::string start(RuntimeContext& context, std::stop_token cancel = {}) const;
  /// Stores the intent (false unless `preservingIntent`), withdraws the
  /// sign-in report when `clearAuth`, and ends the session or host.
  void stop(RuntimeContext& context, bool preservingIntent, bool clearAuth, std::stop_token cancel = {}) const;
  /// The progress record when the session is idle in `sessionID`; throws the
  /// busy text otherwise (and the read error when there is no record).
  RuntimeProgress idle(const RuntimeContext& context, const std::string& sessionID) const;
  /// The record as read, or, when its "busy" is a prompt withdrawn (the pane
  /// looked at again), as recorded idle: unless a hook recorded something
  /// since, it is written idle and the change posted as a progress event
  /// (phase "post"; a failed post is ignored).
  RuntimeProgress settledProgress(const RuntimeContext& context, RuntimeProgress progress) const;
  /// Whether the record's "busy" is a withdrawn prompt, the pane read with
  /// its history (promptWithdrawn); false when the pane cannot be read.
  bool promptWithdrawn(const RuntimeContext& context, const RuntimeProgress& progress,
                       std::optional<platform::TimePoint> lastActivity) const;
  /// The local health of a live tmux context from its captured screen, its
  /// progress record and its transcripts.
  RuntimeLocalHealth healthWithScreen(RuntimeLocalHealth health, const std::string& screen,
                                      const RuntimeContext& context) const;
  /// The context's pane with its history, as the input box is read from it.
  std::optional<TmuxInputBox::Pane> inputBoxPane(const RuntimeContext& context) const;
  /// Clears the pane's input box, types the text and presses Enter. A draft
  /// of several lines is cleared line by line, as long as each round makes
  /// the box smaller; when it stops shrinking, nothing is typed and a failure
  /// says the box could not be emptied (the busy text when no box shows).
  void send(const std::string& text, const RuntimeContext& context) const;
  /// The safe clear (wrap-up first) or, with `now`, the clear of an idle
  /// session without it. Returns the text for the user.
  std::string clear(const RuntimeContext& context, bool now, std::stop_token cancel = {}) const;
  /// Brings up the context's headless host, or adopts one that is coming up,
  /// and waits up to 60 seconds for it to be ready. Sets desiredRunning on the
  /// paths that spawn. Returns the text for the user.
  std::string startHeadless(RuntimeContext& context, std::stop_token stop = {}) const;
  /// SIGTERM, then SIGKILL to the host's group after 5 seconds; headless.pid
  /// is removed in every case. Throws only RuntimeCancellation.
  void stopHeadless(const RuntimeContext& context, std::stop_token stop = {}) const;
  /// Asks the host to clear ("clear", or "clear-now" when `now`); returns its text.
  std::string clearHeadless(const RuntimeContext& context, bool now) const;

  /// Every session's pane state from one listing, without screens; nothing
  /// when tmux gives no listing it can read.
  std::optional<RuntimeTmuxPanes> tmuxPaneStates() const;
  /// Runs tmux; a non-zero status fails with "Context command failed: " and its output.
  void checked(const std::vector<std::string>& arguments) const;
  /// The last lines that say something of an agent that exited, from the
  /// pane's whole output, history included, or the screen when that cannot
  /// be captured.
  std::string finalOutput(const std::string& target, const std::string& screen) const;
  /// Sleeps on the clock; throws RuntimeCancellation when stopped.
  void pause(std::chrono::nanoseconds duration, std::stop_token cancel) const;

  RuntimeConnection connection_;
  std::shared_ptr<RuntimeAuthReporter> authReporter_;
  RuntimeRunner run_;
  HTTPSend send_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace talvo::runtime
