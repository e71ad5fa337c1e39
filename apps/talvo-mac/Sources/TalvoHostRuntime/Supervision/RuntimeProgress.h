#pragma once
// A context's progress record (progress.json), written from Claude Code's
// hook events, and the hook path that records each event and reports it to
// the backend.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/Supervision/RuntimeLimit.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

struct RuntimeConnection;
struct RuntimeContext;

struct RuntimeProgress {
  /// The agent session that produced the last recorded event.
  std::string sessionID;
  /// Path of that session's transcript.
  std::string transcript;
  /// "unknown", "idle", "busy", "waiting" or "auth_required" when written from hooks.
  std::string state;
  platform::TimePoint updatedAt;
  /// Sub-agents started and not yet stopped, in order of start, each once.
  std::vector<std::string> activeAgents;
  std::optional<std::string> lastEvent;
  std::optional<RuntimeLimit> limit;
  /// promptDigest of the prompt a UserPromptSubmit event carried, while that
  /// is the last event ("promptDigest" in the file; the text is never kept).
  std::optional<std::string> promptDigest = std::nullopt;
  /// The end of a prompt of several lines: its last lines, bare, as a
  /// tailDigestOf them and their size in bytes.
  struct PromptTail {
    std::string digest;
    std::size_t size = 0;
    bool operator==(const PromptTail&) const = default;
  };
  /// With promptDigest, for a prompt of several lines, promptTailsOf that
  /// prompt ("promptTails"; left out when empty).
  std::vector<PromptTail> promptTails = {};

  bool operator==(const RuntimeProgress&) const = default;

  /// The text without its white space, as the prompt's digests take it.
  static std::string bareText(std::string_view text);
  /// Hex SHA-256 of the prompt's bareText: what a terminal shows of a prompt
  /// (wrapped, indented, trimmed) has the same digest.
  static std::string promptDigestOf(std::string_view prompt);
  /// How many of a prompt's last lines promptTailsOf takes: an input box's
  /// window shows a tall prompt's last lines only, and one of them begins a
  /// line among the last this many unless the window is taller.
  static constexpr std::size_t promptTailLines = 64;
  /// For a prompt of several lines, its last line, its last two, and so on
  /// up to promptTailLines of them (blank lines count with the line below);
  /// nothing for a prompt of one line.
  static std::vector<PromptTail> promptTailsOf(std::string_view prompt);
  /// The first 16 hex digits of SHA-256 of a text already bare: enough to
  /// tell a prompt's end from other text in the box, and small to keep.
  static std::string tailDigestOf(std::string_view bare);

  platform::Json toJson() const;
  /// Strict: the five required keys with their types; unknown keys ignored.
  static RuntimeProgress fromJson(const platform::Json& json);
  /// The turn is over: idle, or stopped until the user signs in again.
  bool turnEnded() const;

  // -- Hook path --------------------------------------------------------------

  /// How long the in-process writers (a settled record, a sign-in report)
  /// wait for progress.lock.
  static constexpr std::chrono::seconds lockWait{1};
  /// How long a hook waits its turn for progress.lock, counted from its start:
  /// well inside the agent's 5-second hook budget, with room for the poster's
  /// start after it. Parallel tool calls and sub-agents fire their hooks
  /// together, and a dropped SubagentStop would leave the context busy for the
  /// whole session: a hook that waits longer leaves its event in the spool.
  static constexpr std::chrono::milliseconds hookLockWait{2000};

  /// Where a hook's event went.
  struct HookOutcome {
    /// Recorded, and queued for the poster.
    bool queued = false;
    /// Recorded in progress.json.
    bool recorded = false;
    /// The spool file it waits in for the next holder of progress.lock.
    std::optional<std::string> waitingIn;
    /// progress.lock stayed held past the hook's wait.
    bool busy = false;
    /// Why the spool could not take it.
    std::optional<std::string> spoolFailure;
    /// Why it could not be recorded or queued, a held lock aside.
    std::optional<std::string> failure;

    /// What the hook says of it on standard error: nothing once it is queued.
    std::string sentence() const;
  };

  /// The hook's half: detects a usage limit (`send` carries the plan-reset
  /// lookup; `clock` gives every "now" and the settling waits), leaves the
  /// event in the context's hook spool (RuntimeHookSpool), and waits until
  /// `lockDeadline` (real time) for progress.lock. Whoever holds the lock
  /// records every event waiting there, in the order the hooks left them, and
  /// has their progress events join the context's post queue
  /// (RuntimeProgressQueue) in the same hold, so the queue keeps the order of
  /// the records. An event the spool cannot take (full, not this user's
  /// directory, no room on the disk) is recorded and queued by its own hook
  /// once it has the lock, behind those waiting. The poster posts the event
  /// with the connection in `connectionFile`, the file `connection` was read
  /// from.
  static HookOutcome recordAndQueue(
      const platform::Json& payload, const RuntimeConnection& connection, const std::string& connectionFile,
      const RuntimeContext& context, const HTTPSend& send = liveHTTPSend(),
      platform::Clock& clock = *platform::SystemClock::shared(),
      std::chrono::steady_clock::time_point lockDeadline = std::chrono::steady_clock::now() + hookLockWait);

