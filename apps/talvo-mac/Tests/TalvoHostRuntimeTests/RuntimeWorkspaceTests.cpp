/*
 * Checks what generating a context leaves on disk and which command lines are built for it.
 * RuntimeContext::generate is run against a temporary state directory, then the workspace files,
 * their modes and the stored record are read back. Repeated runs on one context show what is
 * replaced (settings), what is kept (existing instructions) and what comes and goes with the host
 * (the MCP file and the hooks). The tests after those need no files: they compare the deny rule,
 * the shell quoting and the agent's arguments for connections made up in place.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {
namespace {

namespace fs = std::filesystem;
using testsupport::modeOf;
using testsupport::readFile;

class RuntimeWorkspaceTest : public ::testing::Test {
 protected:
  // Builds an equal connection on each call. Its runtime and state paths lie under the temporary
  // root, but nothing is created there, so generate has to make the state tree itself and manage
  // without the tools being present.
  RuntimeConnection connection() const {
    return RuntimeConnection("https://api.talvo.example", "user-42", {{"X-Talvo-Auth-Token", "t"}},
                             (root.path() / "runtime").string(), (root.path() / "state").string(),
                             "/opt/claude/claude", RuntimePermission::automatic, "/home/tester");
  }
  fs::path workspace(const RuntimeContext& context) const { return context.workspace(connection()); }

  testsupport::TemporaryDirectory root;
};

/// The words a POSIX shell reads from a command line.
std::vector<std::string> shellWords(const std::string& line) {
  // Lets a real shell do the splitting. printf repeats its format for each argument, and the NUL
  // it puts after each one keeps words apart even when they hold spaces or line breaks. Anything
  // left unquoted in the line would be expanded here and show up in the result.
  FILE* pipe = popen(("printf '%s\\0' " + line).c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  std::size_t count = 0;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  pclose(pipe);
  std::vector<std::string> words;
  std::size_t start = 0;
  // Each word ends at its NUL, the last one included: "a", NUL, "b c", NUL gives the two words "a"
  // and "b c". Empty words are kept.
  for (std::size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(output.substr(start, end - start));
  return words;
}

// The settings a context should get: the deny rules in their order and, for a tmux context, the
// same hook command under each event. Passing no command gives the headless form, which has no
// "hooks" key at all.
Json expectedSettings(const std::string& denyRead, const std::optional<std::string>& hookCommand) {
  Json settings{{"permissions", {{"deny", {denyRead, "Bash(security find-generic-password:*)", "Bash(secret-tool:*)"}}}}};
  if (hookCommand) {
    Json hooks = Json::object();
    for (const char* event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "SubagentStart",
                              "SubagentStop", "Stop", "StopFailure", "Notification", "PermissionRequest",
                              "PreCompact", "PostCompact", "Interrupt"})
      hooks[event] = Json::parse(R"([{"hooks":[{"type":"command","timeout":5}]}])");
    for (auto& [event, value] : hooks.items()) value[0]["hooks"][0]["command"] = *hookCommand;
    settings["hooks"] = hooks;
  }
  return settings;
}

TEST_F(RuntimeWorkspaceTest, TmuxContextGetsTheWholeTree) {
  const auto conn = connection();
  RuntimeContext context("main", 4100, "", "", "Keep notes short.");
  context.desiredRunning = true;
  context.generate(conn);

  const fs::path ws = workspace(context);
  const std::string id = conn.accountID();
  const std::string state = (root.path() / "state").string();
  // Both levels above the context are checked too, since generate creates the state and account
  // directories when they're missing.
  for (const fs::path& directory : {fs::path(state), fs::path(conn.accountDirectory()),
                                    fs::path(context.directory(conn)), ws, ws / ".claude"})
    EXPECT_EQ(modeOf(directory), 0700u) << directory;
  for (const fs::path& file :
       {ws / "talvo-mcp.json", ws / ".claude/settings.json", ws / "CLAUDE.md", fs::path(context.contextFile(conn))})
    EXPECT_EQ(modeOf(file), 0600u) << file;

  const std::string helper = (root.path() / "runtime/TalvoRuntime").string();
  const std::string connectionFile = state + "/" + id + "/connection.json";
  // Each word is in single quotes, even those that don't need them, and the context's name comes
  // last so that the hook knows whom it reports for.
  const std::string hook = "'" + helper + "' 'hook' '" + connectionFile + "' 'main'";
  const std::string control = "'" + helper + "' 'control' '" + connectionFile + "'";
  EXPECT_EQ(context.hookCommand(conn), hook);
  EXPECT_EQ(RuntimeContext::controlCommand(conn), control);

  const std::string settingsText = readFile(ws / ".claude/settings.json");
  // The state path is absolute, so together with the slash in the pattern the rule starts with
  // "Read(//". The ** covers the connection file of each account under the state directory.
  EXPECT_EQ(Json::parse(settingsText), expectedSettings("Read(/" + state + "/**/connection.json)", hook));
  EXPECT_NE(settingsText.find('\n'), std::string::npos);  // pretty-printed
  // Comparing parsed JSON says nothing about key order, so the text is searched as well: keys must
  // come out sorted. find returns the first match, which for the inner keys lies in the first hook
  // entry.
  EXPECT_LT(settingsText.find("\"hooks\""), settingsText.find("\"permissions\""));
  EXPECT_LT(settingsText.find("\"command\""), settingsText.find("\"timeout\""));
  EXPECT_LT(settingsText.find("\"timeout\""), settingsText.find("\"type\""));

  const std::string mcpText = readFile(ws / "talvo-mcp.json");
  EXPECT_EQ(Json::parse(mcpText),
            (Json{{"mcpServers",
                   {{"talvo",
                     {{"command", (root.path() / "runtime/talvo-channel").string()},
                      {"args", {"--context", "main"}},
                      {"env", context.channelEnvironment(conn)}}}}}}));
  EXPECT_LT(mcpText.find("\"args\""), mcpText.find("\"command\""));

  // The charter follows "notes here." on the same line, and the control command appears twice. The
  // text has no line break at its end, and the comparison is exact, so any change of wording has
  // to be made here too.
  const std::string expectedInstructions =
      "# Your Talvo context: main\n"
      "\n"
      "You are the user's voice assistant. Follow the talvo channel's MCP instructions.\n"
      "Every channel escalation ends with a reply tool call; plain terminal text is not spoken.\n"
      "Speak briefly and directly. Push a progress update before work lasting over thirty seconds.\n"
      "Your workspace is yours; preserve useful notes here. Keep notes short.\n"
      "\n"
      "The Mac app owns these Claude sessions. For voice requests to create, start, stop,\n"
      "restart or clear a context, use the bundled control command:\n" +
      control +
      " <start|stop|restart|clear|clear-now|list> [context-name]\n"
      "To move a stopped context between the standard and terminal hosts:\n" +
      control +
      " set-host <context-name> <headless|tmux>\n"
      "Use set_slow_voice to change this context's voice. Never use the default tmux socket\n"
      "or repo scripts. Stop and restart interrupt current work; only do them when requested.\n"
      "A safe clear requests a wrap-up and waits for your exact readiness line.\n"
      "Defer it if work or sub-agents are in flight. Do not erase work to satisfy a clear.";
  EXPECT_EQ(readFile(ws / "CLAUDE.md"), expectedInstructions);

  EXPECT_EQ(RuntimeFiles::read<RuntimeContext>(context.contextFile(conn)), context);
}

