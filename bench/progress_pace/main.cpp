// How late a busy turn's progress events reach a distant backend: the real
// `TalvoRuntime hook` runs each event as the agent would, against an https
// backend 150 ms away each way (a forwarder on loopback holding every piece
// of data 150 ms, in front of a TLS front that takes requests sent
// back-to-back, in front of the fake backend). An event's lateness is the
// time from its hook's start to its arrival at the backend.
//
// Two turns, each run `runs` times on a fresh context:
//  - bursts: a prompt, then 8 bursts of 3 quick tool calls (each a
//    PreToolUse and a PostToolUse hook) 2 s apart, then Stop;
//  - parallel: a prompt, 4 Reads whose PreToolUse hooks run at once, then
//    their 4 PostToolUse hooks at once, then Stop.
// Targets: each turn's Stop within 2 s of its hook, no event later than 3 s.
// Every event must arrive. Run from the release preset.
//
//   progress_pace_bench [runs (default 3)] [path of TalvoRuntime]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoPlatform/Json.h"
#include "bench/support/BenchAccount.h"
#include "bench/support/Runs.h"
#include "testing/DelayingForwarder.h"
#include "testing/FakeBackend.h"
#include "testing/SequencingFront.h"
#include "testing/TLSTerminator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvo::runtime::RuntimeConnection;
using namespace std::chrono_literals;

constexpr const char* progressPath = "/api/v1/events/slow_agent_progress";

void openssl(const fs::path& directory, std::vector<std::string> arguments) {
  const auto made = talvo::runtime::RuntimeProcess::run(
      talvo::runtime::RuntimeCommand{"/usr/bin/openssl", std::move(arguments), directory.string(), {}});
  if (made.status != 0) {
    std::fprintf(stderr, "openssl failed: %s\n", made.output.c_str());
    std::exit(2);
  }
}

