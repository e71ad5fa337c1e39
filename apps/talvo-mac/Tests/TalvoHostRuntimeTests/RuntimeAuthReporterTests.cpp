#include "TalvoHostRuntime/Commands/RuntimeAuthReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TestSupport.h"
#include "testing/FakeBackend.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
using platform::TimePoint;
using test::TemporaryDirectory;

const TimePoint T0 = *platform::parseIso8601("2026-03-01T12:00:00Z");
const std::string kBusy = "A context command is already in progress. Wait for it to finish.";

// A scripted backend behind the HTTP seam: records each request, answers with
// the current status, and can hold requests until the test lets them go.
class ScriptedBackend {
 public:
  HTTPSend send() {
    return [state = state_](const HTTPRequest& request) {
      std::unique_lock lock(state->mutex);
      state->requests.push_back(request);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released >= state->requests.size(); });
      if (state->transportDown) throw RuntimeTransportError("Could not connect to the server.");
      return HTTPResponse{state->status, {}, "{}"};
    };
  }
  void setStatus(int status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
  }
  void setTransportDown(bool down) {
    std::lock_guard lock(state_->mutex);
    state_->transportDown = down;
  }
  /// From now on requests wait for release().
  void hold() {
    std::lock_guard lock(state_->mutex);
    state_->released = state_->requests.size();
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = static_cast<std::size_t>(-1);
    state_->changed.notify_all();
  }
  void waitForRequests(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, 10s, [&] { return state_->requests.size() >= count; }));
  }
  std::vector<HTTPRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  std::vector<Json> bodies() const {
    std::vector<Json> result;
    for (const auto& request : requests()) result.push_back(platform::parseJson(request.body));
    return result;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HTTPRequest> requests;
    std::size_t released = static_cast<std::size_t>(-1);
    int status = 200;
    bool transportDown = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Saves the connection where a context action leaves it: the context's
/// progress queue posts with the account's connection file.
void saveConnection(const RuntimeConnection& connection) {
  RuntimeFiles::directory(connection.accountDirectory());
  RuntimeFiles::write(connection, connection.file());
}

class RuntimeAuthReporterTest : public ::testing::Test {
 protected:
  RuntimeAuthReporterTest() { saveConnection(connection); }

  RuntimeConnection makeConnection() const {
    return RuntimeConnection("http://127.0.0.1:9/", "user-1", {{"Authorization", "Bearer secret"}, {"X-Talvo-Device", "mac"}},
                             dir / "runtime", dir / "state", "/usr/bin/claude", RuntimePermission::automatic,
                             dir.path().string());
  }
  std::unique_ptr<RuntimeAuthReporter> makeReporter() {
    return std::make_unique<RuntimeAuthReporter>(connection, backend.send(), clock);
  }
  std::string contextFile(const char* name) const {
    return (std::filesystem::path(context.directory(connection)) / name).string();
  }
  void writeReport(const RuntimeAuthReport& report) {
    RuntimeFiles::directory(context.directory(connection));
    RuntimeFiles::write(report, reporter->file(context));
  }
  static void finish(const std::optional<RuntimeAuthReporter::Task>& task) {
    ASSERT_TRUE(task);
    ASSERT_EQ(task->wait_for(10s), std::future_status::ready);
  }

  TemporaryDirectory dir;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(T0);
  ScriptedBackend backend;
  RuntimeConnection connection = makeConnection();
  RuntimeContext context{"main", 41000};
  std::unique_ptr<RuntimeAuthReporter> reporter = makeReporter();
};

Json signedOut(const std::string& message) {
  return Json{{"provider", "claude"}, {"state", "signed_out"}, {"message", message}};
}

TEST_F(RuntimeAuthReporterTest, AReportIsPostedWithTheConnectionsHeadersAndStamped) {
  finish(reporter->enqueue(context, "Claude Code needs you to sign in.", false, T0 + 500ms));

  ASSERT_EQ(backend.requests().size(), 1u);
  const HTTPRequest request = backend.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:9/api/v1/events/slow_agent_progress");
  EXPECT_EQ(request.timeout, 2000ms);
  EXPECT_EQ(request.headers, (HTTPHeaders{{"Authorization", "Bearer secret"},
                                          {"X-Talvo-Device", "mac"},
                                          {"Content-Type", "application/json"}}));
  EXPECT_EQ(platform::parseJson(request.body), (Json{{"context", "main"},
                                                     {"tool_name", ""},
                                                     {"phase", "post"},
                                                     {"description", ""},
                                                     {"tool_input_summary", ""},
                                                     {"ts", "2026-03-01T12:00:00Z"},
                                                     {"auth", signedOut("Claude Code needs you to sign in.")}}));

  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"Claude Code needs you to sign in.", T0 + 500ms, false}));
  const std::string file = test::readFile(reporter->file(context));
  EXPECT_EQ(platform::parseJson(file),
            (Json{{"message", "Claude Code needs you to sign in."}, {"reportedAt", 794'059'200.5}, {"clearing", false}}));
  EXPECT_EQ(test::modeOf(reporter->file(context)), 0600u);
}

