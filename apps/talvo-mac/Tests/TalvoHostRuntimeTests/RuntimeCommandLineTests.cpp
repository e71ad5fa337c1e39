// TalvoRuntime's command line, run as the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "CommandLineTestSupport.h"
#include "testing/FakeBackend.h"
#include "TalvoHostRuntime/Hosts/HeadlessHost.h"
#include "TalvoHostRuntime/Commands/RuntimeCommandLine.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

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
  const auto posts = backend.requests("POST", RuntimeProgress::progressPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(platform::parseJson(posts[0].body).value("tool_name", ""), "Bash");
  EXPECT_EQ(posts[0].header("X-Talvo-Auth-Token"), "token-cli");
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
  };
  const Case cases[] = {
      {"one letter under 30,000 combining marks", "/nonexistent/t.jsonl", "You've hit your limit a" + marks},
      {"transcript named by a pipe", pipe, "You've hit your limit"},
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
    EXPECT_EQ(progress.limit->message, c.message);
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
