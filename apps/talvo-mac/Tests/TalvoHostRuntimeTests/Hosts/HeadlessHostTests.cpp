// Finding, identifying, spawning and talking to a headless session host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "testing/FakeBackend.h"
#include "HostsTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime::hoststest {
namespace {

class HeadlessHostTest : public ::testing::Test {
 protected:
  HostFixture fixture;
  RuntimeConnection& connection = fixture.connection;
  RuntimeContext context = fixture.headless("main");

  void SetUp() override { RuntimeFiles::directory(context.directory(connection)); }

  void write(const std::string& name, const std::string& content) { writeFile(fixture.file(context, name), content); }

  /// A process that looks like this context's host.
  pid_t hostLookalike(const std::string& directory) {
    return fixture.fakeProcess({connection.channel(), "headless"}, {{"TALVO_HEADLESS_DIR", directory}});
  }
};

TEST_F(HeadlessHostTest, PidFileNamesTheHostOnlyWhenItIsThisContextsHost) {
  const pid_t host = hostLookalike(context.directory(connection));
  const struct {
    std::string content;
    std::optional<pid_t> expected;
  } cases[] = {
      {" " + std::to_string(host) + "\n", host},
      {"+" + std::to_string(host), host},
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"-" + std::to_string(host), std::nullopt},
      {std::to_string(host) + "x", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write("headless.pid", c.content);
    EXPECT_EQ(HeadlessHost::pid(context, connection), c.expected) << "\"" << c.content << "\"";
  }
  std::filesystem::remove(fixture.file(context, "headless.pid"));
  EXPECT_EQ(HeadlessHost::pid(context, connection), std::nullopt);

  // A reused number: a live process running another program.
  write("headless.pid", std::to_string(::getpid()));
  EXPECT_EQ(HeadlessHost::pid(context, connection), std::nullopt);
}

TEST_F(HeadlessHostTest, IdentityByArgumentsWhereverTheProgramLies) {
  const std::string directory = context.directory(connection);
  const struct {
    std::vector<std::string> arguments;
    bool host;
  } cases[] = {
      {{"/elsewhere/bin/talvo-channel", "headless"}, true},
      {{"talvo-channel/", "headless"}, true},
      {{"talvo-channel", "--context", "main"}, false},
      {{"talvo-channel", "Headless"}, false},
      {{"/x/talvo-channel-old", "headless"}, false},
  };
  for (const auto& c : cases) {
    const pid_t pid = fixture.fakeProcess(c.arguments, {{"TALVO_HEADLESS_DIR", directory}});
    EXPECT_EQ(HeadlessHost::isHost(pid, connection), c.host) << c.arguments.front() << " " << c.arguments.back();
    EXPECT_EQ(HeadlessHost::isHost(pid, context, connection), c.host);
  }
}

TEST_F(HeadlessHostTest, AnotherContextsHostIsNeverThisContextsHost) {
  const auto other = fixture.headless("other");
  const pid_t host = hostLookalike(other.directory(connection));
  write("headless.pid", std::to_string(host));
  EXPECT_TRUE(HeadlessHost::isHost(host, connection));
  EXPECT_FALSE(HeadlessHost::isHost(host, context, connection));
  EXPECT_EQ(HeadlessHost::pid(context, connection), std::nullopt);

  const pid_t unnamed = fixture.fakeProcess({connection.channel(), "headless"}, {{"HOME", "/tmp"}});
  EXPECT_FALSE(HeadlessHost::isHost(unnamed, context, connection));
}

TEST_F(HeadlessHostTest, ArgumentsAndRunning) {
  const pid_t pid = fixture.fakeProcess({"one", "", "three"});
  EXPECT_EQ(HeadlessHost::arguments(pid),
            (std::vector<std::string>{"/usr/bin/python3", "-c", "import time; time.sleep(60)", "one", "", "three"}));
  EXPECT_TRUE(HeadlessHost::running(pid));
  HostFixture::killHost(pid);
  EXPECT_FALSE(HeadlessHost::running(pid));
  EXPECT_EQ(HeadlessHost::arguments(pid), std::nullopt);
  EXPECT_FALSE(HeadlessHost::running(0));
}

TEST_F(HeadlessHostTest, AncestorsAreTheParentAndItsParentsNeverThisProcess) {
  EXPECT_TRUE(HeadlessHost::isAncestor(::getppid()));
  EXPECT_FALSE(HeadlessHost::isAncestor(::getpid()));
  EXPECT_FALSE(HeadlessHost::isAncestor(1));
  EXPECT_FALSE(HeadlessHost::isAncestor(fixture.fakeProcess({"child"})));
}

TEST_F(HeadlessHostTest, HeartbeatAgeFromItsTimeElseFromThePidFile) {
  const auto now = *platform::parseIso8601("2026-03-01T12:00:00Z");
  EXPECT_EQ(HeadlessHost::heartbeatAge(context, connection, now), std::nullopt);

  // The pid file's modification time stands in while there is no heartbeat.
  write("headless.pid", "4242\n");
  const auto modified = now - 30s;
  const timeval times[2] = {{std::chrono::system_clock::to_time_t(modified), 0},
                            {std::chrono::system_clock::to_time_t(modified), 0}};
  ASSERT_EQ(::utimes(fixture.file(context, "headless.pid").c_str(), times), 0);
  EXPECT_DOUBLE_EQ(*HeadlessHost::heartbeatAge(context, connection, now), 30.0);
  write("channel-heartbeat", R"({"ts": 12})");
  EXPECT_DOUBLE_EQ(*HeadlessHost::heartbeatAge(context, connection, now), 30.0);

  write("channel-heartbeat", R"({"ts":"2026-03-01T12:00:10Z"})");
  EXPECT_DOUBLE_EQ(*HeadlessHost::heartbeatAge(context, connection, now), -10.0);
  write("channel-heartbeat", R"({"ts":"2026-03-01T11:57:00.500Z","last_poll_ok":"x"})");
  EXPECT_DOUBLE_EQ(*HeadlessHost::heartbeatAge(context, connection, now), 179.5);
}

TEST_F(HeadlessHostTest, OnlyAStringLastPollOkCounts) {
  const struct {
    const char* heartbeat;
    bool polled;
  } cases[] = {
      {R"({"ts":"2026-03-01T12:00:00Z","last_poll_ok":""})", true},
      {R"({"last_poll_ok":"2026-03-01T12:00:00Z"})", true},
      {R"({"last_poll_ok":true})", false},
      {R"({"last_poll_ok":1})", false},
      {R"({"last_poll_ok":null})", false},
      {R"({"ts":"2026-03-01T12:00:00Z"})", false},
      {R"(["last_poll_ok"])", false},
      {R"({"last_poll_ok":"x")", false},
  };
  for (const auto& c : cases) {
    write("channel-heartbeat", c.heartbeat);
    EXPECT_EQ(HeadlessHost::pollSucceeded(context, connection), c.polled) << c.heartbeat;
  }
}

TEST_F(HeadlessHostTest, ReadyNeedsProgressPastStartingAndAPoll) {
  write("channel-heartbeat", R"({"ts":"2026-03-01T12:00:00Z","last_poll_ok":"yes"})");
  EXPECT_FALSE(HeadlessHost::ready(context, connection));
  write("progress.json", R"({"state":"starting"})");
  EXPECT_FALSE(HeadlessHost::ready(context, connection));
  write("progress.json", R"({"state":"busy"})");
  EXPECT_TRUE(HeadlessHost::ready(context, connection));
  write("channel-heartbeat", R"({"ts":"2026-03-01T12:00:00Z"})");
  EXPECT_FALSE(HeadlessHost::ready(context, connection));
}

TEST_F(HeadlessHostTest, LogTailKeepsOneMoreLineWithoutAFinalLineFeed) {
  EXPECT_EQ(HeadlessHost::logTail(context, connection), "");
  std::string log;
  for (int line = 1; line <= 30; ++line) log += "line " + std::to_string(line) + "\n";
  write("headless.log", log);
  std::string last20;
  for (int line = 11; line <= 30; ++line) last20 += (line > 11 ? "\n" : "") + ("line " + std::to_string(line));
  EXPECT_EQ(HeadlessHost::logTail(context, connection), last20);
  write("headless.log", log.substr(0, log.size() - 1));
  EXPECT_EQ(HeadlessHost::logTail(context, connection), "line 10\n" + last20);
  EXPECT_EQ(HeadlessHost::logTail(context, connection, 2), "line 28\nline 29\nline 30");
  write("headless.log", "  only\n\n");
  EXPECT_EQ(HeadlessHost::logTail(context, connection), "only");
}

TEST_F(HeadlessHostTest, LogTailSurvivesOldBadBytesAndLongLogs) {
  // A stray byte of an earlier run, then a log far longer than the tail reads.
  std::string log = "earlier run \xff\xfe\n";
  for (int line = 1; line <= 20'000; ++line) log += "line " + std::to_string(line) + "\n";
  write("headless.log", log);
  EXPECT_EQ(HeadlessHost::logTail(context, connection, 2), "line 19999\nline 20000");
  write("headless.log", "earlier run \xff\nlast words\n");
  EXPECT_EQ(HeadlessHost::logTail(context, connection), "earlier run \uFFFD\nlast words");
}

// The tail's bound may cut the log inside a password, far from the start of
// its URL: nothing of the password is shown, wherever the cut falls.
TEST_F(HeadlessHostTest, LogTailCutInsideAPasswordShowsNoneOfIt) {
  const std::string url = "http://erin:p%40ss%3Aw%25rd@127.0.0.1:3129";
  for (std::size_t cut = 0; cut < url.size(); ++cut) {
    // A long last line puts the start of the tail `cut` bytes into the URL.
    const std::string longLine(HeadlessHost::logTailBytes - (url.size() - cut) - std::string(" refused\n\n").size(), 'f');
    write("headless.log", "earlier\nrun through " + url + " refused\n" + longLine + "\n");
    const std::string shown = cut == 0 ? "http://erin:***@127.0.0.1:3129 refused" : "refused";
    EXPECT_EQ(HeadlessHost::logTail(context, connection, 2), shown + "\n" + longLine) << "cut " << cut;
  }
}

TEST_F(HeadlessHostTest, SpawnedChildGetsItsOwnSessionTheLogAndNothingElse) {
  // A descriptor that would leak into a child without close-from-3.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const std::string log = fixture.file(context, "spawn.log");
  writeFile(log, "before\n");
  const RuntimeEnvironment environment{{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
  const pid_t pid = HeadlessHost::spawnDetached(
      "/usr/bin/python3", {"-c", "import sys, time; print('hello', flush=True); time.sleep(60)"}, environment, log);
  fixture.others.push_back(pid);
  ::close(leaky);

  ASSERT_TRUE(eventually([&] { return readFile(log) == "before\nhello\n"; })) << readFile(log);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(HeadlessHost::environment(pid), environment);
  std::set<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    descriptors.insert(entry.path().filename().string());
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos);

  // Truncating instead of appending, and a new log is created owner-only.
  const std::string fresh = fixture.file(context, "fresh.log");
  const pid_t quick = HeadlessHost::spawnDetached("/bin/sh", {"-c", "echo again"}, {}, log, false);
  EXPECT_TRUE(eventually([&] { return readFile(log) == "again\n"; })) << readFile(log);
  HeadlessHost::spawnDetached("/bin/sh", {"-c", "true"}, {}, fresh);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(fresh); }));
  EXPECT_EQ(testsupport::modeOf(fresh), 0600u);
  // The detached child is reaped: it does not linger as a zombie.
  EXPECT_TRUE(eventually([&] { return ::kill(quick, 0) != 0; }));
}

