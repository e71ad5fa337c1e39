#pragma once
// The owner of every context of one account on this machine: its stored
// contexts, the tmux server, the headless session hosts and Claude Code's
// sign-in check. It keeps no state but files; build one per use.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoHostRuntime/RuntimeAuthReporter.h"
#include "TalvoHostRuntime/RuntimeHTTP.h"
#include "TalvoHostRuntime/RuntimeProcess.h"
#include "TalvoHostRuntime/Supervision/RuntimeLocalHealth.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"

namespace talvo::runtime {

/// The JSON object in Claude Code's sign-in status output: the text from its
/// first "{" to its last "}", when that parses as an object.
std::optional<Json> claudeAuthStatusObject(std::string_view output);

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

  /// Runs tmux on the account's private server; a non-zero status is returned,
  /// only a failure to run throws.
  RuntimeResult tmux(const std::vector<std::string>& arguments) const;

  // -- Headless host ------------------------------------------------------------

  /// Brings up the context's headless host, or adopts one that is coming up,
  /// and waits up to 60 seconds for it to be ready. Sets desiredRunning on the
  /// paths that spawn. Returns the text for the user.
  std::string startHeadless(RuntimeContext& context, std::stop_token stop = {}) const;
  /// SIGTERM, then SIGKILL to the host's group after 5 seconds; headless.pid
  /// is removed in every case. Throws only RuntimeCancellation.
  void stopHeadless(const RuntimeContext& context, std::stop_token stop = {}) const;
  /// Asks the host to clear ("clear", or "clear-now" when `now`); returns its text.
  std::string clearHeadless(const RuntimeContext& context, bool now) const;
  /// Refuses a recovery restart of a live host that is not idle.
  void requireHeadlessIdle(const RuntimeContext& context) const;
  /// Whether the context's tmux session or headless host is up.
  bool isRunning(const RuntimeContext& context) const;
  RuntimeLocalHealth headlessHealth(const RuntimeContext& context) const;
  /// The stored context of that name; nothing on any failure.
  std::optional<RuntimeContext> context(const std::string& name) const;
  /// The progress the app may show for a headless context that is meant to run.
  std::optional<HeadlessProgress> headlessProgress(const std::string& name) const;

  // -- Claude Code sign-in ------------------------------------------------------

  /// Throws RuntimeAuthenticationRequired unless `claude auth status --json`
  /// exits 0 and says "loggedIn": true; a failure to run passes through.
  void checkClaudeAuth() const;
  /// The check before a start: on failure, writes the context's workspace,
  /// leaves a sign-in report and rethrows.
  void checkClaudeAuth(const RuntimeContext& context) const;
  /// Raises, keeps, re-posts or withdraws the context's sign-in report to
  /// match its local health. Never throws; does not wait for posts.
  void reconcileAuth(const RuntimeContext& context, const RuntimeLocalHealth& local,
                     std::optional<platform::TimePoint> now = std::nullopt) const;

 private:
  RuntimeConnection connection_;
  std::shared_ptr<RuntimeAuthReporter> authReporter_;
  RuntimeRunner run_;
  HTTPSend send_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace talvo::runtime
