// Context actions: the lock, the lookups, creation, the recovery gates and
// checks, and each action's text.
#include <gtest/gtest.h>

#include <algorithm>

#include "HostsTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"

namespace talvo::runtime::hoststest {
namespace {

// The assertions compare this sentence exactly, en dash included, so rewording it in the runtime
// means rewording it here too.
const std::string nameRule = "Use 1\u201332 lowercase letters, numbers, hyphens or underscores. auto is reserved.";
// Expected when a well-formed name has no stored context, which is a different failure from a name
// that breaks the rule above.
std::string notOwned(const std::string& name) {
  return name + " is not owned by this Mac's bundled runtime. Use Developer mode for repository sessions.";
}

/// The failure text of the call, or "" when it succeeded.
template <class F>
std::string failureOf(F&& call) {
  // The call's own result is dropped, so tests that need the text of a successful action call
  // perform directly. An exception that does not derive from std::exception passes through and
  // fails the test.
  try {
    call();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "";
}

// Matches a whole argument at any position of any recorded command. Commands pile up over a test,
// so a search also sees earlier calls unless the list is cleared in between.
bool ran(const std::vector<RuntimeCommand>& commands, const std::string& word) {
  return std::any_of(commands.begin(), commands.end(), [&](const RuntimeCommand& command) {
    return std::find(command.arguments.begin(), command.arguments.end(), word) != command.arguments.end();
  });
}

// Four arguments come before the tmux subcommand, hence index 4, and the size check keeps shorter
// commands from being read past their end. A sign-in query such as "--setting-sources project auth
// status --json" has "--json" there and so matches no subcommand.
bool tmuxCall(const RuntimeCommand& command, const std::string& word) {
  return command.arguments.size() > 4 && command.arguments[4] == word;
}

// Contexts are put on disk with store, changed through perform and read back with stored, so the
// assertions are about what was persisted and not about an object in memory.
class PerformTest : public ::testing::Test {
 protected:
  // Writes a context to the account directory and returns the same value for later comparison. The
  // intent has to be set before generate, because generate is what puts it on disk.
  RuntimeContext store(const std::string& name, RuntimeHostKind host, bool desiredRunning,
                       const std::string& model = "") {
    RuntimeContext context(name, RuntimeFiles::freePort(), model, "", "charter of " + name, host);
    context.desiredRunning = desiredRunning;
    context.generate(fixture.connection);
    return context;
  }
  // Reads context.json by its path instead of asking the runtime, so a runtime that answered from
  // memory could not hide a missing write.
  RuntimeContext stored(const std::string& name) {
    return RuntimeFiles::read<RuntimeContext>(
        (std::filesystem::path(fixture.connection.accountDirectory()) / name / "context.json").string());
  }
  // Tells something about one action only if the test removes the file first; otherwise an earlier
  // save would satisfy it.
  bool connectionSaved() { return std::filesystem::exists(fixture.connection.file()); }

  HostFixture fixture;
};

// beta is stored before alpha, so the expected order can come only from sorting. The second call
// passes a name that breaks the name rule, which shows that list ignores its name argument.
TEST_F(PerformTest, ListsNameIntentAndWorkspaceOfEachContextByName) {
  EXPECT_EQ(fixture.runtime().perform("list"), "");
  const RuntimeContext b = store("beta", RuntimeHostKind::headless, true);
  const RuntimeContext a = store("alpha", RuntimeHostKind::tmux, false);
  EXPECT_EQ(fixture.runtime().perform("list", "Not A Name"),
            "alpha · stopped · " + a.workspace(fixture.connection) + "\nbeta · started · " +
                b.workspace(fixture.connection));
}

TEST_F(PerformTest, OneCorruptContextFailsEveryActionAfterSavingTheConnection) {
  store("alpha", RuntimeHostKind::headless, false);
  // The damaged folder is not the one the actions name: stop on the intact alpha has to fail as
  // well, because one unreadable context stops the whole action.
  writeFile(std::filesystem::path(fixture.connection.accountDirectory()) / "broken" / "context.json", "{");
  for (const std::string action : {"list", "stop"}) {
    // Removed in each round, so that the check below proves a save by this action and not by the
    // previous one.
    std::filesystem::remove(fixture.connection.file());
    EXPECT_NE(failureOf([&] { fixture.runtime().perform(action, "alpha"); }), "");
    EXPECT_TRUE(connectionSaved());
  }
}

TEST_F(PerformTest, ABusyLockFailsAtOnceAndChangesOnlyTheConnectionFile) {
  const RuntimeContext context = store("alpha", RuntimeHostKind::headless, true);
  // The lock is held until the end of the test, on the file that perform itself locks. The stop
  // therefore has to report the conflict instead of waiting, and the stored intent stays true.
  const RuntimeLock held((std::filesystem::path(fixture.connection.accountDirectory()) / "operation.lock").string());
  std::filesystem::remove(fixture.connection.file());
  EXPECT_EQ(failureOf([&] { fixture.runtime().perform("stop", "alpha"); }),
            "A context command is already in progress. Wait for it to finish.");
  EXPECT_TRUE(connectionSaved());
  EXPECT_TRUE(stored("alpha").desiredRunning);
}

// Each row has one expected sentence, which fixes the order of the checks: the action first, then
// the form of the name, then the lookup. "wave" with the reserved name "auto" reports the action,
// while "stop" with "Bad Name" reports the name rule. Actions are case-sensitive, so "Stop" is
// unknown.
TEST_F(PerformTest, NamesAndActionsThatDoNotMatch) {
  store("alpha", RuntimeHostKind::headless, false);
  struct Case {
    std::string action, name, failure;
  } const cases[] = {
      {"stop", "Bad Name", nameRule},
      {"start", "", nameRule},
      // The unknown action is named first, whatever the name.
      {"wave", "auto", "Unknown context action: wave"},
      {"wave", "", "Unknown context action: wave"},
      {"stop", "ghost", notOwned("ghost")},
      {"restart", "ghost", notOwned("ghost")},
      {"clear", "ghost", notOwned("ghost")},
      {"set-host", "ghost", notOwned("ghost")},
      {"wave", "ghost", "Unknown context action: wave"},
      {"wave", "alpha", "Unknown context action: wave"},
      {"Stop", "alpha", "Unknown context action: Stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.name);
    EXPECT_EQ(failureOf([&] { fixture.runtime().perform(c.action, c.name); }), c.failure);
  }
  // A failed lookup must not leave a folder behind, since later listings read the account
  // directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fixture.connection.accountDirectory()) / "ghost"));
}

// The host comes from the first source that has a value: the argument, then the connection's
// setting, then headless. In the first row the argument tmux wins over the headless setting; in
// the last both are empty and headless results.
TEST_F(PerformTest, StartOfANewNameCreatesTheContextBeforeTheHostStarts) {
  struct Case {
    std::optional<RuntimeHostKind> argument, connectionSetting;
    RuntimeHostKind expected;
  } const cases[] = {
      {RuntimeHostKind::tmux, RuntimeHostKind::headless, RuntimeHostKind::tmux},
      {std::nullopt, RuntimeHostKind::tmux, RuntimeHostKind::tmux},
      {std::nullopt, std::nullopt, RuntimeHostKind::headless},
  };
  fixture.runner.signedIn = false;  // the host start fails; the created context stays
  int index = 0;
  for (const auto& c : cases) {
    // A fresh name per round, new-0 to new-2, keeps each start on the creation path; a repeated
    // name would find the stored context and keep its old host.
    const std::string name = "new-" + std::to_string(index++);
    SCOPED_TRACE(name);
    fixture.connection.newContextHost = c.connectionSetting;
    fixture.connection.newContextsInheritUserSettings = true;
    // The sign-in failure shows that the start got as far as the host. The context read back below
    // must therefore have been written before that point.
    EXPECT_EQ(failureOf([&] {
                fixture.runtime().perform(
                    "start", name, {.model = "opus", .effort = "high", .charter = "Keep notes.", .host = c.argument});
              }),
              RuntimeAuthenticationRequired().what());
    const RuntimeContext created = stored(name);
    EXPECT_EQ(created.host, c.expected);
    EXPECT_GT(created.port, 0);
    EXPECT_EQ(created.model, "opus");
    EXPECT_EQ(created.effort, "high");
    EXPECT_EQ(created.charter, "Keep notes.");
    EXPECT_TRUE(created.desiredRunning);
    EXPECT_TRUE(created.inheritUserSettings);
    EXPECT_TRUE(std::filesystem::is_directory(created.workspace(fixture.connection)));
  }
}

// For a stored context, start takes over the effort it is given but ignores the charter and the
// host. The model is not passed, so "sonnet" stays.
TEST_F(PerformTest, StartOfAStoredContextKeepsItsCharterHostAndUnsetSettings) {
  const RuntimeContext before = store("alpha", RuntimeHostKind::headless, false, "sonnet");
  fixture.runner.signedIn = false;
  // The failure text is dropped on purpose: the sign-in is missing, and what counts is what had
  // been stored by then.
  failureOf([&] {
    fixture.runtime().perform("start", "alpha", {.effort = "low", .charter = "Other.", .host = RuntimeHostKind::tmux});
  });
  RuntimeContext expected = before;
  expected.effort = "low";
  expected.desiredRunning = true;
  EXPECT_EQ(stored("alpha"), expected);
}

// Both actions give the same text and leave the context listed, so delete removes nothing here.
// Storing alpha again in the loop sets the intent back to true for the second round.
TEST_F(PerformTest, StopAndDeleteStoreTheIntentAndKeepTheContext) {
  for (const std::string action : {"stop", "delete"}) {
    store("alpha", RuntimeHostKind::headless, true);
    EXPECT_EQ(fixture.runtime().perform(action, "alpha"), "Stopped alpha.");
    EXPECT_FALSE(stored("alpha").desiredRunning);
    EXPECT_TRUE(fixture.runtime().perform("list").starts_with("alpha · stopped · "));
  }
}

// The intent is stored before the sign-in check fails, so the context stays wanted although
// nothing was started.
TEST_F(PerformTest, RestartOfAStoppedContextMarksItWanted) {
  store("alpha", RuntimeHostKind::headless, false);
  fixture.runner.signedIn = false;
  EXPECT_EQ(failureOf([&] { fixture.runtime().perform("restart", "alpha"); }), RuntimeAuthenticationRequired().what());
  EXPECT_TRUE(stored("alpha").desiredRunning);
}

TEST_F(PerformTest, SetHost) {
  const RuntimeContext running = store("alpha", RuntimeHostKind::headless, true);
  const RuntimeContext stopped = store("beta", RuntimeHostKind::headless, false);
  BundledRuntime& runtime = fixture.runtime();
  // alpha is also meant to run, yet the missing host is reported, so the argument is checked
  // before the context's state.
  EXPECT_EQ(failureOf([&] { runtime.perform("set-host", "alpha"); }), "Choose headless or tmux.");
  EXPECT_EQ(failureOf([&] { runtime.perform("set-host", "alpha", {.host = RuntimeHostKind::tmux}); }),
            "Stop alpha before changing its session host.");

  // Not wanted, but its host process is still up.
  const pid_t host = fixture.fakeProcess({fixture.connection.channel(), "headless"},
                                         {{"TALVO_HEADLESS_DIR", stopped.directory(fixture.connection)}});
  // The PID file ties the fake process to beta. The stored intent alone would allow the change;
  // the live process has to block it.
  writeFile(stopped.headlessPIDFile(fixture.connection), std::to_string(host) + "\n");
  EXPECT_EQ(failureOf([&] { runtime.perform("set-host", "beta", {.host = RuntimeHostKind::tmux}); }),
            "Stop beta before changing its session host.");
  EXPECT_EQ(stored("beta"), stopped);
  // The process must be gone before the next call, which would otherwise be refused like the one
  // above.
  HostFixture::killHost(host);

  EXPECT_EQ(runtime.perform("set-host", "beta", {.host = RuntimeHostKind::tmux}),
            "beta will use the tmux host when it next starts.");
  EXPECT_EQ(stored("beta").host, RuntimeHostKind::tmux);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(stopped.workspace(fixture.connection)) / "talvo-mcp.json"));
  // Setting the host it already has is accepted and gives the same text, so the action can be
  // repeated.
  EXPECT_EQ(runtime.perform("set-host", "beta", {.host = RuntimeHostKind::tmux}),
            "beta will use the tmux host when it next starts.");
}

TEST_F(PerformTest, RecoveryGatesComeBeforeAnythingIsWritten) {
  store("alpha", RuntimeHostKind::headless, false);
  // With the file removed, its absence after the two refused calls shows that both gates come
  // before the connection is saved.
  std::filesystem::remove(fixture.connection.file());
  EXPECT_EQ(failureOf([&] {
              // alpha is not meant to run either, so two reasons to refuse apply. The answer names
              // the disabled recovery, hence that gate is asked before the intent is looked at.
              fixture.runtime().perform("restart", "alpha",
                                        {.requiringRunningIntent = true, .recoveryAllowed = [] { return false; }});
            }),
            "Automatic recovery was disabled.");
  std::stop_source cancelled;
  // The stop is requested before the call, so the action sees a cancelled token from its first
  // check on.
  cancelled.request_stop();
  EXPECT_EQ(failureOf([&] {
              fixture.runtime().perform("restart", "alpha",
                                        {.requiringRunningIntent = true, .cancel = cancelled.get_token()});
            }),
            RuntimeCancellation().what());
  EXPECT_FALSE(connectionSaved());

  EXPECT_EQ(failureOf([&] { fixture.runtime().perform("restart", "alpha", {.requiringRunningIntent = true}); }),
            "The user stopped this context; recovery was cancelled.");
  // With a running intent required, an unknown name counts as stopped by the user, and start must
  // not create it.
  EXPECT_EQ(failureOf([&] { fixture.runtime().perform("start", "fresh", {.requiringRunningIntent = true}); }),
            "The user stopped this context; recovery was cancelled.");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fixture.connection.accountDirectory()) / "fresh"));
  EXPECT_FALSE(stored("alpha").desiredRunning);
}

