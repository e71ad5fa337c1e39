// What one supervision pass costs when there is nothing to do: twenty tmux
// contexts, each an idle session on the account's private tmux server with a
// progress record and a transcript, a backend (the fake, on loopback) that
// reports them all online, and `TalvoRuntime supervise-once`, interleaved
// round by round with `tmux -V`.
//
// Target: the pass's median at most 60x `tmux -V`. Run from the release preset.
//
//   supervise_once_bench [rounds (default 20)] [path of TalvoRuntime]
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
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Iso8601.h"
#include "bench/support/Runs.h"
#include "testing/FakeBackend.h"

namespace {

namespace fs = std::filesystem;
using namespace talvo::runtime;
using namespace talvo::bench;

// Sets the number of sessions and health entries alike, and the port range, 46000 to 46019.
constexpr int contextCount = 20;

// Goes through the connection's own tmux command, so both the session starts and the final
// kill-server reach the same server. True only on exit status 0.
bool tmux(const RuntimeConnection& connection, const std::vector<std::string>& arguments) {
  return RuntimeProcess::run(connection.tmuxCommand(arguments)).status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, so at least one round runs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string runtime = argc > 2 ? argv[2] : TALVO_RUNTIME_BINARY;
  const std::string tmuxProgram = "/usr/bin/tmux";

  std::string pattern = (fs::temp_directory_path() / "talvo-supervise-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so the root path can only be taken from it
  // afterwards. Exit status 2 means the setup failed, 1 a missed target or a bad run.
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  const fs::path tools = root / "runtime";
  fs::create_directories(tools);
  fs::create_directories(root / "home");
  fs::create_symlink(runtime, tools / "TalvoRuntime");
  fs::create_symlink(tmuxProgram, tools / "tmux");
  fs::create_symlink("/bin/true", tools / "talvo-channel");

  talvo::testing::FakeBackend backend;
  const RuntimeConnection connection(backend.url(), "bench-user", {{"X-Talvo-Auth-Token", "bench-token"}},
                                     tools.string(), (root / "state").string(), "/bin/true",
                                     RuntimePermission::automatic, (root / "home").string());
  // Must come before the rounds: the measured process is given the account only as the path of its
  // file.
  connection.save();

  // Twenty idle contexts, each with its session, progress record and transcript.
  const auto now = std::chrono::system_clock::now();
  Json report{{"contexts", Json::array()},
              {"settings",
               {{"enabled", true},
                {"offline_restart_minutes", 5},
                {"stuck_restart_minutes", 10},
                {"restart_backoff_minutes", 1},
                {"max_restarts_per_hour", 3}}}};
  // What an idle agent shows: its prompt box and hints, not all of it ASCII.
  std::string rule;
  // Sixty columns, as wide as the box's middle line: 3 for the prompt and 57 spaces.
  for (int i = 0; i < 60; ++i) rule += "\u2500";
  const fs::path screen = root / "screen.txt";
  std::ofstream(screen) << "\u273B Welcome back!\n\n\u256D" << rule << "\u256E\n\u2502 > " << std::string(57, ' ')
                        << "\u2502\n\u2570" << rule << "\u256F\n  ? for shortcuts\n";
  bool started = true;
  // The files are written even after a session fails to start, but the && below then skips the
  // remaining sessions.
  for (int index = 0; index < contextCount; ++index) {
    RuntimeContext context("context-" + std::to_string(index), 46000 + index);
    context.desiredRunning = true;
    context.generate(connection);
    const std::string transcript = (root / ("transcript-" + std::to_string(index) + ".jsonl")).string();
    // Closed, and so flushed, at the end of each iteration, which leaves every transcript complete
    // before the first pass.
    std::ofstream out(transcript);
    for (int line = 0; line < 50; ++line) {
      out << R"({"type":"assistant","timestamp":")" << talvo::platform::formatIso8601(now) << R"(","message":"line )"
          << line << "\"}\n";
    }
    RuntimeProgress progress;
    progress.sessionID = "session-" + std::to_string(index);
    progress.transcript = transcript;
    progress.state = "idle";
    progress.updatedAt = now;
    progress.lastEvent = "Stop";
    RuntimeFiles::writeJson(progress.toJson(), context.stateFile(connection));
    // The shell paints the screen, then becomes a sleep of about 11 days, so the pane outlives the
    // rounds. The path is quoted because a shell parses this command.
    started = started && tmux(connection, {"new-session", "-d", "-s", context.session(connection), "-x", "140", "-y",
                                           "45", "-c", context.workspace(connection),
                                           "cat " + RuntimeCommand::quote(screen.string()) + "; exec sleep 1000000"});
    report["contexts"].push_back(
        {{"name", context.name}, {"state", "online"}, {"claimed", 0}, {"poll_stale", false}});
  }
  // Registered only now because the loop above fills the report, which is serialized once here.
  backend.answer("GET", "/api/v1/contexts/health", {200, report.dump(), "application/json", {}});

  Series tmuxVersion{"tmux -V"}, pass{"supervise-once, idle"};
  if (started) {
    // Both samples are added in every round, so equal indexes in the two series mean the same
    // round, as the paired ratio needs.
    for (int round = 0; round < rounds; ++round) {
      tmuxVersion.add(runOnce({tmuxProgram, "-V"}));
      pass.add(runOnce({runtime, "supervise-once", connection.file()}));
    }
  }

  // Any request other than the health query counts as the pass having acted: 21 requests with 20
  // health queries leave 1, and the benchmark fails.
  const std::size_t actions = backend.requests().size() - backend.requests("GET", "/api/v1/contexts/health").size();
  std::printf("rounds: %d over %d idle tmux contexts (health requests: %zu, other requests: %zu)\n\n", rounds,
              contextCount, backend.requests("GET", "/api/v1/contexts/health").size(), actions);
  printHeader();
  printRow(tmuxVersion, tmuxVersion);
  printRow(pass, tmuxVersion);
  // Passes of 90 and 200 ms beside baselines of 2 and 5 ms give ratios 45 and 40, so 42.5. With no
  // rounds run it is 0, which counts as met; the exit status then depends on the check of the
  // sessions below.
  const double ratio = pairedRatio(pass, tmuxVersion);
  const bool met = ratio <= 60;
  std::printf("\npass / tmux -V: %.1fx (target at most 60x) %s\n", ratio, met ? "met" : "MISSED");

  // Before the directories go, since tmux reaches its server through a socket file; otherwise the
  // sleeping sessions would live on.
  tmux(connection, {"kill-server"});
  // With an error code the removals do not throw, so a failed cleanup leaves the result unchanged.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(connection.socketDirectory(), ignored);
  const bool ran = started && pass.failures == 0 && actions == 0;
  if (!ran) std::printf("the sessions did not start, a pass failed, or a pass acted\n");
  return met && ran ? 0 : 1;
}
