// Contexts hosted as sessions on the account's private tmux server: start,
// stop, the idle test, typing, nudges and the user's attach line.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Hosts/HeadlessHost.h"
#include "TalvoHostRuntime/Hosts/TmuxInputBox.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {

namespace {

namespace Agent = CodingAgentProgram;
using namespace std::chrono_literals;

/// The session's size in cells.
constexpr const char* sessionWidth = "140";
constexpr const char* sessionHeight = "45";
/// How long a start waits for the channel's first successful poll.
constexpr auto tmuxStartWait = 60s;
constexpr auto startPause = 500ms;
/// A startup screen still showing this long after its answer lost the keys
/// (the agent draws some screens before it reads keys): it is answered again.
constexpr auto startupAnswerRetry = 1s;
/// Rounds of clearing a line of the input box and reading it again in a row
/// in which the box may not shrink (the agent may be slow to redraw) before
/// clearing gives up.
constexpr int inputClearStallRounds = 12;
constexpr auto inputClearPause = 100ms;
/// At most this many clear keys go in one press: the agent takes a long run
/// of keys that arrive at once for a paste, which clears nothing.
constexpr std::size_t inputClearBatch = 20;
/// At most this many characters, and this many lines that say something, of
/// a dead pane's output go into the failure.
constexpr std::size_t deadScreenTail = 2500;
constexpr std::size_t deadScreenLines = 20;
/// How tmux begins the line it writes under a dead pane's output (remain-on-exit).
constexpr std::string_view deadPaneNotice = "Pane is dead";

bool containsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// The last `count` grapheme clusters of the text (all of it when shorter).
std::string lastCharacters(const std::string& text, std::size_t count) {
  const std::size_t total = platform::graphemeCount(text);
  if (total <= count) return text;
  return text.substr(platform::graphemePrefix(text, total - count).size());
}

std::string exactSession(const RuntimeContext& context, const RuntimeConnection& connection) {
  return "=" + context.session(connection);
}

std::string busyText(const RuntimeContext& context) {
  return context.name + " is busy, waiting for permission, or changed sessions. It was not cleared.";
}

/// The last lines of a dead pane's output that say something (a bounded
/// number, blank lines between them kept), without the blank rows under them
/// and tmux's own line below those.
std::string lastWords(std::string_view output) {
  std::vector<std::string_view> lines;  // the last first
  std::size_t said = 0;
  bool noticeSeen = false;
  for (std::string_view rest = output; said < deadScreenLines;) {
    const auto feed = rest.rfind('\n');
    auto line = feed == std::string_view::npos ? rest : rest.substr(feed + 1);
    // Joined rows keep the spaces written at their ends.
    line = line.substr(0, line.find_last_not_of(' ') + 1);
    if (platform::trimWhitespace(line).empty()) {
      lines.push_back(line);
    } else if (said == 0 && !noticeSeen && line.starts_with(deadPaneNotice)) {
      noticeSeen = true;
    } else {
      lines.push_back(line);
      ++said;
    }
    if (feed == std::string_view::npos) break;
    rest = rest.substr(0, feed);
  }
  std::string text;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) (text += *line) += '\n';
  // The screen may name a proxy with its password: hidden before the cut,
  // which could leave the password without its URL's start.
  return lastCharacters(platform::hideURLPasswords(platform::trimWhitespace(text)), deadScreenTail);
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<BundledRuntime::StartupPrompt> BundledRuntime::startupPrompt(std::string_view screen,
                                                                          RuntimePermission permission) {
  const std::vector<std::string> enter{std::string(Agent::enterKey)};
  const std::vector<std::string> downEnter{std::string(Agent::downKey), std::string(Agent::enterKey)};
  if (containsText(screen, Agent::themeScreen) && containsText(screen, Agent::themeScreenCommand)) return StartupPrompt{"theme", enter};
  if (containsText(screen, Agent::securityNotesScreen) && containsText(screen, Agent::securityNotesContinue))
    return StartupPrompt{"security", enter};
  if (containsText(screen, Agent::trustScreen)) return StartupPrompt{"trust", downEnter};
  if (containsText(screen, Agent::developmentChannelsScreen)) return StartupPrompt{"channels", enter};
  if (permission == RuntimePermission::bypass) {
    const std::string lower = platform::toLower(screen);
    if (containsText(lower, platform::toLower(Agent::bypassAcceptChoice)) && containsText(lower, platform::toLower(Agent::bypassScreen)))
      return StartupPrompt{"bypass", downEnter};
  }
  return std::nullopt;
}

std::string BundledRuntime::finalOutput(const std::string& target, const std::string& screen) const {
  // An agent that exits may have scrolled its message off the screen. Rows
  // the pane's width broke are joined, so that a URL broken there is hidden
  // whole.
  const RuntimeResult history = tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", target});
  return lastWords(history.status == 0 ? history.output : screen);
}

namespace {

/// How much the input box holds: the lines out of sight, then the bytes of
/// its lines in sight without trailing white space, and their line breaks.
/// The clear key takes one line's text or one line break, so each press that
/// lands makes it smaller.
struct InputBoxSize {
  std::size_t hidden = 0;
  std::size_t size = 0;
  /// Presses of the clear key that empty the box: one for each line break
  /// and each line with text.
  std::size_t presses = 0;
  bool empty() const { return hidden == 0 && size == 0; }
  bool operator<(const InputBoxSize& other) const {
    return hidden != other.hidden ? hidden < other.hidden : size < other.size;
  }
};

std::optional<InputBoxSize> inputBoxSize(const TmuxInputBox::Pane& pane) {
  const auto box = TmuxInputBox::read(pane);
  if (!box) return std::nullopt;
  const std::size_t breaks = box->lines.size() - 1;
  const std::size_t hidden = box->above + box->below;
  InputBoxSize result{hidden, breaks, breaks + 2 * hidden};
  for (const auto& line : box->lines) {
    const std::size_t text = platform::trimWhitespace(line).size();
    result.size += text;
    if (text > 0) ++result.presses;
  }
  return result;
}

}  // namespace

std::optional<std::string> BundledRuntime::inputBoxText(std::string_view screen) {
  const auto box = TmuxInputBox::read(screen);
  if (!box) return std::nullopt;
  return box->text();
}

std::optional<TmuxInputBox::Pane> BundledRuntime::inputBoxPane(const RuntimeContext& context) const {
  return TmuxInputBox::pane(tmux(TmuxInputBox::paneArguments(context.target(connection_))));
}

void BundledRuntime::checked(const std::vector<std::string>& arguments) const {
  const RuntimeResult result = tmux(arguments);
  if (result.status != 0) throw RuntimeFailure("Context command failed: " + platform::hideURLPasswords(result.output));
}

void BundledRuntime::pause(std::chrono::nanoseconds duration, std::stop_token cancel) const {
  if (!clock().sleepFor(duration, std::move(cancel))) throw RuntimeCancellation();
}

std::string BundledRuntime::start(RuntimeContext& context, std::stop_token cancel) const {
  if (context.host == RuntimeHostKind::headless) return startHeadless(context, cancel);

  const std::string session = context.session(connection_);
  const std::string target = context.target(connection_);
  const RuntimeResult existing = tmux({"has-session", "-t", exactSession(context, connection_)});
  checkClaudeAuth(context);
  if (existing.status == 0) {
    // remain-on-exit keeps a session whose agent died (for example during an
    // earlier start); such a session is replaced rather than reported running.
    const RuntimeResult dead = tmux({"display-message", "-p", "-t", target, "#{pane_dead}"});
    if (dead.output != "1") return context.name + " is already running.";
    tmux({"kill-session", "-t", exactSession(context, connection_)});
  }

  context.desiredRunning = true;
  context.generate(connection_);
  // Nothing of an earlier run may end this start's wait.
  removeQuietly(context.heartbeatFile(connection_));
  removeQuietly(context.stateFile(connection_));
  context.saveStartProxies(connection_);

  // The shell that tmux runs the line with gives its place to the launch,
  // which passes the session's end to the agent alone: a shell left waiting
  // would pass it to the agent's channel as a hang-up, which ends it before
  // it can report its stop.
  const std::string command =
      "exec " + RuntimeCommand::shellLine({connection_.helper(), "launch", connection_.file(), context.name});
  // remain-on-exit keeps a dead pane and its last screen, which the pane-dead
  // test reads; set in the same tmux call, it keeps a launch that fails at
  // once, and what it printed, too.
  try {
    checked({"new-session", "-d", "-s", session, "-x", sessionWidth, "-y", sessionHeight, "-c",
             context.workspace(connection_), command, ";", "set-option", "-w", "-t", target, "remain-on-exit", "on"});
  } catch (...) {
    context.removeStartProxies(connection_);  // no launch will read it
    throw;
  }
  // A launch that ended (it may have failed before it read the start's
  // proxies) leaves no file holding a password behind.
  const auto launchEnded = [&](const std::string& failure) {
    context.removeStartProxies(connection_);
    return RuntimeFailure(failure);
  };

  const auto deadline = clock().now() + tmuxStartWait;
  // Each prompt answered in this start, and when it was last answered.
  std::map<std::string, platform::TimePoint> answered;
  while (clock().now() < deadline) {
    const RuntimeResult screen = tmux({"capture-pane", "-p", "-t", target});
    if (screen.status != 0)
      throw launchEnded("Claude exited before the channel connected. Check Claude sign-in in Settings.");
    // The channel's own heartbeat goes on while the agent drops its messages.
    if (std::any_of(Agent::channelsIgnoredNotices.begin(), Agent::channelsIgnoredNotices.end(),
                    [&](std::string_view notice) { return containsText(screen.output, notice); })) {
      const RuntimeFailure failure(context.name +
                                   " started, but Claude ignored its channel: channels are not currently available to "
                                   "this Claude account, so turns cannot reach it. Restart it once they are. No extra "
                                   "permissions were approved.");
      // Such a session is no running context: it is ended, so its channel
      // stops polling and reports the stop, and the context is left stopped.
      try {
        stop(context, /*preservingIntent=*/false, /*clearAuth=*/false, cancel);
      } catch (const std::exception&) {
        // The start's own sentence says what went wrong.
      }
      throw failure;
    }
    if (HeadlessHost::pollSucceeded(context, connection_))
      return context.name + " is running and connected. Voice and colour are available in its context menu.";
    if (const auto prompt = startupPrompt(screen.output, connection_.permission)) {
      const auto last = answered.find(prompt->id);
      if (last == answered.end() || clock().now() - last->second >= startupAnswerRetry) {
        std::vector<std::string> keys{"send-keys", "-t", target};
        keys.insert(keys.end(), prompt->keys.begin(), prompt->keys.end());
        checked(keys);
        answered[prompt->id] = clock().now();
      }
    }
    const RuntimeResult dead = tmux({"display-message", "-p", "-t", target, "#{pane_dead}"});
    if (dead.output == "1")
      throw launchEnded("Claude exited during startup.\n" + finalOutput(target, screen.output));
    pause(startPause, cancel);
  }
  // A session that never connected is not a running context: callers must not
  // report it started or follow it up.
  throw RuntimeFailure(context.name +
                       " started, but its channel has not connected. Open its session to check for a Claude sign-in, "
                       "permission or setup prompt; then restart. No extra permissions were approved.");
}

void BundledRuntime::stop(RuntimeContext& context, bool preservingIntent, bool clearAuth, std::stop_token cancel) const {
  if (!preservingIntent) context.desiredRunning = false;
  context.generate(connection_);
  // A launch that never ran leaves the start's proxies, which may hold a password.
  context.removeStartProxies(connection_);
  if (clearAuth) {
    // Withdrawing a sign-in report must never keep a context running.
    try {
      authReporter().enqueue(context, std::nullopt, true, clock().now());
    } catch (const std::exception&) {
    }
  }
  if (context.host == RuntimeHostKind::headless) {
    stopHeadless(context, cancel);
    return;
  }
  if (tmux({"has-session", "-t", exactSession(context, connection_)}).status != 0) return;
  checked({"kill-session", "-t", exactSession(context, connection_)});
}

RuntimeProgress BundledRuntime::idle(const RuntimeContext& context, const std::string& sessionID) const {
  RuntimeProgress progress = RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection_));
  const RuntimeResult screen = tmux({"capture-pane", "-p", "-t", context.target(connection_)});
  if (screen.status == 0 && progress.sessionID == sessionID) progress = settledProgress(context, progress);
  const std::string lower = platform::toLower(screen.output);
  const bool idle = screen.status == 0 && progress.sessionID == sessionID && progress.state == "idle" &&
                    !containsText(lower, Agent::busyMarker) && !containsText(lower, Agent::waitingMarker) &&
                    !containsText(screen.output, Agent::proceedPrompt) && progress.activeAgents.empty();
  if (!idle) throw RuntimeFailure(busyText(context));
  return progress;
}

