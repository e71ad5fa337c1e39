// The host object: its contexts, tmux calls and the small readers; Claude
// Code's sign-in check and the sign-in report of each context.
#include <gtest/gtest.h>

#include "HostsTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime::hoststest {
namespace {

class BundledRuntimeTest : public ::testing::Test {
 protected:
  HostFixture fixture;
  // An alias, not a copy, so changes made through either name are the same change. It must stay
  // below fixture, which has to be constructed first.
  RuntimeConnection& connection = fixture.connection;

  // Writes context.json and the folder it needs, without calling generate. Tests that need the
  // generated files call generate themselves.
  RuntimeContext stored(const std::string& name, RuntimeHostKind host = RuntimeHostKind::headless,
                        bool desiredRunning = true) {
    RuntimeContext context(name, 40000, "", "", "", host);
    context.desiredRunning = desiredRunning;
    RuntimeFiles::directory(context.directory(connection));
    RuntimeFiles::write(context, context.contextFile(connection));
    return context;
  }
};

TEST_F(BundledRuntimeTest, ContextsAreTheDirectoriesWithAContextFileByName) {
  // A missing account directory has to give an empty list instead of an error.
  std::filesystem::remove_all(connection.accountDirectory());
  EXPECT_TRUE(fixture.runtime().contexts().empty());

  for (const char* name : {"zeta", "alpha", "mid-1"}) stored(name);
  // A folder without context.json is passed over silently, unlike the broken file further down.
  RuntimeFiles::directory(connection.accountDirectory() + "/half-created");
  writeFile(connection.file(), "{}");
  std::vector<std::string> names;
  for (const auto& context : fixture.runtime().contexts()) names.push_back(context.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid-1", "zeta"}));

  // This is valid JSON but holds nothing besides the name. One such file makes the whole listing
  // throw; it is not left out of the result.
  writeFile(connection.accountDirectory() + "/broken/context.json", R"({"name":"broken"})");
  EXPECT_THROW(fixture.runtime().contexts(), platform::JsonError);
}

// The stored name must equal its folder and also be a valid name. "alpha" in folder x is valid but
// belongs elsewhere, while "auto" matches its folder but is reserved. The listing throws for each
// of them, and the lookup by name returns nothing.
TEST_F(BundledRuntimeTest, AContextFileNamingAnotherFolderIsUnreadable) {
  stored("alpha");
  const auto storeNamed = [&](const std::string& folder, const std::string& name) {
    writeFile(connection.accountDirectory() + "/" + folder + "/context.json",
              R"({"name":")" + name + R"(","port":1,"model":"","effort":"","charter":"","desiredRunning":true})");
  };
  struct Case {
    std::string folder;
    std::string name;
  };
  // Every path of a context is built from its stored name: these would reach
  // outside the account directory or into another context's files.
  const Case cases[] = {{"x", "../x"}, {"x", "../../x"}, {"x", "alpha"}, {"x", "X"}, {"auto", "auto"}, {"x", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " holding " + c.name);
    storeNamed(c.folder, c.name);
    EXPECT_THROW(fixture.runtime().contexts(), platform::JsonError);
    EXPECT_FALSE(fixture.runtime().context(c.folder));
    // Removed so that each round has a single bad folder, and so that the final listing can
    // succeed with alpha alone.
    std::filesystem::remove_all(connection.accountDirectory() + "/" + c.folder);
  }
  EXPECT_EQ(fixture.runtime().contexts().size(), 1u);
}

// A non-zero status is handed back as a result and not thrown, because for has-session it is an
// ordinary answer.
TEST_F(BundledRuntimeTest, TmuxRunsOnThePrivateServerThroughTheRunner) {
  fixture.runner.answer = [](const RuntimeCommand&) { return RuntimeResult{1, "no server"}; };
  const auto result = fixture.runtime().tmux({"has-session", "-t", "=x"});
  EXPECT_EQ(result, (RuntimeResult{1, "no server"}));
  ASSERT_EQ(fixture.runner.commands.size(), 1u);
  EXPECT_EQ(fixture.runner.commands[0], connection.tmuxCommand({"has-session", "-t", "=x"}));
}

TEST_F(BundledRuntimeTest, ATmuxContextRunsWhenItsExactSessionExists) {
  const auto context = stored("main", RuntimeHostKind::tmux);
  for (int status : {0, 1}) {
    fixture.runner.answer = [&](const RuntimeCommand&) { return RuntimeResult{status, ""}; };
    EXPECT_EQ(fixture.runtime().isRunning(context), status == 0);
  }
  // The leading "=" asks tmux for an exact name. Without it tmux also accepts a prefix, so a
  // session whose name merely starts the same way could pass for this one.
  EXPECT_EQ(fixture.runner.commands.back().arguments.back(), "=" + context.session(connection));
}

// A missing folder, a name that leads out of the account directory and an unparseable file all
// give an empty result. The same broken file makes contexts() throw, so callers of the two need
// different handling.
TEST_F(BundledRuntimeTest, ContextByNameNeverFails) {
  stored("main");
  EXPECT_TRUE(fixture.runtime().context("main"));
  EXPECT_FALSE(fixture.runtime().context("missing"));
  EXPECT_FALSE(fixture.runtime().context("../main"));
  writeFile(connection.accountDirectory() + "/broken/context.json", "{");
  EXPECT_FALSE(fixture.runtime().context("broken"));
}

TEST_F(BundledRuntimeTest, ProgressIsShownForARunningHeadlessContextOrASignInRequest) {
  const auto write = [&](const RuntimeContext& context, const char* state) {
    // For "idle" this yields {"state":"idle"}; a record with nothing but the state is enough to be
    // read.
    writeFile(context.stateFile(connection), std::string(R"({"state":")") + state + "\"}");
  };
  const auto headless = stored("main");
  write(headless, "idle");
  EXPECT_FALSE(fixture.runtime().headlessProgress("main"));  // no host process
  // No host process runs here either, so the sign-in request alone makes the progress visible.
  write(headless, "auth_required");
  EXPECT_TRUE(fixture.runtime().headlessProgress("main"));

  // The request counts just for a headless context that is meant to run: a tmux one and a resting
  // one give nothing for the same state.
  write(stored("term", RuntimeHostKind::tmux), "auth_required");
  EXPECT_FALSE(fixture.runtime().headlessProgress("term"));
  write(stored("resting", RuntimeHostKind::headless, false), "auth_required");
  EXPECT_FALSE(fixture.runtime().headlessProgress("resting"));
}

// Contexts not meant to run are down whatever their host kind. A wanted headless one is down when
// its process is gone, with or without a progress file, unless the file asks for a sign-in. For a
// wanted tmux context or an unknown name nothing is known, so the answer is false.
TEST_F(BundledRuntimeTest, AHostIsKnownDownWhenStoppedOrGoneWithoutASignInRequest) {
  const auto write = [&](const RuntimeContext& context, const char* state) {
    writeFile(context.stateFile(connection), std::string(R"({"state":")") + state + "\"}");
  };
  stored("resting", RuntimeHostKind::headless, false);
  stored("parked", RuntimeHostKind::tmux, false);
  write(stored("gone"), "idle");
  stored("never-began");
  write(stored("signed-out"), "auth_required");
  stored("terminal", RuntimeHostKind::tmux);
  const std::pair<const char*, bool> cases[] = {{"resting", true},     {"parked", true},   {"gone", true},
                                                {"never-began", true}, {"signed-out", false}, {"terminal", false},
                                                {"unknown", false}};
  for (const auto& [name, stopped] : cases) EXPECT_EQ(fixture.runtime().hostStopped(name), stopped) << name;
}

// The cut runs from the first "{" to the last "}". In "} before {" these are at 9 and 0, so there
// is no object. Two objects in a row are cut as one piece that does not parse, and the array loses
// its brackets and leaves a plain object.
TEST(ClaudeAuthStatusObject, TakesTheTextFromTheFirstBraceToTheLast) {
  const struct {
    const char* output;
    bool object;
  } cases[] = {
      {"Checking…\n{\"loggedIn\":true}\n", true},
      {"{\"loggedIn\":false}", true},
      {"no object here", false},
      {"} before {", false},
      {"{\"loggedIn\":true}\n{\"loggedIn\":true}", false},
      {"{not json}", false},
      {"[{\"loggedIn\":true}]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeAuthStatusObject(c.output).has_value(), c.object) << c.output;
}

// Both conditions are needed: status 1 fails even with loggedIn true, and the string "true" does
// not count as the boolean. Text around the object, such as an update notice, does no harm.
TEST_F(BundledRuntimeTest, SignInCheckPassesOnlyForStatusZeroAndLoggedInTrue) {
  const struct {
    int status;
    const char* output;
    bool passes;
  } cases[] = {
      {0, "Update available\n{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}\n", true},
      {0, "{\"loggedIn\":false}", false},
      {0, "{\"loggedIn\":\"true\"}", false},
      {0, "{\"authMethod\":\"none\"}", false},
      {0, "Not logged in", false},
      {0, "{\"loggedIn\":true}{\"loggedIn\":true}", false},
      {1, "{\"loggedIn\":true}", false},
  };
  const RuntimeContext context = stored("main");
  for (const auto& c : cases) {
    fixture.runner.answer = [&](const RuntimeCommand&) { return RuntimeResult{c.status, c.output}; };
    // Just the sign-in exception turns this to false; a different one would leave the loop and
    // fail the test, so it cannot be mistaken for a signed-out answer.
    bool passed = true;
    try {
      fixture.runtime().requireClaudeSignIn(context);
    } catch (const RuntimeAuthenticationRequired&) {
      passed = false;
    }
    EXPECT_EQ(passed, c.passes) << c.status << " " << c.output;
  }
  const auto& command = fixture.runner.commands.back();
  EXPECT_EQ(command.executable, connection.claude);
  // The sources the context runs with, before the subcommand; in its workspace.
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"--setting-sources", "project", "auth", "status", "--json"}));
  EXPECT_EQ(command.directory, context.workspace(connection));
  EXPECT_EQ(command.environment, connection.environment());

  // When the runner itself fails, the check must fail too and not count as a pass.
  fixture.runner.answer = [](const RuntimeCommand&) -> RuntimeResult { throw RuntimeFailure("Timed out."); };
  EXPECT_THROW(fixture.runtime().requireClaudeSignIn(context), RuntimeFailure);
}

TEST_F(BundledRuntimeTest, SignInCheckWithTheClaudeStandIn) {
  // The live runner starts a real process, so this covers the path from the command to its parsed
  // output, which the scripted runner skips.
  auto runtime = BundledRuntime(connection, nullptr, RuntimeProcess::liveRunner(), fixture.backend.send());
  const auto scenario = [&](const char* name) {
    // The program takes its behaviour from this file in the fixture's home, so rewriting it
    // changes the next check without a new runtime.
    writeFile(std::filesystem::path(connection.home) / ".claude-standin" / "auth", name);
  };
  const RuntimeContext context = stored("main");
  // The check runs inside the context's workspace, so the generated files are put in place before
  // the first process starts.
  context.generate(connection);
  scenario("banner");
  // A passing check returns quietly; an exception here would fail the test.
  runtime.requireClaudeSignIn(context);
  for (const char* name : {"signed-out", "signed-out-status-0", "signed-in-status-1", "two-objects", "garbage"}) {
    scenario(name);
    EXPECT_THROW(runtime.requireClaudeSignIn(context), RuntimeAuthenticationRequired) << name;
  }
}

TEST_F(BundledRuntimeTest, ASignInFromSettingsTheContextDoesNotReadDoesNotCount) {
  // The key comes from the user's own settings; the program in the home
  // directory would read that same file as the project's.
  auto runtime = BundledRuntime(connection, nullptr, RuntimeProcess::liveRunner(), fixture.backend.send());
  writeFile(std::filesystem::path(connection.home) / ".claude-standin" / "auth", "signed-out");
  // The key helper is the one thing that could count as a sign-in, as the program is told to
  // report signed out.
  writeFile(std::filesystem::path(connection.home) / ".claude" / "settings.json", R"({"apiKeyHelper":"echo key"})");
  RuntimeContext own = stored("own");
  EXPECT_THROW(runtime.checkClaudeAuth(own), RuntimeAuthenticationRequired);

  // The final true makes this context inherit the user's settings, so the same key counts for it
  // and the check passes.
  RuntimeContext inheriting("inheriting", 40000, "", "", "", RuntimeHostKind::headless, true);
  EXPECT_NO_THROW(runtime.checkClaudeAuth(inheriting));
}

// The context is not stored beforehand, so its file and workspace must come from the guard. A
// report then has a context on disk to belong to, even though no host was started.
TEST_F(BundledRuntimeTest, AFailedGuardWritesTheContextAndReportsTheFailuresSentence) {
  RuntimeContext context("fresh", 40001, "", "", "", RuntimeHostKind::headless);
  fixture.runner.signedIn = false;
  EXPECT_THROW(fixture.runtime().checkClaudeAuth(context), RuntimeAuthenticationRequired);
  EXPECT_TRUE(std::filesystem::exists(context.contextFile(connection)));
  EXPECT_TRUE(std::filesystem::exists(context.workspace(connection)));
  auto report = fixture.runtime().authReporter().saved(context);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Sign in to Claude in Talvo Settings, then start your context.");

  // A different failure replaces the saved message with its own sentence, so the user is not told
  // to sign in when the check merely timed out.
  fixture.runner.answer = [](const RuntimeCommand&) -> RuntimeResult {
    throw RuntimeFailure("Claude Code did not answer in time.");
  };
  EXPECT_THROW(fixture.runtime().checkClaudeAuth(context), RuntimeFailure);
  report = fixture.runtime().authReporter().saved(context);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Claude Code did not answer in time.");
}

// Each test starts from a stored context that is meant to run and gives reconcileAuth a made-up
// local health, then looks at the saved report, the number of sign-in queries and the number of
// backend posts.
class ReconcileAuth : public BundledRuntimeTest {
 protected:
  RuntimeContext context = stored("main");
  // Present and otherwise at its defaults: neither dead nor asking for a sign-in.
  RuntimeLocalHealth healthy = [] {
    RuntimeLocalHealth local;
    local.present = true;
    return local;
  }();

