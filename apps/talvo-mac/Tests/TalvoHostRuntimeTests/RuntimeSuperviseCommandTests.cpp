// `TalvoRuntime supervise` and `supervise-once` as real processes against the
// fake backend.
#include <gtest/gtest.h>

#include "BackgroundProcess.h"
#include "CommandLineTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"

namespace talvo::runtime {
namespace {

using clitest::CommandLineAccount;
using clitest::Outcome;
using platform::Json;
using talvo::testing::ScriptedAnswer;

ScriptedAnswer superviseReply(int status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// With no contexts listed and recovery switched off, the health check has nothing to act on. In
// the supervise test this leaves the backend command as the sole reason for the context's record
// to change.
const Json quietHealth = {{"contexts", Json::array()},
                          {"settings",
                           {{"enabled", false},
                            {"offline_restart_minutes", 10},
                            {"stuck_restart_minutes", 10},
                            {"restart_backoff_minutes", 2},
                            {"max_restarts_per_hour", 3}}}};

TEST(RuntimeSuperviseCommand, SuperviseOncePrintsItsTextOrTheFailure) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  account.addContext("notes", RuntimeHostKind::headless, false);

  backend.answer("GET", "/api/v1/contexts/health", superviseReply(200, quietHealth.dump()));
  // The extra argument shows that words after the connection file don't alter the result.
  const Outcome quiet = account.run({"supervise-once", account.file(), "ignored"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output, "No recovery needed.\n");
  EXPECT_EQ(quiet.error, "");

  // Scripting the same route again replaces the first answer, so the second process meets a 503.
  // The failure must go to stderr alone, with exit status 1.
  backend.answer("GET", "/api/v1/contexts/health", superviseReply(503, "{}"));
  const Outcome failed = account.run({"supervise-once", account.file()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.output, "");
  EXPECT_EQ(failed.error, "Supervisor backend is unavailable; leaving sessions alone.\n");
}

TEST(RuntimeSuperviseCommand, SuperviseCarriesOutABackendCommandAtOnce) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext docs = account.addContext("docs", RuntimeHostKind::headless, true);
  const std::string home = account.connection.home;
  const std::string keepAlive = RuntimeKeepAliveConfiguration::file(home);
  RuntimeFiles::directory(std::filesystem::path(keepAlive).parent_path().string());
  // The supervise command line below names no connection. The process gets there through HOME,
  // which leads to this keep-alive file, which in turn names the account's file. The parent
  // directory has to exist before the write.
  RuntimeFiles::write(RuntimeKeepAliveConfiguration{true, account.file()}, keepAlive);

  const Json command = {{"command_id", "k1"},
                        {"context", "docs"},
                        {"action", "delete"},
                        {"skip_wrap_up", false},
                        {"requested_at", platform::formatIso8601(std::chrono::system_clock::now())}};
  backend.answer("GET", "/api/v1/contexts/commands", superviseReply(200, Json{{"commands", {command}}}.dump()));
  backend.answer("POST", "/api/v1/contexts/commands/k1/result", superviseReply(200, "{}"));
  backend.answer("GET", "/api/v1/contexts/health", superviseReply(200, quietHealth.dump()));

  testsupport::BackgroundProcess supervise({TALVO_RUNTIME_BINARY, "supervise", "anything"}, {"HOME=" + home},
                                           (account.root.path() / "supervise.out").string());
  // The health request serves as the sign that the command poll is over. The result is read just
  // below without another wait, so this test relies on a cycle posting command results before it
  // asks for health.
  ASSERT_TRUE(clitest::eventually([&] { return !backend.requests("GET", "/api/v1/contexts/health").empty(); }));
  const auto results = backend.requests("POST", "/api/v1/contexts/commands/k1/result");
  ASSERT_EQ(results.size(), 1u);
  // A "delete" is answered with the message of a stop: the record stays on disk and only its
  // desiredRunning turns false.
  EXPECT_EQ(Json::parse(results[0].body), (Json{{"ok", true}, {"message", "stopped docs."}}));
  EXPECT_FALSE(RuntimeFiles::read<RuntimeContext>(docs.contextFile(account.connection)).desiredRunning);
  EXPECT_TRUE(std::filesystem::exists(docs.contextFile(account.connection))) << "delete runs as stop";
  // The process is ended before its output is read, so the check covers what it wrote over its
  // whole run.
  supervise.stop();
  EXPECT_EQ(clitest::readFile(account.root.path() / "supervise.out"), "") << "supervise writes nothing";
}

}  // namespace
}  // namespace talvo::runtime
