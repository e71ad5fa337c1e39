// TalvoRuntime's command line, run as the built binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "BackgroundProcess.h"
#include "CommandLineTestSupport.h"
#include "testing/DelayingForwarder.h"
#include "testing/FakeBackend.h"
#include "testing/SequencingFront.h"
#include "TalvoHostRuntime/Commands/RuntimeAuthReporter.h"
#include "TalvoHostRuntime/Commands/RuntimeCommandLine.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/Supervision/RuntimeHookSpool.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"

namespace talvo::runtime::clitest {
namespace {

const std::string usageText = std::string(RuntimeCommandLine::usage) + "\n";
const std::string setHostUsageText = std::string(RuntimeCommandLine::setHostUsage) + "\n";
const std::string nameRuleText = "Use 1\u201332 lowercase letters, numbers, hyphens or underscores. auto is reserved.\n";
const std::string noStatusText = "No Claude session status is available. It was not cleared.\n";

TEST(RuntimeCommandLine, FailuresPrintTheirSentenceAloneWithStatusOne) {
  CommandLineAccount account;
  account.addContext("notes", RuntimeHostKind::tmux);
  const std::string file = account.file();
  const std::string missing = (account.root.path() / "missing.json").string();
  const std::string corrupt = (account.root.path() / "corrupt.json").string();
  std::ofstream(corrupt) << "{\n  \"backendURL\": https://talvo.example\n}\n";
  const std::string empty = (account.root.path() / "empty.json").string();
  std::ofstream(empty) << "{}";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{}, usageText},
      {{"launch"}, usageText},
      {{"control"}, usageText},
      {{"bogus"}, usageText},
      {{"bogus", file}, "Unknown runtime command\n"},
      {{"bogus", missing}, "Cannot read " + missing + ": No such file or directory\n"},
      {{"launch", missing, "notes"}, "Cannot read " + missing + ": No such file or directory\n"},
      {{"launch", corrupt, "notes"}, "Cannot read " + corrupt + ": Not valid JSON at line 2, column 17.\n"},
      {{"launch", empty, "notes"}, "Cannot read " + empty + ": Missing key \"backendURL\".\n"},
      {{"launch", file}, "Unknown context\n"},
      {{"launch", file, "ghost"}, "Unknown context\n"},
      {{"launch", file, "notes", "extra"}, "Unknown context\n"},
      {{"control", file}, "A context action is required.\n"},
      {{"control-later", file}, "A context action is required.\n"},
      {{"control", file, "set-host"}, setHostUsageText},
      {{"control", file, "set-host", "notes"}, setHostUsageText},
      {{"control", file, "set-host", "notes", "screen"}, setHostUsageText},
      {{"control", file, "set-host", "notes", "Headless"}, setHostUsageText},
      {{"control", file, "set-host", "notes", "tmux", "extra"}, setHostUsageText},
      {{"control", file, "stop", "ghost"},
       "ghost is not owned by this Mac's bundled runtime. Use Developer mode for repository sessions.\n"},
      {{"control", file, "clear"}, nameRuleText},
      {{"control", file, "wave", "notes"}, "Unknown context action: wave\n"},
      {{"control", file, "bogus"}, "Unknown context action: bogus\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& word : c.arguments) shown += word + " ";
    SCOPED_TRACE(shown);
    const Outcome outcome = account.run(c.arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST(RuntimeCommandLine, HookIsSilentWhateverGoesWrong) {
  CommandLineAccount account;
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  const std::string file = account.file();
  const std::string event = R"({"session_id":"s1","transcript_path":"/tmp/t.jsonl","hook_event_name":"Stop"})";
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
  };
  const Case cases[] = {
      {{"hook"}, event},
      {{"hook", file}, event},
      {{"hook", file, "notes", "extra"}, event},
      {{"hook", (account.root.path() / "missing.json").string(), "notes"}, event},
      {{"hook", file, "ghost"}, event},
      {{"hook", file, "notes"}, "{not json"},
      {{"hook", file, "notes"}, "[1, 2]"},
      {{"hook", file, "notes"}, R"({"hook_event_name":"Stop"})"},  // no session identity
      {{"hook", file, "notes"}, event},                             // the backend is unreachable
      {{"post-progress"}, "{}"},
      {{"post-progress", file}, ""},
      {{"post-progress", file, "../notes"}, ""},
      {{"post-progress", file, "notes"}, ""},  // nothing queued
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome outcome = account.run(c.arguments, c.input);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.error, "");
  }
}

TEST(RuntimeCommandLine, HookRecordsTheEventAndPostsItsProgress) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  const Outcome outcome = account.run(
      {"hook", account.file(), "notes"},
      R"({"session_id":"s1","transcript_path":"/tmp/t.jsonl","hook_event_name":"PreToolUse","tool_name":"Bash"})");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output + outcome.error, "");
  const auto progress = RuntimeFiles::read<RuntimeProgress>(context.stateFile(account.connection));
  EXPECT_EQ(progress.sessionID, "s1");
  EXPECT_EQ(progress.state, "busy");
  ASSERT_TRUE(backend.waitForRequests(1, 30s));
  const auto posts = backend.requests("POST", RuntimeProgress::progressPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(platform::parseJson(posts[0].body).value("tool_name", ""), "Bash");
  EXPECT_EQ(posts[0].header("X-Talvo-Auth-Token"), "token-cli");
}

/// A listener on a loopback port that takes one connection and answers only
/// when the test says so.
class HeldBackend {
 public:
  HeldBackend() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
  }
  ~HeldBackend() {
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Takes the connection and reads one request with its body; false when
  /// none came within the (generous) limit.
  bool receive() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 30'000) != 1) return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buffer[4096];
    while (true) {
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        const std::size_t body = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        if (request.size() >= end + 4 + body) return true;
      }
      pollfd readable{client_, POLLIN, 0};
      if (::poll(&readable, 1, 30'000) != 1) return false;
      const ssize_t count = ::recv(client_, buffer, sizeof buffer, 0);
      if (count <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(count));
    }
  }
  /// Whether the client still holds the connection open, waiting for its answer.
  bool clientWaiting() const {
    char byte;
    return ::recv(client_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  void answer() const {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    (void)::send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  /// Waits until the client closes its end (it read the answer and ended).
  bool clientClosed() const {
    pollfd readable{client_, POLLIN, 0};
    char byte;
    return ::poll(&readable, 1, 30'000) == 1 && ::recv(client_, &byte, 1, 0) == 0;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
};

/// Starts the built TalvoRuntime with the input and its output and error on
/// one pipe, as the agent runs a hook.
struct PipedRun {
  PipedRun(const std::vector<std::string>& arguments, const fs::path& input) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    SpawnStrings argv(commandWords(TALVO_RUNTIME_BINARY, arguments));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    const int result = posix_spawn(&pid, TALVO_RUNTIME_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    output = ends[0];
    if (result != 0) throw std::system_error(result, std::generic_category(), "TalvoRuntime");
  }
  ~PipedRun() {
    if (output >= 0) ::close(output);
  }
  /// Reads the streams to their end, as the agent does, then waits for the exit status.
  int finish() {
    char buffer[256];
    for (ssize_t count; (count = ::read(output, buffer, sizeof buffer)) != 0;) {
      if (count < 0 && errno != EINTR) break;
      if (count > 0) said.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  pid_t pid = -1;
  int output = -1;
  /// What it wrote on its output and error, once finished.
  std::string said;
};

TEST(RuntimeCommandLine, HookEndsWithItsEventRecordedWhileThePostWaitsForTheBackend) {
  HeldBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  const fs::path input = account.root.path() / "event.json";
  writeFile(input, R"({"session_id":"s1","transcript_path":"/tmp/t.jsonl","hook_event_name":"UserPromptSubmit"})");

  PipedRun hook({"hook", account.file(), "notes"}, input);
  ASSERT_TRUE(backend.receive());
  // The hook's streams closed and it ended while its post is unanswered.
  EXPECT_EQ(hook.finish(), 0);
  EXPECT_TRUE(backend.clientWaiting()) << "the post ended with the hook";
  EXPECT_EQ(RuntimeFiles::read<RuntimeProgress>(context.stateFile(account.connection)).state, "busy");
  backend.answer();
  EXPECT_TRUE(backend.clientClosed());
}

/// Makes this process the reaper of its orphaned descendants for one scope,
/// so a test can wait for the detached children its children leave.
class OrphanReaper {
 public:
  OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  /// Waits until every child, adopted ones included, has ended.
  static void awaitAll() {
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
};

/// A hook event of a turn, told apart by its command.
Json turnEvent(const std::string& name, const std::string& tool, const std::string& command) {
  return {{"session_id", "s1"}, {"transcript_path", "/tmp/t.jsonl"}, {"hook_event_name", name},
          {"tool_name", tool}, {"tool_input", {{"command", command}}}};
}

/// The commands of the progress events the backend received, in arrival order.
std::vector<std::string> postedCommands(const testing::FakeBackend& backend) {
  std::vector<std::string> commands;
  for (const auto& request : backend.requests("POST", RuntimeProgress::progressPath))
    commands.push_back(platform::parseJson(request.body).value("tool_input_summary", ""));
  return commands;
}

/// Whether the backend received the recorded events in their order, each at
/// least once: a post whose answer never came is posted again, with every
/// later one it was sent with, so a repeat may only go back to resend the
/// rest in order, and the last event received is the last recorded.
::testing::AssertionResult postedAsRecorded(const std::vector<std::string>& posted,
                                            const std::vector<std::string>& recorded) {
  std::ptrdiff_t previous = -1;
  std::ptrdiff_t furthest = -1;
  for (const auto& command : posted) {
    const auto found = std::find(recorded.begin(), recorded.end(), command);
    const std::ptrdiff_t index = found - recorded.begin();
    if (found == recorded.end() || (index != previous + 1 && index > furthest))
      return ::testing::AssertionFailure() << "\"" << command << "\" came out of order";
    previous = index;
    furthest = std::max(furthest, index);
  }
  if (previous + 1 != static_cast<std::ptrdiff_t>(recorded.size()))
    return ::testing::AssertionFailure() << "the last event received is not the last recorded";
  return ::testing::AssertionSuccess();
}

/// Runs each event through `hook` with the connection file, one after the
/// other as the agent does, and waits until every poster they left has ended.
void runHooks(const CommandLineAccount& account, const std::string& file, const std::vector<Json>& events) {
  OrphanReaper reaper;
  for (const auto& event : events) EXPECT_EQ(account.run({"hook", file, "notes"}, event.dump()).status, 0);
  OrphanReaper::awaitAll();
}

TEST(RuntimeCommandLine, HookPostsEveryRecordedEventInOrderWhilePostsWaitAndWhenOneFails) {
  testing::FakeBackend backend;
  const auto gate = std::make_shared<testing::AnswerGate>();
  backend.answerWith("POST", RuntimeProgress::progressPath, [gate](const testing::RecordedRequest& request) {
    const Json body = platform::parseJson(request.body);
    testing::ScriptedAnswer answer = testing::answer(body.value("tool_name", "") == "Broken" ? 500 : 200);
    answer.gate = gate;
    return answer;
  });
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  const std::vector<std::string> tools{"Read", "Broken", "Edit", "Bash"};
  {
    OrphanReaper reaper;
    // Every hook ends while the first post waits for its answer.
    for (const auto& tool : tools)
      EXPECT_EQ(account.run({"hook", account.file(), "notes"}, turnEvent("PreToolUse", tool, "ls " + tool).dump()).status,
                0);
    ASSERT_TRUE(backend.waitForRequests(1, 30s));
    const std::string recorded = readFile(context.stateFile(account.connection));
    gate->open();
    OrphanReaper::awaitAll();
    EXPECT_EQ(readFile(context.stateFile(account.connection)), recorded) << "a post changed the record";
  }
  // The first answer may come after its post's time-out on a loaded machine:
  // then that post goes again.
  const std::vector<std::string> posted = postedCommands(backend);
  EXPECT_TRUE(postedAsRecorded(posted, {"ls Read", "ls Broken", "ls Edit", "ls Bash"})) << ::testing::PrintToString(posted);
}

TEST(RuntimeCommandLine, HookPostsWithTheConnectionFileItWasGiven) {
  struct Case {
    std::string name;
    bool accountCopyKept;
  };
  const Case cases[] = {{"the account's copy holding another token", true}, {"the account's copy gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBackend backend;
    CommandLineAccount account(backend.url());
    account.addContext("notes", RuntimeHostKind::tmux);
    RuntimeConnection own = account.connection;
    own.headers["X-Talvo-Auth-Token"] = "token-own";
    const fs::path file = account.root.path() / "elsewhere" / "connection.json";
    fs::create_directories(file.parent_path());
    RuntimeFiles::write(own, file.string());
    if (!c.accountCopyKept) fs::remove(account.file());

    runHooks(account, file.string(), {turnEvent("PreToolUse", "Bash", "make")});
    const auto posts = backend.requests("POST", RuntimeProgress::progressPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("X-Talvo-Auth-Token"), "token-own");
  }
}

TEST(RuntimeCommandLine, ProgressPostsReachTheBackendInTheOrderTheyWereRecorded) {
  std::vector<Json> toolCalls;
  for (int call = 1; call <= 20; ++call) {
    toolCalls.push_back(turnEvent("PreToolUse", "Bash", "call " + std::to_string(call)));
    toolCalls.push_back(turnEvent("PostToolUse", "Bash", "call " + std::to_string(call) + " done"));
  }
  // An uneven link: each connection waits up to 100 ms, and one in four
  // stalls 1.2 s, longer than a hook takes even in a slow build.
  std::mt19937 draws(89);
  std::uniform_int_distribution<int> jitter(0, 100);
  std::bernoulli_distribution stalls(1.0 / 4);
  struct Case {
    std::string name;
    testing::DelayingForwarder::Links links;
    std::vector<Json> events;
  };
  const Case cases[] = {
      {"the first connection held 1.2 s",
       [](std::size_t connection) {
         return testing::DelayingForwarder::Link{connection == 0 ? 1200ms : 0ms, 0ms};
       },
       {turnEvent("PreToolUse", "Read", "read"), turnEvent("PostToolUse", "Read", "read done"),
        turnEvent("Stop", "", "end of turn")}},
      {"20 tool calls through a jittery link",
       [draws, jitter, stalls](std::size_t) mutable {
         const bool stalled = stalls(draws);
         return testing::DelayingForwarder::Link{stalled ? 1200ms : std::chrono::milliseconds(jitter(draws)), 0ms};
       },
       toolCalls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBackend backend;
    backend.answer("POST", RuntimeProgress::progressPath, {});
    // A hosted backend's front takes requests sent back-to-back, which the
    // fake's own server does not.
    const testing::SequencingFront front(backend.port());
    const testing::DelayingForwarder forwarder(front.port(), c.links);
    CommandLineAccount account(forwarder.url());
    account.addContext("notes", RuntimeHostKind::tmux);

    runHooks(account, account.file(), c.events);
    std::vector<std::string> recorded;
    for (const auto& event : c.events) recorded.push_back(event["tool_input"].value("command", ""));
    const std::vector<std::string> posted = postedCommands(backend);
    EXPECT_TRUE(postedAsRecorded(posted, recorded)) << ::testing::PrintToString(posted);
  }
}

/// The context's progress-poster.lock.
std::string posterLockFile(const CommandLineAccount& account, const RuntimeContext& context) {
  return (fs::path(context.directory(account.connection)) / RuntimeLockFile::progressPoster).string();
}

/// Starts a hook of each event at once, each with its input in a file of its own.
std::vector<std::unique_ptr<PipedRun>> startHooks(const CommandLineAccount& account, const std::vector<Json>& events) {
  std::vector<std::unique_ptr<PipedRun>> hooks;
  for (const auto& event : events) {
    const fs::path input = account.root.path() / ("event-" + std::to_string(hooks.size()) + "-" +
                                                  event["tool_input"].value("command", "") + ".json");
    writeFile(input, event.dump());
    hooks.push_back(std::make_unique<PipedRun>(std::vector<std::string>{"hook", account.file(), "notes"}, input));
  }
  return hooks;
}

/// The commands of the events queued for the context's poster, in order.
std::vector<std::string> queuedCommands(const std::string& directory) {
  std::vector<std::string> commands;
  for (const auto& entry : RuntimeProgressQueue::entries(directory))
    commands.push_back(entry.event.value("tool_input_summary", ""));
  return commands;
}

TEST(RuntimeCommandLine, FortyHooksAtOnceLoseNoEventWhenTheProgressLockStaysBusyPastTheirWait) {
  testing::FakeBackend backend;
  backend.answer("POST", RuntimeProgress::progressPath, {});
  // The poster sends queued events back-to-back, as a hosted backend's front takes them.
  const testing::SequencingFront front(backend.port());
  CommandLineAccount account(front.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  const std::string directory = context.directory(account.connection);
  const std::string busyText = "The progress record stayed busy; the event waits in ";
  const auto events = [](const std::string& name, int count) {
    std::vector<Json> made;
    for (int call = 1; call <= count; ++call) made.push_back(turnEvent("PostToolUse", "Read", name + " " + std::to_string(call)));
    return made;
  };
  OrphanReaper reaper;
  // The test reads the queue before anything is posted: no poster starts while it holds the poster's lock.
  auto posting = std::make_unique<RuntimeLock>(posterLockFile(account, context));

  std::vector<std::string> left;
  {
    // Another writer holds the record until ten hooks have given up waiting.
    const RuntimeLock busy((fs::path(directory) / RuntimeLockFile::progress).string());
    for (const auto& hook : startHooks(account, events("held", 10))) {
      EXPECT_EQ(hook->finish(), 0);
      EXPECT_TRUE(hook->said.starts_with(busyText) && hook->said.ends_with(" to be recorded next.\n")) << hook->said;
    }
    for (const auto& item : RuntimeHookSpool::waiting(directory)) {
      left.push_back(item.content["payload"]["tool_input"].value("command", ""));
      EXPECT_EQ(fs::status(item.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    ASSERT_EQ(left.size(), 10u);
  }
  // Thirty at once once it is free: each takes in what waits before its own
  // event. On a loaded machine some may wait out their turn too.
  const std::vector<Json> burst = events("burst", 30);
  for (const auto& hook : startHooks(account, burst)) {
    EXPECT_EQ(hook->finish(), 0);
    EXPECT_TRUE(hook->said.empty() || hook->said.starts_with(busyText)) << hook->said;
  }
  // The turn ends after them all.
  EXPECT_EQ(account.run({"hook", account.file(), "notes"}, turnEvent("Stop", "", "end of turn").dump()).status, 0);

  // Each event was recorded once: those left first, in the order they were
  // left, then the burst's, then the end of the turn.
  const std::vector<std::string> recorded = queuedCommands(directory);
  ASSERT_EQ(recorded.size(), 41u) << ::testing::PrintToString(recorded);
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.begin() + 10), left);
  std::vector<std::string> burstRecorded(recorded.begin() + 10, recorded.begin() + 40);
  std::sort(burstRecorded.begin(), burstRecorded.end());
  std::vector<std::string> burstSent;
  for (const auto& event : burst) burstSent.push_back(event["tool_input"].value("command", ""));
  std::sort(burstSent.begin(), burstSent.end());
  EXPECT_EQ(burstRecorded, burstSent);
  EXPECT_EQ(recorded.back(), "end of turn");
  EXPECT_FALSE(RuntimeHookSpool::anyWaiting(directory));
  EXPECT_EQ(RuntimeFiles::read<RuntimeProgress>(context.stateFile(account.connection)).state, "idle");

  // Every one reaches the backend in that order.
  posting.reset();
  EXPECT_EQ(account.run({"post-progress", account.file(), "notes"}).status, 0);
  OrphanReaper::awaitAll();
  const std::vector<std::string> posted = postedCommands(backend);
  EXPECT_TRUE(postedAsRecorded(posted, recorded)) << ::testing::PrintToString(posted);
}

/// The names in the context's hook spool, in order.
std::vector<std::string> spoolNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(RuntimeHookSpool::directory(directory)))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RuntimeCommandLine, AnEventTheSpoolCannotTakeIsStillRecordedAndQueuedInOrder) {
  std::string accents;
  for (int i = 0; i < 40'000; ++i) accents += "\xCC\x81";
  const auto with = [](Json event, const std::string& key, const Json& value) {
    event[key] = value;
    return event;
  };
  const Json first = turnEvent("PreToolUse", "Bash", "first");
  struct Case {
    std::string name;
    Json event;
    std::function<void(const fs::path& spool, const fs::path& elsewhere)> place;
    std::string tool;
    std::string summary;
  };
  std::vector<Case> cases = {
      {"a 70,000-byte tool name", with(first, "tool_name", std::string(70'000, 't')), nullptr,
       std::string(RuntimeProgress::nameBytes, 't'), "first"},
      {"a 70,000-byte session id", with(first, "session_id", std::string(70'000, 's')), nullptr, "Bash", "first"},
      {"echo a under 40,000 accents", turnEvent("PreToolUse", "Bash", "echo a" + accents), nullptr, "Bash", "echo "},
      {"a file in the spool's place", first, [](const fs::path& spool, const fs::path&) { writeFile(spool, "notes"); },
       "Bash", "first"},
      {"a link in the spool's place", first,
       [](const fs::path& spool, const fs::path& elsewhere) { fs::create_symlink(elsewhere, spool); }, "Bash",
       "first"},
  };
  // Left by a hook run with sudo: only root can make one here.
  if (::geteuid() == 0) {
    cases.push_back({"another user's directory in the spool's place", first,
                     [](const fs::path& spool, const fs::path&) {
                       fs::create_directory(spool);
                       ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
                     },
                     "Bash", "first"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLineAccount account;
    const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
    const std::string directory = context.directory(account.connection);
    const fs::path spool = RuntimeHookSpool::directory(directory);
    const fs::path elsewhere = account.root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    if (c.place) c.place(spool, elsewhere);
    const auto placed = fs::symlink_status(spool).type();
    // The test reads the queue: no poster starts while it holds the poster's lock.
    const RuntimeLock posting(posterLockFile(account, context));

    for (const Json& event : {c.event, turnEvent("Stop", "", "end of turn")}) {
      const Outcome outcome = account.run({"hook", account.file(), "notes"}, event.dump());
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.output + outcome.error, "");
    }
    const auto queued = RuntimeProgressQueue::entries(directory);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].event["tool_name"], c.tool);
    EXPECT_EQ(queued[0].event["tool_input_summary"], c.summary);
    EXPECT_EQ(queued[1].event["tool_input_summary"], "end of turn");
    const auto progress = RuntimeFiles::read<RuntimeProgress>(context.stateFile(account.connection));
    EXPECT_EQ(progress.state, "idle");
    EXPECT_EQ(progress.lastEvent, "Stop");
    if (c.place) {
      EXPECT_EQ(fs::symlink_status(spool).type(), placed) << "what stood in the spool's place was changed";
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "an event was left where the link led";
  }
}

TEST(RuntimeCommandLine, AHookThatMeetsAFullSpoolRemovesNoEventWaitingThereAndSaysItsOwnWasNotRecorded) {
  CommandLineAccount account;
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  const std::string directory = context.directory(account.connection);
  const std::string spool = RuntimeHookSpool::directory(directory);
  const RuntimeLock posting(posterLockFile(account, context));
  std::vector<std::string> toldTheyWait;
  std::vector<std::string> names;
  {
    // Another writer holds the record while the spool fills with events
    // whose hooks were told they wait.
    const RuntimeLock busy((fs::path(directory) / RuntimeLockFile::progress).string());
    for (std::size_t call = 0; call < RuntimeHookSpool::capacity; ++call) {
      const std::string command = "waits " + std::to_string(call);
      const auto outcome =
          RuntimeProgress::recordAndQueue(turnEvent("PostToolUse", "Read", command), account.connection,
                                          account.file(), context, liveHTTPSend(), *platform::SystemClock::shared(),
                                          std::chrono::steady_clock::now());
      ASSERT_TRUE(outcome.waitingIn);
      ASSERT_TRUE(outcome.sentence().ends_with(" to be recorded next.")) << outcome.sentence();
      toldTheyWait.push_back(command);
    }
    names = spoolNames(directory);

    const Outcome outcome =
        account.run({"hook", account.file(), "notes"}, turnEvent("PostToolUse", "Read", "one too many").dump());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.error, spool + " already holds 200 events waiting. The progress record stayed busy; the event "
                                     "was not recorded.\n");
    EXPECT_EQ(spoolNames(directory), names);
  }
  // The next hook to have the record takes every one in, and none is dropped
  // from the queue to make room.
  EXPECT_EQ(account.run({"hook", account.file(), "notes"}, turnEvent("Stop", "", "end of turn").dump()).error, "");
  std::vector<std::string> expected = toldTheyWait;
  expected.push_back("end of turn");
  EXPECT_EQ(queuedCommands(directory), expected);
  EXPECT_FALSE(RuntimeHookSpool::anyWaiting(directory));
}

TEST(RuntimeCommandLine, AHookWhoseEventCannotBeRecordedSaysTrulyWhereItWent) {
  // A transcript path long enough that neither the spool's file nor the
  // record fits under the file-size limit below, while the hook's sentence does.
  const auto event = [](const std::string& name, const std::string& command) {
    Json made = turnEvent(name, "Bash", command);
    made["transcript_path"] = "/tmp/" + std::string(3000, 't') + ".jsonl";
    return made;
  };
  struct Case {
    std::string name;
    bool lockUnopenable;
    bool spoolUnusable;
    bool diskFull;
    // What the hook says, with <spool> and <record> for the paths.
    std::string said;
    bool waits;
  };
  const Case cases[] = {
      {"the lock cannot be opened", true, false, false,
       "Cannot open the context lock. The event waits in <spool>/", true},
      {"neither the lock nor the spool can be used", true, true, false,
       "Cannot open the context lock. The event was not recorded.\n", false},
      // A disk with no room left, as the hook meets it: every write that
      // would grow a file past 1 KiB fails.
      {"the disk is full", false, false, true,
       "Cannot write <record>: File too large. The event was not recorded.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLineAccount account;
    const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
    const std::string directory = context.directory(account.connection);
    const std::string spool = RuntimeHookSpool::directory(directory);
    const std::string record = context.stateFile(account.connection);
    const fs::path lock = fs::path(directory) / RuntimeLockFile::progress;
    const RuntimeLock posting(posterLockFile(account, context));
    EXPECT_EQ(account.run({"hook", account.file(), "notes"}, event("PreToolUse", "first").dump()).error, "");
    const std::string recorded = readFile(record);

    if (c.lockUnopenable) {
      fs::remove(lock);
      fs::create_directory(lock);
    }
    if (c.spoolUnusable) {
      fs::remove(spool);
      writeFile(spool, "notes");
    }
    std::vector<std::string> words{"hook", account.file(), "notes"};
    if (c.diskFull) words = {"-c", "ulimit -f 2 && trap '' XFSZ && exec \"$@\"", "sh", TALVO_RUNTIME_BINARY,
                             "hook", account.file(), "notes"};
    const Outcome outcome = runProgram(c.diskFull ? "/bin/sh" : TALVO_RUNTIME_BINARY, words,
                                       currentEnvironment({{"TMUX", std::nullopt}}), event("Stop", "second").dump(),
                                       account.root.path() / "io");
    EXPECT_EQ(outcome.status, 0);
    std::string said = c.said;
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"<spool>", spool}, {"<record>", record}}) {
      if (const auto at = said.find(mark); at != std::string::npos) said.replace(at, mark.size(), path);
    }
    EXPECT_TRUE(outcome.error.starts_with(said)) << outcome.error;
    EXPECT_EQ(readFile(record), recorded);
    EXPECT_EQ(queuedCommands(directory), std::vector<std::string>{"first"});
    if (!c.waits) {
      if (!c.spoolUnusable) {
        EXPECT_TRUE(spoolNames(directory).empty()) << "a write was left behind";
      }
      continue;
    }
    EXPECT_TRUE(outcome.error.ends_with(" to be recorded next.\n")) << outcome.error;
    // It did wait: the next hook to have the record takes it in first.
    fs::remove(lock);
    EXPECT_EQ(account.run({"hook", account.file(), "notes"}, event("PostToolUse", "third").dump()).error, "");
    EXPECT_EQ(queuedCommands(directory), (std::vector<std::string>{"first", "second", "third"}));
  }
}

/// Starts a poster of the context's queue, as a hook would, and returns once
/// its first post has reached the backend.
std::unique_ptr<testsupport::BackgroundProcess> posterAtWork(const testing::FakeBackend& backend,
                                                            const CommandLineAccount& account,
                                                            std::size_t postsBefore) {
  auto poster = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{TALVO_RUNTIME_BINARY, "post-progress", account.file(), "notes"});
  EXPECT_TRUE(backend.waitForRequests(postsBefore + 1, 30s));
  return poster;
}

/// Leaves the context's queue as a poster killed mid-post does, with no hook
/// to come: the events are queued while the test holds the poster's lock, so
/// no hook starts one, and the poster then started is killed, as an
/// out-of-memory kill would, while its post of the first event waits for its
/// answer. Later posts are answered at once.
void killPosterMidTurn(testing::FakeBackend& backend, const CommandLineAccount& account, const RuntimeContext& context,
                       const std::vector<Json>& events) {
  const auto gate = std::make_shared<testing::AnswerGate>();
  testing::ScriptedAnswer held = testing::answer(200);
  held.gate = gate;
  backend.answerOnce("POST", RuntimeProgress::progressPath, held);
  backend.answer("POST", RuntimeProgress::progressPath, {});
  {
    const RuntimeLock busy(posterLockFile(account, context));
    for (const auto& event : events)
      EXPECT_EQ(account.run({"hook", account.file(), "notes"}, event.dump()).status, 0);
  }
  const auto poster = posterAtWork(backend, account, 0);
  ::kill(poster->pid(), SIGKILL);
  poster->stop();
  gate->open();
}

TEST(RuntimeCommandLine, APosterKilledMidPostLeavesItsEventToTheNextHooksPoster) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  {
    OrphanReaper reaper;
    ASSERT_NO_FATAL_FAILURE(killPosterMidTurn(backend, account, context, {turnEvent("PreToolUse", "Bash", "first")}));
    EXPECT_EQ(account.run({"hook", account.file(), "notes"}, turnEvent("Stop", "", "second").dump()).status, 0);
    OrphanReaper::awaitAll();
  }
  // Unanswered, the first event is posted again, and before the second.
  EXPECT_EQ(postedCommands(backend), (std::vector<std::string>{"first", "first", "second"}));
}

TEST(RuntimeCommandLine, TheBackgroundAgentPostsWhatAKilledPosterLeftWithinOneCycle) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  ASSERT_NO_FATAL_FAILURE(killPosterMidTurn(
      backend, account, context, {turnEvent("PreToolUse", "Bash", "make"), turnEvent("Stop", "", "end of turn")}));

  const std::string keepAlive = RuntimeKeepAliveConfiguration::file(account.connection.home);
  RuntimeFiles::directory(fs::path(keepAlive).parent_path().string());
  RuntimeFiles::write(RuntimeKeepAliveConfiguration{true, account.file()}, keepAlive);
  testsupport::BackgroundProcess supervise({TALVO_RUNTIME_BINARY, "supervise"}, {"HOME=" + account.connection.home});
  // A cycle's supervision pass comes after its settling.
  ASSERT_TRUE(eventually([&] { return !backend.requests("GET", "/api/v1/contexts/health").empty(); }, 30s));
  EXPECT_EQ(postedCommands(backend), (std::vector<std::string>{"make", "make", "end of turn"}));
  supervise.stop();
}

TEST(RuntimeCommandLine, ASignInWithdrawalIsPostedBehindTheEventsQueuedBeforeIt) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux, true);
  const RuntimeAuthReporter reporter(account.connection);
  RuntimeFiles::write(RuntimeAuthReport{"Sign in to Claude.", std::nullopt, false}, reporter.file(context));
  ASSERT_NO_FATAL_FAILURE(killPosterMidTurn(
      backend, account, context, {turnEvent("PreToolUse", "Bash", "make"), turnEvent("Stop", "", "end of turn")}));
  const Outcome stop = account.run({"control", account.file(), "stop", "notes"});
  EXPECT_EQ(stop.status, 0) << stop.error;
  // The withdrawal is the backend's last word.
  EXPECT_EQ(postedCommands(backend), (std::vector<std::string>{"make", "make", "end of turn", ""}));
  const auto posts = backend.requests("POST", RuntimeProgress::progressPath);
  ASSERT_FALSE(posts.empty());
  const Json last = platform::parseJson(posts.back().body);
  EXPECT_TRUE(last.contains("auth") && last["auth"].is_null()) << last.dump();
  EXPECT_FALSE(fs::exists(reporter.file(context))) << "the accepted withdrawal left its report";
}

TEST(RuntimeCommandLine, APosterWhoseContextWasDeletedAndMadeAgainLeavesTheNewOneToItsOwnPoster) {
  testing::FakeBackend backend;
  const auto gate = std::make_shared<testing::AnswerGate>();
  testing::ScriptedAnswer held = testing::answer(200);
  held.gate = gate;
  backend.answerOnce("POST", RuntimeProgress::progressPath, held);
  backend.answer("POST", RuntimeProgress::progressPath, {});
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  const auto hook = [&](const std::string& command) {
    EXPECT_EQ(account.run({"hook", account.file(), "notes"}, turnEvent("PreToolUse", "Bash", command).dump()).status,
              0);
  };
  {
    const RuntimeLock busy(posterLockFile(account, context));
    hook("old 1");
    hook("old 2");
  }
  const auto oldPoster = posterAtWork(backend, account, 0);
  // Stopped mid-post: a post as slow as the test needs, past any time-out.
  ::kill(oldPoster->pid(), SIGSTOP);

  fs::remove_all(context.directory(account.connection));
  account.addContext("notes", RuntimeHostKind::tmux);
  {
    // The new context's poster at work.
    const RuntimeLock busy(posterLockFile(account, context));
    hook("new 1");
    hook("new 2");
    gate->open();
    ::kill(oldPoster->pid(), SIGCONT);
    ASSERT_TRUE(eventually([&] { return !oldPoster->running(); }, 30s));
  }
  // "old 2" may have gone out behind "old 1" on the same connection before
  // the stop; nothing of the new context goes out with them.
  std::vector<std::string> old = postedCommands(backend);
  const std::vector<std::vector<std::string>> oldOnly{{"old 1"}, {"old 1", "old 2"}};
  EXPECT_NE(std::find(oldOnly.begin(), oldOnly.end(), old), oldOnly.end())
      << "the old context's poster posted the new context's events";
  EXPECT_EQ(account.run({"post-progress", account.file(), "notes"}).status, 0);
  old.insert(old.end(), {"new 1", "new 2"});
  EXPECT_EQ(postedCommands(backend), old);
}

TEST(RuntimeCommandLine, AHookWhosePosterNeverTakesChargePostsItself) {
  struct Case {
    std::string name;
    std::string script;
  };
  const Case cases[] = {
      {"a build without the subcommand", "echo 'Unknown runtime command' >&2\nexit 1"},
      {"killed before it reads anything", "kill -KILL $$"},
      {"reading and never answering", "exec cat >/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBackend backend;
    CommandLineAccount account(backend.url());
    account.addContext("notes", RuntimeHostKind::tmux);
    const fs::path helper = fs::path(account.connection.runtimeDirectory) / "TalvoRuntime";
    fs::remove(helper);
    writeFile(helper, "#!/bin/sh\n" + c.script + "\n", 0700);

    runHooks(account, account.file(), {turnEvent("PreToolUse", "Bash", "make"), turnEvent("Stop", "", "end")});
    EXPECT_EQ(postedCommands(backend), (std::vector<std::string>{"make", "end"}));
  }
}

TEST(RuntimeCommandLine, APosterThatFindsThePostersLockHeldWaitsItsTurn) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  // Before the poster starts, someone takes its lock for a second, as a hook
  // posting its queue itself for a while does, and may leave events behind.
  const fs::path helper = fs::path(account.connection.runtimeDirectory) / "TalvoRuntime";
  const fs::path real = fs::read_symlink(helper);
  const std::string lock = (fs::path(context.directory(account.connection)) / RuntimeLockFile::progressPoster).string();
  fs::remove(helper);
  writeFile(helper,
            "#!/bin/sh\n"
            "flock '" + lock + "' sleep 1 &\n"
            "while flock -n '" + lock + "' true; do :; done\n"
            "exec '" + real.string() + "' \"$@\"\n",
            0700);

  runHooks(account, account.file(), {turnEvent("Stop", "", "end")});
  EXPECT_EQ(postedCommands(backend), std::vector<std::string>{"end"});
}

TEST(RuntimeCommandLine, HookRecordsAUsageLimitStopWhateverItsMessageAndTranscript) {
  testing::FakeBackend backend;
  CommandLineAccount account(backend.url());
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  // A named pipe nobody writes: opening it for reading used to wait for good.
  const std::string pipe = (account.root.path() / "transcript.jsonl").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string marks;
  for (int i = 0; i < 30'000; ++i) marks += "\u0301";
  struct Case {
    std::string name;
    std::string transcript;
    std::string message;
    std::string kept;
  };
  const Case cases[] = {
      // Kept within a bound of bytes: the letter does not fit.
      {"one letter under 30,000 combining marks", "/nonexistent/t.jsonl", "You've hit your limit a" + marks,
       "You've hit your limit "},
      {"transcript named by a pipe", pipe, "You've hit your limit", "You've hit your limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json event{{"session_id", "s1"},
                     {"transcript_path", c.transcript},
                     {"hook_event_name", "StopFailure"},
                     {"error", "rate_limit"},
                     {"last_assistant_message", c.message}};
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = account.run({"hook", account.file(), "notes"}, event.dump());
    // Generous for a loaded sanitizer build: the faults this guards against never ended or took minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the hook's budget";
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output + outcome.error, "");
    const auto progress = RuntimeFiles::read<RuntimeProgress>(context.stateFile(account.connection));
    ASSERT_TRUE(progress.limit);
    EXPECT_EQ(progress.limit->message, c.kept);
  }
}

TEST(RuntimeCommandLine, ControlListsWithoutLookingUpAContext) {
  CommandLineAccount account;
  const RuntimeContext b = account.addContext("beta", RuntimeHostKind::headless, true);
  const RuntimeContext a = account.addContext("alpha", RuntimeHostKind::tmux);
  const std::string expected = "alpha · stopped · " + a.workspace(account.connection) + "\nbeta · started · " +
                               b.workspace(account.connection) + "\n";
  for (const auto& arguments : {std::vector<std::string>{"control", account.file(), "list"},
                                std::vector<std::string>{"control", account.file(), "list", "ghost"}}) {
    const Outcome outcome = account.run(arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, expected);
    EXPECT_EQ(outcome.error, "");
  }
}

TEST(RuntimeCommandLine, SetHostMovesAStoppedContext) {
  CommandLineAccount account;
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::headless);
  const Outcome outcome = account.run({"control", account.file(), "set-host", "notes", "tmux"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "notes will use the tmux host when it next starts.\n");
  EXPECT_EQ(RuntimeFiles::read<RuntimeContext>(context.contextFile(account.connection)).host, RuntimeHostKind::tmux);
}

TEST(RuntimeCommandLine, WithoutTmuxADisruptiveActionIsPerformedAtOnce) {
  CommandLineAccount account;
  account.addContext("notes", RuntimeHostKind::tmux);
  account.addContext("docs", RuntimeHostKind::headless, true);
  const Outcome clear = account.run({"control", account.file(), "clear", "notes"});
  EXPECT_EQ(clear.status, 1);
  EXPECT_EQ(clear.error, noStatusText);
  const Outcome stop = account.run({"control", account.file(), "stop", "docs"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.output, "Stopped docs.\n");
  EXPECT_FALSE(fs::exists(account.controlLog()));
}

TEST(RuntimeCommandLine, InsideTmuxADisruptiveActionIsDeferredToTheServerAndEveryResultIsKept) {
  CommandLineAccount account;
  account.addContext("notes", RuntimeHostKind::tmux);
  account.startTmuxServer();
  // The deferred command must carry a path with a single quote through the shell unchanged.
  const fs::path quoted = account.root.path() / "it's here" / "connection.json";
  fs::create_directories(quoted.parent_path());
  fs::copy_file(account.file(), quoted);
  const std::map<std::string, std::optional<std::string>> insideTmux{{"TMUX", "/tmp/elsewhere,1,0"},
                                                                      {"TMUX_PANE", "%1"}};
  // A log past its bound starts anew with the next request.
  writeFile(account.controlLog(), std::string(64 * 1024 + 1, 'x'), 0600);

  const auto started = std::chrono::steady_clock::now();
  const Outcome first = account.run({"control", quoted.string(), "clear", "notes"}, "", insideTmux);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.output, "Requested clear; result will be written to " + account.controlLog() + ".\n");
  EXPECT_EQ(first.error, "");
  // A second request before the first ran (no context argument: the deferred
  // control performs "clear" with the empty name). Both results stay.
  const Outcome second = account.run({"control", account.file(), "clear"}, "", insideTmux);
  EXPECT_EQ(second.output, "Requested clear; result will be written to " + account.controlLog() + ".\n");
  const auto bothWritten = [&] {
    const std::string log = readFile(account.controlLog());
    return log == noStatusText + nameRuleText || log == nameRuleText + noStatusText;
  };
  ASSERT_TRUE(eventually(bothWritten, 15s)) << readFile(account.controlLog()).substr(0, 500);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(RuntimeCommandLine, InsideTmuxNoWordOfTheActionRunsOrChangesAnything) {
  CommandLineAccount account;
  account.addContext("notes", RuntimeHostKind::tmux);
  account.startTmuxServer();
  const std::map<std::string, std::optional<std::string>> insideTmux{{"TMUX", "/tmp/x,1,0"}};
  const std::string marker = "talvo-injected-" + std::to_string(::getpid());
  // A log left readable by others is made owner-only by the next deferral.
  writeFile(account.controlLog(), "earlier\n", 0644);

  // Names the rule refuses never reach tmux.
  for (const std::string& name : {"#(touch " + marker + ")", std::string("#{pid}x")}) {
    SCOPED_TRACE(name);
    const Outcome outcome = account.run({"control", account.file(), "clear", name}, "", insideTmux);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.error, nameRuleText);
  }

  // Any other word reaches the deferred run unchanged: here the connection
  // file's path, which must name exactly the file given. tmux would expand
  // #{…} to a value and #(…) to a command's output (starting the command).
  for (const std::string& folder : {std::string("a#{pid}b##"), "#(touch " + marker + ")"}) {
    SCOPED_TRACE(folder);
    const fs::path file = account.root.path() / folder / "connection.json";
    fs::create_directories(file.parent_path());
    fs::copy_file(account.file(), file);
    fs::remove(account.controlLog());
    const Outcome outcome = account.run({"control", file.string(), "clear", "notes"}, "", insideTmux);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "Requested clear; result will be written to " + account.controlLog() + ".\n");
    EXPECT_EQ(testsupport::modeOf(account.controlLog()), 0600u);
    EXPECT_TRUE(eventually([&] { return readFile(account.controlLog()) == noStatusText; }, 15s))
        << readFile(account.controlLog());
    EXPECT_EQ(testsupport::modeOf(account.controlLog()), 0600u);
  }
}

TEST(RuntimeCommandLine, InsideTmuxWithoutTheServerTheActionIsPerformedAtOnce) {
  CommandLineAccount account;
  account.addContext("notes", RuntimeHostKind::tmux);
  const Outcome outcome = account.run({"control", account.file(), "clear", "notes"}, "", {{"TMUX", "/tmp/x,1,0"}});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.error, noStatusText);
}

TEST(RuntimeCommandLine, InsideTmuxAHeadlessTargetOutsideItsHostIsPerformedAtOnce) {
  CommandLineAccount account;
  account.addContext("docs", RuntimeHostKind::headless, true);
  account.startTmuxServer();
  const Outcome outcome = account.run({"control", account.file(), "stop", "docs"}, "", {{"TMUX", "/tmp/x,1,0"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "Stopped docs.\n");
}

/// A look-alike headless host for the context that runs `control` as its child
/// and then waits, so that the host is an ancestor of that control run.
class LookAlikeHost {
 public:
  LookAlikeHost(const CommandLineAccount& account, const RuntimeContext& context, const std::string& action) {
    const fs::path out = account.root.path() / "host-control.out";
    const std::string script = "echo $$ > " + RuntimeCommand::quote(context.headlessPIDFile(account.connection)) +
                               "; " + RuntimeCommand::quote(TALVO_RUNTIME_BINARY) + " control " +
                               RuntimeCommand::quote(account.file()) + " " + action + " " + context.name + " > " +
                               RuntimeCommand::quote(out.string()) + " 2>&1; touch " +
                               RuntimeCommand::quote(out.string() + ".done") + "; sleep 30";
    std::vector<std::string> words{"/bin/sh", "-c", script, account.connection.channel(), "headless"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    auto environment = currentEnvironment({{"TMUX", "/tmp/x,1,0"}});
    environment["TALVO_HEADLESS_DIR"] = context.directory(account.connection);
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // A group of its own: a forced stop signals the host's whole group.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    outputFile = out.string();
  }
  ~LookAlikeHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LookAlikeHost(const LookAlikeHost&) = delete;
  LookAlikeHost& operator=(const LookAlikeHost&) = delete;

  /// Whether the host has ended (reaped here).
  bool ended() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }
  std::string outputFile;

 private:
  pid_t pid_ = -1;
};

TEST(RuntimeCommandLine, InsideItsOwnHeadlessHostAStopIsLeftToADetachedLaterRun) {
  CommandLineAccount account;
  const RuntimeContext context = account.addContext("docs", RuntimeHostKind::headless, true);
  account.startTmuxServer();  // with TMUX set too, the detached run wins
  LookAlikeHost host(account, context, "stop");
  ASSERT_TRUE(eventually([&] { return fs::exists(host.outputFile + ".done"); }));
  EXPECT_EQ(readFile(host.outputFile),
            "Requested stop; result will be written to " + account.controlLog() + ".\n");
  // Three seconds later the detached run stops the host and writes its result.
  EXPECT_TRUE(eventually([&] { return readFile(account.controlLog()) == "Stopped docs.\n"; }, 15s))
      << readFile(account.controlLog());
  EXPECT_TRUE(eventually([&] { return host.ended(); }));
  EXPECT_FALSE(RuntimeFiles::read<RuntimeContext>(context.contextFile(account.connection)).desiredRunning);
}

/// A program that records where and how it was started.
void writeRecorder(const fs::path& program, const fs::path& record) {
  writeFile(program,
            "#!/bin/sh\n{ pwd; echo \"--\"; for a in \"$@\"; do echo \"$a\"; done; echo \"--\"; env; } > " +
                RuntimeCommand::quote(record.string()) + "\n",
            0700);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TEST(RuntimeCommandLine, LaunchBecomesClaudeInTheWorkspaceWithTheContextEnvironment) {
  CommandLineAccount account;
  const fs::path record = account.root.path() / "claude-record";
  const fs::path claude = account.root.path() / "bin" / "claude";
  writeRecorder(claude, record);
  account.connection.claude = claude.string();
  account.connection.save();
  RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);

  const Outcome outcome = account.run({"launch", account.file(), "notes"}, "", {{"TALVO_TEST_INHERITED", "kept"}});
  EXPECT_EQ(outcome.status, 0);
  const auto written = lines(readFile(record));
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[0], fs::canonical(context.workspace(account.connection)).string());
  std::vector<std::string> expectedArguments{"--"};
  for (const auto& argument : context.claudeArguments(account.connection)) expectedArguments.push_back(argument);
  expectedArguments.push_back("--");
  ASSERT_GE(written.size(), expectedArguments.size() + 1);
  EXPECT_EQ(std::vector<std::string>(written.begin() + 1, written.begin() + 1 + expectedArguments.size()),
            expectedArguments);
  const std::string environment = readFile(record);
  for (const auto& [name, value] : context.launchEnvironment(account.connection)) {
    if (value.find('\n') != std::string::npos) continue;
    EXPECT_NE(environment.find("\n" + name + "=" + value + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(environment.find("\nTALVO_TEST_INHERITED=kept\n"), std::string::npos);
}

TEST(RuntimeCommandLine, LaunchOfAHeadlessContextBecomesTheSessionHost) {
  CommandLineAccount account;
  const fs::path record = account.root.path() / "channel-record";
  const fs::path channel = fs::path(account.connection.runtimeDirectory) / "talvo-channel";
  fs::remove(channel);
  writeRecorder(channel, record);
  const RuntimeContext context = account.addContext("docs", RuntimeHostKind::headless);

  EXPECT_EQ(account.run({"launch", account.file(), "docs"}).status, 0);
  const std::string written = readFile(record);
  EXPECT_TRUE(written.starts_with(fs::canonical(context.workspace(account.connection)).string() + "\n--\nheadless\n--\n"))
      << written;
  EXPECT_NE(written.find("\nTALVO_HEADLESS_DIR=" + context.directory(account.connection) + "\n"), std::string::npos);
}

TEST(RuntimeCommandLine, LaunchFailures) {
  CommandLineAccount account;
  const RuntimeContext notes = account.addContext("notes", RuntimeHostKind::tmux);
  const RuntimeContext docs = account.addContext("docs", RuntimeHostKind::headless);
  const fs::path claude = account.root.path() / "bin" / "claude";
  writeFile(claude, "#!/bin/sh\n", 0700);
  account.connection.claude = claude.string();
  account.connection.save();
  fs::remove(claude);
  fs::remove(fs::path(account.connection.runtimeDirectory) / "talvo-channel");

  EXPECT_EQ(account.run({"launch", account.file(), "docs"}).error,
            "Could not launch the session host: No such file or directory\n");
  EXPECT_EQ(account.run({"launch", account.file(), "notes"}).error,
            "Could not launch Claude Code: No such file or directory\n");
  fs::remove_all(notes.workspace(account.connection));
  const Outcome outcome = account.run({"launch", account.file(), "notes"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.error, "Could not enter the context workspace: No such file or directory\n");
}

/// TalvoRuntime in a session of its own whose controlling terminal is a
/// pseudo-terminal the test holds the other end of, as tmux holds a pane's.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& arguments) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    const std::string slave = ::ptsname(master_);
    SpawnStrings argv(commandWords(TALVO_RUNTIME_BINARY, arguments));
    SpawnStrings envp(environmentEntries(currentEnvironment({{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}})));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened after the new session begins: it becomes the controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const int result = posix_spawn(&pid_, TALVO_RUNTIME_BINARY, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "posix_spawn");
  }
  ~TerminalRun() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  /// What the program wrote to the terminal, up to and with `until`, or all
  /// of it up to its end when `until` never comes.
  std::string readUntil(const std::string& until) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{master_, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t count = ::read(master_, buffer, sizeof buffer);
      if (count <= 0) break;  // the terminal's other side is closed
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }
  void type(const std::string& text) const { (void)!::write(master_, text.data(), text.size()); }
  void hangUp() {
    ::close(master_);
    master_ = -1;
  }
  bool ended() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  /// The wait status, once it has ended.
  int status() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// tmux drops what a pane's program wrote but tmux had not read yet once that
// program has ended: a launch that fails, or whose agent prints and ends at
// once, ends only after its terminal has answered a status request sent after
// the last words, so has read them. The answer and keys typed before it are
// not echoed.
TEST(RuntimeCommandLine, ALaunchEndsOnlyOnceItsTerminalHasReadItsLastWords) {
  CommandLineAccount account;
  const fs::path claude = account.root.path() / "bin" / "claude";
  const fs::path killed = account.root.path() / "killed";
  writeFile(claude,
            "#!/bin/sh\nprintf 'no way in\\n'\n[ -e " + RuntimeCommand::quote(killed.string()) + " ] && kill -TERM $$\nexit 3\n",
            0700);
  account.connection.claude = claude.string();
  account.connection.save();
  account.addContext("notes", RuntimeHostKind::tmux);
  const std::string missing = (account.root.path() / "missing.json").string();
  const std::string query = "\x1b[5n";
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    bool killed;
    std::string lastWords;
    /// WIFEXITED's status, or the signal that ended it (negative).
    int ending;
  };
  const Case cases[] = {
      {"launch fails", {"launch", missing, "notes"}, false, "Cannot read " + missing + ": No such file or directory\r\n", 1},
      {"agent exits", {"launch", account.file(), "notes"}, false, "no way in\r\n", 3},
      {"agent killed", {"launch", account.file(), "notes"}, true, "no way in\r\n", -SIGTERM},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    if (item.killed) writeFile(killed, "");
    TerminalRun run(item.arguments);

    EXPECT_EQ(run.readUntil(query), item.lastWords + query);
    EXPECT_FALSE(run.ended());
    run.type("typed\x1b[0n");
    const int status = run.status();
    if (item.ending >= 0) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), item.ending);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), -item.ending);
    }
    EXPECT_EQ(run.readUntil("(the end)"), "");
  }

  // A terminal that hangs up (its session killed) ends the wait at once.
  TerminalRun run({"launch", missing, "notes"});
  EXPECT_NE(run.readUntil(query).find(query), std::string::npos);
  run.hangUp();
  EXPECT_TRUE(eventually([&] { return run.ended(); }));
}

TEST(RuntimeCommandLine, DeferredShellCommandQuotesEveryWord) {
  EXPECT_EQ(RuntimeCommandLine::deferredShellCommand({"/rt/TalvoRuntime", "control", "/a/it's.json", "clear", "notes"},
                                                     "/s/control.log"),
            "sleep 3; env -u TMUX -u TMUX_PANE '/rt/TalvoRuntime' 'control' '/a/it'\\''s.json' 'clear' 'notes' "
            ">>'/s/control.log' 2>&1");
}

TEST(RuntimeCommandLine, ControlLaterWaitsThreeSecondsOnTheClockThenPerforms) {
  CommandLineAccount account;
  const RuntimeContext context = account.addContext("notes", RuntimeHostKind::tmux);
  auto clock = std::make_shared<platform::ManualClock>();
  const auto before = clock->monotonicNow();
  std::istringstream input;
  std::ostringstream output, error;
  EXPECT_EQ(RuntimeCommandLine::run({"control-later", account.file(), "list", "ghost"}, input, output, error, clock), 0);
  EXPECT_EQ(clock->monotonicNow() - before, std::chrono::seconds(3));
  EXPECT_EQ(output.str(), "notes · stopped · " + context.workspace(account.connection) + "\n");
  EXPECT_EQ(error.str(), "");
}

}  // namespace
}  // namespace talvo::runtime::clitest