TEST_F(RuntimeWorkspaceTest, ExistingInstructionsAreKeptAndAMissingOneIsWrittenAfresh) {
  const auto conn = connection();
  RuntimeContext context("main", 4100, "", "", "First charter.");
  context.generate(conn);
  const fs::path instructions = workspace(context) / "CLAUDE.md";
  // The looser mode is on purpose: generate must leave the user's file alone in both content and
  // permissions.
  testsupport::writeFile(instructions, "my own notes", 0644);

  context.charter = "Second charter.";
  context.generate(conn);
  EXPECT_EQ(readFile(instructions), "my own notes");
  EXPECT_EQ(modeOf(instructions), 0644u);

  fs::remove(instructions);
  context.generate(conn);
  const std::string fresh = readFile(instructions);
  // The rewritten file carries the current charter, not the one from the first generate.
  EXPECT_NE(fresh.find("notes here. Second charter.\n\n"), std::string::npos);
  EXPECT_EQ(fresh, RuntimeWorkspace::instructions(context, conn));
}

TEST_F(RuntimeWorkspaceTest, HandEditedSettingsAreReplacedWhole) {
  const auto conn = connection();
  RuntimeContext context("main", 4100);
  context.generate(conn);
  const fs::path settings = workspace(context) / ".claude/settings.json";
  // Adds an allow rule and an unknown key and loosens the mode. Unlike the instructions, the
  // settings aren't merged or kept: both keys must go and the mode must return to 0600.
  testsupport::writeFile(settings, R"J({"permissions":{"allow":["Bash(*)"]},"extra":true})J", 0644);
  context.generate(conn);
  EXPECT_EQ(Json::parse(readFile(settings)), RuntimeWorkspace::settings(context, conn));
  EXPECT_EQ(modeOf(settings), 0600u);
}

