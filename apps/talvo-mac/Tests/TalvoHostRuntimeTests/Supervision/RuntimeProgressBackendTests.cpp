// The hook path over the live transport against the fake backend on loopback.
#include <gtest/gtest.h>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "testing/FakeBackend.h"

namespace talvo::runtime {
namespace {

using platform::Json;

// Runs one PreToolUse payload through report and checks both of its effects, the POST at the
// backend and the state file on disk, then repeats the call against a backend that answers 503.
TEST(RuntimeProgressBackend, HookEventReachesTheBackend) {
  talvo::testing::FakeBackend backend;
  testing::TempDirectory dir;
  const RuntimeConnection connection{backend.url(),
                                     "user-1",
                                     {{"X-Talvo-User-Id", "user-1"}, {"X-Talvo-Auth-Token", "secret"}},
                                     "/opt/talvo/runtime",
                                     dir.file("state"),
                                     "/usr/bin/claude",
                                     RuntimePermission::automatic,
                                     dir.path().string()};
  const RuntimeContext context("work", 4100);
  RuntimeFiles::directory(context.directory(connection));
  const std::string path = "/api/v1/events/slow_agent_progress";
  // A 204 carries no content, so report has to succeed on the status alone, without a body to
  // parse.
  talvo::testing::ScriptedAnswer noContent;
  noContent.status = 204;
  noContent.body = "";
  backend.answer("POST", path, noContent);

  const Json payload = {{"session_id", "s1"},
                        {"transcript_path", dir.file("s1.jsonl")},
                        {"hook_event_name", "PreToolUse"},
                        {"tool_name", "Bash"},
                        {"tool_input", {{"command", "ls -la"}, {"description", "List files"}}}};
  RuntimeProgress::report(payload, connection, context);

  const auto requests = backend.requests("POST", path);
  // Stops the test unless there is exactly one request, since the lines below index requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Talvo-Auth-Token"), "secret");
  EXPECT_EQ(requests[0].header("X-Talvo-User-Id"), "user-1");
  const Json body = platform::parseJson(requests[0].body);
  // The event is derived, not copied: "PreToolUse" becomes phase "pre", the context's name becomes
  // "context", and the Bash command "ls -la" becomes the summary although the input also has a
  // description.
  EXPECT_EQ(body["context"], "work");
  EXPECT_EQ(body["phase"], "pre");
  EXPECT_EQ(body["tool_input_summary"], "ls -la");
  EXPECT_EQ(RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection)).state, "busy");

  // Replaces the scripted 204, so the same payload now meets a failing backend.
  talvo::testing::ScriptedAnswer unavailable;
  unavailable.status = 503;
  backend.answer("POST", path, unavailable);
  // The catch is spelled out because the sentence is checked as well as the type. A return without
  // a throw reaches ADD_FAILURE.
  try {
    RuntimeProgress::report(payload, connection, context);
    ADD_FAILURE() << "a 503 must fail";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "Progress backend is unavailable.");
  }
}

}  // namespace
}  // namespace talvo::runtime
