#pragma once
// A private account with a real tmux server, the coding-agent and channel
// stand-ins and the fake backend, for tests of tmux-hosted contexts.
//
// The runtime directory holds links to tmux, the channel stand-in and the
// real TalvoRuntime: sessions run its "launch", which runs the
// coding-agent stand-in as the pane's job, and the stand-in's hooks run its "hook", which
// records progress.json and posts each event to the fake backend.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BundledRuntimeTestAccess.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Hosts/HeadlessHost.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"
#include "testing/FakeBackend.h"

namespace talvo::runtime::tmuxtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Real wall time, but every pause is shorter by the factor (a tenth by
/// default): the short waits of a clear pass quickly while the stand-in still
/// answers in real time. A wait that needs a hook of the real runtime to
/// finish (a new session showing up) wants a smaller factor.
class FastClock final : public platform::Clock {
 public:
  explicit FastClock(int factor = 10) : factor_(factor) {}
  platform::TimePoint now() const override { return std::chrono::system_clock::now(); }
  platform::MonotonicPoint monotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    std::this_thread::sleep_for(duration / factor_);
    return !stop.stop_requested();
  }

 private:
  int factor_;
};

/// Time-lapse: every pause really lasts a tenth (by default) of its length,
/// but the clock's time moves on by the whole pause, so ages measured on it
/// (how long a record has stood) grow as in a live run. `advance` moves it on
/// without pausing.
class LapseClock final : public platform::Clock {
 public:
  explicit LapseClock(int factor = 10) : factor_(factor) {}
  platform::TimePoint now() const override {
    return std::chrono::time_point_cast<platform::TimePoint::duration>(std::chrono::system_clock::now() + lapsed());
  }
  platform::MonotonicPoint monotonicNow() const override { return std::chrono::steady_clock::now() + lapsed(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    std::this_thread::sleep_for(duration / factor_);
    advance(duration - duration / factor_);
    return !stop.stop_requested();
  }
  void advance(std::chrono::nanoseconds duration) { lapsed_ += duration.count(); }

 private:
  std::chrono::nanoseconds lapsed() const { return std::chrono::nanoseconds(lapsed_.load()); }
  int factor_;
  std::atomic<std::int64_t> lapsed_{0};
};

/// Polls in real time until the condition holds or the time is up; the
/// default leaves room for a machine running several test suites at once.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

/// The JSON objects of a JSON-lines file (none when it does not exist).
inline std::vector<platform::Json> jsonLines(const fs::path& path) {
  std::vector<platform::Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (auto value = platform::tryParseJson(line)) lines.push_back(*value);
  return lines;
}

/// Counts and optionally rewrites the commands a BundledRuntime runs.
struct RecordingRunner {
  std::vector<RuntimeCommand> commands;
  std::function<RuntimeResult(const RuntimeCommand&)> answer;
  RuntimeRunner runner() {
    return [this](const RuntimeCommand& command, std::chrono::duration<double> timeout) {
      commands.push_back(command);
      return answer ? answer(command) : RuntimeProcess::run(command, timeout);
    };
  }
};

class TmuxAccount {
 public:
  TmuxAccount() {
    std::string pattern = (fs::temp_directory_path() / "talvo-tmux-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    const fs::path runtimeDirectory = root_ / "runtime";
    fs::create_directories(runtimeDirectory);
    fs::create_symlink("/usr/bin/tmux", runtimeDirectory / "tmux");
    fs::create_symlink(fs::path(TALVO_TESTING_BIN_DIR) / "talvo-channel-standin", runtimeDirectory / "talvo-channel");
    fs::create_symlink(TALVO_RUNTIME_BINARY, runtimeDirectory / "TalvoRuntime");
    fs::create_directories(root_ / "home");
    backend.answer("POST", RuntimeProgress::progressPath, ::talvo::testing::ScriptedAnswer{});
    connection = RuntimeConnection(backend.url(), "user-tmux",
                                   {{"X-Talvo-User-Id", "user-tmux"}, {"X-Talvo-Auth-Token", "token-tmux"}},
                                   runtimeDirectory.string(), (root_ / "state").string(),
                                   (fs::path(TALVO_TESTING_BIN_DIR) / "claude-standin").string(),
                                   RuntimePermission::automatic, (root_ / "home").string());
    setScenario({});
    connection.save();
  }

  ~TmuxAccount() {
    RuntimeProcess::run(connection.tmuxCommand({"kill-server"}));
    // Hooks that were running when their agent went away still finish.
    eventually([&] { return hookProcesses().empty(); });
    std::error_code ignored;
    fs::remove_all(connection.socketDirectory(), ignored);
    fs::remove_all(root_, ignored);
  }
  TmuxAccount(const TmuxAccount&) = delete;
  TmuxAccount& operator=(const TmuxAccount&) = delete;

  /// Variables for the coding-agent and channel stand-ins of sessions
  /// started from now on: the launch hands the agent a fixed environment, so
  /// the stand-in reads them from a file in its home.
  void setScenario(const std::map<std::string, std::string>& variables) {
    std::string lines;
    for (const auto& [key, value] : variables) lines += key + "=" + value + "\n";
    writeText(fs::path(connection.home) / ".claude-standin" / "scenario.env", lines, fs::perms::owner_read | fs::perms::owner_write);
  }

  /// The prompt's hook runs on for half a minute after it recorded "busy", as
  /// one waiting for its post to a distant backend does, until the agent
  /// kills it: the runtime directory's TalvoRuntime becomes a script that
  /// runs the real one and then lingers after a UserPromptSubmit hook.
  void lingeringPromptHook() const {
    const fs::path helper = fs::path(connection.runtimeDirectory) / "TalvoRuntime";
    const std::string real = RuntimeCommand::quote(TALVO_RUNTIME_BINARY);
    fs::remove(helper);
    writeText(helper, "#!/bin/sh\n"
                      "[ \"$1\" = hook ] || exec " + real + " \"$@\"\n"
                      "payload=$(cat)\n"
                      "printf '%s' \"$payload\" | " + real + " \"$@\"\n"
                      "case $payload in *'\"hook_event_name\":\"UserPromptSubmit\"'*) exec sleep 30 ;; esac\n");
  }

  BundledRuntime runtime(std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared(),
                         RuntimeRunner run = RuntimeProcess::liveRunner()) const {
    return BundledRuntime(connection, nullptr, std::move(run),
                          [](const HTTPRequest&) { return HTTPResponse{200, {}, "{}"}; }, std::move(clock));
  }

  RuntimeResult tmux(const std::vector<std::string>& arguments) const {
    return RuntimeProcess::run(connection.tmuxCommand(arguments));
  }
  std::string screen(const RuntimeContext& context) const {
    return tmux({"capture-pane", "-p", "-t", context.target(connection)}).output;
  }
  bool hasSession(const RuntimeContext& context) const {
    return tmux({"has-session", "-t", "=" + context.session(connection)}).status == 0;
  }
  /// Presses the tmux keys in the context's pane.
  void press(const RuntimeContext& context, const std::vector<std::string>& keys) const {
    std::vector<std::string> arguments{"send-keys", "-t", context.target(connection)};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    tmux(arguments);
  }

  /// Types a draft of `lines` lines into the agent's input box ("\\" and
  /// Enter start each next line) and waits until its last line shows.
  bool typeDraft(const RuntimeContext& context, int lines) const {
    std::string text;
    for (int line = 1; line <= lines; ++line) text += "draft line " + std::to_string(line) + (line < lines ? "\\\n" : "");
    tmux({"send-keys", "-t", context.target(connection), "-l", text});
    return eventually([&] { return screen(context).find("  draft line " + std::to_string(lines) + "\n") != std::string::npos; });
  }

  /// A session for the context whose pane shows the text and then waits.
  void showScreen(const RuntimeContext& context, const std::string& text) const {
    const fs::path file = root_ / ("screen-" + context.name + ".txt");
    writeText(file, text);
    tmux({"new-session", "-d", "-s", context.session(connection), "-x", "140", "-y", "45",
          "cat " + RuntimeCommand::quote(file.string()) + "; exec sleep 600"});
    // The last line that shows something: a text taller than the pane
    // scrolls its first lines into the pane's history.
    std::string lastLine;
    for (std::size_t start = 0; start < text.size();) {
      const auto end = std::min(text.find('\n', start), text.size());
      if (const auto line = platform::trimWhitespace(text.substr(start, end - start)); !line.empty()) lastLine = line;
      start = end + 1;
    }
    eventually([&] { return screen(context).find(lastLine) != std::string::npos; });
  }

  /// A session whose pane has exited and stays, dead, with remain-on-exit.
  void deadSession(const RuntimeContext& context) const {
    // One tmux call, so remain-on-exit is set before the pane can end.
    tmux({"new-session", "-d", "-s", context.session(connection), "echo going; exec sleep 0.5", ";", "set-option", "-w",
          "-t", context.target(connection), "remain-on-exit", "on"});
    eventually([&] {
      return tmux({"display-message", "-p", "-t", context.target(connection), "#{pane_dead}"}).output == "1";
    });
  }

  void writeProgress(const RuntimeContext& context, const RuntimeProgress& progress) const {
    fs::create_directories(context.directory(connection));
    RuntimeFiles::write(progress, context.stateFile(connection));
  }

  std::optional<RuntimeProgress> progress(const RuntimeContext& context) const {
    try {
      return RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  /// The bodies of the progress events the hooks posted, in arrival order.
  std::vector<platform::Json> progressEvents() const {
    std::vector<platform::Json> events;
    for (const auto& request : backend.requests("POST", RuntimeProgress::progressPath))
      if (auto body = platform::tryParseJson(request.body)) events.push_back(*body);
    return events;
  }

  /// What the coding-agent stand-in recorded ("input.jsonl", "screens.jsonl", "dialogs.jsonl").
  std::vector<platform::Json> standinRecords(const std::string& file) const {
    return jsonLines(root_ / "home" / ".claude-standin" / file);
  }
  std::vector<std::string> typedLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : standinRecords("input.jsonl")) lines.push_back(entry.value("line", ""));
    return lines;
  }

  /// Holds or lets go of every context's progress.lock: while held, hooks
  /// find it busy and record nothing (as if another hook never finished).
  /// A hook still recording (the one that just wrote "idle") is let finish
  /// first: its lock outlives its write.
  void holdHooks(bool held) {
    heldLocks_.clear();
    if (!held) return;
    platform::SystemClock clock;
    for (const auto& entry : fs::directory_iterator(connection.accountDirectory())) {
      if (!entry.is_directory()) continue;
      heldLocks_.push_back(std::make_unique<RuntimeLock>((entry.path() / "progress.lock").string(), 30s, clock));
    }
  }

  const fs::path& root() const { return root_; }
  ::talvo::testing::FakeBackend backend;
  RuntimeConnection connection;

 private:
  /// Process IDs of hook runs of this account, and of the posts they left, still alive.
  std::vector<pid_t> hookProcesses() const {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const auto arguments = HeadlessHost::arguments(pid);
      if (arguments && arguments->size() >= 3 && ((*arguments)[1] == "hook" || (*arguments)[1] == "post-progress") &&
          (*arguments)[2] == connection.file())
        found.push_back(pid);
    }
    return found;
  }

  fs::path root_;
  std::vector<std::unique_ptr<RuntimeLock>> heldLocks_;
};

}  // namespace talvo::runtime::tmuxtest
