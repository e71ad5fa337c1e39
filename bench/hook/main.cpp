// What the agent pays per hook event: the real `TalvoRuntime hook` against the
// fake backend on loopback (answering at once), beside `tmux -V` and a bare
// start of TalvoRuntime (it prints its usage). The runs are interleaved round
// by round, so a busy machine slows every command alike, and each ratio is
// the median of the per-round ratios. The hook runs once for an account with
// one context and once for an account with twenty (it reads every
// context.json to find its own), and once more for one context whose backend
// is 300 ms away (a forwarder on loopback holding each piece of data 150 ms
// each way): the agent waits for the hook, never for its post. Beside them, a
// bare `curl` POST of the same kind of event to the same loopback backend.
//
// Then bursts of 20 and of 40 hooks of one context started at once, as a
// reply's parallel tool calls fire them, each event told apart: each hook's
// wall time and the events that never reached the backend (behind a front
// that takes the poster's back-to-back requests).
//
// Targets: the hook's median at most 2x `tmux -V`, the bare start at most
// 1.5x, the hook with the far backend at most 1.5x the hook on loopback, the
// hook on loopback under the curl POST, the hook's peak memory under 12 MB;
// in the bursts, a hook under 1 s at the median on a quiet machine. Every
// post must arrive. Run from the release preset: the dev preset's sanitizers
// inflate both time and memory.
//
//   hook_bench [rounds (default 200)] [path of TalvoRuntime] [bursts of each size (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "bench/support/BenchAccount.h"
#include "bench/support/Runs.h"
#include "testing/DelayingForwarder.h"
#include "testing/FakeBackend.h"
#include "testing/SequencingFront.h"

