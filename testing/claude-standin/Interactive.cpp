// The interactive session of the coding-agent stand-in, as a context's tmux
// pane runs it (`claude <arguments>` in the workspace).
//
// What it does, in order:
//   0. Reads scenario variables missing from its environment from
//      $HOME/.claude-standin/scenario.env ("NAME=value" lines): the runtime
//      launches it with a fixed environment. Its MCP servers inherit them.
//   1. Shows the startup screens named by CLAUDE_STANDIN_SCREENS, one after
//      the other, reading keys in raw mode. Each screen is a menu: "Down"/"Up"
//      move, "Enter" picks, Escape or a "No, exit" pick ends the program with
//      status 1. Screens (the texts the runtime recognises):
//        theme           "Choose the text style …" with the "/theme" hint; Enter
//        theme-plain     the same without the "/theme" hint; Enter
//        trust           "1. No, exit" / "2. Yes, I trust this folder"; Down, Enter
//        channels        "Loading development channels"; Enter
//        bypass          "Bypass Permissions mode" / "2. Yes, I accept"; Down, Enter
//        trust-channels  the trust menu with the channels notice above it
//        security-notes  "Security notes: …" and "Press Enter to continue…";
//                        no menu, Enter goes on
//      The trust screens are drawn before keys are read: keys that arrive
//      within CLAUDE_STANDIN_TRUST_DEAF_MS (300) of the first drawing are
//      discarded, as switching the terminal to raw mode flushes them.
//   1b. Signed out (Auth.h: the auth scenario and the keys in the settings of
//      "--setting-sources"), its prompt's status line reads "Not logged in ·
//      run /login".
//   2. CLAUDE_STANDIN_STARTUP=exit: prints an error and exits with status 1
//      after CLAUDE_STANDIN_EXIT_MS (1000); CLAUDE_STANDIN_EXIT_ERROR, when
//      set, is printed in place of the error, each "\n" in it (a backslash
//      and an n) starting a new line; exit-long prints 60 long lines first;
//      exit-scrolled prints the error and then enough empty lines to push it
//      off the screen into the pane's history. With exit and exit-long,
//      CLAUDE_STANDIN_EXIT_GATE names a FIFO it reads to its end first, so a
//      test decides when it prints.
//      CLAUDE_STANDIN_CHANNELS=unavailable: the channels flag is ignored; the
//      screen shows "--dangerously-load-development-channels ignored
//      (server:talvo)" and "Channels are not currently available" above the
//      conversation (the MCP servers still start).
//   3. Starts the MCP servers of "--mcp-config <file>" with a standard-input
//      pipe it keeps open (the channel program stops when it closes). When its
//      terminal hangs up (its tmux session ends) or on SIGTERM, it ends them
//      before it leaves: SIGINT, SIGTERM 0.1 s later, SIGKILL 0.4 s after that.
//   4. Starts a session: a new lower-case UUID, the transcript
//      $HOME/.claude/projects/<cwd with "/" and "." as "-">/<id>.jsonl (written
//      on the first entry), and the SessionStart hook.
//   5. Reads typed lines: Enter submits the draft, but after a "\" it starts a
//      new line of the draft instead; "C-u" clears only the draft's current
//      (last) line, and on an empty line removes the line break before it. A line
//      runs UserPromptSubmit, is written to the transcript, keeps the screen
//      showing "esc to interrupt" for CLAUDE_STANDIN_WORK_MS (200), then the
//      reply is written (stop reason "end_turn") and Stop runs. Lines typed
//      while busy wait their turn. "/clear" ends the session (SessionEnd,
//      "reason" "clear") and starts a new one (SessionStart, source "clear").
//      A line beginning "[talvo clear]" is a wrap-up request; the
//      reply's last line depends on CLAUDE_STANDIN_WRAPUP:
//        ready (default)  "ready to clear: <token>"
//        ready-stop       "ready to clear: <token>."
//        defer            "defer clear: <token>"
//        stale            "ready to clear: " and a token of no request
//        silent           no answer line
//      CLAUDE_STANDIN_WRAPUP_MS, when set, is the work time of that turn.
//      Escape while a turn works interrupts it: the rest of the turn is
//      dropped, Interrupt fires ("reason" "stop") instead of Stop, and the
//      interrupted line is put back into the input box.
//      A submitted line leaves the input box at once and its UserPromptSubmit
//      hooks run under "esc to interrupt"; text typed meanwhile shows in the
//      box at once (other keys wait for the hooks). Escape while they run
//      cancels the submission: the hooks are killed (with what their shells
//      started), the line goes back into the input box (on a line under any
//      text typed meanwhile), nothing is written to the transcript and no hook
//      fires (no Interrupt, no Stop). A line that gets past its hooks is
//      written to the transcript then, stamped with the time it was taken.
//      While it works, text in the input box hides "(esc to interrupt)"; the
//      working line stays.
//      A draft of more than 17 lines shows its last 17 under a top rule that
//      names the lines out of sight ("--- \u2191 43 more ---"), its prompt line
//      among them, as the real program's box window does. With
//      CLAUDE_STANDIN_INPUT_BOX=grow the box grows instead: the screen then
//      scrolls, the box's top going into the pane's history.
//      With "--permission-mode auto" the session's first prompt gets a
//      one-time note, an "attachment" entry of type "auto_mode" made as the
//      prompt is taken; it reaches the transcript, with its time, just before
//      the entry of the first prompt that gets past its hooks.
//   6. Lines with these leads script what the agent does in the turn:
//        "permission: <command>"  a Bash call (PreToolUse), then the permission
//            prompt "Do you want to proceed?" with PermissionRequest; a
//            Notification of type "permission_prompt" follows
//            CLAUDE_STANDIN_PERMISSION_NOTIFY_MS (6000) later if the prompt is
//            still unanswered, and an arrow key puts it off; "Yes" runs it
//            (PostToolUse), then Stop; "No" or Escape declines, which ends the
//            turn with Interrupt ("reason" "permission_denied") and no Stop.
//        "ask: <question>"  a question tool call (PreToolUse) whose screen waits
//            with "Esc to cancel"; an answer gives PostToolUse; then Stop.
//        "agents: <a>, <b>, …"  sub-agents with those identifiers start together
//            (PreToolUse and SubagentStart fire in parallel), each writes its
//            transcript "<transcript without extension>/subagents/agent-<id>.jsonl"
//            for CLAUDE_STANDIN_AGENT_MS (1000), then SubagentStop and
//            PostToolUse fire in parallel, and Stop.
//        "limit: [<Unix seconds>]"  the usage limit ends the turn: an error
//            entry with "apiError" "usage_limit_reached" and the reset time
//            (default an hour from now) in the transcript, then StopFailure
//            with "error" "rate_limit" and no Stop. With
//            CLAUDE_STANDIN_LIMIT=auto-resume the screen then shows "Usage limit
//            reached · set to continue automatically at <time> (esc to cancel)"
//            and, at the reset time or after CLAUDE_STANDIN_RESUME_MS when set,
//            the program sends its own "continue" prompt: UserPromptSubmit, then
//            a Notification of type "quota_auto_resume_fired", then the turn.
//            Escape cancels the resume.
//        "login-expired:"  the sign-in is refused: an error entry in the
//            transcript, the stored sign-in is emptied ($HOME/.claude-standin/auth
//            reads "signed-out"), then StopFailure with "error"
//            "authentication_failed" and no Stop.
//
// Hooks are the command hooks of the settings files of "--setting-sources"
// (Auth.h; the user's own beside the workspace's), run with /bin/sh -c in a
// process group of their own, the event's JSON on standard input, up to their
// time-out; a hook given up on is killed with its whole group.
//
// For tests it appends to $HOME/.claude-standin/: screens.jsonl (each startup
// screen and the choice made), dialogs.jsonl (each answer to a prompt in a
// turn) and input.jsonl (each submitted line).
#include "Interactive.h"