  /// Records the event as `recordAndQueue` does, then posts it through `send`
  /// at once instead of queueing it.
  static void report(const platform::Json& payload, const RuntimeConnection& connection,
                     const RuntimeContext& context, const HTTPSend& send = liveHTTPSend(),
                     platform::Clock& clock = *platform::SystemClock::shared());

  /// Applies the event and the given limit to the context's progress.json under
  /// progress.lock, after the events waiting in the spool, and returns what it
  /// wrote.
  static RuntimeProgress record(const platform::Json& payload, const RuntimeConnection& connection,
                                const RuntimeContext& context, const std::optional<RuntimeLimit>& limit,
                                platform::Clock& clock = *platform::SystemClock::shared());

  /// Records `seen` as idle when progress.json still holds exactly it (taken
  /// under progress.lock): for a "busy" that no hook event will end. Its
  /// progress event joins the context's post queue, to be posted with the
  /// account's connection file. Returns what it wrote; nothing when a hook
  /// recorded something since.
  static std::optional<RuntimeProgress> settleIdle(const RuntimeProgress& seen, const RuntimeConnection& connection,
                                                   const RuntimeContext& context,
                                                   platform::Clock& clock = *platform::SystemClock::shared());

  /// Has `event`, which changes no record, join the context's post queue
  /// behind every event recorded so far (taken under progress.lock), to be
  /// posted with the account's connection file. Throws when a lock cannot be
  /// had or the queue cannot be written.
  static void queue(const platform::Json& event, const RuntimeConnection& connection, const RuntimeContext& context,
                    platform::Clock& clock = *platform::SystemClock::shared());

  // -- Usage limits -----------------------------------------------------------

  /// The usage limit a StopFailure event proves, from its message and the
  /// session transcript's recent error entries. Never fails.
  static std::optional<RuntimeLimit> detectLimit(const platform::Json& payload, platform::TimePoint now);
  /// When the exhausted Claude plan window resets, asked of the backend's usage
  /// endpoint (1 s time-out). Never fails: any problem gives no date.
  static std::optional<platform::TimePoint> planReset(const RuntimeConnection& connection,
                                                      const HTTPSend& send = liveHTTPSend(),
                                                      platform::Clock& clock = *platform::SystemClock::shared());
  /// The latest future reset among exhausted "claude" rows of the usage answer.
  static std::optional<platform::TimePoint> planReset(const platform::Json& rows, platform::TimePoint now);

  // -- Progress events --------------------------------------------------------

  static constexpr const char* progressPath = "/api/v1/events/slow_agent_progress";
  /// How long a post waits for its answer.
  static constexpr std::chrono::milliseconds postTimeout{2000};
  /// The most user-perceived characters of a summary ("description",
  /// "tool_input_summary").
  static constexpr std::size_t summaryLength = 180;
  /// The most bytes of a text a hook's event keeps and posts (a summary, a
  /// limit's message): past what its characters take in any script, short of
  /// a letter carrying thousands of marks. It keeps a spooled event within
  /// the spool's bound.
  static constexpr std::size_t textBytes = 2048;
  /// The most bytes of a name or an id a hook's event keeps and posts
  /// ("tool_name", "session_id", "agent_id", the event's name, its "error").
  static constexpr std::size_t nameBytes = 256;

  /// Posts one event object to the progress endpoint (postTimeout) and returns
  /// the answer's body. A non-2xx answer fails with "Progress backend is
  /// unavailable."; transport errors pass through.
  static std::string post(const platform::Json& body, const RuntimeConnection& connection,
                          const HTTPSend& send = liveHTTPSend());
  /// The request `post` sends.
  static HTTPRequest postRequest(const platform::Json& body, const RuntimeConnection& connection);

  /// What `progressEvent` reads of a hook payload: "tool_name" and the
  /// summarised members of "tool_input", cut as they are posted, by
  /// characters and by bytes.
  static platform::Json postedPart(const platform::Json& payload);
  /// The body of a hook's progress event. `limit` is what the hook settled on,
  /// `previous` the limit stored before the event and `recorded` the progress
  /// written for it.
  static platform::Json progressEvent(const platform::Json& payload, const std::string& contextName,
                                      const RuntimeProgress& recorded, const std::optional<RuntimeLimit>& limit,
                                      const std::optional<RuntimeLimit>& previous, platform::TimePoint now);
};

}  // namespace talvo::runtime
