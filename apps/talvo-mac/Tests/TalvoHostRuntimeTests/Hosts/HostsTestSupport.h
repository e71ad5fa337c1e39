#pragma once
// A private account with the channel stand-in installed as the runtime's
// talvo-channel, the real "TalvoRuntime launch" that turns into it, and
// seams for the sign-in query, the backend and time.
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../SettingsTestSupport.h"
#include "BundledRuntimeTestAccess.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Hosts/HeadlessHost.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"

namespace talvo::runtime::hoststest {

using Json = platform::Json;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;

inline std::string testingProgram(const std::string& name) { return std::string(TALVO_TESTING_BIN_DIR) + "/" + name; }

/// Virtual time that lets a little real time pass on every sleep, so that a
/// real child process makes progress while a wait of a minute runs in a
/// fraction of a second.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds realStep = 5ms,
                         platform::TimePoint start = std::chrono::system_clock::now())
      : realStep_(realStep), now_(start), monotonic_(std::chrono::steady_clock::now()) {}
  platform::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  platform::MonotonicPoint monotonicNow() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(duration, realStep_));
    // Virtual time stands still until the child has got as far as the test
    // needs, however slowly a loaded machine runs it (within a real limit).
    if (holdUntil && !holdUntil() && std::chrono::steady_clock::now() < holdLimit_) return true;
    std::lock_guard lock(mutex_);
    ++sleeps;
    if (duration > 0ns) {
      now_ += std::chrono::duration_cast<platform::TimePoint::duration>(duration);
      monotonic_ += duration;
    }
    return true;
  }
  int sleeps = 0;
  std::function<bool()> holdUntil;

 private:
  std::chrono::milliseconds realStep_;
  std::chrono::steady_clock::time_point holdLimit_ = std::chrono::steady_clock::now() + 20s;
  mutable std::mutex mutex_;
  platform::TimePoint now_;
  platform::MonotonicPoint monotonic_;
};

/// The system's time shifted by a fixed offset; sleeps are real, so waits
/// for a real child process keep their full length in real time.
class OffsetClock final : public platform::Clock {
 public:
  explicit OffsetClock(std::chrono::nanoseconds offset) : offset_(offset) {}
  platform::TimePoint now() const override {
    return system_.now() + std::chrono::duration_cast<platform::TimePoint::duration>(offset_);
  }
  platform::MonotonicPoint monotonicNow() const override { return system_.monotonicNow(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    return system_.sleepFor(duration, stop);
  }

 private:
  std::chrono::nanoseconds offset_;
  platform::SystemClock system_;
};

/// `claude … auth status --json`, whatever options come before the subcommand.
inline bool isAuthStatusQuery(const RuntimeCommand& command) {
  const std::vector<std::string> tail{"auth", "status", "--json"};
  return command.arguments.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), command.arguments.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

/// Answers the runner seam: `claude auth status --json` by `signedIn`, every
/// other command with status 1; every command is recorded.
struct FakeRunner {
  std::vector<RuntimeCommand> commands;
  bool signedIn = true;
  std::function<RuntimeResult(const RuntimeCommand&)> answer;