  // Writes the report file directly, so a test can begin with a raised report or a half-finished
  // withdrawal without any post being counted.
  void report(bool clearing) {
    writeFile(fixture.file(context, "auth-report.json"),
              std::string(R"({"message":"Sign in.","clearing":)") + (clearing ? "true" : "false") + "}");
  }
  /// The report after every post has finished, or nothing once it was withdrawn.
  std::optional<RuntimeAuthReport> settled(BundledRuntime& runtime) {
    // The report's final state depends on posts still under way, so reading it before the flush
    // could give an old answer.
    runtime.authReporter().flush();
    return runtime.authReporter().saved(context);
  }
};

// The local health still asks for a sign-in, but the intent outweighs it. The report goes without
// a query, since its outcome would not matter.
TEST_F(ReconcileAuth, AContextNotMeantToRunLosesItsReport) {
  report(false);
  context.desiredRunning = false;
  RuntimeLocalHealth signIn;
  signIn.signInRequired = true;
  auto& runtime = fixture.runtime();
  runtime.reconcileAuth(context, signIn);
  EXPECT_FALSE(settled(runtime));
  EXPECT_EQ(fixture.runner.authQueries(), 0);
}

TEST_F(ReconcileAuth, ASignInRequestRaisesTheReportUntilClaudeCodeIsSignedInAgain) {
  RuntimeLocalHealth signIn;
  signIn.signInRequired = true;
  fixture.runner.signedIn = false;
  auto& runtime = fixture.runtime();
  runtime.reconcileAuth(context, signIn);
  const auto raised = settled(runtime);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->message, "Claude needs you to sign in");
  EXPECT_EQ(fixture.backend.count(), 1u);

