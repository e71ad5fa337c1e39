// The demo backend program read with the runtime's own readers: the health
// report with its supervision policy, no context commands, and the reports
// the runtime posts are taken.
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
                            const_cast<char*>(urlFile.c_str()), nullptr};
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
