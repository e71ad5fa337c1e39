#include <filesystem>
#include <fstream>
#include <sstream>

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
    ServiceStatus status;
  } cases[] = {
      {{0, "enabled"}, ServiceStatus::enabled},
      {{1, "disabled"}, ServiceStatus::notRegistered},
      {{1, "Failed to get unit file state for io.talvo.mac.runtime.service: No such file or directory"},
       ServiceStatus::notRegistered},
      {{1, "Failed to connect to bus: No medium found"}, ServiceStatus::notFound},
      {{1, "$DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined"}, ServiceStatus::notFound},
  };
  for (const auto& c : cases) {
    answers["is-enabled"] = c.answer;
    SystemdAgentService service("/x/TalvoRuntime", runner());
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

TEST_F(SystemdAgentServiceTest, ARefusalCarriesSystemctlsWords) {
  answers["enable"] = {1, "Failed to connect to bus: No medium found"};
  SystemdAgentService service("/opt/talvo/TalvoRuntime", runner());
  try {
    service.registerService();
    FAIL() << "register succeeded";
  } catch (const PlatformError& error) {
    EXPECT_STREQ(error.what(), "Failed to connect to bus: No medium found");
  }
}

}  // namespace
}  // namespace talvo::mac
