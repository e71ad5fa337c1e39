// The interactive session of the coding-agent stand-in, as a context's tmux
// pane runs it (`claude <arguments>` in the workspace).
//
// What it does, in order:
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
//   2. CLAUDE_STANDIN_STARTUP=exit: prints an error and exits with status 1
//      after CLAUDE_STANDIN_EXIT_MS (1000); exit-long prints 60 long lines first.
//   3. Starts the MCP servers of "--mcp-config <file>" with a standard-input
//      pipe it keeps open (the channel program stops when it closes).
//   4. Starts a session: a new lower-case UUID, the transcript
//      $HOME/.claude/projects/<cwd with "/" and "." as "-">/<id>.jsonl (written
//      on the first entry), and the SessionStart hook.
//   5. Reads typed lines: "C-u" clears the input line, Enter submits. A line
//      runs UserPromptSubmit, is written to the transcript, keeps the screen
//      showing "esc to interrupt" for CLAUDE_STANDIN_WORK_MS (200), then the
//      reply is written (stop reason "end_turn") and Stop runs. Lines typed
//      while busy wait their turn. "/clear" starts a new session (hook source
//      "clear"). A line beginning "[talvo clear]" is a wrap-up request; the
//      reply's last line depends on CLAUDE_STANDIN_WRAPUP:
//        ready (default)  "ready to clear: <token>"
//        ready-stop       "ready to clear: <token>."
//        defer            "defer clear: <token>"
//        stale            "ready to clear: " and a token of no request
//        silent           no answer line
//      CLAUDE_STANDIN_WRAPUP_MS, when set, is the work time of that turn.
//
// Hooks are the command hooks of the workspace's .claude/settings.json, run
// with /bin/sh -c, the event's JSON on standard input, up to their time-out.
//
// For tests it appends to $HOME/.claude-standin/: screens.jsonl (each startup
// screen and the choice made) and input.jsonl (each submitted line).
#include "Interactive.h"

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
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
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
/// The terminal is gone: leave at once. A normal exit here would run the leak
/// checker of sanitizer builds, which can hang a process that tmux hung up on.
void onHangUp(int) { ::_exit(0); }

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

