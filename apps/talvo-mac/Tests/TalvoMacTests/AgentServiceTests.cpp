#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/PlatformError.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using runtime::RuntimeCommand;
using runtime::RuntimeResult;

std::string execStartOf(const std::string& unit) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) == 0) return line.substr(10);
  }
  return {};
}

/// The sentence registerService() fails with; empty when it succeeds.
std::string registerFailure(AgentService& service) {
  try {
    service.registerService();
  } catch (const PlatformError& error) {
    return error.what();
  }
  return {};
}

TEST(SystemdAgentServiceUnit, QuotesAndEscapesTheRuntimePath) {
  const struct {
    const char* path;
    const char* execStart;
  } cases[] = {
      {"/opt/talvo/lib/talvo/runtime/TalvoRuntime", R"("/opt/talvo/lib/talvo/runtime/TalvoRuntime" supervise)"},
      {"/home/me/My Apps/TalvoRuntime", R"("/home/me/My Apps/TalvoRuntime" supervise)"},
      {"/home/me/100%/TalvoRuntime", R"("/home/me/100%%/TalvoRuntime" supervise)"},
      {"/home/me/$HOME/TalvoRuntime", R"("/home/me/$$HOME/TalvoRuntime" supervise)"},
      {R"(/home/me/a"b\c/TalvoRuntime)", R"("/home/me/a\"b\\c/TalvoRuntime" supervise)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execStartOf(SystemdAgentService::unitText(c.path)), c.execStart) << c.path;
  }
  const std::string unit = SystemdAgentService::unitText("/x/TalvoRuntime");
  EXPECT_THAT(unit, ::testing::HasSubstr("KillMode=process\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("Restart=on-failure\n"));
  EXPECT_THROW(SystemdAgentService::unitText("/x\nExecStartPre=/bin/evil/TalvoRuntime"), PlatformError);
}

TEST(SystemdAgentServiceUnit, CarriesTheNetworkVariablesThatAreSet) {
  const std::map<std::string, std::string> set{
      {"https_proxy", "http://user:100%25@proxy.example:3128"},
      {"no_proxy", "localhost,.internal"},
      {"ALL_PROXY", R"(odd"quote\back)"},
      {"HTTP_PROXY", "http://not-carried.example"},
      {"SSL_CERT_FILE", "/etc/corp/intercept.pem"},
  };
  const std::string unit = SystemdAgentService::unitText("/x/TalvoRuntime", [&](const std::string& name) {
    const auto found = set.find(name);
    return found == set.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
  std::vector<std::string> environment;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Environment=", 0) == 0) environment.push_back(line);
  }
  EXPECT_EQ(environment, (std::vector<std::string>{
                             R"(Environment="ALL_PROXY=odd\"quote\\back")",
                             R"(Environment="SSL_CERT_FILE=/etc/corp/intercept.pem")",
                             R"(Environment="https_proxy=http://user:100%%25@proxy.example:3128")",
                             R"(Environment="no_proxy=localhost,.internal")",
                         }));
  // Under [Service], after the command.
  EXPECT_LT(unit.find("ExecStart="), unit.find("Environment="));
  EXPECT_LT(unit.find("Environment="), unit.find("[Install]"));

  // Nothing set: no line.
  EXPECT_EQ(SystemdAgentService::unitText("/x/TalvoRuntime",
                                          [](const std::string&) -> std::optional<std::string> { return std::nullopt; })
                .find("Environment="),
            std::string::npos);
}

class SystemdAgentServiceTest : public testing::AppTest {
 protected:
  std::vector<std::vector<std::string>> calls;
  std::map<std::string, RuntimeResult> answers;  // by first argument after --user

  runtime::RuntimeRunner runner() {
    return [this](const RuntimeCommand& command, std::chrono::duration<double>) {
      calls.push_back(command.arguments);
      EXPECT_EQ(command.executable, "/usr/bin/systemctl");
      EXPECT_EQ(command.environment.at("XDG_RUNTIME_DIR"), profile.runtimeDir().string());
      const auto it = answers.find(command.arguments.at(1));
      return it == answers.end() ? RuntimeResult{0, ""} : it->second;
    };
  }
};

TEST_F(SystemdAgentServiceTest, StatusFromIsEnabled) {
  const struct {
    RuntimeResult answer;
    bool managerRuns;
    ServiceStatus status;
  } cases[] = {
      {{0, "enabled"}, true, ServiceStatus::enabled},
      {{1, "disabled"}, true, ServiceStatus::notRegistered},
      {{1, "Failed to get unit file state for io.talvo.mac.runtime.service: No such file or directory"}, true,
       ServiceStatus::notRegistered},
      {{1, "Failed to connect to bus: No medium found"}, false, ServiceStatus::notFound},
      {{1, "$DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined"}, false, ServiceStatus::notFound},
      {{1, "Failed to get unit file state: Process org.freedesktop.systemd1 exited with status 1"}, false,
       ServiceStatus::notFound},
  };
  for (const auto& c : cases) {
    answers["is-enabled"] = c.answer;
    SystemdAgentService service("/x/TalvoRuntime", runner(), [&] { return c.managerRuns; });
    EXPECT_EQ(service.status(), c.status) << c.answer.output;
  }
}

TEST_F(SystemdAgentServiceTest, RegisterWritesTheUnitThenEnablesIt) {
  SystemdAgentService service("/opt/talvo/TalvoRuntime", runner());
  service.registerService();
  const fs::path unit = profile.configHome() / "systemd/user/io.talvo.mac.runtime.service";
  EXPECT_EQ(SystemdAgentService::unitPath(), unit);
  std::ifstream file(unit);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(execStartOf(text.str()), R"("/opt/talvo/TalvoRuntime" supervise)");
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"--user", "daemon-reload"}, {"--user", "enable", "--now", "io.talvo.mac.runtime.service"}}));

  calls.clear();
  kit::testing::runTask(service.unregisterService());
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"--user", "disable", "--now", "io.talvo.mac.runtime.service"}, {"--user", "daemon-reload"}}));
}