  // The record still asks (it changes only when a turn reaches the agent).
  fixture.runner.signedIn = true;
  // The same health is passed again with its request still set, so the withdrawal can come only
  // from the fresh query. That makes two queries, one per call.
  runtime.reconcileAuth(context, signIn);
  EXPECT_FALSE(settled(runtime));
  EXPECT_EQ(fixture.runner.authQueries(), 2);
}

// With a healthy session and no report, no Claude process is started and nothing is posted, which
// keeps the ordinary case cheap.
TEST_F(ReconcileAuth, WithoutAReportNothingHappens) {
  auto& runtime = fixture.runtime();
  runtime.reconcileAuth(context, healthy);
  EXPECT_FALSE(settled(runtime));
  EXPECT_EQ(fixture.runner.authQueries(), 0);
  EXPECT_EQ(fixture.backend.count(), 0u);
}

// A report marked as clearing has already been decided on; what is left is to deliver the
// withdrawal. Hence one post, no query, and no saved report afterwards.
TEST_F(ReconcileAuth, AClearingReportIsPostedAgainWithoutACheck) {
  report(true);
  auto& runtime = fixture.runtime();
  runtime.reconcileAuth(context, healthy);
  EXPECT_FALSE(settled(runtime));
  EXPECT_EQ(fixture.runner.authQueries(), 0);
  EXPECT_EQ(fixture.backend.count(), 1u);
}

