#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "../ScopedEnvironment.h"
#include "TmuxTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

using namespace tmuxtest;

const std::string connected = " is running and connected. Voice and colour are available in its context menu.";
const std::string notConnected =
    " started, but its channel has not connected. Open its session to check for a Claude sign-in, permission or setup "
    "prompt; then restart. No extra permissions were approved.";

std::string tmuxFailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

RuntimeContext storedContext(const RuntimeConnection& connection, const std::string& name) {
  return RuntimeFiles::read<RuntimeContext>(RuntimeContext(name, 0).contextFile(connection));
}

// -- Startup screens ------------------------------------------------------------

TEST(StartupPrompt, RecognisesTheScreensInOrder) {
  struct Case {
    std::string screen;
    RuntimePermission permission;
    std::optional<std::string> id;
    std::vector<std::string> keys;
  };
  const auto bypass = RuntimePermission::bypass;
  const auto automatic = RuntimePermission::automatic;
  const Case cases[] = {
      {"Choose the text style that looks best\nTo change this later, run /theme", automatic, "theme", {"Enter"}},
      {"Choose the text style that looks best", automatic, std::nullopt, {}},
      {"choose the text style /theme", automatic, std::nullopt, {}},
      {" Security notes:\n 1. Claude can make mistakes\n Press Enter to continue\u2026", automatic, "security", {"Enter"}},
      {" Security notes:", automatic, std::nullopt, {}},
      {" 2. Yes, I trust this folder", automatic, "trust", {"Down", "Enter"}},
      {" Loading development channels", automatic, "channels", {"Enter"}},
      {"Loading development channels\n 2. Yes, I trust this folder", automatic, "trust", {"Down", "Enter"}},
      {"WARNING: Bypass Permissions mode\n 2. Yes, I accept", bypass, "bypass", {"Down", "Enter"}},
      {"BYPASS PERMISSIONS\n yes, i accept", bypass, "bypass", {"Down", "Enter"}},
      {"WARNING: Bypass Permissions mode\n 2. Yes, I accept", automatic, std::nullopt, {}},
      {"Yes, I accept", bypass, std::nullopt, {}},
      {"> \n  ? for shortcuts", bypass, std::nullopt, {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.screen);
    const auto prompt = BundledRuntime::startupPrompt(item.screen, item.permission);
    ASSERT_EQ(prompt.has_value(), item.id.has_value());
    if (prompt) {
      EXPECT_EQ(prompt->id, *item.id);
      EXPECT_EQ(prompt->keys, item.keys);
    }
  }
}

// -- Start ------------------------------------------------------------------------

struct ScreenCase {
  std::string screens;
  RuntimePermission permission;
  /// The choice the stand-in recorded for each screen, in order.
  std::vector<std::pair<std::string, std::string>> choices;
};

class StartThroughScreens : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(StartThroughScreens, AnswersEachScreenOnceAndConnects) {
  TmuxAccount account;
  account.connection.permission = GetParam().permission;
  account.setScenario({{"CLAUDE_STANDIN_SCREENS", GetParam().screens}});
  RuntimeContext context("alpha", 45001);
  const auto runtime = account.runtime();

  EXPECT_EQ(operations(runtime).start(context), "alpha" + connected);

  EXPECT_TRUE(context.desiredRunning);
  EXPECT_TRUE(storedContext(account.connection, "alpha").desiredRunning);
  std::vector<std::pair<std::string, std::string>> choices;
  for (const auto& entry : account.standinRecords("screens.jsonl"))
    choices.emplace_back(entry.value("screen", ""), entry.value("choice", ""));
  EXPECT_EQ(choices, GetParam().choices);
  // The session is the context's, sized and keeping a dead pane.
  const std::string target = context.target(account.connection);
  EXPECT_EQ(account.tmux({"display-message", "-p", "-t", target, "#{window_width}x#{window_height}"}).output, "140x45");
  EXPECT_EQ(account.tmux({"show-options", "-w", "-v", "-t", target, "remain-on-exit"}).output, "on");
}

INSTANTIATE_TEST_SUITE_P(
    Screens, StartThroughScreens,
    ::testing::Values(
        ScreenCase{"", RuntimePermission::automatic, {}},
        ScreenCase{"theme", RuntimePermission::automatic, {{"theme", "Dark mode"}}},
        // A second "Down Enter" for the trust screen would pick "Light mode" here.
        ScreenCase{"trust,theme",
                   RuntimePermission::automatic,
                   {{"trust", "Yes, I trust this folder"}, {"theme", "Dark mode"}}},
        ScreenCase{"channels", RuntimePermission::automatic, {{"channels", "I understand, continue"}}},
        ScreenCase{"trust-channels,channels",
                   RuntimePermission::automatic,
                   {{"trust-channels", "Yes, I trust this folder"}, {"channels", "I understand, continue"}}},
        ScreenCase{"bypass", RuntimePermission::bypass, {{"bypass", "Yes, I accept"}}},
        // A first run before onboarding is complete.
        ScreenCase{"theme,security-notes,trust",
                   RuntimePermission::automatic,
                   {{"theme", "Dark mode"}, {"security-notes", "continue"}, {"trust", "Yes, I trust this folder"}}}));

TEST(TmuxStart, AnswersAScreenAgainWhoseKeysWereLost) {
  TmuxAccount account;
  // Keys that reach the trust screen in its first 1.2 s are discarded, so
  // the first answer is lost; the answer repeated a second later is not, and
  // nothing of it reaches the theme screen after.
  account.setScenario({{"CLAUDE_STANDIN_SCREENS", "trust,theme"}, {"CLAUDE_STANDIN_TRUST_DEAF_MS", "1200"}});
  RuntimeContext context("alpha", 45021);

  EXPECT_EQ(operations(account.runtime()).start(context), "alpha" + connected);

  std::vector<std::pair<std::string, std::string>> choices;
  for (const auto& entry : account.standinRecords("screens.jsonl"))
    choices.emplace_back(entry.value("screen", ""), entry.value("choice", ""));
  EXPECT_EQ(choices, (std::vector<std::pair<std::string, std::string>>{{"trust", "Yes, I trust this folder"},
                                                                       {"theme", "Dark mode"}}));
}

TEST(TmuxStart, IgnoredChannelsFailTheStartAndEndTheSession) {
  TmuxAccount account;
  // Each poll of the channel waits on a distant backend, so one is under way
  // when the session ends; the agent kills its servers half a second after
  // asking them to end, and the stop must not wait behind the poll.
  account.setScenario({{"CLAUDE_STANDIN_CHANNELS", "unavailable"}, {"TALVO_CHANNEL_STANDIN_BACKEND_POLL_MS", "10"}});
  auto distant = std::make_shared<::talvo::testing::AnswerGate>();
  ::talvo::testing::ScriptedAnswer held;
  held.gate = distant;
  account.backend.answer("GET", "/api/v1/contexts/alpha/channel/poll", held);
  RuntimeContext context("alpha", 45022);
  const auto runtime = account.runtime();

  EXPECT_EQ(tmuxFailureOf([&] { operations(runtime).start(context); }),
            "alpha started, but Claude ignored its channel: channels are not currently available to this Claude "
            "account, so turns cannot reach it. Restart it once they are. No extra permissions were approved.");

  // The channel polls though its agent drops what it hears: with the session
  // gone it stops and says so, and the context is not listed started.
  EXPECT_FALSE(account.hasSession(context));
  EXPECT_TRUE(eventually([&] { return !account.backend.requests("POST", "/api/v1/contexts/alpha/channel/stop").empty(); }));
  distant->open();
  EXPECT_FALSE(storedContext(account.connection, "alpha").desiredRunning);
  EXPECT_NE(runtime.perform("list").find("alpha \u00B7 stopped"), std::string::npos) << runtime.perform("list");
}

TEST(TmuxStart, AnExitMessageScrolledOffTheScreenIsStillReported) {
  TmuxAccount account;
  account.setScenario({{"CLAUDE_STANDIN_STARTUP", "exit-scrolled"}});
  RuntimeContext context("alpha", 45023);

  const std::string failure = tmuxFailureOf([&] { operations(account.runtime()).start(context); });

  // Its message alone, without the empty rows below it and tmux's line.
  EXPECT_EQ(failure, "Claude exited during startup.\n--dangerously-skip-permissions cannot be used with root/sudo "
                     "privileges for security reasons");
  EXPECT_EQ(account.screen(context).find("--dangerously-skip-permissions"), std::string::npos);
}

TEST(TmuxStart, RunsTheLaunchCommandInTheWorkspace) {
  TmuxAccount account;
  RecordingRunner runner;
  RuntimeContext context("beta", 45002);
  operations(account.runtime(platform::SystemClock::shared(), runner.runner())).start(context);
  const auto& connection = account.connection;
  const auto created = std::find_if(runner.commands.begin(), runner.commands.end(), [](const RuntimeCommand& command) {
    return command.arguments.size() > 4 && command.arguments[4] == "new-session";
  });
  ASSERT_NE(created, runner.commands.end());
  const std::vector<std::string> expected{
      "-L", "talvo", "-f", "/dev/null", "new-session", "-d", "-s", context.session(connection), "-x", "140", "-y", "45",
      "-c", context.workspace(connection),
      "exec '" + connection.helper() + "' 'launch' '" + connection.file() + "' 'beta'", ";", "set-option", "-w", "-t",
      context.target(connection), "remain-on-exit", "on"};
  EXPECT_EQ(created->arguments, expected);
  EXPECT_EQ(account.tmux({"display-message", "-p", "-t", context.target(connection), "#{pane_current_path}"}).output,
            context.workspace(connection));
  // The agent is the pane's foreground job: tmux names the pane after it.
  EXPECT_EQ(account.tmux({"display-message", "-p", "-t", context.target(connection), "#{pane_current_command}"}).output,
            "claude-standin");
}

/// The processes of the pane, its own first, then their descendants.
std::vector<pid_t> paneProcesses(const TmuxAccount& account, const RuntimeContext& context) {
  std::vector<pid_t> found;
  const std::string pane =
      account.tmux({"display-message", "-p", "-t", context.target(account.connection), "#{pane_pid}"}).output;
  if (pane.empty()) return found;
  found.push_back(std::stoi(pane));
  for (std::size_t at = 0; at < found.size(); ++at) {
    const std::string id = std::to_string(found[at]);
    std::istringstream children(readText("/proc/" + id + "/task/" + id + "/children"));
    for (pid_t child; children >> child;) found.push_back(child);
  }
  return found;
}

/// The coding-agent stand-in running in the context's pane.
std::optional<pid_t> agentProcess(const TmuxAccount& account, const RuntimeContext& context) {
  const std::string agent = (fs::path(TALVO_TESTING_BIN_DIR) / "claude-standin").string();
  for (const pid_t pid : paneProcesses(account, context)) {
    const auto arguments = HeadlessHost::arguments(pid);
    if (arguments && !arguments->empty() && (*arguments)[0] == agent) return pid;
  }
  return std::nullopt;
}

/// The environment of the coding-agent stand-in running in the context's pane.
std::optional<std::map<std::string, std::string>> agentEnvironment(const TmuxAccount& account,
                                                                   const RuntimeContext& context) {
  const auto pid = agentProcess(account, context);
  if (!pid) return std::nullopt;
  std::map<std::string, std::string> environment;
  std::istringstream entries(readText("/proc/" + std::to_string(*pid) + "/environ"));
  for (std::string entry; std::getline(entries, entry, '\0');) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return environment;
}

/// Every running process's command line that holds the text.
std::vector<std::string> commandLinesHolding(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string line = readText(entry.path() / "cmdline");
    if (line.find(text) == std::string::npos) continue;
    std::replace(line.begin(), line.end(), '\0', ' ');
    found.push_back(line);
  }
  return found;
}