TEST_F(SystemdAgentServiceTest, ARefusalCarriesSystemctlsWordsAndNoUserManagerItsOwnSentence) {
  const std::string reloadRefused = "Reload daemon failed: Process org.freedesktop.systemd1 exited with status 1";
  const struct {
    const char* step;
    RuntimeResult answer;
    bool managerRuns;
    std::string message;
  } cases[] = {
      {"enable", {1, "Failed to enable unit: Unit file io.talvo.mac.runtime.service is masked."}, true,
       "Failed to enable unit: Unit file io.talvo.mac.runtime.service is masked."},
      {"enable", {1, "Failed to connect to bus: No medium found"}, false,
       "systemd is not running for this user, so recovery stops when Talvo quits."},
      // A session bus without a user manager: whatever systemctl says, the manager is asked.
      {"daemon-reload", {1, reloadRefused}, false,
       "systemd is not running for this user, so recovery stops when Talvo quits."},
      {"daemon-reload", {1, reloadRefused}, true, reloadRefused},
  };
  for (const auto& c : cases) {
    answers.clear();
    answers[c.step] = c.answer;
    SystemdAgentService service("/opt/talvo/TalvoRuntime", runner(), [&] { return c.managerRuns; });
    EXPECT_EQ(registerFailure(service), c.message) << c.step;
  }
}

TEST_F(SystemdAgentServiceTest, TheUserManagerRunsWhenItsPrivateSocketAnswers) {
  const fs::path socketPath = profile.runtimeDir() / "systemd" / "private";
  EXPECT_FALSE(SystemdAgentService::userManagerRuns());
  fs::create_directories(socketPath.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(SystemdAgentService::userManagerRuns());
  ::close(listener);
  // A socket left behind by a manager that ended.
  EXPECT_FALSE(SystemdAgentService::userManagerRuns());
  fs::remove_all(socketPath.parent_path());
}

// The live runner against a stand-in systemctl: real processes, real unit file.
class SystemdAgentServiceStandInTest : public testing::AppTest {
 protected:
  fs::path dir = profile.root() / "systemctl";
  fs::path script = dir / "systemctl";
  fs::path log = dir / "calls";

  void SetUp() override {
    fs::create_directories(dir);
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"$*\" >> '" << log.string() << "'\n"
                             "[ -f '" << dir.string() << "/answer' ] && cat '" << dir.string() << "/answer'\n"
                             "[ -f '" << dir.string() << "/status' ] && exit \"$(cat '" << dir.string() << "/status')\"\n"
                             "exit 0\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  void answer(int status, const std::string& text) {
    std::ofstream(dir / "status") << status;
    std::ofstream(dir / "answer") << text << "\n";
  }

  runtime::RuntimeRunner runner() {
    return [live = runtime::RuntimeProcess::liveRunner(), script = script.string()](RuntimeCommand command,
                                                                                  std::chrono::duration<double> timeout) {
      command.executable = script;
      return live(command, timeout);
    };
  }

  std::string calls() const {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

TEST_F(SystemdAgentServiceStandInTest, RegistersAnyInstallPathInOrder) {
  const std::string runtime = R"(/home/me/it's "quoted" \ 100% $HOME/TalvoRuntime)";
  SystemdAgentService service(runtime, runner());
  service.registerService();
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable --now io.talvo.mac.runtime.service\n");

  std::ifstream file(SystemdAgentService::unitPath());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(execStartOf(text.str()), R"("/home/me/it's \"quoted\" \\ 100%% $$HOME/TalvoRuntime" supervise)");
  EXPECT_THAT(text.str(), ::testing::HasSubstr("WantedBy=default.target\n"));
  EXPECT_EQ(fs::status(SystemdAgentService::unitPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SystemdAgentServiceStandInTest, WithoutAUserManagerStatusIsNotFoundAndRegisterSaysWhy) {
  answer(1, "Failed to connect to bus: No medium found");
  SystemdAgentService service("/opt/talvo/TalvoRuntime", runner());
  EXPECT_EQ(service.status(), ServiceStatus::notFound);
  EXPECT_EQ(registerFailure(service), SystemdAgentService::noUserManager);
  EXPECT_EQ(calls(), "--user is-enabled io.talvo.mac.runtime.service\n--user daemon-reload\n");
}

TEST_F(SystemdAgentServiceTest, NoSystemctlAtAllMeansNoUserManager) {
  SystemdAgentService service("/opt/talvo/TalvoRuntime", [](const RuntimeCommand&, std::chrono::duration<double>) -> RuntimeResult {
    throw std::system_error(ENOENT, std::generic_category(), "systemctl");
  });
  EXPECT_EQ(service.status(), ServiceStatus::notFound);
  EXPECT_EQ(registerFailure(service), SystemdAgentService::noUserManager);
}

}  // namespace
}  // namespace talvo::mac