// To lose the report, a context needs a passing check, a session that is present and not dead, and
// progress that does not ask for a sign-in. The first four rows each miss one of these. Missing,
// unreadable and idle progress all count as not asking.
TEST_F(ReconcileAuth, AfterAPassingCheckOnlyALiveSessionThatNoLongerAsksLosesTheReport) {
  RuntimeLocalHealth absent;
  RuntimeLocalHealth dead = healthy;
  dead.dead = true;
  const struct {
    const char* what;
    bool signedIn;
    RuntimeLocalHealth local;
    const char* progress;
    bool kept;
  } cases[] = {
      {"signed out", false, healthy, nullptr, true},
      {"session absent", true, absent, nullptr, true},
      {"session dead", true, dead, nullptr, true},
      {"progress still asks", true, healthy, R"({"state":"auth_required"})", true},
      {"no progress", true, healthy, nullptr, false},
      {"unreadable progress", true, healthy, "{", false},
      {"idle progress", true, healthy, R"({"state":"idle"})", false},
  };
  for (const auto& c : cases) {
    report(false);
    // Rows without progress need the file gone, or they would read what the row before them wrote.
    std::filesystem::remove(context.stateFile(connection));
    if (c.progress) writeFile(context.stateFile(connection), c.progress);
    fixture.runner.signedIn = c.signedIn;
    auto& runtime = fixture.runtime();
    runtime.reconcileAuth(context, c.local);
    EXPECT_EQ(settled(runtime).has_value(), c.kept) << c.what;
  }
}

}  // namespace
}  // namespace talvo::runtime::hoststest