  RuntimeRunner runner() {
    return [this](const RuntimeCommand& command, std::chrono::duration<double>) {
      commands.push_back(command);
      if (answer) return answer(command);
      if (isAuthStatusQuery(command)) {
        return signedIn ? RuntimeResult{0, R"({"loggedIn":true})"} : RuntimeResult{1, R"({"loggedIn":false})"};
      }
      return RuntimeResult{1, ""};
    };
  }
  int authQueries() const {
    int count = 0;
    for (const auto& command : commands) count += isAuthStatusQuery(command);
    return count;
  }
};

/// Records the backend posts of the sign-in reporter and answers 200; sends
/// requests to the loopback control endpoints for real.
struct RecordingBackend {
  std::mutex mutex;
  std::vector<HTTPRequest> requests;
  HTTPSend send() {
    return [this](const HTTPRequest& request) {
      if (request.url.starts_with("http://127.0.0.1:")) return sendHTTP(request);
      std::lock_guard lock(mutex);
      requests.push_back(request);
      return HTTPResponse{200, {}, "{}"};
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

/// Polls in real time until the predicate holds or the time is up.
inline bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

inline bool processExists(pid_t pid) {
  const auto arguments = HeadlessHost::arguments(pid);
  return ::kill(pid, 0) == 0 && arguments && !arguments->empty();
}

class HostFixture {
 public:
  HostFixture() {
    namespace fs = std::filesystem;
    const fs::path root = directory.path();
    runtimeDirectory = (root / "runtime").string();
    fs::create_directories(runtimeDirectory);
    fs::create_directories(root / "home");
    fs::create_directories(root / "launch");
    fs::create_symlink(testingProgram("talvo-channel-standin"), fs::path(runtimeDirectory) / "talvo-channel");
    fs::create_symlink(testingProgram("claude-standin"), root / "claude");
    fs::create_symlink("/usr/bin/tmux", fs::path(runtimeDirectory) / "tmux");
    // Wraps the real "TalvoRuntime launch <connection.json> <name>": records
    // the process ID (kept through both replacements) and adds the stand-in's
    // scenario variables, which the launch passes on to the channel program.
    writeFile(fs::path(runtimeDirectory) / "TalvoRuntime",
              "#!/bin/sh\n"
              "[ \"$1\" = launch ] || exit 64\n"
              "echo $$ >> " + RuntimeCommand::quote((root / "launches").string()) + "\n"
              ". " + RuntimeCommand::quote((root / "launch").string()) + "/\"$3\".env || exit 65\n"
              "exec " + RuntimeCommand::quote(TALVO_RUNTIME_BINARY) + " \"$@\"\n",
              0700);
    connection = RuntimeConnection("https://api.talvo.example", "user-42",
                                   {{"Authorization", "Bearer account"}, {"X-Talvo-Auth-Token", "token-1"}},
                                   runtimeDirectory, (root / "state").string(), (root / "claude").string(),
                                   RuntimePermission::automatic, (root / "home").string());
    // The launch reads the connection file.
    connection.save();
  }

  ~HostFixture() {
    for (pid_t pid : launched()) killHost(pid);
    for (pid_t pid : others) killHost(pid);
    for (auto& runtime : runtimes) runtime->authReporter().flush();
    std::error_code ignored;
    std::filesystem::remove_all(connection.socketDirectory(), ignored);
  }

  HostFixture(const HostFixture&) = delete;
  HostFixture& operator=(const HostFixture&) = delete;

  /// A BundledRuntime over this account with the given clock.
  BundledRuntime& runtime(std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared()) {
    runtimes.push_back(std::make_unique<BundledRuntime>(connection, nullptr, runner.runner(), backend.send(), clock));
    return *runtimes.back();
  }

  RuntimeContext headless(const std::string& name) const {
    return RuntimeContext(name, RuntimeFiles::freePort(), "", "", "", RuntimeHostKind::headless);
  }

  /// The stand-in's scenario variables for the next launch of the context.
  void prepareLaunch(const RuntimeContext& context, const std::map<std::string, std::string>& scenario = {}) {
    std::string lines = ":\n";
    for (const auto& [name, value] : scenario) lines += "export " + name + "=" + RuntimeCommand::quote(value) + "\n";
    writeFile(directory.path() / "launch" / (context.name + ".env"), lines);
  }

  /// Starts a host for the context the way a start does, but without waiting.
  pid_t launch(const RuntimeContext& context) {
    context.generate(connection);
    return HeadlessHost::spawnDetached(connection.helper(), {"launch", connection.file(), context.name},
                                       connection.environment(), context.headlessLog(connection));
  }

  /// Process IDs of every launch so far.
  std::vector<pid_t> launched() const {
    std::vector<pid_t> pids;
    std::istringstream lines(readFile(directory.path() / "launches"));
    for (pid_t pid; lines >> pid;) pids.push_back(pid);
    return pids;
  }

  std::string file(const RuntimeContext& context, const std::string& name) const {
    return (std::filesystem::path(context.directory(connection)) / name).string();
  }

  /// A process whose arguments and environment are the given ones (python
  /// sleeping, with the arguments after its script).
  pid_t fakeProcess(const std::vector<std::string>& arguments, const RuntimeEnvironment& environment = {}) {
    std::vector<std::string> all{"-c", "import time; time.sleep(60)"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const pid_t pid = HeadlessHost::spawnDetached("/usr/bin/python3", all, environment,
                                                  (directory.path() / "fake-process.log").string());
    others.push_back(pid);
    // Right after the spawn the child may still be in exec: its argument list
    // reads empty (or as this process's) until the new program is set up.
    std::vector<std::string> expected{"/usr/bin/python3"};
    expected.insert(expected.end(), all.begin(), all.end());
    if (!eventually([&] { return HeadlessHost::arguments(pid) == expected; }, 20s)) {
      ADD_FAILURE() << "the fake process " << pid << " never showed its arguments";
    }
    return pid;
  }

  static void killHost(pid_t pid) {
    if (!processExists(pid)) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Until it is reaped: a dying process has no arguments any more but
    // still runs its exit for a moment, and only then turns zombie.
    eventually([&] { return ::kill(pid, 0) != 0; }, 10s);
  }

  testsupport::TemporaryDirectory directory;
  std::string runtimeDirectory;
  RuntimeConnection connection;
  FakeRunner runner;
  RecordingBackend backend;
  std::vector<pid_t> others;
  std::vector<std::unique_ptr<BundledRuntime>> runtimes;
};

}  // namespace talvo::runtime::hoststest