TEST_F(RuntimeAuthReporterTest, NothingHappensWithoutAMessageOrAReport) {
  for (bool clear : {false, true}) {
    EXPECT_EQ(reporter->enqueue(context, std::nullopt, clear, T0), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(context.directory(connection)));
  reporter->flush();
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(RuntimeAuthReporterTest, MessagesAreCutToTwoHundredScalars) {
  backend.setStatus(503);  // keep the posts out of the way
  std::string combined;
  for (int i = 0; i < 150; ++i) combined += "e\u0301";  // 150 characters, 300 scalars
  std::string combined200;
  for (int i = 0; i < 100; ++i) combined200 += "e\u0301";
  struct Case {
    std::string message;
    std::string stored;
  } cases[] = {
      {std::string(250, 'm'), std::string(200, 'm')},
      {std::string(200, 'm'), std::string(200, 'm')},
      {combined, combined200},
      {std::string(199, 'm') + "e\u0301", std::string(199, 'm') + "e"},
      {"", ""},
  };
  for (const auto& c : cases) {
    finish(reporter->enqueue(context, c.message, false, T0));
    EXPECT_EQ(reporter->saved(context)->message, c.stored);
  }
}

// What enqueue leaves in the file, from each starting state (the backend is
// down, so no post changes it afterwards).
TEST_F(RuntimeAuthReporterTest, EnqueueChangesTheReportAsItsArgumentsSay) {
  backend.setStatus(500);
  const TimePoint posted = T0 - 1h;
  struct Case {
    const char* name;
    std::optional<RuntimeAuthReport> before;
    std::optional<std::string> message;
    bool clear;
    std::optional<RuntimeAuthReport> after;
  } cases[] = {
      {"new report", std::nullopt, "sign in", false, RuntimeAuthReport{"sign in", std::nullopt, false}},
      {"new report ignores clear", std::nullopt, "sign in", true, RuntimeAuthReport{"sign in", std::nullopt, false}},
      {"replace keeps reportedAt", RuntimeAuthReport{"old", posted, false}, "new", false,
       RuntimeAuthReport{"new", posted, false}},
      {"withdraw", RuntimeAuthReport{"old", posted, false}, std::nullopt, true, RuntimeAuthReport{"old", posted, true}},
      {"only post", RuntimeAuthReport{"old", posted, false}, std::nullopt, false,
       RuntimeAuthReport{"old", posted, false}},
      {"withdraw again", RuntimeAuthReport{"old", posted, true}, std::nullopt, true,
       RuntimeAuthReport{"old", posted, true}},
      {"raise over clearing", RuntimeAuthReport{"old", posted, true}, "again", false,
       RuntimeAuthReport{"again", posted, false}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(reporter->file(context));
    if (c.before) writeReport(*c.before);
    auto task = reporter->enqueue(context, c.message, c.clear, T0);
    EXPECT_TRUE(task) << c.name;
    reporter->flush();
    EXPECT_EQ(reporter->saved(context), c.after) << c.name;
  }
}

TEST_F(RuntimeAuthReporterTest, AStandingReportIsPostedAgainOnlyAfterTwentyHours) {
  finish(reporter->enqueue(context, "first", false, T0));
  finish(reporter->enqueue(context, "second", false, T0 + 1h));
  finish(reporter->enqueue(context, "third", false, T0 + 20h - 1s));
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"third", T0, false}));

  finish(reporter->enqueue(context, std::nullopt, false, T0 + 20h));
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.bodies()[1]["auth"], signedOut("third"));
  EXPECT_EQ(backend.bodies()[1]["ts"], "2026-03-02T08:00:00Z");
  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"third", T0 + 20h, false}));
}

TEST_F(RuntimeAuthReporterTest, AWithdrawalOfAnUnpostedReportIsSentAndRemovesTheFile) {
  backend.setStatus(500);
  finish(reporter->enqueue(context, "sign in", false, T0));
  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"sign in", std::nullopt, false}));

  backend.setStatus(204);
  finish(reporter->enqueue(context, std::nullopt, true, T0 + 1s));
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_TRUE(backend.bodies()[1]["auth"].is_null());
  EXPECT_TRUE(backend.bodies()[1].contains("auth"));
  EXPECT_FALSE(std::filesystem::exists(reporter->file(context)));
  // The lock files stay; only the report goes.
  EXPECT_TRUE(std::filesystem::exists(contextFile("auth-state.lock")));
}