/// Spawns the program with standard input from `input` and output to /dev/null.
pid_t spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
            int input) {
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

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

/// Runs one hook command with the payload on standard input; gives up (and
/// kills it) after the time-out, as the agent does.
void runHookCommand(const std::string& command, const std::string& payload, std::chrono::seconds timeout) {
  int pipeline[2];
  if (::pipe2(pipeline, O_CLOEXEC) != 0) return;
  const pid_t pid = spawn({"/bin/sh", "-c", command}, {}, pipeline[0]);
  ::close(pipeline[0]);
  if (pid < 0) {
    ::close(pipeline[1]);
    return;
  }
  std::size_t offset = 0;
  while (offset < payload.size()) {
    const ssize_t written = ::write(pipeline[1], payload.data() + offset, payload.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    offset += static_cast<std::size_t>(written);
  }
  ::close(pipeline[1]);
  const auto deadline = SteadyClock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (SteadyClock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// -- The session --------------------------------------------------------------

struct Option {
  std::string label;
  bool proceeds = true;
};

struct StartupScreen {
  std::vector<std::string> lines;
  std::vector<Option> options;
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
  if (id == "trust") return StartupScreen{trustLines, trustOptions};
  if (id == "channels") return StartupScreen{channelsNotice, {{"I understand, continue", true}}};
  if (id == "trust-channels") {
    std::vector<std::string> lines = channelsNotice;
    lines.insert(lines.end(), trustLines.begin(), trustLines.end());
    return StartupScreen{lines, trustOptions};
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
bool showStartupScreen(const std::string& id, const StartupScreen& screen) {
  std::size_t cursor = 0;
  for (;;) {
    std::vector<std::string> lines = screen.lines;
    for (std::size_t i = 0; i < screen.options.size(); ++i)
      lines.push_back((i == cursor ? " \u276F " : "   ") + std::to_string(i + 1) + ". " + screen.options[i].label);
    lines.emplace_back("");
    lines.emplace_back(" Enter to confirm \u00B7 Esc to exit");
    draw(lines);
    const Key key = readKey(1000ms);
    if (hangUp != 0) return false;
    switch (key.kind) {
      case KeyKind::up: cursor = cursor == 0 ? 0 : cursor - 1; break;
      case KeyKind::down: cursor = std::min(cursor + 1, screen.options.size() - 1); break;
      case KeyKind::enter:
        record("screens.jsonl", Json{{"screen", id}, {"choice", screen.options[cursor].label}});
        return screen.options[cursor].proceeds;
      case KeyKind::escape:
      case KeyKind::interrupt:
      case KeyKind::closed: record("screens.jsonl", Json{{"screen", id}, {"choice", "exit"}}); return false;
      default: break;
    }
  }
}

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
    lines.emplace_back("Error: Invalid API key \u00B7 Please run /login");
    draw(lines);
    writeOut("\r\n");
    std::this_thread::sleep_for(milliseconds("CLAUDE_STANDIN_EXIT_MS", 1000));
    return 1;
  }

  std::optional<std::string> argumentAfter(const std::string& flag) const {
    for (std::size_t i = 0; i + 1 < arguments_.size(); ++i)
      if (arguments_[i] == flag) return arguments_[i + 1];
    return std::nullopt;
  }

  void loadHooks() {
    std::ifstream stream(fs::path(directory_) / ".claude" / "settings.json");
    if (!stream) return;
    const std::string text((std::istreambuf_iterator<char>(stream)), {});
    if (auto settings = talvo::platform::tryParseJson(text); settings && settings->is_object()) {
      if (auto found = settings->find("hooks"); found != settings->end() && found->is_object()) hooks_ = *found;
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
      if (spawn(command, environment, pipeline[0]) > 0) {
        serverInputs_.push_back(pipeline[1]);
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
    runHooks("SessionStart", Json{{"source", source}});
  }

  Json payload(const std::string& event) const {
    return Json{{"session_id", sessionID_},
                {"transcript_path", transcript_},
                {"cwd", directory_},
                {"hook_event_name", event},
                {"permission_mode", "default"}};
  }

  void runHooks(const std::string& event, const Json& extra = Json::object()) {
    Json body = payload(event);
    for (const auto& [key, value] : extra.items()) body[key] = value;
    const std::string text = talvo::platform::dumpJson(body);
    const auto matchers = hooks_.find(event);
    if (matchers == hooks_.end() || !matchers->is_array()) return;
    for (const auto& matcher : *matchers) {
      if (!matcher.is_object() || !matcher.contains("hooks") || !matcher["hooks"].is_array()) continue;
      for (const auto& hook : matcher["hooks"]) {
        if (!hook.is_object() || hook.value("type", "") != "command" || !hook.contains("command") ||
            !hook["command"].is_string())
          continue;
        const int seconds = hook.contains("timeout") && hook["timeout"].is_number_integer() ? hook["timeout"].get<int>() : 60;
        runHookCommand(hook["command"].get<std::string>(), text, std::chrono::seconds(seconds));
      }
    }
  }

  void appendEntry(Json entry) {
    const std::string id = talvo::platform::toLower(talvo::platform::makeUuid());
    entry["uuid"] = id;
    entry["parentUuid"] = previousEntry_ ? Json(*previousEntry_) : Json(nullptr);
    entry["sessionId"] = sessionID_;
    entry["cwd"] = directory_;
    entry["isSidechain"] = false;
    entry["timestamp"] = isoNow();
    previousEntry_ = id;
    appendLine(transcript_, talvo::platform::dumpJson(entry));
  }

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

  void redraw() {
    std::vector<std::string> lines{"\u273B Claude Code stand-in \u00B7 session " + sessionID_.substr(0, 8),
                                   "  cwd: " + directory_, ""};
    const std::size_t shown = 30;
    const std::size_t first = conversation_.size() > shown ? conversation_.size() - shown : 0;
    for (std::size_t i = first; i < conversation_.size(); ++i) lines.push_back(conversation_[i]);
    lines.emplace_back(std::string(60, '-'));
    lines.push_back("> " + input_);
    lines.emplace_back(std::string(60, '-'));
    lines.push_back(busy_ ? "\u273B Working\u2026 (esc to interrupt)" : "  ? for shortcuts");
    draw(lines);
  }

  void submit(const std::string& line) {
    record("input.jsonl", Json{{"line", line}, {"session", sessionID_}});
    if (line == "/clear") {
      newSession("clear");
      return;
    }
    runHooks("UserPromptSubmit", Json{{"prompt", line}});
    appendEntry(Json{{"type", "user"}, {"message", Json{{"role", "user"}, {"content", line}}}});
    conversation_.push_back("> " + line);
    const bool wrapUp = line.rfind("[talvo clear]", 0) == 0;
    const auto work = wrapUp && !variable("CLAUDE_STANDIN_WRAPUP_MS").empty()
                          ? milliseconds("CLAUDE_STANDIN_WRAPUP_MS", 200)
                          : milliseconds("CLAUDE_STANDIN_WORK_MS", 200);
    busy_ = true;
    busyUntil_ = SteadyClock::now() + work;
    pendingReply_ = reply(line);
  }

  void finishTurn() {
    busy_ = false;
    appendEntry(Json{{"type", "assistant"},
                     {"message", Json{{"role", "assistant"},
                                      {"model", "claude-standin"},
                                      {"content", Json::array({Json{{"type", "text"}, {"text", pendingReply_}}})},
                                      {"stop_reason", "end_turn"}}}});
    for (const auto& part : split(pendingReply_, '\n')) conversation_.push_back("\u25CF " + part);
    runHooks("Stop", Json{{"stop_hook_active", false}});
  }

  int loop() {
    for (;;) {
      if (!busy_ && !queued_.empty()) {
        const std::string next = queued_.front();
        queued_.pop_front();
        submit(next);
      }
      redraw();
      const auto wait = busy_ ? std::chrono::duration_cast<std::chrono::milliseconds>(busyUntil_ - SteadyClock::now())
                              : std::chrono::milliseconds(1000);
      const Key key = readKey(std::max(wait, std::chrono::milliseconds(0)));
      if (hangUp != 0 || key.kind == KeyKind::closed) return 0;
      switch (key.kind) {
        case KeyKind::character: input_ += key.text; break;
        case KeyKind::clearLine: input_.clear(); break;
        case KeyKind::backspace:
          // Drop one UTF-8 character.
          while (!input_.empty()) {
            const unsigned char last = static_cast<unsigned char>(input_.back());
            input_.pop_back();
            if ((last & 0xC0) != 0x80) break;
          }
          break;
        case KeyKind::enter:
          if (!input_.empty()) queued_.push_back(input_);
          input_.clear();
          break;
        case KeyKind::interrupt: return 0;
        default: break;
      }
      if (busy_ && SteadyClock::now() >= busyUntil_) finishTurn();
    }
  }

  std::vector<std::string> arguments_;
  std::string directory_;
  Json hooks_ = Json::object();
  std::vector<int> serverInputs_;
  std::string sessionID_;
  std::string transcript_;
  std::optional<std::string> previousEntry_;
  std::vector<std::string> conversation_;
  std::string input_;
  std::deque<std::string> queued_;
  bool busy_ = false;
  SteadyClock::time_point busyUntil_;
  std::string pendingReply_;
};

}  // namespace

int runInteractive(const std::vector<std::string>& arguments) {
  struct sigaction action {};
  action.sa_handler = onHangUp;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A hook that exits without reading its input must not end the session.
  ::signal(SIGPIPE, SIG_IGN);
  RawTerminal terminal;
  Session session(arguments);
  return session.run();
}

}  // namespace claude_standin
