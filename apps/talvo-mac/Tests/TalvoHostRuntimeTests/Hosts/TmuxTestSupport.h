#pragma once
// A private account with a real tmux server, the coding-agent and channel
// stand-ins, and a hook recorder, for tests of tmux-hosted contexts.
//
// The runtime directory holds links to tmux and the channel stand-in and a
// small "TalvoRuntime" script: "launch" runs the coding-agent stand-in in the
// context's workspace with the scenario's variables; "hook" appends the
// event to the context's test-hooks.jsonl, which a recorder thread applies to
// progress.json with RuntimeProgress::record (no backend post).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/RuntimeFiles.h"
#include "TalvoHostRuntime/RuntimeProcess.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime::tmuxtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Real wall time, but every pause is a tenth as long: the short waits of a
/// clear pass quickly while the stand-in still answers in real time.
class FastClock final : public platform::Clock {
 public:
  platform::TimePoint now() const override { return std::chrono::system_clock::now(); }
  platform::MonotonicPoint monotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    std::this_thread::sleep_for(duration / 10);
    return !stop.stop_requested();
  }
};

/// Polls in real time until the condition holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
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
    fs::create_directories(root_ / "home");
    connection = RuntimeConnection("http://127.0.0.1:9", "user-tmux",
                                   {{"X-Talvo-User-Id", "user-tmux"}, {"X-Talvo-Auth-Token", "token-tmux"}},
                                   runtimeDirectory.string(), (root_ / "state").string(),
                                   (fs::path(TALVO_TESTING_BIN_DIR) / "claude-standin").string(),
                                   RuntimePermission::automatic, (root_ / "home").string());
    setScenario({});
    connection.save();
    recorder_ = std::thread([this] { recordHooks(); });
  }

  ~TmuxAccount() {
    RuntimeProcess::run(connection.tmuxCommand({"kill-server"}));
    stopping_ = true;
    recorder_.join();
    std::error_code ignored;
    fs::remove_all(connection.socketDirectory(), ignored);
    fs::remove_all(root_, ignored);
  }
  TmuxAccount(const TmuxAccount&) = delete;
  TmuxAccount& operator=(const TmuxAccount&) = delete;

  /// Variables handed to the coding-agent and channel stand-ins of sessions
  /// started from now on; the permission mode too, for the bypass screen.
  void setScenario(const std::map<std::string, std::string>& variables) {
    std::string environment;
    for (const auto& [key, value] : connection.environment()) environment += " " + RuntimeCommand::quote(key + "=" + value);
    for (const auto& [key, value] : variables) environment += " " + RuntimeCommand::quote(key + "=" + value);
    const std::string script =
        "#!/bin/sh\n"
        "# TalvoRuntime for tests: launch the coding-agent stand-in, record hooks.\n"
        "context_dir=\"$(dirname \"$2\")/$3\"\n"
        "case \"$1\" in\n"
        "  launch)\n"
        "    cd \"$context_dir/workspace\" || exit 1\n"
        "    exec env -i" + environment + " " + RuntimeCommand::quote(connection.claude) +
        " --mcp-config \"$context_dir/workspace/talvo-mcp.json\" ;;\n"
        "  hook)\n"
        "    { cat; echo; } >> \"$context_dir/test-hooks.jsonl\" ;;\n"
        "esac\n"
        "exit 0\n";
    writeText(fs::path(connection.runtimeDirectory) / "TalvoRuntime", script);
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

  /// A session for the context whose pane shows the text and then waits.
  void showScreen(const RuntimeContext& context, const std::string& text) const {
    const fs::path file = root_ / ("screen-" + context.name + ".txt");
    writeText(file, text);
    tmux({"new-session", "-d", "-s", context.session(connection), "-x", "140", "-y", "45",
          "cat " + RuntimeCommand::quote(file.string()) + "; exec sleep 600"});
    const std::string firstLine = platform::trimWhitespace(text.substr(0, text.find('\n')));
    eventually([&] { return screen(context).find(firstLine) != std::string::npos; });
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

  /// What the coding-agent stand-in recorded ("input.jsonl", "screens.jsonl").
  std::vector<platform::Json> standinRecords(const std::string& file) const {
    return jsonLines(root_ / "home" / ".claude-standin" / file);
  }
  std::vector<std::string> typedLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : standinRecords("input.jsonl")) lines.push_back(entry.value("line", ""));
    return lines;
  }

  /// Stops or resumes applying hook events (as if the hooks were slow).
  void holdHooks(bool held) { held_ = held; }

  const fs::path& root() const { return root_; }
  RuntimeConnection connection;

 private:
  void recordHooks() {
    std::map<fs::path, std::size_t> offsets;
    while (!stopping_) {
      std::this_thread::sleep_for(5ms);
      if (held_) continue;
      std::error_code missing;
      for (const auto& entry : fs::directory_iterator(connection.accountDirectory(), missing)) {
        const fs::path file = entry.path() / "test-hooks.jsonl";
        if (!fs::exists(file)) continue;
        const std::string text = readText(file);
        std::size_t& offset = offsets[file];
        const auto end = text.rfind('\n');
        if (end == std::string::npos || end + 1 <= offset) continue;
        const std::string fresh = text.substr(offset, end + 1 - offset);
        offset = end + 1;
        std::size_t start = 0;
        for (std::size_t newline; (newline = fresh.find('\n', start)) != std::string::npos; start = newline + 1) {
          const auto payload = platform::tryParseJson(fresh.substr(start, newline - start));
          if (!payload) continue;
          try {
            RuntimeProgress::record(*payload, connection, RuntimeContext(entry.path().filename().string(), 0),
                                    std::nullopt);
          } catch (const std::exception&) {
          }
        }
      }
    }
  }

  fs::path root_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> held_ = false;
  std::thread recorder_;
};

}  // namespace talvo::runtime::tmuxtest
