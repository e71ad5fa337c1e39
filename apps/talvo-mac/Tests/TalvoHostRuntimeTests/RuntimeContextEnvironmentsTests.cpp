#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TestSupport.h"

namespace talvo::runtime {
namespace {

RuntimeConnection connection(RuntimeHeaders headers = {{"Authorization", "Bearer abc"},
                                                       {"X-Talvo-Auth-Token", "tok"}}) {
  return RuntimeConnection("https://api.talvo.example", "user-42", std::move(headers), "/rt", "/state",
                           "/opt/claude/claude", RuntimePermission::automatic, "/home/tester");
}

TEST(RuntimeContextHostFiles, LieDirectlyInTheContextDirectory) {
  const auto conn = connection();
  const RuntimeContext context("main", 4100);
  const std::string directory = "/state/" + conn.accountID() + "/main/";
  EXPECT_EQ(context.headlessLog(conn), directory + "headless.log");
  EXPECT_EQ(context.headlessPIDFile(conn), directory + "headless.pid");
  EXPECT_EQ(context.headlessSecretFile(conn), directory + "headless.secret");
  EXPECT_EQ(context.headlessActivityFile(conn), directory + "activity.json");
  EXPECT_EQ(context.heartbeatFile(conn), directory + "channel-heartbeat");
}

TEST(RuntimeContextEnvironments, LaunchEnvironmentIsTheBasePlusAuthAndContext) {
  const RuntimeContext context("main", 4100);
  const auto conn = connection();
  auto environment = context.launchEnvironment(conn);
  EXPECT_EQ(environment.size(), 12u);
  EXPECT_EQ(environment.at("TALVO_AUTH_HEADER"), "Bearer abc");
  EXPECT_EQ(environment.at("TALVO_AUTH_TOKEN"), "tok");
  EXPECT_EQ(environment.at("TALVO_USER_ID"), "user-42");
  EXPECT_EQ(environment.at("TALVO_CONTEXT"), "main");
  for (const auto& [name, value] : conn.environment()) EXPECT_EQ(environment.at(name), value) << name;

  // Header names match exactly; a missing header is an empty variable, not an absent one.
  environment = context.launchEnvironment(connection({{"authorization", "Bearer abc"}}));
  EXPECT_EQ(environment.size(), 12u);
  EXPECT_EQ(environment.at("TALVO_AUTH_HEADER"), "");
  EXPECT_EQ(environment.at("TALVO_AUTH_TOKEN"), "");
}

TEST(RuntimeContextEnvironments, NetworkVariablesThatAreSetReachEveryChild) {
  const RuntimeContext context("main", 4100);
  const auto conn = connection();
  const test::TemporaryDirectory directory;
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool carried;
  };
  const Case cases[] = {
      {"http_proxy", "http://proxy.example:3128", true},
      {"https_proxy", "http://user:p%40ss@proxy.example:3128", true},
      {"HTTPS_PROXY", "proxy.example:3128", true},
      {"all_proxy", "http://proxy.example", true},
      {"ALL_PROXY", "proxy.example:8080", true},
      {"no_proxy", "localhost,.internal.example", true},
      {"NO_PROXY", "", true},
      {"https_proxy", nullptr, false},
      // Not read by the runtime (CGI's request header), so not handed on either.
      {"HTTP_PROXY", "http://proxy.example:3128", false},
      // The authority of a TLS-intercepting proxy, which the runtime trusts too.
      {"SSL_CERT_FILE", "/etc/corp/intercept.pem", true},
      {"SSL_CERT_DIR", "/etc/corp/certs", true},
      {"CURL_CA_BUNDLE", "/etc/corp/intercept.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    const test::ScopedEnvironment variable(c.name, c.value ? std::optional<std::string>(c.value) : std::nullopt);
    const std::string line = std::string(c.name) + "=" + (c.value ? c.value : "") + "\n";
    for (const auto& environment : {conn.environment(), context.launchEnvironment(conn), context.headlessEnvironment(conn)}) {
      EXPECT_EQ(environment.contains(c.name), c.carried);
      // What the child process itself sees.
      const auto printed = RuntimeProcess::run(RuntimeCommand{"/usr/bin/env", {}, directory.path().string(), environment});
      ASSERT_EQ(printed.status, 0) << printed.output;
      const bool seen = ("\n" + printed.output + "\n").find("\n" + line) != std::string::npos;
      EXPECT_EQ(seen, c.carried) << printed.output;
    }
  }
}

TEST(RuntimeContextEnvironments, ChannelEnvironmentIsBuiltFromNothing) {
  const RuntimeContext context("main", 4100, "", "", "Say \"hi\"\nthen 'bye' \u2014 d\u00e9j\u00e0 vu");
  auto conn = connection();
  const RuntimeEnvironment expected{
      {"TALVO_BACKEND_URL", "https://api.talvo.example"},
      {"TALVO_USER_ID", "user-42"},
      {"TALVO_CONTEXT", "main"},
      {"TALVO_CONTEXT_CHARTER", "Say \"hi\"\nthen 'bye' \u2014 d\u00e9j\u00e0 vu"},
      {"TALVO_CHANNEL_PORT", "4100"},
      {"TALVO_CLAIM_ESCALATIONS", "1"},
      {"TALVO_HARNESS_ROLE", "conversational"},
      {"TALVO_HARNESS_KIND", "talvo-mac"},
      {"TALVO_HARNESS_CAPABILITIES", "context_commands"},
      {"TALVO_CHANNEL_HEARTBEAT_FILE", context.heartbeatFile(conn)},
  };
  EXPECT_EQ(context.channelEnvironment(conn), expected);

  conn.hostID = "";
  auto withHost = expected;
  withHost["TALVO_HOST_ID"] = "";
  EXPECT_EQ(context.channelEnvironment(conn), withHost);
  conn.hostID = "HOST-9";
  withHost["TALVO_HOST_ID"] = "HOST-9";
  EXPECT_EQ(context.channelEnvironment(conn), withHost);
}

TEST(RuntimeContextEnvironments, HeadlessEnvironmentAddsTheHostVariables) {
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  setenv("TMPDIR", "/var/tmp/talvo-test", 1);
  RuntimeContext context("main", 4100, "org/model-1", "", "", RuntimeHostKind::headless);
  auto conn = connection();
  auto environment = context.headlessEnvironment(conn);
  EXPECT_EQ(environment.size(), 26u);
  EXPECT_EQ(environment.at("TMPDIR"), "/var/tmp/talvo-test");
  EXPECT_EQ(environment.at("TALVO_HEADLESS_DIR"), context.directory(conn));
  EXPECT_EQ(environment.at("TALVO_HEADLESS_PORT"), "4100");
  EXPECT_EQ(environment.at("TALVO_HEADLESS_CLAUDE"), "/opt/claude/claude");
  EXPECT_EQ(environment.at("TALVO_HEADLESS_WORKSPACE"), context.workspace(conn));
  EXPECT_EQ(environment.at("TALVO_HEADLESS_ARGS"),
            R"(["--permission-mode","auto","--strict-mcp-config","--setting-sources","project","--model","org/model-1"])");
  EXPECT_EQ(environment.at("TALVO_AUTH_HEADER"), "Bearer abc");
  EXPECT_EQ(environment.at("HOME"), "/home/tester");

  conn.hostID = "HOST-9";
  environment = context.headlessEnvironment(conn);
  EXPECT_EQ(environment.size(), 27u);
  for (const auto& [name, value] : context.channelEnvironment(conn)) EXPECT_EQ(environment.at(name), value) << name;

  unsetenv("TMPDIR");
  EXPECT_EQ(context.headlessEnvironment(conn).at("TMPDIR"), "/tmp");
  if (previous != nullptr) setenv("TMPDIR", saved.c_str(), 1);
}

TEST(RuntimeContextEnvironments, HeadlessEnvironmentFailsOnlyWhenTheArgumentsCannotBeEncoded) {
  RuntimeContext context("main", 4100);
  context.model = std::string("bad\xff", 4);
  EXPECT_ANY_THROW(context.headlessEnvironment(connection()));
}

struct ArgumentsCase {
  RuntimePermission permission;
  bool inherit;
  const char* model;
  const char* effort;
  std::vector<std::string> expected;
};

TEST(RuntimeContextEnvironments, HeadlessArguments) {
  const ArgumentsCase cases[] = {
      {RuntimePermission::automatic, false, "", "",
       {"--permission-mode", "auto", "--strict-mcp-config", "--setting-sources", "project"}},
      {RuntimePermission::bypass, false, "", "",
       {"--permission-mode", "bypassPermissions", "--strict-mcp-config", "--setting-sources", "project"}},
      {RuntimePermission::automatic, true, "", "", {"--permission-mode", "auto", "--setting-sources", "user,project"}},
      {RuntimePermission::bypass, true, "  ", "max",
       {"--permission-mode", "bypassPermissions", "--setting-sources", "user,project", "--model", "  ", "--effort",
        "max"}},
  };
  for (const auto& c : cases) {
    auto conn = connection();
    conn.permission = c.permission;
    RuntimeContext context("main", 1);
    context.inheritUserSettings = c.inherit;
    context.model = c.model;
    context.effort = c.effort;
    EXPECT_EQ(context.headlessArguments(conn), c.expected);
  }
}

}  // namespace
}  // namespace talvo::runtime