/// A tmux context's recovery restart over a scripted tmux: whether the
/// session exists, whether its pane is dead, and the pane's screen.
class RecoveryRestartTest : public PerformTest {
 protected:
  void SetUp() override {
    context = store("alpha", RuntimeHostKind::tmux, true);
    // The script reads the fixture's fields at each call, so a test can change the session, pane
    // or screen between two restarts without installing a new answer.
    fixture.runner.answer = [this](const RuntimeCommand& command) -> RuntimeResult {
      if (isAuthStatusQuery(command))
        return {0, R"({"loggedIn":true})"};
      if (tmuxCall(command, "has-session")) return {sessionExists ? 0 : 1, ""};
      if (tmuxCall(command, "display-message")) return {0, paneDead ? "1" : "0"};
      if (tmuxCall(command, "capture-pane")) return {0, screen};
      // Refusing the new session ends each restart at a known point with a known text, which the
      // tests take as proof that the start was reached.
      if (tmuxCall(command, "new-session")) return {1, "no start in this test"};
      // Keeps the script consistent: after a kill, has-session must report the session as gone.
      if (tmuxCall(command, "kill-session")) sessionExists = false;
      return {0, ""};
    };
  }
  // An empty function stands for no gate at all, as opposed to one that refuses.
  std::string restart(std::function<bool()> allowed = {}) {
    return failureOf([&] {
      fixture.runtime().perform("restart", "alpha", {.requiringRunningIntent = true, .recoveryAllowed = allowed});
    });
  }
  void writeProgress(const std::string& state) {
    RuntimeProgress progress{"session-1", "/tmp/t.jsonl", state, std::chrono::system_clock::now(), {}, {}, {}};
    RuntimeFiles::write(progress, context.stateFile(fixture.connection));
  }