// The host decides about the channel wiring on each generate: headless takes away the MCP file and
// the hooks, tmux brings both back. The settings file itself stays in either case.
TEST_F(RuntimeWorkspaceTest, MovingBetweenHostsRemovesAndRestoresTheChannelWiring) {
  const auto conn = connection();
  RuntimeContext context("main", 4100);
  context.generate(conn);
  const fs::path mcp = workspace(context) / "talvo-mcp.json";
  const fs::path settings = workspace(context) / ".claude/settings.json";
  ASSERT_TRUE(fs::exists(mcp));

  context.host = RuntimeHostKind::headless;
  context.generate(conn);
  EXPECT_FALSE(fs::exists(mcp));
  EXPECT_FALSE(Json::parse(readFile(settings)).contains("hooks"));
  EXPECT_EQ(RuntimeFiles::read<RuntimeContext>(context.contextFile(conn)).host, RuntimeHostKind::headless);
  context.generate(conn);  // nothing to delete the second time

  context.host = RuntimeHostKind::tmux;
  context.generate(conn);
  EXPECT_TRUE(fs::exists(mcp));
  // One entry for each of the 13 events listed in expectedSettings.
  EXPECT_EQ(Json::parse(readFile(settings)).at("hooks").size(), 13u);
}

TEST_F(RuntimeWorkspaceTest, FreshHeadlessContextHasNoChannelConfiguration) {
  const auto conn = connection();
  RuntimeContext context("side", 4200, "", "", "", RuntimeHostKind::headless);
  context.generate(conn);
  EXPECT_FALSE(fs::exists(workspace(context) / "talvo-mcp.json"));
  EXPECT_EQ(Json::parse(readFile(workspace(context) / ".claude/settings.json")),
            expectedSettings("Read(/" + (root.path() / "state").string() + "/**/connection.json)", std::nullopt));
}

// The context's record has to be written after the workspace files. Were it written first, a
// failure in between would leave a record that claims a change the workspace never got.
TEST_F(RuntimeWorkspaceTest, AFailedStepLeavesTheStoredRecordAsItWas) {
  const auto conn = connection();
  RuntimeContext context("main", 4100);
  context.generate(conn);
  // A directory where the settings file belongs makes the write fail.
  const fs::path settings = workspace(context) / ".claude/settings.json";
  // The file has to go first, or create_directories would fail on it. The child keeps the new
  // directory from being empty, so a plain remove can't clear it away either.
  fs::remove(settings);
  fs::create_directories(settings / "blocker");

  context.desiredRunning = true;
  EXPECT_ANY_THROW(context.generate(conn));
  EXPECT_FALSE(RuntimeFiles::read<RuntimeContext>(context.contextFile(conn)).desiredRunning);
}