#include "Auth.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"

extern char** environ;

namespace claude_standin {
namespace {

namespace fs = std::filesystem;
using Json = talvo::platform::Json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t hangUp = 0;

/// The MCP servers' process IDs, for the hang-up handler.
constexpr int maxServers = 16;
pid_t serverPids[maxServers];
volatile std::sig_atomic_t serverCount = 0;

void signalServers(int signal) {
  for (int i = 0; i < serverCount; ++i)
    if (serverPids[i] > 0) ::kill(serverPids[i], signal);
}

void napMilliseconds(long milliseconds) {
  timespec pause{0, milliseconds * 1'000'000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

/// The terminal is gone: leave at once. A normal exit here would run the leak
/// checker of sanitizer builds, which can hang a process that tmux hung up on.
/// The MCP servers are ended first, as the agent ends them: SIGINT, SIGTERM a
/// tenth of a second later, then up to 0.4 s more to finish (a channel reports
/// its stop) before SIGKILL. A server still running when the program left
/// would get the terminal's hang-up instead, and end without a word.
[[noreturn]] void leave() {
  signalServers(SIGINT);
  napMilliseconds(100);
  signalServers(SIGTERM);
  for (int round = 0; round < 40; ++round) {
    bool running = false;
    for (int i = 0; i < serverCount; ++i) {
      if (serverPids[i] <= 0) continue;
      if (::waitpid(serverPids[i], nullptr, WNOHANG) == 0) {
        running = true;
      } else {
        serverPids[i] = 0;
      }
    }
    if (!running) break;
    napMilliseconds(10);
  }
  signalServers(SIGKILL);
  ::_exit(0);
}

void onHangUp(int) { leave(); }

std::string variable(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::chrono::milliseconds milliseconds(const char* name, int fallback) {
  const std::string text = variable(name);
  if (text.empty()) return std::chrono::milliseconds(fallback);
  try {
    return std::chrono::milliseconds(std::stoi(text));
  } catch (const std::exception&) {
    return std::chrono::milliseconds(fallback);
  }
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

fs::path recordDirectory() { return fs::path(variable("HOME", "/nonexistent")) / ".claude-standin"; }

void appendLine(const fs::path& path, const std::string& line) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

void record(const char* file, const Json& value) { appendLine(recordDirectory() / file, talvo::platform::dumpJson(value)); }

std::string isoNow() { return talvo::platform::formatIso8601(std::chrono::system_clock::now(), true); }

// -- Terminal -----------------------------------------------------------------

class RawTerminal {
 public:
  RawTerminal() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

void writeOut(const std::string& text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data() + offset, text.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    offset += static_cast<std::size_t>(written);
  }
}

/// Clears the screen and draws the lines (raw mode: "\r\n" between lines).
void draw(const std::vector<std::string>& lines) {
  std::string text = "\x1b[2J\x1b[H";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  writeOut(text);
}

enum class KeyKind { none, character, enter, up, down, escape, clearLine, backspace, interrupt, closed };
struct Key {
  KeyKind kind = KeyKind::none;
  std::string text;
};

/// Whether a byte arrives within the time-out.
bool readable(std::chrono::milliseconds timeout) {
  pollfd descriptor{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
  return ready > 0;
}

std::optional<unsigned char> readByte() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR && hangUp == 0) continue;
    return std::nullopt;
  }
}

/// One key, waiting at most `timeout` for its first byte.
Key readKey(std::chrono::milliseconds timeout) {
  if (!readable(timeout)) return {};
  const auto first = readByte();
  if (!first) return {KeyKind::closed, {}};
  switch (*first) {
    case '\r':
    case '\n': return {KeyKind::enter, {}};
    case 0x15: return {KeyKind::clearLine, {}};
    case 0x7f:
    case 0x08: return {KeyKind::backspace, {}};
    case 0x03: return {KeyKind::interrupt, {}};
    case 0x1b: {
      if (!readable(50ms)) return {KeyKind::escape, {}};
      const auto second = readByte();
      if (!second || (*second != '[' && *second != 'O')) return {KeyKind::escape, {}};
      const auto third = readByte();
      if (third == 'A') return {KeyKind::up, {}};
      if (third == 'B') return {KeyKind::down, {}};
      return {};
    }
    default:
      if (*first < 0x20) return {};
      return {KeyKind::character, std::string(1, static_cast<char>(*first))};
  }
}

// -- Child processes ----------------------------------------------------------

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : extra) merged[key] = value;
  std::vector<std::string> result;
  for (const auto& [key, value] : merged) result.push_back(key + "=" + value);
  return result;
}

/// Spawns the program with standard input from `input` and output to /dev/null;
/// with `ownGroup`, in a process group of its own.
pid_t spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
            int input, bool ownGroup = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = mergedEnvironment(environment);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return status == 0 ? pid : -1;
}

/// A hook command that was started with its payload on standard input.
struct RunningHook {
  pid_t pid = -1;
};

RunningHook startHookCommand(const std::string& command, const std::string& payload) {
  int pipeline[2];
  if (::pipe2(pipeline, O_CLOEXEC) != 0) return {};
  // Its own group, so that killing the hook ends what its shell started too.
  const pid_t pid = spawn({"/bin/sh", "-c", command}, {}, pipeline[0], true);
  ::close(pipeline[0]);
  if (pid < 0) {
    ::close(pipeline[1]);
    return {};
  }
  std::size_t offset = 0;
  while (offset < payload.size()) {
    const ssize_t written = ::write(pipeline[1], payload.data() + offset, payload.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    offset += static_cast<std::size_t>(written);
  }
  ::close(pipeline[1]);
  return {pid};
}

void killHook(const RunningHook& hook) {
  int status = 0;
  ::kill(-hook.pid, SIGKILL);
  ::waitpid(hook.pid, &status, 0);
}

/// Waits for the hooks; one still running at the deadline is killed, as the
/// agent gives up on a hook after its time-out. `between`, when given, is
/// called between checks with the time to spend; when it returns true the
/// hooks still running are killed and the wait ends. Returns true then.
bool awaitHooks(const std::vector<RunningHook>& hooks, SteadyClock::time_point deadline,
                const std::function<bool(std::chrono::milliseconds)>& between = {}) {
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    if (hooks[i].pid <= 0) continue;
    int status = 0;
    while (::waitpid(hooks[i].pid, &status, WNOHANG) == 0) {
      if (SteadyClock::now() >= deadline) {
        killHook(hooks[i]);
        break;
      }
      if (!between) {
        std::this_thread::sleep_for(5ms);
      } else if (between(5ms)) {
        for (std::size_t rest = i; rest < hooks.size(); ++rest)
          if (hooks[rest].pid > 0) killHook(hooks[rest]);
        return true;
      }
    }
  }
  return false;
}

// -- The session --------------------------------------------------------------

struct Option {
  std::string label;
  bool proceeds = true;
};

struct StartupScreen {
  std::vector<std::string> lines;
  /// None: a notice that Enter dismisses.
  std::vector<Option> options;
  /// Drawn before the program reads keys.
  bool deaf = false;
};

std::optional<StartupScreen> startupScreen(const std::string& id, const std::string& directory) {
  const std::vector<std::string> channelsNotice{
      " Loading development channels",
      "",
      " server:talvo is not on the approved channels list. Only load channels you trust.",
      ""};
  const std::vector<std::string> trustLines{" Do you trust the files in this folder?", "", " " + directory, "",
                                            " Claude Code may read, write or run files in this folder.", ""};
  const std::vector<Option> trustOptions{{"No, exit", false}, {"Yes, I trust this folder", true}};
  if (id == "theme" || id == "theme-plain") {
    std::vector<std::string> lines{" Let's get started.", "", " Choose the text style that looks best with your terminal"};
    if (id == "theme") lines.push_back(" To change this later, run /theme");
    lines.emplace_back("");
    return StartupScreen{lines, {{"Dark mode", true}, {"Light mode", true}, {"Dark mode (colorblind-friendly)", true}}};
  }
  if (id == "trust") return StartupScreen{trustLines, trustOptions, true};
  if (id == "channels") return StartupScreen{channelsNotice, {{"I understand, continue", true}}};
  if (id == "trust-channels") {
    std::vector<std::string> lines = channelsNotice;
    lines.insert(lines.end(), trustLines.begin(), trustLines.end());
    return StartupScreen{lines, trustOptions, true};
  }
  if (id == "security-notes") {
    return StartupScreen{{" Security notes:", "", " 1. Claude can make mistakes",
                          "    You should always review Claude's responses, especially when", "    running code.", "",
                          " 2. Due to prompt injection risks, only use it with code you trust",
                          "    For more details see:", "    https://docs.claude.com/s/claude-code-security", "",
                          " Press Enter to continue\u2026"},
                         {}};
  }
  if (id == "bypass") {
    return StartupScreen{{" WARNING: Claude Code running in Bypass Permissions mode", "",
                          " In Bypass Permissions mode, Claude Code will not ask for your approval before running",
                          " potentially dangerous commands.", ""},
                         {{"No, exit", false}, {"Yes, I accept", true}}};
  }
  return std::nullopt;
}

/// Shows one screen until a choice is made; false when the user chose to leave.
/// Keys typed while a screen is drawn but not yet read are lost, as
/// switching the terminal to raw mode (TCSAFLUSH) discards them.
void dropEarlyKeys() {
  std::this_thread::sleep_for(milliseconds("CLAUDE_STANDIN_TRUST_DEAF_MS", 300));
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

bool showStartupScreen(const std::string& id, const StartupScreen& screen) {
  std::size_t cursor = 0;
  for (bool first = true;; first = false) {
    std::vector<std::string> lines = screen.lines;
    for (std::size_t i = 0; i < screen.options.size(); ++i)
      lines.push_back((i == cursor ? " \u276F " : "   ") + std::to_string(i + 1) + ". " + screen.options[i].label);
    if (!screen.options.empty()) {
      lines.emplace_back("");
      lines.emplace_back(" Enter to confirm \u00B7 Esc to exit");
    }
    draw(lines);
    if (first && screen.deaf) dropEarlyKeys();
    const Key key = readKey(1000ms);
    if (hangUp != 0) return false;
    switch (key.kind) {
      case KeyKind::up: cursor = cursor == 0 ? 0 : cursor - 1; break;
      case KeyKind::down:
        if (!screen.options.empty()) cursor = std::min(cursor + 1, screen.options.size() - 1);
        break;
      case KeyKind::enter:
        if (screen.options.empty()) {
          record("screens.jsonl", Json{{"screen", id}, {"choice", "continue"}});
          return true;
        }
        record("screens.jsonl", Json{{"screen", id}, {"choice", screen.options[cursor].label}});
        return screen.options[cursor].proceeds;
      case KeyKind::escape:
      case KeyKind::interrupt:
      case KeyKind::closed: record("screens.jsonl", Json{{"screen", id}, {"choice", "exit"}}); return false;
      default: break;
    }
  }
}

/// A menu shown in the middle of a turn (a permission prompt, a question).
/// Enter picks the option under the cursor; Escape picks past the last one.
struct Dialog {
  std::string id;
  std::vector<std::string> lines;
  std::vector<std::string> options;
  std::string footer;
  std::function<void(std::size_t)> chosen;
  std::size_t cursor = 0;
  /// The Notification the program sends once the dialog has waited this long
  /// without a key; none when empty.
  Json notification = nullptr;
  std::chrono::milliseconds notifyAfter{0};
  std::optional<SteadyClock::time_point> notifyAt{};
};

/// One step of a turn: what happens as it begins, then a time of work or a
/// dialog that waits for the user.
struct Step {
  std::function<void()> begin;
  std::chrono::milliseconds work{0};
  std::optional<Dialog> dialog{};
};

class Session {
 public:
  explicit Session(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
    std::error_code ignored;
    directory_ = fs::current_path(ignored).string();
    loadHooks();
  }

  ~Session() {
    for (int input : serverInputs_) ::close(input);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int run() {
    for (const auto& id : split(variable("CLAUDE_STANDIN_SCREENS"), ',')) {
      const auto screen = startupScreen(id, directory_);
      if (!screen) continue;
      if (!showStartupScreen(id, *screen)) {
        draw({"Exited without starting."});
        return 1;
      }
    }
    const std::string startup = variable("CLAUDE_STANDIN_STARTUP", "normal");
    if (startup == "exit" || startup == "exit-long") return exitDuringStartup(startup == "exit-long");
    if (startup == "exit-scrolled") return exitIntoHistory();

    noticeIgnoredChannels();
    signedOut_ = signedOutScenario(authScenario()) &&
                 !settingsKeySource(settingSources(argumentAfter("--setting-sources")));
    startServers();
    newSession("startup");
    return loop();
  }

 private:
  int exitDuringStartup(bool longOutput) {
    std::vector<std::string> lines{"Claude Code stand-in is starting\u2026"};
    if (longOutput) {
      for (int i = 0; i < 60; ++i)
        lines.push_back("startup log line " + std::to_string(i) + ": " + std::string(100, 'a' + static_cast<char>(i % 26)));
    }
    if (const std::string gate = variable("CLAUDE_STANDIN_EXIT_GATE"); !gate.empty()) {
      const int fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
      char byte;
      for (ssize_t got = 1; fd >= 0 && got != 0;) {
        got = ::read(fd, &byte, 1);
        if (got < 0 && errno != EINTR) break;
      }
      if (fd >= 0) ::close(fd);
    }
    const std::string error = variable("CLAUDE_STANDIN_EXIT_ERROR", "Error: Invalid API key \u00B7 Please run /login");
    for (std::size_t start = 0;;) {
      const std::size_t end = error.find("\\n", start);
      lines.push_back(error.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    draw(lines);
    writeOut("\r\n");
    std::this_thread::sleep_for(milliseconds("CLAUDE_STANDIN_EXIT_MS", 1000));
    return 1;
  }

  /// The message ends up in the pane's history only: enough empty lines
  /// follow it to scroll it off the screen before the program exits.
  int exitIntoHistory() {
    writeOut("\x1b[2J\x1b[H--dangerously-skip-permissions cannot be used with root/sudo privileges for security "
             "reasons\r\n");
    for (int i = 0; i < 60; ++i) writeOut("\r\n");
    std::this_thread::sleep_for(milliseconds("CLAUDE_STANDIN_EXIT_MS", 1000));
    return 1;
  }

  /// Without channel access the development channels flag is ignored, with a
  /// notice above the conversation; the MCP servers still start.
  void noticeIgnoredChannels() {
    if (variable("CLAUDE_STANDIN_CHANNELS") != "unavailable") return;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
      if (arguments_[i] != "--dangerously-load-development-channels") continue;
      const std::string server = i + 1 < arguments_.size() ? arguments_[i + 1] : "";
      notices_ = {"  \u26A0 --dangerously-load-development-channels ignored (" + server + ")",
                  "    Channels are not currently available", ""};
      redraw();
      return;
    }
  }

  std::optional<std::string> argumentAfter(const std::string& flag) const {
    for (std::size_t i = 0; i + 1 < arguments_.size(); ++i)
      if (arguments_[i] == flag) return arguments_[i + 1];
    return std::nullopt;
  }

  /// The hooks of every settings file it reads, each event's matchers in
  /// the order of the sources (a user's own hooks run beside the project's).
  void loadHooks() {
    for (const auto& file : settingsFiles(settingSources(argumentAfter("--setting-sources")))) {
      std::ifstream stream(file);
      if (!stream) continue;
      const auto settings = talvo::platform::tryParseJson(std::string((std::istreambuf_iterator<char>(stream)), {}));
      if (!settings || !settings->is_object()) continue;
      const auto found = settings->find("hooks");
      if (found == settings->end() || !found->is_object()) continue;
      for (const auto& [event, matchers] : found->items()) {
        if (!matchers.is_array()) continue;
        Json& merged = hooks_[event];
        if (!merged.is_array()) merged = Json::array();
        for (const auto& matcher : matchers) merged.push_back(matcher);
      }
    }
  }

  void startServers() {
    const auto path = argumentAfter("--mcp-config");
    if (!path) return;
    std::ifstream stream(*path);
    const auto configuration = talvo::platform::tryParseJson(std::string((std::istreambuf_iterator<char>(stream)), {}));
    if (!configuration || !configuration->is_object() || !configuration->contains("mcpServers")) return;
    for (const auto& [name, server] : (*configuration)["mcpServers"].items()) {
      if (!server.is_object() || !server.contains("command") || !server["command"].is_string()) continue;
      std::vector<std::string> command{server["command"].get<std::string>()};
      if (server.contains("args") && server["args"].is_array())
        for (const auto& argument : server["args"])
          if (argument.is_string()) command.push_back(argument.get<std::string>());
      std::map<std::string, std::string> environment;
      if (server.contains("env") && server["env"].is_object())
        for (const auto& [key, value] : server["env"].items())
          if (value.is_string()) environment[key] = value.get<std::string>();
      int pipeline[2];
      if (::pipe2(pipeline, O_CLOEXEC) != 0) continue;
      if (const pid_t pid = spawn(command, environment, pipeline[0]); pid > 0) {
        serverInputs_.push_back(pipeline[1]);
        if (serverCount < maxServers) {
          serverPids[serverCount] = pid;
          serverCount = serverCount + 1;
        }
      } else {
        ::close(pipeline[1]);
      }
      ::close(pipeline[0]);
    }
  }

  void newSession(const std::string& source) {
    sessionID_ = talvo::platform::toLower(talvo::platform::makeUuid());
    std::string project = directory_;
    std::replace(project.begin(), project.end(), '/', '-');
    std::replace(project.begin(), project.end(), '.', '-');
    transcript_ = (fs::path(variable("HOME", "/nonexistent")) / ".claude" / "projects" / project /
                   (sessionID_ + ".jsonl"))
                      .string();
    conversation_.clear();
    previousEntry_.reset();
    resumeAt_.reset();
    heldAttachments_.clear();
    autoModeNoted_ = false;
    runHooks("SessionStart", Json{{"source", source}});
  }

  // -- Hooks ------------------------------------------------------------------

  Json payload(const std::string& event, const Json& extra) const {
    Json body{{"session_id", sessionID_},
              {"transcript_path", transcript_},
              {"cwd", directory_},
              {"hook_event_name", event},
              {"permission_mode", "default"}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return body;
  }

  /// Starts every command hook registered for the event; returns the longest time-out.
  std::chrono::seconds startHooks(const std::string& event, const Json& extra, std::vector<RunningHook>& running) {
    std::chrono::seconds longest{0};
    const auto matchers = hooks_.find(event);
    if (matchers == hooks_.end() || !matchers->is_array()) return longest;
    const std::string text = talvo::platform::dumpJson(payload(event, extra));
    for (const auto& matcher : *matchers) {
      if (!matcher.is_object() || !matcher.contains("hooks") || !matcher["hooks"].is_array()) continue;
      for (const auto& hook : matcher["hooks"]) {
        if (!hook.is_object() || hook.value("type", "") != "command" || !hook.contains("command") ||
            !hook["command"].is_string())
          continue;
        const int seconds = hook.contains("timeout") && hook["timeout"].is_number_integer() ? hook["timeout"].get<int>() : 60;
        longest = std::max(longest, std::chrono::seconds(seconds));
        running.push_back(startHookCommand(hook["command"].get<std::string>(), text));
      }
    }
    return longest;
  }

  /// Fires the events at once and waits for all their hooks, as the agent
  /// does for parallel tool calls and sub-agents.
  void runHooksTogether(const std::vector<std::pair<std::string, Json>>& events) {
    const auto started = SteadyClock::now();
    std::vector<RunningHook> running;
    std::chrono::seconds longest{0};
    for (const auto& [event, extra] : events) longest = std::max(longest, startHooks(event, extra, running));
    awaitHooks(running, started + longest);
  }

  void runHooks(const std::string& event, const Json& extra = Json::object()) { runHooksTogether({{event, extra}}); }

  // -- Transcripts ------------------------------------------------------------

  void appendEntry(Json entry) {
    const std::string id = talvo::platform::toLower(talvo::platform::makeUuid());
    entry["uuid"] = id;
    entry["parentUuid"] = previousEntry_ ? Json(*previousEntry_) : Json(nullptr);
    entry["sessionId"] = sessionID_;
    entry["cwd"] = directory_;
    entry["isSidechain"] = false;
    // A note made earlier keeps its time.
    if (!entry.contains("timestamp")) entry["timestamp"] = isoNow();
    previousEntry_ = id;
    appendLine(transcript_, talvo::platform::dumpJson(entry));
  }

  /// A sub-agent's transcript: "subagents/agent-<id>.jsonl" in the folder
  /// named like the session's transcript without its extension.
  fs::path subagentTranscript(const std::string& agent) const {
    return fs::path(transcript_).replace_extension() / "subagents" / ("agent-" + agent + ".jsonl");
  }

  void appendSubagentEntry(const std::string& agent, Json entry) {
    entry["uuid"] = talvo::platform::toLower(talvo::platform::makeUuid());
    entry["sessionId"] = sessionID_;
    entry["agentId"] = agent;
    entry["cwd"] = directory_;
    entry["isSidechain"] = true;
    entry["timestamp"] = isoNow();
    appendLine(subagentTranscript(agent), talvo::platform::dumpJson(entry));
  }

  static Json userEntry(const std::string& text) {
    return Json{{"type", "user"}, {"message", Json{{"role", "user"}, {"content", text}}}};
  }

  static Json assistantEntry(const Json& content, const std::string& stopReason) {
    return Json{{"type", "assistant"},
                {"message", Json{{"role", "assistant"},
                                 {"model", "claude-standin"},
                                 {"content", content},
                                 {"stop_reason", stopReason}}}};
  }

  static Json textEntry(const std::string& text) {
    return assistantEntry(Json::array({Json{{"type", "text"}, {"text", text}}}), "end_turn");
  }

  static Json toolUseEntry(const std::string& id, const std::string& tool, const Json& input) {
    return assistantEntry(Json::array({Json{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}}),
                          "tool_use");
  }

  static Json toolResultEntry(const std::string& id, const std::string& text, bool error = false) {
    return Json{{"type", "user"},
                {"message", Json{{"role", "user"},
                                 {"content", Json::array({Json{{"type", "tool_result"},
                                                               {"tool_use_id", id},
                                                               {"content", text},
                                                               {"is_error", error}}})}}}};
  }

  static std::string toolUseID() {
    std::string id = talvo::platform::toLower(talvo::platform::makeUuid());
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return "toolu_" + id.substr(0, 24);
  }

  // -- Turns ------------------------------------------------------------------

  std::chrono::milliseconds workTime() const { return milliseconds("CLAUDE_STANDIN_WORK_MS", 200); }

  std::string reply(const std::string& line) const {
    if (line.rfind("[talvo clear]", 0) != 0) return "Done: " + line;
    std::smatch match;
    static const std::regex tokenPattern("ready to clear: ([0-9A-Fa-f-]{36})");
    const std::string token = std::regex_search(line, match, tokenPattern) ? match[1].str() : "";
    const std::string scenario = variable("CLAUDE_STANDIN_WRAPUP", "ready");
    const std::string preface = "Notes and hand-off are saved in the workspace.\n\n";
    if (scenario == "defer") return "A build is still running.\n\ndefer clear: " + token;
    if (scenario == "stale") return preface + "ready to clear: 00000000-0000-4000-8000-000000000000";
    if (scenario == "silent") return "Still working on the current task.";
    if (scenario == "ready-stop") return preface + "ready to clear: " + token + ".";
    return preface + "ready to clear: " + token;
  }

  static std::optional<std::string> after(const std::string& line, const std::string& lead) {
    if (line.rfind(lead, 0) != 0) return std::nullopt;
    return talvo::platform::trimWhitespace(line.substr(lead.size()));
  }

  void submit(const std::string& line) {
    record("input.jsonl", Json{{"line", line}, {"session", sessionID_}});
    if (line == "/clear") {
      runHooks("SessionEnd", Json{{"reason", "clear"}});
      newSession("clear");
      return;
    }
    const bool wrapUp = line.rfind("[talvo clear]", 0) == 0;
    const auto work = wrapUp && !variable("CLAUDE_STANDIN_WRAPUP_MS").empty()
                          ? milliseconds("CLAUDE_STANDIN_WRAPUP_MS", 200)
                          : workTime();
    resumeAt_.reset();
    steps_.push_back(Step{[this, line] {
                            turnLine_ = line;
                            const std::string taken = isoNow();
                            noteAutoMode();
                            // The prompt leaves the input box at once; its hook
                            // runs under the working notice.
                            conversation_.push_back("> " + line);
                            redraw();
                            if (!promptHookPassed(line)) return withdraw(line);
                            // The notes wait for the prompt's own entry.
                            for (auto& note : heldAttachments_) appendEntry(std::move(note));
                            heldAttachments_.clear();
                            // Written after its hooks, stamped when it was taken.
                            Json entry = userEntry(line);
                            entry["timestamp"] = taken;
                            appendEntry(std::move(entry));
                          },
                          work});
    if (const auto command = after(line, "permission:")) return permissionTurn(*command);
    if (const auto question = after(line, "ask:")) return questionTurn(*question);
    if (const auto names = after(line, "agents:")) return agentsTurn(split(*names, ','));
    if (const auto reset = after(line, "limit:")) return limitTurn(*reset);
    if (after(line, "login-expired:")) return loginExpiredTurn();
    steps_.push_back(finishing(reply(line)));
  }

  Step finishing(const std::string& text) {
    return Step{[this, text] {
      appendEntry(textEntry(text));
      for (const auto& part : split(text, '\n')) conversation_.push_back("\u25CF " + part);
      // The turn is over on screen before its last hook runs.
      redraw();
      runHooks("Stop", Json{{"stop_hook_active", false}});
    }};
  }

  /// Continues the turn with these steps before any other.
  void continueWith(std::vector<Step> steps) {
    steps_.insert(steps_.begin(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  }

  /// A Bash call that needs the user's approval ("Do you want to proceed?").
  void permissionTurn(const std::string& command) {
    const std::string id = toolUseID();
    const Json input{{"command", command}, {"description", "Run " + command}};
    const Json tool{{"tool_name", "Bash"}, {"tool_input", input}, {"tool_use_id", id}};
    Dialog dialog{"permission",
                  {" Bash command", "", "   " + command, "   Run " + command, "", " Do you want to proceed?"},
                  {"Yes", "No, and tell Claude what to do differently (esc)"},
                  "",
                  [this, id, tool, command](std::size_t choice) {
                    if (choice != 0) {
                      // A refusal ends the turn: no reply, no Stop.
                      steps_.clear();
                      continueWith({Step{[this, id] {
                        appendEntry(toolResultEntry(
                            id, "The user doesn't want to proceed with this tool use. The tool use was rejected.", true));
                        endInterrupted("permission_denied");
                      }}});
                      return;
                    }
                    continueWith({Step{[this, id, tool, command] {
                                         appendEntry(toolResultEntry(id, command + ": done"));
                                         Json post = tool;
                                         post["tool_response"] = Json{{"stdout", command + ": done"}, {"stderr", ""}};
                                         runHooks("PostToolUse", post);
                                       },
                                       workTime()},
                                  finishing("Ran " + command + ".")});
                  }};
    dialog.notification = Json{{"message", "Claude needs your permission to use Bash"},
                               {"notification_type", "permission_prompt"}};
    dialog.notifyAfter = milliseconds("CLAUDE_STANDIN_PERMISSION_NOTIFY_MS", 6000);
    steps_.push_back(Step{[this, id, input, tool, command] {
                            appendEntry(toolUseEntry(id, "Bash", input));
                            conversation_.push_back("\u25CF Bash(" + command + ")");
                            runHooks("PreToolUse", tool);
                            runHooks("PermissionRequest", Json{{"tool_name", "Bash"}, {"tool_input", input}});
                          },
                          std::chrono::milliseconds(0), std::move(dialog)});
  }

  /// A question tool call that waits for the user's answer ("Esc to cancel").
  void questionTurn(const std::string& question) {
    const std::string id = toolUseID();
    const Json input{
        {"questions", Json::array({Json{{"question", question},
                                        {"header", "Question"},
                                        {"options", Json::array({Json{{"label", "Yes"}}, Json{{"label", "No"}}})},
                                        {"multiSelect", false}}})}};
    const Json tool{{"tool_name", "AskUserQuestion"}, {"tool_input", input}, {"tool_use_id", id}};
    const std::vector<std::string> options{"Yes", "No"};
    Dialog dialog{"question",
                  {" \u2610 Question", "", " " + question, ""},
                  options,
                  " Enter to select \u00B7 \u2191/\u2193 to navigate \u00B7 Esc to cancel",
                  [this, id, tool, question, options](std::size_t choice) {
                    if (choice >= options.size()) {
                      continueWith({Step{[this, id] {
                                      appendEntry(toolResultEntry(id, "The user declined to answer.", true));
                                    }},
                                    finishing("Understood; I will carry on without an answer.")});
                      return;
                    }
                    const std::string answer = options[choice];
                    continueWith({Step{[this, id, tool, question, answer] {
                                         appendEntry(toolResultEntry(id, "The user answered: " + answer));
                                         Json post = tool;
                                         post["tool_response"] = Json{{"answers", Json{{question, answer}}}};
                                         runHooks("PostToolUse", post);
                                       },
                                       workTime()},
                                  finishing("You answered " + answer + ".")});
                  }};
    steps_.push_back(Step{[this, id, input, tool] {
                            appendEntry(toolUseEntry(id, "AskUserQuestion", input));
                            conversation_.push_back("\u25CF AskUserQuestion");
                            runHooks("PreToolUse", tool);
                          },
                          std::chrono::milliseconds(0), std::move(dialog)});
  }

  /// Sub-agents started together, each with its own transcript; their hooks
  /// fire in parallel. The agent identifiers are the names given.
  void agentsTurn(std::vector<std::string> names) {
    for (auto& name : names) name = talvo::platform::trimWhitespace(name);
    names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < names.size(); ++i) ids.push_back(toolUseID());
    const auto tool = [names, ids](std::size_t i) {
      return Json{{"tool_name", "Task"},
                  {"tool_input", Json{{"description", names[i]}, {"prompt", "Look into " + names[i] + "."},
                                      {"subagent_type", "general-purpose"}}},
                  {"tool_use_id", ids[i]}};
    };
    steps_.push_back(Step{[this, names, ids, tool] {
                            std::vector<std::pair<std::string, Json>> pre;
                            std::vector<std::pair<std::string, Json>> start;
                            for (std::size_t i = 0; i < names.size(); ++i) {
                              appendEntry(toolUseEntry(ids[i], "Task", tool(i)["tool_input"]));
                              conversation_.push_back("\u25CF Task(" + names[i] + ")");
                              pre.emplace_back("PreToolUse", tool(i));
                              start.emplace_back("SubagentStart",
                                                 Json{{"agent_id", names[i]}, {"agent_type", "general-purpose"}});
                            }
                            runHooksTogether(pre);
                            runHooksTogether(start);
                            for (const auto& name : names) appendSubagentEntry(name, userEntry("Look into " + name + "."));
                          },
                          milliseconds("CLAUDE_STANDIN_AGENT_MS", 1000)});
    steps_.push_back(Step{[this, names, ids, tool] {
                            std::vector<std::pair<std::string, Json>> stop;
                            std::vector<std::pair<std::string, Json>> post;
                            for (std::size_t i = 0; i < names.size(); ++i) {
                              appendSubagentEntry(names[i], textEntry("Finished looking into " + names[i] + "."));
                              stop.emplace_back("SubagentStop",
                                                Json{{"agent_id", names[i]},
                                                     {"agent_transcript_path", subagentTranscript(names[i]).string()},
                                                     {"stop_hook_active", false}});
                              appendEntry(toolResultEntry(ids[i], names[i] + " finished."));
                              Json done = tool(i);
                              done["tool_response"] = Json{{"content", names[i] + " finished."}};
                              post.emplace_back("PostToolUse", done);
                            }
                            runHooksTogether(stop);
                            runHooksTogether(post);
                          },
                          workTime()});
    steps_.push_back(finishing("All " + std::to_string(names.size()) + " agents finished."));
  }

  /// The account's usage limit ends the turn: the transcript's error entry
  /// carries the reset time (Unix seconds, by default an hour from now) and
  /// StopFailure fires instead of Stop.
  void limitTurn(const std::string& resetText) {
    double reset = std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) + 3600;
    try {
      if (!resetText.empty()) reset = std::stod(resetText);
    } catch (const std::exception&) {
    }
    steps_.push_back(Step{[this, reset] {
      const auto resetTime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(reset)));
      const std::string message =
          "You've hit your usage limit \u00B7 resets " + talvo::platform::formatIso8601(resetTime, false);
      Json entry = assistantEntry(Json::array({Json{{"type", "text"}, {"text", message}}}), "stop_sequence");
      entry["isApiErrorMessage"] = true;
      entry["error"] = "rate_limit";
      entry["apiError"] = "usage_limit_reached";
      entry["apiErrorParams"] = Json{{"rate_limit_info", Json{{"status", "rejected"}, {"resetsAt", reset}}}};
      appendEntry(entry);
      conversation_.push_back("  \u23BF " + message);
      redraw();
      runHooks("StopFailure",
               Json{{"error", "rate_limit"}, {"error_details", message}, {"last_assistant_message", message}});
      if (variable("CLAUDE_STANDIN_LIMIT") == "auto-resume") scheduleResume(resetTime);
    }});
  }

  /// The program continues by itself once the limit resets, and says so.
  void scheduleResume(std::chrono::system_clock::time_point reset) {
    const auto wait = variable("CLAUDE_STANDIN_RESUME_MS").empty()
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(reset - std::chrono::system_clock::now())
                          : milliseconds("CLAUDE_STANDIN_RESUME_MS", 0);
    resumeAt_ = SteadyClock::now() + std::max(wait, std::chrono::milliseconds(0));
    const std::time_t time = std::chrono::system_clock::to_time_t(reset);
    std::tm local{};
    ::localtime_r(&time, &local);
    char clock[16] = {};
    std::strftime(clock, sizeof clock, "%H:%M", &local);
    resumeNotice_ = std::string("Usage limit reached \u00B7 set to continue automatically at ") + clock;
  }

  /// The program's own continue prompt: not typed, so not in input.jsonl.
  void resume() {
    resumeAt_.reset();
    const std::string prompt = "continue";
    steps_.push_back(Step{[this, prompt] {
                            turnLine_.clear();
                            runHooks("UserPromptSubmit", Json{{"prompt", prompt}});
                            runHooks("Notification",
                                     Json{{"message", "Your usage limit has reset; continuing."},
                                          {"notification_type", "quota_auto_resume_fired"}});
                            appendEntry(userEntry(prompt));
                            conversation_.push_back("> " + prompt);
                          },
                          workTime()});
    steps_.push_back(finishing("Continued where I left off."));
  }

  /// The sign-in is refused mid-session: the program forgets its credentials
  /// and ends the turn with StopFailure.
  void loginExpiredTurn() {
    steps_.push_back(Step{[this] {
      const std::string message = "Login expired \u00B7 Please run /login";
      Json entry = assistantEntry(Json::array({Json{{"type", "text"}, {"text", message}}}), "stop_sequence");
      entry["isApiErrorMessage"] = true;
      entry["error"] = "authentication_failed";
      appendEntry(entry);
      conversation_.push_back("  \u23BF " + message);
      std::ofstream(recordDirectory() / "auth", std::ios::trunc) << "signed-out\n";
      redraw();
      runHooks("StopFailure", Json{{"error", "authentication_failed"}, {"last_assistant_message", message}});
    }});
  }

  /// The session's first prompt in auto mode gets a one-time note of the
  /// mode, made as the prompt is taken: it reaches the transcript with the
  /// first prompt that gets past its hooks, keeping its time.
  void noteAutoMode() {
    if (autoModeNoted_ || argumentAfter("--permission-mode") != "auto") return;
    autoModeNoted_ = true;
    heldAttachments_.push_back(
        Json{{"type", "attachment"}, {"attachment", Json{{"type", "auto_mode"}}}, {"timestamp", isoNow()}});
  }

  /// Runs the prompt's UserPromptSubmit hooks while reading keys: Escape
  /// kills them and withdraws the prompt (false). Text typed meanwhile goes
  /// into the input box at once; Enter and the other keys wait their turn,
  /// and so does every key after them.
  bool promptHookPassed(const std::string& prompt) {
    const auto started = SteadyClock::now();
    std::vector<RunningHook> running;
    const auto longest = startHooks("UserPromptSubmit", Json{{"prompt", prompt}}, running);
    return !awaitHooks(running, started + longest, [this](std::chrono::milliseconds wait) {
      if (!pendingKeys_.empty() && pendingKeys_.back().kind == KeyKind::closed) {
        std::this_thread::sleep_for(wait);
        return false;
      }
      const Key key = readKey(wait);
      if (key.kind == KeyKind::escape) return true;
      if (key.kind == KeyKind::none) return false;
      if (pendingKeys_.empty() && editDraft(key)) {
        redraw();
      } else {
        pendingKeys_.push_back(key);
      }
      return false;
    });
  }

  /// Escape while the prompt's hook ran: the submission is cancelled, the
  /// prompt goes back into the input box on a line under whatever was typed
  /// meanwhile, and neither the transcript nor any hook hears of it.
  void withdraw(const std::string& prompt) {
    conversation_.pop_back();
    input_ = input_.empty() ? prompt : input_ + "\n" + prompt;
    steps_.clear();
    withdrawn_ = true;
  }

  /// The next key: one read while a hook ran first.
  Key nextKey(std::chrono::milliseconds timeout) {
    if (pendingKeys_.empty()) return readKey(timeout);
    const Key key = pendingKeys_.front();
    pendingKeys_.pop_front();
    return key;
  }

  /// Ends the turn on the user's word, with Interrupt instead of Stop.
  void endInterrupted(const std::string& reason) {
    appendEntry(userEntry("[Request interrupted by user]"));
    conversation_.push_back("  \u23BF Interrupted \u00B7 What should Claude do instead?");
    redraw();
    runHooks("Interrupt", Json{{"source", "user"}, {"reason", reason}, {"via", "terminal"}});
  }

  /// Escape: cancels a pending resume, or stops the working turn and puts its
  /// line back into the input box.
  void interruptTurn() {
    if (!busy()) {
      resumeAt_.reset();
      return;
    }
    steps_.clear();
    active_ = false;
    input_ = turnLine_ + input_;
    steps_.push_back(Step{[this] { endInterrupted("stop"); }});
  }

  // -- Screen and keys --------------------------------------------------------

  bool busy() const { return active_ || !steps_.empty(); }

  /// The input box's lines in sight at most.
  static constexpr std::size_t inputWindow = 17;

  void redraw() {
    std::vector<std::string> lines{"\u273B Claude Code stand-in \u00B7 session " + sessionID_.substr(0, 8),
                                   "  cwd: " + directory_, ""};
    lines.insert(lines.end(), notices_.begin(), notices_.end());
    // The conversation's last rows; an entry of several lines (a prompt) on
    // rows of its own, indented under its first.
    const std::size_t shown = 24;
    std::vector<std::string> rows;
    for (auto entry = conversation_.rbegin(); entry != conversation_.rend() && rows.size() < shown; ++entry) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (std::size_t end; (end = entry->find('\n', start)) != std::string::npos; start = end + 1)
        parts.push_back((parts.empty() ? "" : "  ") + entry->substr(start, end - start));
      parts.push_back((parts.empty() ? "" : "  ") + entry->substr(start));
      rows.insert(rows.begin(), parts.begin(), parts.end());
    }
    if (rows.size() > shown) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(shown));
    lines.insert(lines.end(), rows.begin(), rows.end());
    lines.emplace_back(std::string(60, '-'));
    if (dialog_) {
      lines.insert(lines.end(), dialog_->lines.begin(), dialog_->lines.end());
      for (std::size_t i = 0; i < dialog_->options.size(); ++i)
        lines.push_back((i == dialog_->cursor ? " \u276F " : "   ") + std::to_string(i + 1) + ". " + dialog_->options[i]);
      if (!dialog_->footer.empty()) {
        lines.emplace_back("");
        lines.push_back(dialog_->footer);
      }
      draw(lines);
      return;
    }
    // The input box: the first line after "> ", the others indented.
    const std::vector<std::string> drafted = inputLines();
    std::size_t firstShown = 0;
    if (drafted.size() > inputWindow && variable("CLAUDE_STANDIN_INPUT_BOX") != "grow") {
      firstShown = drafted.size() - inputWindow;
      lines.back() = "--- \u2191 " + std::to_string(firstShown) + " more " + std::string(46, '-');
    }
    for (std::size_t i = firstShown; i < drafted.size(); ++i) lines.push_back((i == 0 ? "> " : "  ") + drafted[i]);
    lines.emplace_back(std::string(60, '-'));
    // Typed text in the box hides the interrupt hint (Escape then edits).
    if (busy())
      lines.emplace_back(input_.empty() ? "\u273B Working\u2026 (esc to interrupt)" : "\u273B Working\u2026");
    else if (resumeAt_)
      lines.push_back("  " + resumeNotice_ + " (esc to cancel)");
    else if (signedOut_)
      lines.push_back(std::string("  ") + notLoggedInNotice);
    else
      lines.emplace_back("  ? for shortcuts");
    draw(lines);
  }

  /// Typing, clearing a line and deleting a character edit the draft; false
  /// for every other key.
  bool editDraft(const Key& key) {
    switch (key.kind) {
      case KeyKind::character: input_ += key.text; return true;
      case KeyKind::clearLine: {
        // Only the current (last) line; on an empty line, the line break before it.
        const auto lineStart = input_.rfind('\n');
        if (lineStart == std::string::npos) {
          input_.clear();
        } else if (lineStart + 1 < input_.size()) {
          input_.erase(lineStart + 1);
        } else {
          input_.erase(lineStart);
        }
        return true;
      }
      case KeyKind::backspace:
        // Drop one UTF-8 character.
        while (!input_.empty()) {
          const unsigned char last = static_cast<unsigned char>(input_.back());
          input_.pop_back();
          if ((last & 0xC0) != 0x80) break;
        }
        return true;
      default: return false;
    }
  }

  std::vector<std::string> inputLines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = input_.find('\n', start)) != std::string::npos; start = end + 1)
      result.push_back(input_.substr(start, end - start));
    result.push_back(input_.substr(start));
    return result;
  }

  /// Starts the next steps of the turn (and the next queued line) until one
  /// works or waits for the user.
  void advance() {
    for (;;) {
      if (active_) {
        if (dialog_ || SteadyClock::now() < until_) return;
        active_ = false;
      }
      if (steps_.empty()) {
        if (queued_.empty()) return;
        const std::string next = queued_.front();
        queued_.pop_front();
        submit(next);
        continue;
      }
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (step.begin) step.begin();
      if (withdrawn_) {
        withdrawn_ = false;
        continue;
      }
      active_ = true;
      until_ = SteadyClock::now() + step.work;
      dialog_ = std::move(step.dialog);
      if (dialog_ && !dialog_->notification.is_null()) dialog_->notifyAt = SteadyClock::now() + dialog_->notifyAfter;
    }
  }

  void choose(std::size_t choice) {
    Dialog dialog = std::move(*dialog_);
    dialog_.reset();
    active_ = false;
    record("dialogs.jsonl",
           Json{{"dialog", dialog.id}, {"choice", choice < dialog.options.size() ? dialog.options[choice] : "cancel"}});
    dialog.chosen(choice);
  }

  /// False when the key ends the program.
  bool dialogKey(const Key& key) {
    // A key shows the user is there: the reminder waits again.
    if (dialog_->notifyAt && (key.kind == KeyKind::up || key.kind == KeyKind::down))
      dialog_->notifyAt = SteadyClock::now() + dialog_->notifyAfter;
    switch (key.kind) {
      case KeyKind::up: dialog_->cursor = dialog_->cursor == 0 ? 0 : dialog_->cursor - 1; break;
      case KeyKind::down: dialog_->cursor = std::min(dialog_->cursor + 1, dialog_->options.size() - 1); break;
      case KeyKind::enter: choose(dialog_->cursor); break;
      case KeyKind::escape: choose(dialog_->options.size()); break;
      case KeyKind::interrupt: return false;
      default: break;
    }
    return true;
  }

  int loop() {
    for (;;) {
      if (resumeAt_ && !busy() && queued_.empty() && SteadyClock::now() >= *resumeAt_) resume();
      advance();
      if (dialog_ && dialog_->notifyAt && SteadyClock::now() >= *dialog_->notifyAt) {
        dialog_->notifyAt.reset();
        runHooks("Notification", dialog_->notification);
      }
      redraw();
      auto wait = std::chrono::milliseconds(1000);
      if (dialog_ && dialog_->notifyAt)
        wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*dialog_->notifyAt - SteadyClock::now()),
                          std::chrono::milliseconds(0), wait);
      else if (active_ && !dialog_)
        wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until_ - SteadyClock::now()),
                        std::chrono::milliseconds(0));
      else if (resumeAt_ && !busy())
        wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*resumeAt_ - SteadyClock::now()),
                          std::chrono::milliseconds(0), wait);
      const Key key = nextKey(wait);
      // Its terminal gone (a read ends before the hang-up signal arrives).
      if (hangUp != 0 || key.kind == KeyKind::closed) leave();
      if (dialog_) {
        if (!dialogKey(key)) return 0;
        continue;
      }
      if (editDraft(key)) continue;
      switch (key.kind) {
        case KeyKind::enter:
          // A backslash before Enter starts a new line of the draft.
          if (!input_.empty() && input_.back() == '\\') {
            input_.back() = '\n';
            break;
          }
          if (!input_.empty()) queued_.push_back(input_);
          input_.clear();
          break;
        case KeyKind::escape: interruptTurn(); break;
        case KeyKind::interrupt: return 0;
        default: break;
      }
    }
  }

  std::vector<std::string> arguments_;
  /// Nothing signs it in: neither its credentials nor the settings it reads.
  bool signedOut_ = false;
  std::string directory_;
  Json hooks_ = Json::object();
  std::vector<int> serverInputs_;
  std::string sessionID_;
  std::string transcript_;
  std::optional<std::string> previousEntry_;
  std::vector<std::string> conversation_;
  /// Lines shown above the conversation for the whole run.
  std::vector<std::string> notices_;
  std::string input_;
  std::deque<std::string> queued_;
  std::deque<Step> steps_;
  /// A step has begun and still works or waits for its dialog.
  bool active_ = false;
  SteadyClock::time_point until_;
  std::optional<Dialog> dialog_;
  /// The line of the turn that runs or ran last.
  std::string turnLine_;
  /// Escape took the prompt back while its hook ran: its turn never began.
  bool withdrawn_ = false;
  /// Keys read while a prompt's hook ran, in order.
  std::deque<Key> pendingKeys_;
  /// Notes of the session's prompts not yet in the transcript.
  std::vector<Json> heldAttachments_;
  /// The session's one-time note of auto mode is made.
  bool autoModeNoted_ = false;
  /// When the program continues by itself after a usage limit, and its notice.
  std::optional<SteadyClock::time_point> resumeAt_;
  std::string resumeNotice_;
};

/// Scenario variables from $HOME/.claude-standin/scenario.env ("NAME=value"
/// lines): the runtime starts the agent with a fixed environment, so tests
/// leave them there. A variable that is already set wins. The MCP servers
/// inherit them.
void loadScenario() {
  std::ifstream stream(recordDirectory() / "scenario.env");
  for (std::string line; std::getline(stream, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    ::setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 0);
  }
}

}  // namespace

int runInteractive(const std::vector<std::string>& arguments) {
  struct sigaction action {};
  action.sa_handler = onHangUp;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A hook that exits without reading its input must not end the session.
  ::signal(SIGPIPE, SIG_IGN);
  loadScenario();
  RawTerminal terminal;
  Session session(arguments);
  return session.run();
}

}  // namespace claude_standin