TEST_F(RuntimeAuthReporterTest, AFailedPostLeavesTheReportForTheNextEnqueue) {
  finish(reporter->enqueue(context, "sign in", false, T0));
  backend.setStatus(502);
  finish(reporter->enqueue(context, "sign in", false, T0 + 21h));
  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"sign in", T0, false}));

  backend.setStatus(200);
  backend.setTransportDown(true);
  finish(reporter->enqueue(context, std::nullopt, true, T0 + 22h));
  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"sign in", T0, true}));

  // The next enqueue sends the withdrawal at once (the one left queued, then
  // its own): nothing else goes after it.
  const std::size_t before = backend.requests().size();
  backend.setTransportDown(false);
  finish(reporter->enqueue(context, std::nullopt, false, T0 + 22h + 1s));
  const std::vector<Json> bodies = backend.bodies();
  ASSERT_GT(bodies.size(), before);
  for (std::size_t i = before; i < bodies.size(); ++i) {
    EXPECT_TRUE(bodies[i].contains("auth") && bodies[i]["auth"].is_null()) << bodies[i].dump();
  }
  EXPECT_FALSE(std::filesystem::exists(reporter->file(context)));
}

TEST_F(RuntimeAuthReporterTest, ANewReportDuringAWithdrawalPostIsSentByTheSameTask) {
  finish(reporter->enqueue(context, "old", false, T0));
  backend.hold();
  auto withdrawal = reporter->enqueue(context, std::nullopt, true, T0 + 1h);
  backend.waitForRequests(2);

  // The second post finds auth-post.lock held and gives up without posting.
  finish(reporter->enqueue(context, "new", false, T0 + 2h));
  EXPECT_EQ(backend.requests().size(), 2u);

  backend.release();
  finish(withdrawal);
  const auto bodies = backend.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[1]["auth"].is_null());
  EXPECT_EQ(bodies[2]["auth"], signedOut("new"));
  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"new", T0 + 1h, false}));
}

TEST_F(RuntimeAuthReporterTest, AWithdrawalDuringAReportPostIsSentByTheSameTask) {
  backend.hold();
  auto report = reporter->enqueue(context, "sign in", false, T0);
  backend.waitForRequests(1);
  finish(reporter->enqueue(context, std::nullopt, true, T0 + 1s));
  backend.release();
  finish(report);
  const auto bodies = backend.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["auth"], signedOut("sign in"));
  EXPECT_TRUE(bodies[1]["auth"].is_null());
  EXPECT_FALSE(std::filesystem::exists(reporter->file(context)));
}

TEST_F(RuntimeAuthReporterTest, APostGivesUpWhileAnotherProcessPostsForTheContext) {
  RuntimeFiles::directory(context.directory(connection));
  RuntimeLock otherPoster(contextFile("auth-post.lock"));
  finish(reporter->enqueue(context, "sign in", false, T0));
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"sign in", std::nullopt, false}));
}

// A clock whose first sleep runs an action: lets a test act in the middle of a wait.
class ActingClock final : public platform::Clock {
 public:
  explicit ActingClock(std::function<void()> action) : action_(std::move(action)) {}
  TimePoint now() const override { return inner_.now(); }
  platform::MonotonicPoint monotonicNow() const override { return inner_.monotonicNow(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) override {
    ++sleeps;
    if (auto action = std::exchange(action_, nullptr)) action();
    return inner_.sleepFor(duration, std::move(stop));
  }
  int sleeps = 0;

 private:
  platform::ManualClock inner_{T0};
  std::function<void()> action_;
};

TEST_F(RuntimeAuthReporterTest, EnqueueWaitsUpToASecondForTheStateLock) {
  RuntimeFiles::directory(context.directory(connection));
  auto holder = std::make_unique<RuntimeLock>(contextFile("auth-state.lock"));

  // Still held after a second: the busy sentence, and nothing written.
  auto stuck = std::make_shared<ActingClock>(nullptr);
  RuntimeAuthReporter blocked(connection, backend.send(), stuck);
  try {
    blocked.enqueue(context, "sign in", false, T0);
    FAIL() << "enqueue succeeded against a held lock";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), kBusy);
  }
  EXPECT_GE(stuck->monotonicNow() - platform::ManualClock(T0).monotonicNow(), 1s);
  EXPECT_FALSE(std::filesystem::exists(blocked.file(context)));

  // Released during the wait: the report is written and posted.
  auto releasing = std::make_shared<ActingClock>([&] { holder.reset(); });
  RuntimeAuthReporter waiting(connection, backend.send(), releasing);
  finish(waiting.enqueue(context, "sign in", false, T0));
  EXPECT_EQ(releasing->sleeps, 1);
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(RuntimeAuthReporterTest, AnUndecodableReportCountsAsNone) {
  RuntimeFiles::directory(context.directory(connection));
  // Dates past anything the clock holds once overflowed when the refresh
  // interval was added to them.
  for (const char* document : {R"({"message":"x"})", R"({"message":"x","clearing":false,"reportedAt":9.2e9})",
                              R"({"message":"x","clearing":false,"reportedAt":-1e300})"}) {
    SCOPED_TRACE(document);
    test::writeFile(reporter->file(context), document, 0600);
    EXPECT_EQ(reporter->saved(context), std::nullopt);
    EXPECT_EQ(reporter->enqueue(context, std::nullopt, true, T0), std::nullopt);
    EXPECT_EQ(test::readFile(reporter->file(context)), document);

    finish(reporter->enqueue(context, "fresh", false, T0));
    EXPECT_EQ(reporter->saved(context), (RuntimeAuthReport{"fresh", T0, false}));
  }
}