// The three spellings must give one rule: slashes at both ends are trimmed and exactly two are put
// in front, so "//home/u/.talvo/mac-runtime//" becomes "//home/u/.talvo/mac-runtime".
TEST(RuntimeWorkspaceSettings, DenyRuleIgnoresSlashesAroundTheStateDirectory) {
  const RuntimeContext context("main", 1);
  for (const char* state : {"/home/u/.talvo/mac-runtime", "/home/u/.talvo/mac-runtime/", "//home/u/.talvo/mac-runtime//"}) {
    RuntimeConnection connection("https://a.example", "u", {{"A", "b"}}, "/rt", state, "/c",
                                 RuntimePermission::automatic, "/h");
    EXPECT_EQ(RuntimeWorkspace::settings(context, connection)["permissions"]["deny"][0],
              "Read(//home/u/.talvo/mac-runtime/**/connection.json)")
        << state;
  }
}

TEST(RuntimeWorkspaceCommands, EveryWordSurvivesTheShell) {
  // The paths hold what a shell would act on: spaces, a semicolon, a variable, backquotes and
  // double quotes. The single quote is the hard one, as it would end a single-quoted word early.
  const std::string runtime = "/opt/it's here/$HOME;`id`/run time";
  const std::string state = "/tmp/o'brien \"state\"/a b";
  RuntimeConnection connection("https://a.example", "u", {{"A", "b"}}, runtime, state, "/c",
                               RuntimePermission::automatic, "/h");
  const RuntimeContext context("main", 1);
  EXPECT_EQ(shellWords(context.hookCommand(connection)),
            (std::vector<std::string>{runtime + "/TalvoRuntime", "hook", connection.file(), "main"}));
  // The command is made to be extended: words added after it become further arguments.
  EXPECT_EQ(shellWords(RuntimeContext::controlCommand(connection) + " start main"),
            (std::vector<std::string>{runtime + "/TalvoRuntime", "control", connection.file(), "start", "main"}));
}

TEST(RuntimeWorkspaceArguments, ClaudeArgumentsByPermissionInheritanceModelAndEffort) {
  RuntimeConnection connection("https://a.example", "u", {{"A", "b"}}, "/rt", "/state", "/c",
                               RuntimePermission::bypass, "/h");
  RuntimeContext context("main", 1);
  const std::string mcp = context.workspace(connection) + "/talvo-mcp.json";
  // An empty model and effort add no flags. Without the user's settings the MCP configuration is
  // strict and "project" is the only setting source.
  EXPECT_EQ(context.claudeArguments(connection),
            (std::vector<std::string>{"--dangerously-skip-permissions", "--remote-control", "Talvo \u00B7 main",
                                      "--dangerously-load-development-channels", "server:talvo",
                                      "--strict-mcp-config", "--mcp-config", mcp, "--setting-sources", "project"}));

  // Four changes at once: the permission flag becomes a mode, the strict flag goes, "user" joins
  // the setting sources, and model and effort are appended at the end.
  connection.permission = RuntimePermission::automatic;
  context.inheritUserSettings = true;
  context.model = "claude-opus";
  context.effort = "high";
  EXPECT_EQ(context.claudeArguments(connection),
            (std::vector<std::string>{"--permission-mode", "auto", "--remote-control", "Talvo \u00B7 main",
                                      "--dangerously-load-development-channels", "server:talvo", "--mcp-config",
                                      mcp, "--setting-sources", "user,project", "--model", "claude-opus",
                                      "--effort", "high"}));
}

}  // namespace
}  // namespace talvo::runtime