TEST_F(HeadlessHostTest, SpawningAMissingProgramFailsWithTheSystemsReason) {
  try {
    HeadlessHost::spawnDetached("/nonexistent/talvo-runtime", {}, {}, fixture.file(context, "x.log"));
    FAIL() << "spawned";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "Could not start talvo-runtime: No such file or directory");
  }
}

TEST_F(HeadlessHostTest, ControlPostsTheActionWithTheTrimmedTokenToLoopback) {
  testing::FakeBackend host;
  context.port = host.port();
  write("headless.secret", "  s3cret-token\n");
  testing::ScriptedAnswer refusal;
  refusal.status = 500;
  refusal.body = R"({"ok":false,"message":"main deferred clearing."})";
  host.answer("POST", "/control", refusal);
  const auto reply = HeadlessHost::control(context, connection, "clear", 5s);
  EXPECT_EQ(reply, (HeadlessControlReply{false, "main deferred clearing."}));
  const auto requests = host.requests("POST", "/control");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(platform::parseJson(requests[0].body), (Json{{"action", "clear"}}));

  testing::ScriptedAnswer page;
  page.status = 404;
  page.body = "<html>Not Found</html>";
  page.contentType = "text/html";
  host.answer("POST", "/control", page);
  try {
    HeadlessHost::control(context, connection, "clear", 5s);
    FAIL() << "decoded";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "main's session host did not answer (HTTP 404).");
  }
}