void BundledRuntime::send(const std::string& text, const RuntimeContext& context) const {
  const std::string target = context.target(connection_);
  const auto sizeOf = [](const std::optional<TmuxInputBox::Pane>& pane) {
    return pane ? inputBoxSize(*pane) : std::nullopt;
  };
  const std::string unreadable = context.name + "'s input box could not be read. It was not cleared.";
  // The clear key takes one line of a draft, or one line break, at a time:
  // typing after a draft's first line would send it with the text appended.
  // It is pressed while the box shrinks, however long the draft; presses the
  // agent has not shown yet only clear more. Nothing is pressed into a box
  // that cannot be read: its draft could not be cleared whole. The agent may
  // still be drawing the box.
  auto size = sizeOf(inputBoxPane(context));
  for (int round = 1; !size; ++round) {
    if (round == inputClearStallRounds) throw RuntimeFailure(unreadable);
    clock().sleepFor(inputClearPause);
    size = sizeOf(inputBoxPane(context));
  }
  InputBoxSize smallest = *size;
  std::size_t presses = size->presses;
  for (int stalled = 0; !smallest.empty();) {
    std::vector<std::string> keys{"send-keys", "-t", target};
    keys.insert(keys.end(), std::clamp<std::size_t>(presses, 1, inputClearBatch), std::string(Agent::clearLineKey));
    checked(keys);
    clock().sleepFor(inputClearPause);
    const auto pane = inputBoxPane(context);
    size = sizeOf(pane);
    if (size) presses = size->presses;
    if (size && *size < smallest) {
      smallest = *size;
      stalled = 0;
    } else if (++stalled == inputClearStallRounds) {
      if (!size) throw RuntimeFailure(unreadable);
      // Blank lines that the key leaves (no text to send with the line) will do.
      if (size->hidden == 0 && TmuxInputBox::read(*pane)->text().empty()) break;
      throw RuntimeFailure(context.name + "'s input box could not be emptied. It was not cleared.");
    }
  }
  // "--" so a text that begins with "-" is typed, not read as an option.
  checked({"send-keys", "-t", target, "-l", "--", text});
  checked({"send-keys", "-t", target, std::string(Agent::enterKey)});
}

