// Runs the real `TalvoRuntime hook` for a stream of hook events against the
// fake backend on loopback (answering at once) and reports the median time per
// event and the peak memory, beside TalvoRuntime started with no arguments.
// Targets: the hook's median at most 3x the bare start, its peak under 16 MB.
//
//   hook_bench [events (default 200)] [path of TalvoRuntime]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "testing/FakeBackend.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using talvo::runtime::RuntimeConnection;
using talvo::runtime::RuntimeContext;

struct Sample {
  double seconds = 0;
  long peakKilobytes = 0;
};

/// One run to its end with standard input from `input`; output is discarded.
Sample runOnce(const std::vector<std::string>& words, const std::string& input) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string runtime = argc > 2 ? argv[2] : TALVO_RUNTIME_BINARY;

  talvo::testing::FakeBackend backend;
  backend.answer("POST", "/api/v1/events/slow_agent_progress", {});

  std::string pattern = (fs::temp_directory_path() / "talvo-hook-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  const fs::path tools = root / "runtime";
  fs::create_directories(tools);
  fs::create_directories(root / "home");
  for (const char* tool : {"TalvoRuntime", "talvo-channel", "tmux"}) fs::create_symlink("/bin/true", tools / tool);
  const RuntimeConnection connection(backend.url(), "bench-user", {{"X-Talvo-Auth-Token", "bench-token"}},
                                     tools.string(), (root / "state").string(), "/bin/true",
                                     talvo::runtime::RuntimePermission::automatic, (root / "home").string());
  connection.save();
  const RuntimeContext context("bench", 45123);
  context.generate(connection);

  // A turn's worth of hook events, repeated.
  const std::string transcript = (root / "transcript.jsonl").string();
  const std::vector<std::string> names{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                       "PreToolUse",   "PostToolUse",      "Stop"};
  std::vector<std::string> inputs;
  for (std::size_t index = 0; index < names.size(); ++index) {
    const std::string file = (root / ("event-" + std::to_string(index) + ".json")).string();
    std::ofstream(file) << R"({"session_id":"bench-session","transcript_path":")" << transcript
                        << R"(","hook_event_name":")" << names[index]
                        << R"(","tool_name":"Bash","tool_input":{"command":"ls -la"}})";
    inputs.push_back(file);
  }

  std::vector<double> bare, hook;
  long barePeak = 0, hookPeak = 0;
  for (int index = 0; index < events; ++index) {
    const Sample start = runOnce({runtime}, "/dev/null");
    bare.push_back(start.seconds);
    barePeak = std::max(barePeak, start.peakKilobytes);
    const Sample event =
        runOnce({runtime, "hook", connection.file(), context.name}, inputs[static_cast<std::size_t>(index) % inputs.size()]);
    hook.push_back(event.seconds);
    hookPeak = std::max(hookPeak, event.peakKilobytes);
  }

  const std::size_t posted = backend.requests("POST", "/api/v1/events/slow_agent_progress").size();
  const double bareMedian = median(bare), hookMedian = median(hook);
  const double ratio = hookMedian / bareMedian;
  std::printf("events: %d (progress posts received: %zu)\n", events, posted);
  std::printf("bare TalvoRuntime:   median %.2f ms, peak %.1f MB\n", bareMedian * 1e3, barePeak / 1024.0);
  std::printf("TalvoRuntime hook:   median %.2f ms, peak %.1f MB\n", hookMedian * 1e3, hookPeak / 1024.0);
  const bool timeMet = ratio <= 3.0, memoryMet = hookPeak < 16 * 1024;
  std::printf("hook / bare start:   %.2fx (target at most 3x) %s\n", ratio, timeMet ? "met" : "MISSED");
  std::printf("hook peak memory:    %s (target under 16 MB)\n", memoryMet ? "met" : "MISSED");

  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(connection.socketDirectory(), ignored);
  return timeMet && memoryMet && posted == static_cast<std::size_t>(events) ? 0 : 1;
}