TEST_F(RuntimeAuthReporterTest, FlushWaitsForEveryPostStarted) {
  reporter->flush();  // nothing started: returns at once
  const RuntimeContext other("docs", 41001);
  backend.hold();
  reporter->enqueue(context, "sign in", false, T0);
  reporter->enqueue(other, "sign in", false, T0);
  backend.waitForRequests(2);

  std::atomic<bool> flushed = false;
  std::thread flusher([&] {
    reporter->flush();
    flushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(flushed);
  backend.release();
  flusher.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(reporter->saved(context)->reportedAt, T0);
  EXPECT_EQ(reporter->saved(other)->reportedAt, T0);
  reporter->flush();  // the first flush took every task
}

TEST_F(RuntimeAuthReporterTest, APostOutlivesItsReporter) {
  backend.hold();
  auto task = reporter->enqueue(context, "sign in", false, T0);
  backend.waitForRequests(1);
  reporter.reset();
  backend.release();
  finish(task);
  RuntimeAuthReporter reader(connection, backend.send(), clock);
  EXPECT_EQ(reader.saved(context), (RuntimeAuthReport{"sign in", T0, false}));
}

TEST_F(RuntimeAuthReporterTest, EnqueueFailsWhenTheContextDirectoryCannotBeMade) {
  std::filesystem::create_directories(connection.accountDirectory());
  test::writeFile(context.directory(connection), "not a directory");
  EXPECT_ANY_THROW(reporter->enqueue(context, "sign in", false, T0));
  reporter->flush();
  EXPECT_TRUE(backend.requests().empty());
}

// Over the live transport: what the backend receives, and a report left
// pending while the backend refuses it.
TEST(RuntimeAuthReporterLiveTest, TheBackendReceivesTheReportAndItsWithdrawal) {
  TemporaryDirectory dir;
  testing::FakeBackend server;
  server.answer("POST", "/api/v1/events/slow_agent_progress", {});
  testing::ScriptedAnswer unavailable;
  unavailable.status = 503;
  server.answerOnce("POST", "/api/v1/events/slow_agent_progress", unavailable);
  const RuntimeConnection connection(server.url(), "user-1", {{"Authorization", "Bearer secret"}}, dir / "runtime",
                                     dir / "state", "/usr/bin/claude", RuntimePermission::automatic,
                                     dir.path().string());
  saveConnection(connection);
  const RuntimeContext context("main", 41000);
  RuntimeAuthReporter reporter(connection);

  reporter.enqueue(context, "Sign in to Claude.", false, T0);
  reporter.flush();
  EXPECT_EQ(reporter.saved(context), (RuntimeAuthReport{"Sign in to Claude.", std::nullopt, false}));

  reporter.enqueue(context, std::nullopt, false, T0 + 1s);
  reporter.flush();
  reporter.enqueue(context, std::nullopt, true, T0 + 2s);
  reporter.flush();

  const auto requests = server.requests("POST", "/api/v1/events/slow_agent_progress");
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer secret");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(platform::parseJson(requests[1].body)["auth"], signedOut("Sign in to Claude."));
  EXPECT_EQ(platform::parseJson(requests[1].body)["ts"], "2026-03-01T12:00:01Z");
  EXPECT_EQ(platform::parseJson(requests[2].body),
            (Json{{"context", "main"}, {"tool_name", ""}, {"phase", "post"}, {"description", ""},
                  {"tool_input_summary", ""}, {"ts", "2026-03-01T12:00:02Z"}, {"auth", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(reporter.file(context)));
}

}  // namespace
}  // namespace talvo::runtime
