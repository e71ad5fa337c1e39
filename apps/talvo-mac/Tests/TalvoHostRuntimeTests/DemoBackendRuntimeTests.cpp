// The demo backend program read with the runtime's own readers: the health
// report with its supervision policy, no context commands, and the reports
// the runtime posts are taken.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TalvoHostRuntime/Commands/RuntimeCommandsState.h"
#include "TalvoHostRuntime/Supervision/RuntimeHealth.h"
#include "TalvoHostRuntime/System/RuntimeEvents.h"
#include "TalvoPlatform/Json.h"

extern char** environ;

namespace talvo::runtime {
namespace {

namespace fs = std::filesystem;

class DemoBackendRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("talvo-demo-runtime-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
    const std::string program = std::string(TALVO_TESTING_BIN_DIR) + "/talvo-demo-backend";
    const std::string urlFile = (directory_ / "url").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--url-file"),
                            const_cast<char*>(urlFile.c_str())};
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 1000 && !fs::exists(urlFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(urlFile);
    std::string url;
    ASSERT_TRUE(std::getline(in, url));
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    fs::remove_all(directory_);
  }

  /// A call with every header of the demo's connection.
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    httplib::Client client("127.0.0.1", port_);
    const httplib::Headers headers{{"X-Talvo-User-Id", "demo-user"}, {"X-Talvo-Auth-Token", "demo-token"}};
    if (method == "GET") return client.Get(path.c_str(), headers);
    return client.Post(path.c_str(), headers, body, "application/json");
  }

  /// The context's row in the health report; null when it is not listed.
  platform::Json row(const std::string& name) {
    auto health = call("GET", "/api/v1/contexts/health");
    if (!health || health->status != 200) return nullptr;
    const platform::Json report = platform::parseJson(health->body);
    for (const auto& entry : report["contexts"])
      if (entry["name"] == name) return entry;
    return nullptr;
  }

  std::string state(const std::string& name) {
    const platform::Json entry = row(name);
    return entry.is_null() ? "(not listed)" : entry.value("state", "");
  }

  /// Waits in real time for the context's state (the backend judges silence on its own clock).
  bool reaches(const std::string& name, const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (state(name) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state(name) == wanted;
  }

  /// More arguments of the backend, set before SetUp.
  std::vector<std::string> arguments_;
  fs::path directory_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST_F(DemoBackendRuntime, AnswersTheRuntimesCallsInItsShapes) {
  auto health = call("GET", "/api/v1/contexts/health");
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200);
  const RuntimeHealthReport report = RuntimeHealthReport::fromJson(platform::parseJson(health->body));
  ASSERT_EQ(report.contexts.size(), 4u);
  EXPECT_EQ(report.entry("infra")->state, "stuck");
  // Supervision is off: the demo's contexts are not this computer's to restart.
  EXPECT_FALSE(report.settings.enabled);

  auto commands = call("GET", "/api/v1/contexts/commands?host_id=HOST-1");
  ASSERT_TRUE(commands);
  EXPECT_TRUE(RuntimeContextCommand::pending(commands->body).empty());

  for (const char* path : {"/api/v1/context_supervisor/actions", "/api/v1/announce", "/api/v1/events/slow_agent_progress",
                           "/api/v1/events", "/api/v1/contexts/commands/c-1/result"}) {
    SCOPED_TRACE(path);
    auto posted = call("POST", path);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
  }
  httplib::Client anonymous("127.0.0.1", port_);
  auto refused = anonymous.Get("/api/v1/contexts/commands");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(DemoBackendRuntime, AContextThisComputerStartedJoinsTheList) {
  const auto listed = [&] {
    auto health = call("GET", "/api/v1/contexts/health");
    std::vector<std::pair<std::string, std::string>> names;
    if (!health || health->status != 200) return names;
    for (const auto& entry : RuntimeHealthReport::fromJson(platform::parseJson(health->body)).contexts) {
      names.emplace_back(entry.name, entry.state);
    }
    return names;
  };
  struct Start {
    std::string context;
    std::optional<std::string> error;
  };
  // A failed start lists nothing; a started one is listed live, and a start of
  // a listed context makes it live again.
  for (const Start& start : {Start{"scratch", "Missing runtime tool: /x/talvo-channel."}, Start{"scratch", std::nullopt},
                             Start{"infra", std::nullopt}, Start{"scratch", std::nullopt}}) {
    auto posted = call("POST", std::string(RuntimeEvents::path),
                       platform::dumpJson(RuntimeEvents::contextStart(start.context, start.error)));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
  }
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{
                          {"talvo", "live"}, {"docs", "busy"}, {"infra", "live"}, {"research", "limited"}, {"scratch", "live"}}));
}

}  // namespace
}  // namespace talvo::runtime