TEST_F(HeadlessHostTest, ControlNeverGoesThroughAProxy) {
  testing::FakeBackend host;
  context.port = host.port();
  write("headless.secret", "token");
  host.answer("POST", "/control", testing::ScriptedAnswer{200, R"({"ok":true,"message":"Cleared."})", "application/json", {}, {}});
  struct ProxyVariables {
    ProxyVariables() {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
      ::unsetenv("no_proxy");
      ::unsetenv("NO_PROXY");
    }
    ~ProxyVariables() {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    }
  } proxy;
  EXPECT_EQ(HeadlessHost::control(context, connection, "clear-now", 5s), (HeadlessControlReply{true, "Cleared."}));
}

TEST_F(HeadlessHostTest, ControlPassesOnAMissingSecretAndTransportFailures) {
  context.port = RuntimeFiles::freePort();
  EXPECT_THROW(HeadlessHost::control(context, connection, "clear", 1s), std::system_error);
  write("headless.secret", "token");
  EXPECT_THROW(HeadlessHost::control(context, connection, "clear", 1s), RuntimeTransportError);
}

TEST(RuntimeSupervisorPolicyHeadless, LocalHealthRules) {
  const auto progress = [](const std::string& state, std::vector<std::string> agents = {}) {
    return std::optional<HeadlessProgress>(
        HeadlessProgress{state, std::move(agents), platform::fromSecondsSinceReferenceDate(7), std::nullopt});
  };
  using Policy = RuntimeLocalHealth;
  const auto health = [](bool alive, std::optional<double> age, const std::optional<HeadlessProgress>& p) {
    return RuntimeSupervisorPolicy::headless(alive, age, p);
  };

  Policy signIn;
  signIn.signInRequired = true;
  EXPECT_EQ(health(false, 1, progress("auth_required")), signIn);
  EXPECT_EQ(health(false, 1, progress("busy", {"a"})), Policy{});

  Policy idleAndBusy;
  idleAndBusy.present = idleAndBusy.busy = idleAndBusy.knownIdle = true;
  idleAndBusy.lastActivity = platform::fromSecondsSinceReferenceDate(7);
  EXPECT_EQ(health(true, 10, progress("idle", {"a"})), idleAndBusy);

  EXPECT_TRUE(health(true, std::nullopt, std::nullopt).dead);
  EXPECT_TRUE(health(true, 180, std::nullopt).dead);
  EXPECT_FALSE(health(true, 179.9, std::nullopt).dead);
  EXPECT_FALSE(health(true, -10, std::nullopt).dead);
  const auto limited = health(true, 1, progress("limited"));
  EXPECT_TRUE(limited.limited);
  EXPECT_FALSE(limited.limit);
  EXPECT_TRUE(health(true, 1, progress("waiting")).waiting);
  EXPECT_EQ(RuntimeSupervisorPolicy::heartbeatStaleAfter, 180s);
}

}  // namespace
}  // namespace talvo::runtime::hoststest