namespace {

namespace fs = std::filesystem;
using talvo::runtime::RuntimeConnection;
using namespace talvo::bench;

/// An account under `root` with `count` contexts; the first is named "bench".
RuntimeConnection account(const fs::path& root, const std::string& backend, int count, const std::string& runtime) {
  std::vector<std::string> names;
  for (int index = 0; index < count; ++index) names.push_back(index == 0 ? "bench" : "context-" + std::to_string(index));
  return benchAccount(root, backend, names, runtime);
}

constexpr const char* progressPath = "/api/v1/events/slow_agent_progress";

/// The "tool_input_summary" of every progress event the backend received.
std::set<std::string> receivedCommands(const talvo::testing::FakeBackend& backend) {
  std::set<std::string> commands;
  for (const auto& request : backend.requests("POST", progressPath)) {
    if (const auto body = talvo::platform::tryParseJson(request.body))
      commands.insert(body->value("tool_input_summary", ""));
  }
  return commands;
}

struct Burst {
  int size = 0;
  Series series;
  std::size_t sent = 0;
  std::size_t lost = 0;
  std::string socketDirectory;
};

/// `bursts` times, `size` hooks of one context started at once, each with an
/// event of its own; then waits for their posts.
Burst runBursts(const fs::path& root, const talvo::testing::FakeBackend& backend, const std::string& url, int size,
                int bursts, const std::string& runtime, const std::string& transcript, const char* label) {
  const RuntimeConnection connection = account(root / ("burst-" + std::to_string(size)), url, 1, runtime);
  Burst burst{size, Series(label), 0, 0, connection.socketDirectory()};
  std::vector<std::string> commands;
  for (int round = 0; round < bursts; ++round) {
    std::vector<Started> started;
    for (int index = 0; index < size; ++index) {
      const std::string command = "burst " + std::to_string(size) + "/" + std::to_string(round) + "/" + std::to_string(index);
      const std::string file = (root / ("burst-" + std::to_string(size) + "-" + std::to_string(round) + "-" +
                                        std::to_string(index) + ".json"))
                                   .string();
      std::ofstream(file) << R"({"session_id":"bench-session","transcript_path":")" << transcript
                          << R"(","hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"command":")"
                          << command << R"("}})";
      commands.push_back(command);
      started.push_back(startOnce({runtime, "hook", connection.file(), "bench"}, file));
    }
    for (const Started& run : started) burst.series.add(finishRun(run));
  }
  burst.sent = commands.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::set<std::string> received = receivedCommands(backend);
    burst.lost = static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(), [&](const std::string& command) { return !received.contains(command); }));
    if (burst.lost == 0 || std::chrono::steady_clock::now() >= deadline) break;
    backend.waitForRequests(backend.requests("POST", progressPath).size() + 1, std::chrono::seconds(1));
  }
  return burst;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string runtime = argc > 2 ? argv[2] : TALVO_RUNTIME_BINARY;
  const int bursts = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string tmux = "/usr/bin/tmux";

  talvo::testing::FakeBackend backend;
  backend.answer("POST", "/api/v1/events/slow_agent_progress", {});

  std::string pattern = (fs::temp_directory_path() / "talvo-hook-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  const talvo::testing::DelayingForwarder distance(backend.port(), std::chrono::milliseconds(150));
  const RuntimeConnection one = account(root / "one", backend.url(), 1, runtime);
  const RuntimeConnection twenty = account(root / "twenty", backend.url(), 20, runtime);
  const RuntimeConnection far = account(root / "far", distance.url(), 1, runtime);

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

  // What a hook posts, as curl would post it.
  const std::string body = (root / "progress.json").string();
  std::ofstream(body) << R"({"context":"bench","description":"","phase":"pre","tool_input_summary":"ls -la",)"
                      << R"("tool_name":"Bash","ts":"2026-01-01T00:00:00Z"})";
  const std::vector<std::string> curl{"/usr/bin/curl", "-s", "-o", "/dev/null", "-X", "POST", "-H",
                                      "Content-Type: application/json", "-H", "X-Talvo-Auth-Token: bench-token",
                                      "--data-binary", "@" + body,
                                      backend.url() + "/api/v1/events/slow_agent_progress"};

  Series tmuxVersion{"tmux -V"}, bare{"bare TalvoRuntime"}, curlPost{"curl POST"}, hookOne{"hook, 1 context"},
      hookTwenty{"hook, 20 contexts"}, hookFar{"hook, backend 300 ms"};
  for (int round = 0; round < rounds; ++round) {
    const std::string& input = inputs[static_cast<std::size_t>(round) % inputs.size()];
    tmuxVersion.add(runOnce({tmux, "-V"}, "/dev/null"));
    bare.add(runOnce({runtime}, "/dev/null"));
    curlPost.add(runOnce(curl, "/dev/null"));
    hookOne.add(runOnce({runtime, "hook", one.file(), "bench"}, input));
    hookTwenty.add(runOnce({runtime, "hook", twenty.file(), "bench"}, input));
    hookFar.add(runOnce({runtime, "hook", far.file(), "bench"}, input));
  }

  // The posts finish after their hooks. A context's posts go one at a time,
  // in order, so the far ones arrive a round trip or more apart, long after
  // the last round.
  const std::size_t expected = static_cast<std::size_t>(4 * rounds);
  backend.waitForRequests(expected, std::chrono::seconds(30 + rounds));
  const std::size_t posted = backend.requests("POST", "/api/v1/events/slow_agent_progress").size();
  std::printf("rounds: %d (progress posts received: %zu of %zu)\n\n", rounds, posted, expected);
  printHeader();
  for (const Series* series : {&tmuxVersion, &bare, &curlPost, &hookOne, &hookTwenty, &hookFar})
    printRow(*series, tmuxVersion);

  const double bareRatio = pairedRatio(bare, tmuxVersion);
  const double hookRatio = std::max(pairedRatio(hookOne, tmuxVersion), pairedRatio(hookTwenty, tmuxVersion));
  const double farRatio = pairedRatio(hookFar, hookOne);
  const double curlRatio = pairedRatio(hookOne, curlPost);
  const long hookPeak = std::max({hookOne.peakKilobytes, hookTwenty.peakKilobytes, hookFar.peakKilobytes});
  const bool bareMet = bareRatio <= 1.5, hookMet = hookRatio <= 2.0, farMet = farRatio <= 1.5,
             memoryMet = hookPeak < 12 * 1024, curlMet = curlRatio < 1.0;
  std::printf("\nbare / tmux -V:   %.2fx (target at most 1.5x) %s\n", bareRatio, bareMet ? "met" : "MISSED");
  std::printf("hook / tmux -V:   %.2fx (target at most 2x) %s\n", hookRatio, hookMet ? "met" : "MISSED");
  std::printf("far hook / hook:  %.2fx (target at most 1.5x) %s\n", farRatio, farMet ? "met" : "MISSED");
  std::printf("hook / curl POST: %.2fx (target under 1x) %s\n", curlRatio, curlMet ? "met" : "MISSED");
  std::printf("hook peak memory: %.1f MB (target under 12 MB) %s\n", hookPeak / 1024.0, memoryMet ? "met" : "MISSED");

  // Bursts, with their own backend: its posts arrive back-to-back.
  talvo::testing::FakeBackend burstBackend;
  burstBackend.answer("POST", progressPath, {});
  const talvo::testing::SequencingFront front(burstBackend.port());
  std::vector<Burst> burstRuns;
  burstRuns.push_back(runBursts(root, burstBackend, front.url(), 20, bursts, runtime, transcript, "burst of 20"));
  burstRuns.push_back(runBursts(root, burstBackend, front.url(), 40, bursts, runtime, transcript, "burst of 40"));
  bool burstsMet = true;
  std::printf("\nhooks started at once, %d bursts of each size:\n", bursts);
  for (const Burst& burst : burstRuns) {
    const auto slowest = std::max_element(burst.series.seconds.begin(), burst.series.seconds.end());
    const double medianSeconds = median(burst.series.seconds);
    const bool met = burst.lost == 0 && medianSeconds < 1.0 && burst.series.failures == 0;
    burstsMet = burstsMet && met;
    std::printf("%-12s hook median %8.2f ms, max %8.2f ms; events lost: %zu of %zu (target none lost, median under 1 s) %s\n",
                burst.series.label, medianSeconds * 1e3, (slowest == burst.series.seconds.end() ? 0 : *slowest) * 1e3,
                burst.lost, burst.sent, met ? "met" : "MISSED");
  }

  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(one.socketDirectory(), ignored);
  fs::remove_all(twenty.socketDirectory(), ignored);
  fs::remove_all(far.socketDirectory(), ignored);
  for (const Burst& burst : burstRuns) fs::remove_all(burst.socketDirectory, ignored);
  const bool ran = hookOne.failures == 0 && hookTwenty.failures == 0 && hookFar.failures == 0 && posted == expected;
  if (!ran) std::printf("some hook runs failed or their posts did not all arrive\n");
  return bareMet && hookMet && farMet && curlMet && memoryMet && ran && burstsMet ? 0 : 1;
}