namespace talvo::runtime {
namespace {

TEST_F(DemoBackendRuntime, TheChannelOfTheRunThatPolledLastStopsItsContext) {
  const auto poll = [&](const std::string& context, const std::string& instance) {
    auto answer = call("GET", "/api/v1/contexts/" + context + "/channel/poll?instance=" + instance);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  };
  const auto stop = [&](const std::string& context, const std::string& instance) {
    auto answer = call("POST", "/api/v1/contexts/" + context + "/channel/stop",
                       platform::dumpJson(platform::Json{{"instance", instance}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  };
  poll("scratch", "run-1");
  EXPECT_EQ(state("scratch"), "live");
  // A restart: the new run polls before the old one's stop arrives.
  poll("scratch", "run-2");
  stop("scratch", "run-1");
  EXPECT_EQ(state("scratch"), "live");
  stop("scratch", "run-2");
  EXPECT_EQ(row("scratch"), (platform::Json{{"name", "scratch"}, {"live", false}, {"state", "offline"},
                                            {"context_tokens", 0}, {"context_window", 200000}, {"type", "scratch"},
                                            {"claimed", 0}, {"poll_stale", true}}));
  poll("scratch", "run-3");
  EXPECT_EQ(state("scratch"), "live");
  EXPECT_FALSE(row("scratch")["poll_stale"].get<bool>());

  // A context only reported started names no run: any stop of its channel counts.
  ASSERT_TRUE(call("POST", std::string(RuntimeEvents::path),
                   platform::dumpJson(RuntimeEvents::contextStart("fresh", std::nullopt))));
  EXPECT_EQ(state("fresh"), "live");
  stop("fresh", "run-9");
  EXPECT_EQ(state("fresh"), "offline");
  // The demo's own contexts have no channel here.
  stop("docs", "run-1");
  EXPECT_EQ(state("docs"), "busy");
}

class DemoBackendChannel : public DemoBackendRuntime {
 protected:
  DemoBackendChannel() { arguments_ = {"--poll-stale-ms", "2000"}; }

  /// The channel stand-in as a tmux context's MCP server, polling this backend;
  /// `input` is the write end of its standard input.
  pid_t startChannel(const std::string& context, int& input) {
    int pipeline[2];
    EXPECT_EQ(::pipe2(pipeline, O_CLOEXEC), 0);
    const std::string program = std::string(TALVO_TESTING_BIN_DIR) + "/talvo-channel-standin";
    std::vector<std::string> environment{"TALVO_BACKEND_URL=http://127.0.0.1:" + std::to_string(port_),
                                         "TALVO_USER_ID=demo-user", "TALVO_AUTH_TOKEN=demo-token",
                                         "TALVO_CONTEXT=" + context,
                                         "TALVO_CHANNEL_HEARTBEAT_FILE=" + (directory_ / "heartbeat").string(),
                                         "TALVO_CHANNEL_STANDIN_BACKEND_POLL_MS=100"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--context"),
                            const_cast<char*>(context.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeline[0], STDIN_FILENO);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeline[0]);
    input = pipeline[1];
    return pid;
  }
};

TEST_F(DemoBackendChannel, AContextIsLiveWhileItsChannelPollsAndOfflineOnceItStopsOrFallsSilent) {
  int input = -1;
  pid_t channel = startChannel("scratch", input);
  ASSERT_TRUE(reaches("scratch", "live"));
  // Claude Code ends its channel by closing its input: the channel says so.
  ::close(input);
  int status = 0;
  ASSERT_EQ(::waitpid(channel, &status, 0), channel);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(reaches("scratch", "offline"));
  EXPECT_TRUE(row("scratch")["poll_stale"].get<bool>());

  channel = startChannel("scratch", input);
  ASSERT_TRUE(reaches("scratch", "live"));
  // Killed, it says nothing: its silence does.
  ::kill(channel, SIGKILL);
  ASSERT_EQ(::waitpid(channel, &status, 0), channel);
  ::close(input);
  ASSERT_TRUE(reaches("scratch", "offline"));
  EXPECT_EQ(state("docs"), "busy");
}

}  // namespace
}  // namespace talvo::runtime