  RuntimeContext context{"placeholder", 1};
  // The defaults describe a live session with a live pane, so each test sets just the part it
  // wants to be different.
  bool sessionExists = true;
  bool paneDead = false;
  std::string screen = "> ";
};

TEST_F(RecoveryRestartTest, AGoneSessionOrADeadPaneIsRestarted) {
  sessionExists = false;
  EXPECT_EQ(restart(), "Context command failed: no start in this test");
  EXPECT_TRUE(ran(fixture.runner.commands, "new-session"));

  // Without this the search for new-session below would find the one from the first restart.
  fixture.runner.commands.clear();
  sessionExists = true;
  paneDead = true;
  EXPECT_EQ(restart(), "Context command failed: no start in this test");
  EXPECT_TRUE(ran(fixture.runner.commands, "kill-session"));
  EXPECT_TRUE(ran(fixture.runner.commands, "new-session"));
}

// Without a progress file the state is unknown, and busy means work in progress; both refuse the
// restart. Commands are not cleared between the calls, so the one check for kill-session covers
// both. An idle record lets the stop and the start go ahead.
TEST_F(RecoveryRestartTest, ALivePaneIsLeftAloneUnlessItIsIdle) {
  EXPECT_EQ(restart(), "Session state is unknown; recovery was cancelled.");
  writeProgress("busy");
  EXPECT_EQ(restart(), "alpha is busy, waiting for permission, or changed sessions. It was not cleared.");
  EXPECT_FALSE(ran(fixture.runner.commands, "kill-session"));

  writeProgress("idle");
  EXPECT_EQ(restart(), "Context command failed: no start in this test");
  EXPECT_TRUE(ran(fixture.runner.commands, "kill-session"));
}

TEST_F(RecoveryRestartTest, TheSecondGateAndTheSignInCheckComeBeforeTheStop) {
  writeProgress("idle");
  int asked = 0;
  // The first question gives 1 < 2 and passes, the second 2 < 2 and refuses. The refusal still has
  // to come before the session is killed.
  EXPECT_EQ(restart([&] { return ++asked < 2; }), "Automatic recovery was disabled.");
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(ran(fixture.runner.commands, "kill-session"));

  // Dropping the script hands the sign-in answer back to signedIn. A failed check must leave the
  // old session alone, since it could not be replaced.
  fixture.runner.answer = nullptr;
  fixture.runner.signedIn = false;
  EXPECT_EQ(restart(), RuntimeAuthenticationRequired().what());
  EXPECT_FALSE(ran(fixture.runner.commands, "kill-session"));
  EXPECT_TRUE(stored("alpha").desiredRunning);
}

}  // namespace
}  // namespace talvo::runtime::hoststest