/// A throwaway authority and a certificate for 127.0.0.1 signed by it.
void makeCertificates(const fs::path& directory) {
  openssl(directory, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Talvo Bench Authority"});
  std::ofstream(directory / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
  openssl(directory, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
  openssl(directory, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-days", "1", "-extfile", "server.ext", "-out", "server.pem"});
}

/// One hook event, told apart at the backend by its command.
struct Event {
  std::string hook;
  std::string tool;
  std::string command;
};

/// When each event's hook started, and when each command reached the backend.
class Timeline {
 public:
  void started(const std::string& command) {
    std::lock_guard lock(mutex_);
    started_.emplace(command, Clock::now());
  }
  void arrived(const std::string& command) {
    std::lock_guard lock(mutex_);
    arrived_.emplace(command, Clock::now());  // the first arrival counts
  }
  /// Seconds from the hook's start to the arrival; negative when it never came.
  double lateness(const std::string& command) const {
    std::lock_guard lock(mutex_);
    const auto start = started_.find(command);
    const auto end = arrived_.find(command);
    if (start == started_.end() || end == arrived_.end()) return -1;
    return std::chrono::duration<double>(end->second - start->second).count();
  }
  bool allArrived(const std::vector<Event>& events) const {
    std::lock_guard lock(mutex_);
    return std::all_of(events.begin(), events.end(), [&](const Event& e) { return arrived_.count(e.command) != 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> started_;
  std::map<std::string, Clock::time_point> arrived_;
};

class Turn {
 public:
  Turn(const fs::path& root, const RuntimeConnection& connection, std::string context, std::string runtime,
       Timeline& timeline, const talvo::testing::DelayingForwarder& link)
      : root_(root), connection_(connection), context_(std::move(context)), runtime_(std::move(runtime)),
        timeline_(timeline), link_(link), connectionsBefore_(link.connections()) {}

  /// Runs the events' hooks at once, and returns when all have ended.
  void hooks(const std::vector<Event>& events) {
    std::vector<std::thread> running;
    for (const Event& event : events) {
      all_.push_back(event);
      const std::string input = (root_ / ("event-" + std::to_string(all_.size()) + ".json")).string();
      talvo::platform::Json payload = {{"session_id", "bench-" + context_},
                                       {"transcript_path", (root_ / "transcript.jsonl").string()},
                                       {"hook_event_name", event.hook},
                                       {"tool_name", event.tool},
                                       {"tool_input", {{"command", event.command}}}};
      std::ofstream(input) << talvo::platform::dumpJson(payload);
      running.emplace_back([this, input, event] {
        timeline_.started(event.command);
        const auto sample =
            talvo::bench::runOnce({runtime_, "hook", connection_.file(), context_}, input);
        std::lock_guard lock(mutex_);
        hookSeconds_.push_back(sample.seconds);
        if (sample.status != 0) ++failures_;
      });
    }
    for (auto& thread : running) thread.join();
  }
  void hook(const Event& event) { hooks({event}); }

  /// Waits up to a minute for every event, then prints the turn's line;
  /// true when it met the targets.
  bool report(const char* name, int run) {
    const auto deadline = Clock::now() + 60s;
    while (!timeline_.allArrived(all_) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    std::vector<double> late;
    std::size_t missing = 0;
    for (const Event& event : all_) {
      const double seconds = timeline_.lateness(event.command);
      if (seconds < 0) {
        ++missing;
      } else {
        late.push_back(seconds);
      }
    }
    const double stop = timeline_.lateness(all_.back().command);
    const double worst = late.empty() ? -1 : *std::max_element(late.begin(), late.end());
    const double median = talvo::bench::median(late);
    const double hookMedian = talvo::bench::median(hookSeconds_);
    const bool met = missing == 0 && failures_ == 0 && stop >= 0 && stop <= 2.0 && worst <= 3.0;
    std::printf("%-9s run %d: %2zu events, Stop %.2f s late, worst %.2f s, median %.2f s, hook median %.1f ms, "
                "%zu connections%s%s\n",
                name, run, all_.size(), stop, worst, median, hookMedian * 1e3,
                link_.connections() - connectionsBefore_, missing ? " (some never arrived)" : "",
                met ? "" : "  MISSED");
    return met;
  }

 private:
  fs::path root_;
  const RuntimeConnection& connection_;
  std::string context_;
  std::string runtime_;
  Timeline& timeline_;
  const talvo::testing::DelayingForwarder& link_;
  std::size_t connectionsBefore_;
  std::vector<Event> all_;
  std::mutex mutex_;
  std::vector<double> hookSeconds_;
  int failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string runtime = argc > 2 ? argv[2] : TALVO_RUNTIME_BINARY;

  std::string pattern = (fs::temp_directory_path() / "talvo-pace-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  makeCertificates(root);
  // The hooks and their posters trust the throwaway authority.
  ::setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);

  Timeline timeline;
  talvo::testing::FakeBackend backend;
  backend.answer("POST", progressPath, {});
  backend.observeRequests([&](const talvo::testing::RecordedRequest& request) {
    if (request.path != progressPath) return;
    try {
      timeline.arrived(talvo::platform::parseJson(request.body).value("tool_input_summary", ""));
    } catch (const std::exception&) {
    }
  });
  const talvo::testing::SequencingFront front(backend.port());
  const talvo::testing::TLSTerminator tls(front.port(), (root / "server.pem").string(), (root / "server.key").string());
  const talvo::testing::DelayingForwarder distance(tls.port(), 150ms);
  const std::string url = "https://127.0.0.1:" + distance.url().substr(distance.url().rfind(':') + 1);

  std::vector<std::string> contexts;
  for (int run = 1; run <= runs; ++run) {
    contexts.push_back("bursts-" + std::to_string(run));
    contexts.push_back("parallel-" + std::to_string(run));
  }
  const RuntimeConnection connection = talvo::bench::benchAccount(root / "account", url, contexts, runtime);

  bool met = true;
  for (int run = 1; run <= runs; ++run) {
    {
      const std::string context = "bursts-" + std::to_string(run);
      Turn turn(root, connection, context, runtime, timeline, distance);
      turn.hook({"UserPromptSubmit", "", context + " prompt"});
      for (int burst = 1; burst <= 8; ++burst) {
        if (burst > 1) std::this_thread::sleep_for(2s);
        for (int call = 1; call <= 3; ++call) {
          const std::string name = context + " burst " + std::to_string(burst) + " call " + std::to_string(call);
          turn.hook({"PreToolUse", "Bash", name});
          turn.hook({"PostToolUse", "Bash", name + " done"});
        }
      }
      turn.hook({"Stop", "", context + " end of turn"});
      met = turn.report("bursts", run) && met;
    }
    {
      const std::string context = "parallel-" + std::to_string(run);
      Turn turn(root, connection, context, runtime, timeline, distance);
      turn.hook({"UserPromptSubmit", "", context + " prompt"});
      std::vector<Event> reads, done;
      for (int read = 1; read <= 4; ++read) {
        const std::string name = context + " read " + std::to_string(read);
        reads.push_back({"PreToolUse", "Read", name});
        done.push_back({"PostToolUse", "Read", name + " done"});
      }
      turn.hooks(reads);
      turn.hooks(done);
      turn.hook({"Stop", "", context + " end of turn"});
      met = turn.report("parallel", run) && met;
    }
  }
  std::printf("connections to the backend: %zu\n", distance.connections());

  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(connection.socketDirectory(), ignored);
  return met ? 0 : 1;
}