TEST(TmuxStart, EachStartGivesTheAgentItsCallersNetworkVariablesAndNoCommandLineHoldsThem) {
  TmuxAccount account;
  RecordingRunner runner;
  const auto runtime = account.runtime(platform::SystemClock::shared(), runner.runner());
  const std::string secret = "pw-" + std::to_string(::getpid()) + "-" + account.root().filename().string();
  {
    // The private tmux server starts with these and keeps them for every later session.
    ::talvo::testsupport::ScopedEnvironment proxy("https_proxy", "http://me:first-" + secret + "@127.0.0.1:9");
    ::talvo::testsupport::ScopedEnvironment none("no_proxy", "first.example");
    ::talvo::testsupport::ScopedEnvironment trusted("SSL_CERT_FILE", "/etc/first/intercept.pem");
    account.tmux({"new-session", "-d", "-s", "keeper", "sleep 600"});
  }
  const std::optional<std::string> later[] = {"http://me:second-" + secret + "@127.0.0.1:9", std::nullopt};
  for (const auto& value : later) {
    SCOPED_TRACE(value.value_or("no proxy"));
    ::talvo::testsupport::ScopedEnvironment proxy("https_proxy", value);
    ::talvo::testsupport::ScopedEnvironment none("no_proxy", std::nullopt);
    // The certificates that trust the proxy go with it.
    const std::optional<std::string> authority =
        value ? std::optional<std::string>("/etc/second/intercept.pem") : std::nullopt;
    ::talvo::testsupport::ScopedEnvironment trusted("SSL_CERT_FILE", authority);
    RuntimeContext context("alpha", 45031);
    ASSERT_EQ(operations(runtime).start(context), "alpha" + connected);

    const auto environment = agentEnvironment(account, context);
    ASSERT_TRUE(environment);
    const auto proxyOf = [&](const std::string& name) {
      const auto found = environment->find(name);
      return found == environment->end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(proxyOf("https_proxy"), value);
    EXPECT_EQ(proxyOf("no_proxy"), std::nullopt);
    EXPECT_EQ(proxyOf("SSL_CERT_FILE"), authority);
    EXPECT_EQ(commandLinesHolding(secret), std::vector<std::string>{});
    for (const auto& command : runner.commands)
      for (const auto& argument : command.arguments) EXPECT_EQ(argument.find(secret), std::string::npos) << argument;
    // Read by the launch, the password is kept nowhere at rest.
    EXPECT_FALSE(fs::exists(context.startProxiesFile(account.connection)));
    operations(runtime).stop(context, false, false);
  }
}

// A launch that never ran (its session ended first, an older build's start)
// leaves the file; whatever ends or replaces the session removes it.
TEST(TmuxStart, TheStartsProxiesDoNotOutliveTheSession) {
  TmuxAccount account;
  const auto runtime = account.runtime();
  ::talvo::testsupport::ScopedEnvironment proxy("https_proxy", "http://me:pw-leftover@127.0.0.1:9");
  RuntimeContext context("alpha", 45032);
  const std::string file = context.startProxiesFile(account.connection);
  for (const char* action : {"restart", "stop", "delete"}) {
    SCOPED_TRACE(action);
    if (!account.hasSession(context)) {
      ASSERT_EQ(operations(runtime).start(context), "alpha" + connected);
    }
    context.saveStartProxies(account.connection);
    ASSERT_TRUE(fs::exists(file));
    runtime.perform(action, "alpha");
    EXPECT_FALSE(fs::exists(file));
  }

  // A session tmux refused to make has no launch to read it.
  const fs::path tmux = fs::path(account.connection.runtimeDirectory) / "tmux";
  fs::remove(tmux);
  writeText(tmux, "#!/bin/sh\ncase \" $* \" in *' new-session '*) echo refused >&2; exit 1 ;; esac\n"
                  "exec /usr/bin/tmux \"$@\"\n");
  EXPECT_EQ(tmuxFailureOf([&] { operations(runtime).start(context); }), "Context command failed: refused");
  EXPECT_FALSE(fs::exists(file));
}

// The launch cannot read its connection: it fails before it reads the
// start's proxies, and its session ends at once.
TEST(TmuxStart, ALaunchThatFailsAtOnceSaysWhatFailedAndLeavesNoProxies) {
  TmuxAccount account;
  ::talvo::testsupport::ScopedEnvironment proxy("https_proxy", "http://me:pw-launch@127.0.0.1:9");
  RuntimeContext context("alpha", 45042);
  const auto runtime = account.runtime();
  fs::remove(account.connection.file());

  const std::string failure = tmuxFailureOf([&] { operations(runtime).start(context); });

  // The sentence and then what the launch printed, nothing else: not the
  // pane's blank rows, not tmux's own line under them.
  const RuntimeResult printed = RuntimeProcess::run(
      RuntimeCommand{account.connection.helper(), {"launch", account.connection.file(), "alpha"}, "", {}});
  ASSERT_NE(printed.output.find("Cannot read " + account.connection.file()), std::string::npos) << printed.output;
  EXPECT_EQ(failure, "Claude exited during startup.\n" + printed.output);
  EXPECT_FALSE(fs::exists(context.startProxiesFile(account.connection)));
}

TEST(TmuxStart, AnUnansweredScreenEndsAtTheDeadline) {
  TmuxAccount account;
  // Under the automatic permission mode the bypass screen is left to the user.
  account.setScenario({{"CLAUDE_STANDIN_SCREENS", "bypass"}});
  RuntimeContext context("gamma", 45003);
  auto clock = std::make_shared<platform::ManualClock>();
  const auto started = clock->now();

  auto runtime = account.runtime(clock);
  EXPECT_EQ(tmuxFailureOf([&] { operations(runtime).start(context); }), "gamma" + notConnected);

  EXPECT_GE(clock->now() - started, 60s);
  EXPECT_TRUE(account.standinRecords("screens.jsonl").empty());
  EXPECT_TRUE(account.hasSession(context));
}

TEST(TmuxStart, EarlierHeartbeatAndProgressNeverEndTheWait) {
  TmuxAccount account;
  account.setScenario({{"TALVO_CHANNEL_STANDIN_POLL", "never"}});
  RuntimeContext context("delta", 45004);
  const auto& connection = account.connection;
  writeText(context.heartbeatFile(connection), R"({"ts":"2026-01-01T00:00:00Z","last_poll_ok":"2026-01-01T00:00:00Z"})");
  writeText(context.stateFile(connection),
            R"({"sessionID":"old","transcript":"/nowhere.jsonl","state":"idle","updatedAt":0,"activeAgents":[]})");
  auto clock = std::make_shared<platform::ManualClock>();

  auto runtime = account.runtime(clock);
  EXPECT_EQ(tmuxFailureOf([&] { operations(runtime).start(context); }), "delta" + notConnected);
  EXPECT_TRUE(eventually([&] {
    const auto progress = account.progress(context);
    return progress && progress->sessionID != "old";
  }));
}

TEST(TmuxStart, AlreadyRunningChecksSignInButWritesNothing) {
  TmuxAccount account;
  RuntimeContext context("alpha", 45005);
  const auto runtime = account.runtime();
  ASSERT_EQ(operations(runtime).start(context), "alpha" + connected);
  const auto settings = fs::path(context.workspace(account.connection)) / ".claude" / "settings.json";
  writeText(settings, "{}");

  RuntimeContext again("alpha", 45005);
  EXPECT_EQ(operations(runtime).start(again), "alpha is already running.");
  EXPECT_FALSE(again.desiredRunning);
  EXPECT_EQ(readText(settings), "{}");

  writeText(fs::path(account.connection.home) / ".claude-standin" / "auth", "signed-out\n");
  EXPECT_THROW(operations(runtime).start(again), RuntimeAuthenticationRequired);
  EXPECT_TRUE(account.hasSession(context));
}

/// What the start says of the stand-in's "exit-long" startup: the last
/// twenty lines it printed, its error last.
std::string longExitFailure() {
  std::string expected = "Claude exited during startup.\n";
  for (int i = 41; i < 60; ++i)
    expected += "startup log line " + std::to_string(i) + ": " + std::string(100, static_cast<char>('a' + i % 26)) + "\n";
  return expected + "Error: Invalid API key \u00B7 Please run /login";
}

TEST(TmuxStart, AgentExitingDuringStartupFailsWithTheScreenTail) {
  TmuxAccount account;
  account.setScenario({{"CLAUDE_STANDIN_STARTUP", "exit-long"}});
  RuntimeContext context("omega", 45006);
  const auto runtime = account.runtime();

  EXPECT_EQ(tmuxFailureOf([&] { operations(runtime).start(context); }), longExitFailure());
  EXPECT_TRUE(storedContext(account.connection, "omega").desiredRunning);

  // The dead session stays; the next start replaces it instead of calling it running.
  account.setScenario({});
  RuntimeContext again("omega", 45006);
  EXPECT_EQ(operations(runtime).start(again), "omega" + connected);
}

/// Whether the process has exited (reaped or not).
bool exited(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto name = stat.rfind(") ");
  return name == std::string::npos || stat.compare(name + 2, 1, "Z") == 0;
}

/// The tmux server stopped, as a loaded machine may keep it from running,
/// until released.
class HeldServer {
 public:
  explicit HeldServer(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~HeldServer() { ::kill(pid_, SIGCONT); }
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

 private:
  pid_t pid_;
};

// The agent prints more than tmux reads at a time and exits at once, while the
// tmux server cannot run: tmux learns of the pane's end before it has read
// all that was printed, and must not lose the rest.
TEST(TmuxStart, AnAgentThatExitsAtOnceHasAllItPrintedShown) {
  TmuxAccount account;
  const fs::path gate = account.root() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  account.setScenario({{"CLAUDE_STANDIN_STARTUP", "exit-long"},
                       {"CLAUDE_STANDIN_EXIT_MS", "0"},
                       {"CLAUDE_STANDIN_EXIT_GATE", gate.string()}});
  RuntimeContext context("omega", 45044);
  const auto runtime = account.runtime();
  auto failure = std::async(std::launch::async, [&] { return tmuxFailureOf([&] { operations(runtime).start(context); }); });
  // Open once the agent waits at the gate; closed, it lets the agent print.
  int opened = -1;
  ASSERT_TRUE(eventually([&] {
    opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return opened >= 0;
  }));
  RuntimeDescriptor writer(opened);
  const auto agent = agentProcess(account, context);
  ASSERT_TRUE(agent);
  const RuntimeResult server = account.tmux({"display-message", "-p", "#{pid}"});
  ASSERT_EQ(server.status, 0);

  {
    const HeldServer held(std::stoi(server.output));
    ::close(writer.release());
    EXPECT_TRUE(eventually([&] { return exited(*agent); }));
  }

  EXPECT_EQ(failure.get(), longExitFailure());
}

// An agent that dies naming its proxy: the password is hidden whole, though
// the pane's width broke its line inside it or it holds a "/", and lines that
// hold no password are left as they were.
TEST(TmuxStart, AgentExitingDuringStartupShowsNoProxyPassword) {
  TmuxAccount account;
  const std::string broken = "http://erin:p%40ss%3Aw%25rd@127.0.0.1:3129";
  // The pane's 140 columns end right after "p%40".
  const std::string lead = "API Error: Unable to connect to the API through ";
  const std::string padded = lead + std::string(140 - lead.size() - std::string("http://erin:p%40").size() - 1, '-') + " ";
  const std::vector<std::pair<std::string, std::string>> lines = {
      {padded + broken + " (ECONNREFUSED)", padded + "http://erin:***@127.0.0.1:3129 (ECONNREFUSED)"},
      {"curl: (5) Unsupported proxy syntax in 'http://dave:pa/ss@proxy.corp:3128'",
       "curl: (5) Unsupported proxy syntax in 'http://dave:***@proxy.corp:3128'"},
      {R"(settings: {"email":"ada@lovelace.example","proxy":"http://proxy.corp:3128"})",
       R"(settings: {"email":"ada@lovelace.example","proxy":"http://proxy.corp:3128"})"},
      {"Questions? mailto:help@lovelace.example", "Questions? mailto:help@lovelace.example"},
  };
  std::string printed, expected = "Claude Code stand-in is starting\u2026";
  for (const auto& [line, shown] : lines) {
    printed += (printed.empty() ? "" : "\\n") + line;
    expected += "\n" + shown;
  }
  account.setScenario({{"CLAUDE_STANDIN_STARTUP", "exit"}, {"CLAUDE_STANDIN_EXIT_ERROR", printed}});
  RuntimeContext context("alpha", 45043);

  const std::string failure = tmuxFailureOf([&] { operations(account.runtime()).start(context); });

  EXPECT_EQ(failure, "Claude exited during startup.\n" + expected);
  // The pane did break the line inside the password.
  EXPECT_NE(account.screen(context).find("p%40\nss%3Aw%25rd@127.0.0.1:3129"), std::string::npos) << account.screen(context);
}

TEST(TmuxStart, DeadPaneFailureCarriesTheLastLinesThatSaySomething) {
  // Screens given by a fake tmux, so their exact text is known; the sign-in
  // query still runs the stand-in.
  // 1,500 characters: "e" with a combining accent (3 bytes) and "x", alternating.
  std::string accented;
  for (int i = 0; i < 1500; ++i) accented += i % 2 == 0 ? "e\u0301" : "x";
  // Its last 1,000 characters start at byte 250 * 3 + 250.
  struct Case {
    std::string screen;
    std::string expected;
  };
  // tmux's line under a dead pane, below the pane's blank rows.
  const std::string rows = std::string(44, '\n') + "Pane is dead (status 1, Fri Dec 18 01:09:30 2026)";
  std::string numbered, lastTwenty;
  for (int i = 1; i <= 30; ++i) {
    numbered += "line " + std::to_string(i) + (i == 25 ? "\n  \n" : "\n");
    // Spaces at a line's end go, as tmux leaves them on joined rows.
    if (i >= 11) lastTwenty += "line " + std::to_string(i) + (i == 25 ? "\n\n" : i < 30 ? "\n" : "");
  }
  const Case cases[] = {
      {"Error: Invalid API key", "Error: Invalid API key"},
      {"Error: Invalid API key" + rows, "Error: Invalid API key"},
      {"\n\nError: Invalid API key\n\n   Please run /login   \n" + rows + "\n",
       "Error: Invalid API key\n\n   Please run /login"},
      // Only tmux's own last line goes; the agent's words stay.
      {"Pane is dead, said the agent" + rows, "Pane is dead, said the agent"},
      {numbered + rows, lastTwenty},
      {"head " + accented + accented, accented.substr(1000) + accented},
      {"head " + accented + accented + rows, accented.substr(1000) + accented},
      {rows, ""},
      // The password is hidden before the cut, which would leave its end without the URL's start.
      {"Error: proxy http://dave:" + std::string(3000, 'p') + "@proxy.corp:3128 refused",
       "Error: proxy http://dave:***@proxy.corp:3128 refused"},
  };
  for (const auto& item : cases) {
    TmuxAccount account;
    RecordingRunner runner;
    runner.answer = [&](const RuntimeCommand& command) {
      if (command.executable != account.connection.tmux()) return RuntimeProcess::run(command);
      const std::string& verb = command.arguments.at(4);
      if (verb == "has-session") return RuntimeResult{1, "can't find session"};
      if (verb == "capture-pane") return RuntimeResult{0, item.screen};
      if (verb == "display-message") return RuntimeResult{0, "1"};
      return RuntimeResult{0, ""};
    };
    RuntimeContext context("short", 45007);
    const std::string failure =
        tmuxFailureOf([&] { operations(account.runtime(platform::SystemClock::shared(), runner.runner())).start(context); });
    EXPECT_EQ(failure, "Claude exited during startup.\n" + item.expected) << item.screen;
  }
}

TEST(TmuxStart, LeaksNoLockIntoTheTmuxServer) {
  TmuxAccount account;
  const std::string lockFile = account.connection.accountDirectory() + "/operation.lock";
  RuntimeContext context("alpha", 45008);
  {
    const RuntimeLock held(lockFile);
    ASSERT_EQ(operations(account.runtime()).start(context), "alpha" + connected);
  }
  EXPECT_NO_THROW(RuntimeLock again(lockFile));

  const std::string server = account.tmux({"display-message", "-p", "#{pid}"}).output;
  for (const auto& entry : fs::directory_iterator("/proc/" + server + "/fd")) {
    std::error_code ignored;
    EXPECT_NE(fs::read_symlink(entry.path(), ignored), fs::path(lockFile));
  }
}

// -- Stop and exact targets ----------------------------------------------------------

TEST(TmuxStop, EndsTheSessionAndStoresTheIntent) {
  TmuxAccount account;
  RuntimeContext context("alpha", 45009);
  const auto runtime = account.runtime();
  operations(runtime).start(context);

  operations(runtime).stop(context, false, true);
  EXPECT_FALSE(account.hasSession(context));
  EXPECT_FALSE(context.desiredRunning);
  EXPECT_FALSE(storedContext(account.connection, "alpha").desiredRunning);

  // Nothing left to stop is still a success; a restart's stop keeps the intent.
  context.desiredRunning = true;
  EXPECT_NO_THROW(operations(runtime).stop(context, true, false));
  EXPECT_TRUE(storedContext(account.connection, "alpha").desiredRunning);
}

TEST(TmuxTargets, NeverReachASessionWhoseNameMerelyStartsTheSame) {
  TmuxAccount account;
  RuntimeContext longer("alpha2", 45010);
  RuntimeContext shorter("alpha", 45011);
  account.showScreen(longer, "the other context\n");
  const auto runtime = account.runtime();

  EXPECT_FALSE(runtime.localHealth(shorter).present);
  operations(runtime).stop(shorter, false, false);
  EXPECT_TRUE(account.hasSession(longer));
  EXPECT_EQ(operations(runtime).start(shorter), "alpha" + connected);
  EXPECT_TRUE(account.hasSession(longer));
}

TEST(TmuxHostsDown, NamesTheContextsMeantToRunWhoseSessionWentOrWhoseAgentExited) {
  TmuxAccount account;
  const auto store = [&](const std::string& name, RuntimeHostKind host = RuntimeHostKind::tmux, bool running = true) {
    RuntimeContext context(name, 45012, "", "", "", host);
    context.desiredRunning = running;
    RuntimeFiles::directory(context.directory(account.connection));
    RuntimeFiles::write(context, context.contextFile(account.connection));
    return context;
  };
  const auto live = store("live");
  store("liv");  // its name only starts another session's
  store("vanished");
  store("parked", RuntimeHostKind::tmux, false);
  store("hosted", RuntimeHostKind::headless);
  // No tmux server runs yet.
  EXPECT_EQ(account.runtime().tmuxHostsDown(), (std::vector<std::string>{"liv", "live", "vanished"}));

  account.showScreen(live, "> \n");
  account.deadSession(store("exited"));
  const std::vector<std::string> expected{"exited", "liv", "vanished"};
  RecordingRunner runner;
  EXPECT_EQ(account.runtime(platform::SystemClock::shared(), runner.runner()).tmuxHostsDown(), expected);
  EXPECT_EQ(runner.commands.size(), 1u) << "one listing";
  // A listing tmux cannot give: each context is asked about on its own.
  RecordingRunner unlisted;
  unlisted.answer = [](const RuntimeCommand& command) {
    if (std::find(command.arguments.begin(), command.arguments.end(), "list-panes") != command.arguments.end())
      return RuntimeResult{1, "unexpected trouble"};
    return RuntimeProcess::run(command);
  };
  EXPECT_EQ(account.runtime(platform::SystemClock::shared(), unlisted.runner()).tmuxHostsDown(), expected);

  // Killed without being asked: its intent still says running.
  account.tmux({"kill-session", "-t", "=" + live.session(account.connection)});
  EXPECT_EQ(account.runtime().tmuxHostsDown(), (std::vector<std::string>{"exited", "liv", "live", "vanished"}));
}

// -- Typing, idle test, nudge ----------------------------------------------------------

TEST(TmuxSend, ClearsAHalfTypedLineAndTypesLiterally) {
  TmuxAccount account;
  RuntimeContext context("alpha", 45012);
  const auto runtime = account.runtime();
  operations(runtime).start(context);
  account.tmux({"send-keys", "-t", context.target(account.connection), "-l", "half typed"});
  // The user's line is in the box before the runtime comes to type.
  ASSERT_TRUE(eventually([&] { return BundledRuntime::inputBoxText(account.screen(context)) == "half typed"; }));

  operations(runtime).send("-n Enter; $HOME 'quoted'", context);

  EXPECT_TRUE(eventually([&] { return !account.typedLines().empty(); }));
  EXPECT_EQ(account.typedLines(), std::vector<std::string>{"-n Enter; $HOME 'quoted'"});
}

TEST(TmuxInputBox, ReadsTheDraftUnderTheRule) {
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "\u2500";
  const struct {
    std::string screen;
    std::optional<std::string> draft;
  } cases[] = {
      {rule + "\n\u276F \n" + rule + "\n  \u23F5\u23F5 auto mode on", ""},
      {rule + "\n\u276F line one\n  line two\n" + rule + "\n  ctrl+g to edit", "line one\n  line two"},
      {"\u25CF Done: > not a box\n" + std::string(60, '-') + "\n> half typed\n" + std::string(60, '-') + "\n  ? for shortcuts",
       "half typed"},
      // A box taller than its window: the lines in sight, under a rule that
      // names the lines above.
      {rule + "\n\u2500\u2500\u2500 \u2191 43 more " + rule + "\n  line 44\n  line 45\n" + rule + "\n  ? for shortcuts",
       "line 44\n  line 45"},
      {"--- \u2191 2 more ----------\n  line 3\n--- \u2193 1 more ----------\n", "line 3"},
      // A rule with other words in it is no box's.
      {"--- \u2191 2 lines ---------\n  line 3\n----------\n", std::nullopt},
      // A prompt line without a rule above it is conversation, not the box.
      {"> quoted earlier\n\u25CF reply", std::nullopt},
      {" Do you want to proceed?\n \u276F 1. Yes\n   2. No", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.screen);
    EXPECT_EQ(BundledRuntime::inputBoxText(item.screen), item.draft);
  }
}

TEST(TmuxSend, ClearsEveryLineOfADraftBeforeTyping) {
  TmuxAccount account;
  RuntimeContext context("alpha", 45021);
  const auto runtime = account.runtime();
  operations(runtime).start(context);
  // Each press of the clear key takes one line's text or one line break.
  ASSERT_TRUE(account.typeDraft(context, 8));

  operations(runtime).send("/clear", context);

  EXPECT_TRUE(eventually([&] { return !account.typedLines().empty(); }));
  EXPECT_EQ(account.typedLines(), std::vector<std::string>{"/clear"});
}

TEST(TmuxSend, TypesOnlyOnceTheInputBoxHoldsNoText) {
  const std::string rule(60, '-');
  // Boxes that the clear key cannot change (the pane ignores it).
  const struct {
    std::string box;
    std::string failure;
  } cases[] = {
      {"> kept draft\n  second line", "alpha's input box could not be emptied. It was not cleared."},
      {"> \n   ", "(no failure)"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.box);
    TmuxAccount account;
    RuntimeContext context("alpha", 45041);
    account.showScreen(context, rule + "\n" + item.box + "\n" + rule + "\n");
    EXPECT_EQ(tmuxFailureOf([&] {
                operations(account.runtime(std::make_shared<platform::ManualClock>())).send("/clear", context);
              }),
              item.failure);
    // The terminal echoes what was typed.
    if (item.failure == "(no failure)") {
      EXPECT_TRUE(eventually([&] { return account.screen(context).find("/clear") != std::string::npos; }));
    } else {
      EXPECT_EQ(account.screen(context).find("/clear"), std::string::npos);
    }
  }
}

TEST(TmuxSend, PressesAndTypesNothingWhereNoInputBoxCanBeRead) {
  const std::string rule(60, '-');
  std::string filler;
  for (int line = 0; line < 50; ++line) filler += "\u25CF reply line " + std::to_string(line) + "\n";
  std::string tallBox = rule + "\n> line 0\n";
  for (int line = 1; line < 1100; ++line) tallBox += "  line " + std::to_string(line) + "\n";
  const struct {
    std::string name;
    std::string screen;
  } cases[] = {
      {"a question", " Do you want to proceed?\n \u276F 1. Yes\n"},
      // An earlier drawing of the box, scrolled into the pane's history.
      {"a question under an old box", rule + "\n> \n" + rule + "\n" + filler + " Do you want to proceed?\n \u276F 1. Yes\n"},
      {"a box taller than the history read", tallBox + rule + "\n  ? for shortcuts\n"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    TmuxAccount account;
    RuntimeContext context("alpha", 45022);
    account.showScreen(context, item.screen);
    RecordingRunner recorder;
    EXPECT_EQ(tmuxFailureOf([&] {
                operations(account.runtime(std::make_shared<platform::ManualClock>(), recorder.runner())).send("/clear", context);
              }),
              "alpha's input box could not be read. It was not cleared.");
    EXPECT_TRUE(std::none_of(recorder.commands.begin(), recorder.commands.end(), [](const RuntimeCommand& command) {
      return std::find(command.arguments.begin(), command.arguments.end(), "send-keys") != command.arguments.end();
    }));
  }
}

TEST(TmuxIdle, DecidesFromTheRecordAndTheScreen) {
  struct Case {
    std::string screen;
    std::string state;
    std::string session;
    std::vector<std::string> agents;
    bool idle;
  };
  const Case cases[] = {
      {"> \n  ? for shortcuts", "idle", "s-1", {}, true},
      {"Working (Esc To Interrupt)", "idle", "s-1", {}, false},
      {"ESC TO CANCEL", "idle", "s-1", {}, false},
      {"Do you want to proceed?", "idle", "s-1", {}, false},
      {"do you want to proceed?", "idle", "s-1", {}, true},
      {"> ", "busy", "s-1", {}, false},
      {"> ", "idle", "s-2", {}, false},
      {"> ", "idle", "s-1", {"agent-1"}, false},
  };
  TmuxAccount account;
  int index = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.screen + " / " + item.state + " / " + item.session);
    RuntimeContext context("c" + std::to_string(index++), 45020);
    account.showScreen(context, item.screen + "\n");
    RuntimeProgress progress{item.session, "/nowhere.jsonl", item.state, {}, item.agents, std::nullopt, std::nullopt};
    account.writeProgress(context, progress);
    const auto runtime = account.runtime();
    if (item.idle) {
      EXPECT_EQ(operations(runtime).idle(context, "s-1"), progress);
    } else {
      EXPECT_EQ(tmuxFailureOf([&] { operations(runtime).idle(context, "s-1"); }),
                context.name + " is busy, waiting for permission, or changed sessions. It was not cleared.");
    }
  }
}

TEST(TmuxIdle, WithoutARecordFailsWithTheReadError) {
  TmuxAccount account;
  RuntimeContext context("alpha", 45013);
  account.showScreen(context, "> \n");
  EXPECT_THROW(operations(account.runtime()).idle(context, "s-1"), std::system_error);
}

TEST(TmuxNudge, RefusesWhatItMustNotType) {
  TmuxAccount account;
  const auto& connection = account.connection;
  const auto runtime = account.runtime();
  RuntimeContext stopped("stopped", 45014);
  stopped.generate(connection);
  RuntimeContext headless("remote", 45015, "", "", "", RuntimeHostKind::headless);
  headless.desiredRunning = true;
  headless.generate(connection);
  RuntimeContext stoppedHeadless("parked", 45016, "", "", "", RuntimeHostKind::headless);
  stoppedHeadless.generate(connection);

  const std::string stoppedText = "The user stopped this context; the nudge was cancelled.";
  EXPECT_EQ(tmuxFailureOf([&] { runtime.nudge("hi", "stopped", "s"); }), stoppedText);
  EXPECT_EQ(tmuxFailureOf([&] { runtime.nudge("hi", "unknown", "s"); }), stoppedText);
  EXPECT_EQ(tmuxFailureOf([&] { runtime.nudge("hi", "parked", "s"); }), stoppedText);
  EXPECT_EQ(tmuxFailureOf([&] { runtime.nudge("hi", "remote", "s"); }), "remote's headless host re-sends owed turns itself.");

  const RuntimeLock held(connection.accountDirectory() + "/operation.lock");
  EXPECT_EQ(tmuxFailureOf([&] { runtime.nudge("hi", "remote", "s"); }),
            "A context command is already in progress. Wait for it to finish.");
}

TEST(TmuxNudge, TypesIntoTheIdleSessionItWasAskedAbout) {
  // A long draft left by the user does not hold the nudge back, nor one
  // taller than the pane: in the box's window, or the box's top in the pane's
  // history.
  const struct {
    int lines;
    bool grow;
  } cases[] = {{8, false}, {60, false}, {200, false}, {200, true}};
  for (const auto& item : cases) {
    SCOPED_TRACE(std::to_string(item.lines) + " lines" + (item.grow ? ", growing box" : ""));
    TmuxAccount account;
    if (item.grow) account.setScenario({{"CLAUDE_STANDIN_INPUT_BOX", "grow"}});
    RuntimeContext context("alpha", 45017);
    const auto runtime = account.runtime();
    operations(runtime).start(context);
    ASSERT_TRUE(eventually([&] {
      const auto progress = account.progress(context);
      return progress && progress->state == "idle";
    }));
    const std::string session = account.progress(context)->sessionID;

    EXPECT_THROW(runtime.nudge("Your usage limit has reset.", "alpha", "another-session"), RuntimeFailure);
    ASSERT_TRUE(account.typeDraft(context, item.lines));
    runtime.nudge("Your usage limit has reset.", "alpha", session);

    EXPECT_TRUE(eventually([&] { return !account.typedLines().empty(); }));
    EXPECT_EQ(account.typedLines(), std::vector<std::string>{"Your usage limit has reset."});
  }
}

// -- Attach line ------------------------------------------------------------------------

TEST(TmuxAttach, QuotesEveryWord) {
  TmuxAccount account;
  const auto& connection = account.connection;
  RuntimeContext tmuxContext("my-ctx_1", 45018);
  tmuxContext.generate(connection);
  RuntimeContext headless("remote", 45019, "", "", "", RuntimeHostKind::headless);
  headless.generate(connection);
  const auto runtime = account.runtime();

  EXPECT_EQ(runtime.attachCommand("my-ctx_1"), "TMUX_TMPDIR='" + connection.socketDirectory() + "' '" +
                                                   connection.runtimeDirectory + "/tmux' '-L' 'talvo' 'attach' '-t' '=talvo-" +
                                                   connection.accountID() + "-my-ctx_1'");
  EXPECT_EQ(tmuxFailureOf([&] { runtime.attachCommand("remote"); }), "remote runs without a terminal. Open its log instead.");
  EXPECT_EQ(tmuxFailureOf([&] { runtime.attachCommand("nothing"); }), "This context is not managed in Bundled mode.");
  EXPECT_THROW(runtime.attachCommand("Bad Name"), RuntimeFailure);
}

}  // namespace
}  // namespace talvo::runtime