void BundledRuntime::nudge(const std::string& text, const std::string& name, const std::string& sessionID) const {
  const RuntimeLock lock((std::filesystem::path(connection_.accountDirectory()) / RuntimeLockFile::operation).string());
  std::optional<RuntimeContext> found;
  for (auto& context : contexts())
    if (context.name == name) found = std::move(context);
  if (!found || !found->desiredRunning) throw RuntimeFailure("The user stopped this context; the nudge was cancelled.");
  if (found->host == RuntimeHostKind::headless)
    throw RuntimeFailure(found->name + "'s headless host re-sends owed turns itself.");
  idle(*found, sessionID);
  send(text, *found);
}

std::string BundledRuntime::attachCommand(const std::string& name) const {
  RuntimeContext::validateName(name);
  std::optional<RuntimeContext> found;
  for (auto& context : contexts())
    if (context.name == name) found = std::move(context);
  if (!found) throw RuntimeFailure("This context is not managed in Bundled mode.");
  if (found->host == RuntimeHostKind::headless)
    throw RuntimeFailure(found->name + " runs without a terminal. Open its log instead.");
  const RuntimeEnvironment environment = connection_.environment();
  const auto socketDirectory = environment.find("TMUX_TMPDIR");
  return "TMUX_TMPDIR=" + RuntimeCommand::quote(socketDirectory != environment.end() ? socketDirectory->second : "") +
         " " + RuntimeCommand::shellLine({connection_.tmux(), "-L", std::string(RuntimeConnection::tmuxServer), "attach", "-t",
                                   exactSession(*found, connection_)});
}

}  // namespace talvo::runtime
