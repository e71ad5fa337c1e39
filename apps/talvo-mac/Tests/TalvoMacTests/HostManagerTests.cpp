/*
 * Exercises a HostManager from stored settings through to keep-alive, with fakes for the runtime,
 * the defaults and the background agent. Settings that a manager should start with go into the
 * fake defaults, and changed options or scripts are prepared, before the manager is constructed.
 * Results are then read from three places: the manager's getters, the values written back to the
 * defaults, and the connections and calls recorded by the script. Keep-alive tests also read the
 * configuration file under the test profile's home, because that record can stay enabled while the
 * manager's own loop is stopped.
 */
#include <filesystem>
#include <fstream>
#include <future>

#include <QJsonArray>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HostManagerTestSupport.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using testing::HostManagerTest;
using kit::testing::runTask;
using kit::testing::waitUntil;
using runtime::RuntimeHostKind;
using runtime::RuntimeKeepAliveConfiguration;
using runtime::RuntimeMode;
using runtime::RuntimePermission;

// Tools in their stored form, with both the paths and the directories. Tests use it as a seed and
// also compare it with what is stored afterwards, so a change here affects both.
QJsonObject toolsJson() {
  return QJsonObject{{QStringLiteral("paths"), QJsonObject{{QStringLiteral("tmux"), QStringLiteral("/usr/bin/tmux")}}},
                     {QStringLiteral("directories"), QJsonArray{QStringLiteral("/usr/bin")}}};
}

// One row of stored state and the mode it must lead to. An empty optional leaves its key unset,
// which differs from storing an empty string. The fields hold a QJsonValue so that a row can also
// store the wrong type, such as a number.
struct CreationCase {
  const char* label;
  std::optional<QJsonValue> mode;
  std::optional<QJsonValue> repoRoot;
  bool storedTools;
  bool defaultRepositoryExists;
  RuntimeMode expected;
};

class HostManagerCreationTest : public testing::HostManagerTest, public ::testing::WithParamInterface<CreationCase> {};

// The key is checked as well as the getter, because the inferred mode has to be written back. In
// the unknownTextFallsBack row the stored "bundled" is replaced by the text for developer.
TEST_P(HostManagerCreationTest, InfersTheModeAndStoresIt) {
  const auto& c = GetParam();
  // The defaults and the default repository folder must be in place before make(), since the mode
  // is expected straight after construction.
  if (c.mode) defaults.setValue(HostManager::modeKey, *c.mode);
  if (c.repoRoot) defaults.setValue(HostManager::repoRootKey, *c.repoRoot);
  if (c.storedTools) defaults.setValue(HostManager::toolsKey, toolsJson());
  if (c.defaultRepositoryExists) fs::create_directories(profile.home() / "src/talvo");

  const auto& host = make();
  EXPECT_EQ(host.mode(), c.expected);
  EXPECT_EQ(defaults.stringValue(HostManager::modeKey), QString::fromStdString(runtime::toString(c.expected)));
}

// The rows fix the precedence. A recognised stored mode wins, even over a saved repository.
// Otherwise a non-empty repository means developer. An empty one gives developer when tools are
// stored and ~/src/talvo exists, and bundled when that folder is missing. The match on the mode is
// case-sensitive: "Bundled" is recognised and "bundled" is not, so that row falls through to
// /work/repo and becomes developer.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostManagerCreationTest,
    ::testing::Values(
        CreationCase{"fresh", {}, {}, false, false, RuntimeMode::bundled},
        CreationCase{
            "savedRepository", {}, QJsonValue(QStringLiteral("/work/repo")), false, false, RuntimeMode::developer},
        CreationCase{"emptyRepositoryToolsAndDefaultPath",
                     {},
                     QJsonValue(QStringLiteral("")),
                     true,
                     true,
                     RuntimeMode::developer},
        CreationCase{
            "emptyRepositoryToolsNoDefaultPath", {}, QJsonValue(QStringLiteral("")), true, false, RuntimeMode::bundled},
        CreationCase{"defaultPathWithoutTools", {}, {}, false, true, RuntimeMode::bundled},
        CreationCase{"storedDeveloper",
                     QJsonValue(QStringLiteral("Developer (repo checkout)")),
                     {},
                     false,
                     false,
                     RuntimeMode::developer},
        CreationCase{"storedBundledBeatsRepository", QJsonValue(QStringLiteral("Bundled")),
                     QJsonValue(QStringLiteral("/work/repo")), true, true, RuntimeMode::bundled},
        CreationCase{"unknownTextFallsBack", QJsonValue(QStringLiteral("bundled")),
                     QJsonValue(QStringLiteral("/work/repo")), false, false, RuntimeMode::developer},
        CreationCase{"nonStringFallsBack", QJsonValue(1), {}, false, false, RuntimeMode::bundled}),
    [](const auto& info) { return std::string(info.param.label); });

// Each value is wrong in its own way: "Bypass" differs from the valid "bypass" by its capital, 7
// and "no" have the wrong type, and the tools object has empty paths and no directories. The
// manager falls back to its defaults without throwing or setting an error.
TEST_F(HostManagerTest, InvalidStoredValuesFallBackAndStoredDataStays) {
  defaults.setValue(HostManager::permissionKey, QStringLiteral("Bypass"));
  defaults.setValue(HostManager::newContextHostKey, 7);
  defaults.setValue(HostManager::keepAliveKey, QStringLiteral("no"));
  defaults.setValue(HostManager::toolsKey, QJsonObject{{QStringLiteral("paths"), QJsonObject{}}});

  const auto& host = make();
  EXPECT_EQ(host.permission(), RuntimePermission::automatic);
  EXPECT_EQ(host.newContextHost(), RuntimeHostKind::headless);
  EXPECT_TRUE(host.keepAliveEnabled());
  EXPECT_EQ(host.tools(), std::nullopt);
  // Tools that can't be used read as none, yet the stored object isn't erased by constructing a
  // manager.
  EXPECT_TRUE(defaults.objectValue(HostManager::toolsKey).has_value());
  EXPECT_EQ(host.repoRoot(), (profile.home() / "src/talvo").string());
  EXPECT_FALSE(host.isRunning());
  EXPECT_EQ(host.lastError(), std::nullopt);
}

// The counterpart of the invalid values: each setting here differs from its fallback, so a value
// that was ignored would show up as a failure.
TEST_F(HostManagerTest, StoredValuesAreRead) {
  defaults.setValue(HostManager::permissionKey, QStringLiteral("bypass"));
  defaults.setValue(HostManager::newContextHostKey, QStringLiteral("tmux"));
  defaults.setValue(HostManager::keepAliveKey, false);
  defaults.setValue(HostManager::repoRootKey, QStringLiteral("/work/repo"));
  defaults.setValue(HostManager::toolsKey, toolsJson());

  const auto& host = make();
  EXPECT_EQ(host.permission(), RuntimePermission::bypass);
  EXPECT_EQ(host.newContextHost(), RuntimeHostKind::tmux);
  EXPECT_FALSE(host.keepAliveEnabled());
  EXPECT_EQ(host.repoRoot(), "/work/repo");
  ASSERT_TRUE(host.tools().has_value());
  EXPECT_EQ(host.tools()->paths.at("tmux"), "/usr/bin/tmux");
}

TEST_F(HostManagerTest, SettersStoreTheirRawValues) {
  auto& host = make();
  // Four setters run below and four signals are expected, so each one has to announce its change
  // exactly once.
  int changes = 0;
  QObject::connect(&host, &HostManager::changed, [&] { ++changes; });
  host.setPermission(RuntimePermission::bypass);
  host.setNewContextHost(RuntimeHostKind::tmux);
  host.setKeepAliveEnabled(false);
  // The path is normalised before it is stored: the outer spaces are trimmed, ~ becomes the
  // profile's home and the trailing slash goes, which leaves home/code/talvo.
  host.setRepoRoot("  ~/code/talvo/ ");
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(defaults.stringValue(HostManager::permissionKey), QStringLiteral("bypass"));
  EXPECT_EQ(defaults.stringValue(HostManager::newContextHostKey), QStringLiteral("tmux"));
  EXPECT_EQ(defaults.boolValue(HostManager::keepAliveKey), false);
  EXPECT_EQ(host.repoRoot(), (profile.home() / "code/talvo").string());
  EXPECT_EQ(defaults.stringValue(HostManager::repoRootKey), QString::fromStdString(host.repoRoot()));

  // A relative path is refused with an exception, and the previous repository stays in force.
  EXPECT_THROW(host.setRepoRoot("relative/path"), HostError);
  EXPECT_EQ(host.repoRoot(), (profile.home() / "code/talvo").string());
}

TEST_F(HostManagerTest, TheConnectionCarriesTheAccountAndSettings) {
  defaults.setValue(HostManager::permissionKey, QStringLiteral("bypass"));
  auto& host = linked();
  // The names are asked for before connection() is read, because connection() can return only what
  // the script has already recorded.
  ASSERT_TRUE(host.localContextNames().empty());
  auto built = connection();
  EXPECT_EQ(built.backendURL, "https://talvo.example");
  EXPECT_EQ(built.userID, "user-1");
  EXPECT_EQ(built.headers, (runtime::RuntimeHeaders{{"X-Talvo-User-Id", "user-1"}, {"X-Talvo-Auth-Token", "token-1"}}));
  EXPECT_EQ(built.runtimeDirectory, runtimeDir().string());
  EXPECT_EQ(built.stateDirectory, (profile.home() / ".talvo/mac-runtime").string());
  EXPECT_EQ(built.claude, claude().string());
  EXPECT_EQ(built.permission, RuntimePermission::bypass);
  EXPECT_EQ(built.hostID, "HOST-1");
  // The published default is not the stored one: the runtime keeps its own.
  EXPECT_EQ(host.newContextHost(), RuntimeHostKind::headless);
  EXPECT_EQ(built.newContextHost, std::nullopt);
  EXPECT_EQ(built.newContextsInheritUserSettings, true);

  host.setNewContextHost(RuntimeHostKind::tmux);
  // Asking again after the setter lets the new choice reach a connection; connection() then
  // returns the newest one, not the one checked above.
  ASSERT_TRUE(host.localContextNames().empty());
  EXPECT_EQ(connection().newContextHost, RuntimeHostKind::tmux);
}

// One missing precondition per row, with the exact sentence the manager must give as its last
// error.
struct RefusalCase {
  const char* label;
  Credentials credentials;
  bool claudeFound;
  bool bundle;
  std::string sentence;
};

class HostManagerRefusalTest : public testing::HostManagerTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal shows up as a false result plus a sentence, not as an exception. The empty call list
// proves that the action was turned down before it reached the runtime.
TEST_P(HostManagerRefusalTest, TheRuntimeIsNotBuilt) {
  const auto& c = GetParam();
  auto o = options();
  if (!c.claudeFound) o.bundledTools = [] { return HostTools{}; };
  if (!c.bundle) o.runtimeDirectory = [] { return std::optional<fs::path>(); };
  // The manager is built directly from the altered options, since make() would call options()
  // afresh and lose the changes.
  manager = std::make_unique<HostManager>(defaults, o);
  manager->configure(c.credentials);
  EXPECT_FALSE(runTask(manager->perform(ContextAction::list())));
  EXPECT_EQ(manager->lastError(), c.sentence);
  EXPECT_FALSE(manager->isRunning());
  EXPECT_TRUE(script->calls().empty());
  // The names have no result flag to report a refusal, so without a usable connection they simply
  // come back empty.
  EXPECT_TRUE(manager->localContextNames().empty());
}

// A URL of two spaces counts as missing, just as an empty token does, and both give the same
// sentence.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostManagerRefusalTest,
    ::testing::Values(
        RefusalCase{
            "emptyToken", {"https://talvo.example", "user-1", ""}, true, true, HostManagerTexts::connectAccount},
        RefusalCase{"blankURL", {"  ", "user-1", "token"}, true, true, HostManagerTexts::connectAccount},
        RefusalCase{
            "noClaude", {"https://talvo.example", "user-1", "token"}, false, true, HostManagerTexts::installClaude},
        RefusalCase{
            "noBundle", {"https://talvo.example", "user-1", "token"}, true, false, HostManagerTexts::packagedApp}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HostManagerTest, ResolvingWithoutForceKeepsKnownToolsAndTheError) {
  // The script has to be replaced before linked(), because options() hands the current pointer to
  // the runtime factory when the manager is made.
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const FakeHostRuntime::Call&) -> std::string { throw runtime::RuntimeFailure("No context named a."); });
  auto& host = linked();
  ASSERT_EQ(bundledLookups, 1);
  // The failing stop leaves an error behind. The unforced resolve after it must neither look the
  // tools up again nor clear that text, so the count stays at 1.
  EXPECT_FALSE(runTask(host.perform(ContextAction::stop("a"))));
  runTask(host.resolveTools(false));
  EXPECT_EQ(bundledLookups, 1);
  EXPECT_EQ(host.lastError(), "No context named a.");

  // Removing the stored tools first makes their return proof that the forced look-up wrote them,
  // and not that an older copy was left in place.
  defaults.remove(HostManager::toolsKey);
  runTask(host.resolveTools(true));
  EXPECT_EQ(bundledLookups, 2);
  EXPECT_TRUE(defaults.objectValue(HostManager::toolsKey).has_value());
  EXPECT_EQ(host.lastError(), std::nullopt);
}

TEST_F(HostManagerTest, AFailedDiscoveryKeepsThePreviousTools) {
  // Developer mode makes the manager use discoverTools, which this test replaces; bundled mode
  // goes through bundledTools instead.
  defaults.setValue(HostManager::modeKey, QStringLiteral("Developer (repo checkout)"));
  defaults.setValue(HostManager::toolsKey, toolsJson());
  auto o = options();
  // The lambda contains no coroutine keyword, so it is an ordinary function and throws at the call
  // itself, before any task exists to be awaited.
  o.discoverTools = []() -> QCoro::Task<HostTools> { throw HostError("The login shell could not be started."); };
  manager = std::make_unique<HostManager>(defaults, o);
  const auto before = manager->tools();
  runTask(manager->resolveTools(true));
  EXPECT_EQ(manager->lastError(), "Could not resolve tools: The login shell could not be started.");
  EXPECT_EQ(manager->tools(), before);
  EXPECT_EQ(defaults.objectValue(HostManager::toolsKey), toolsJson());
  // The resolving flag has to be reset on the failure path too.
  EXPECT_FALSE(manager->isResolving());

  // A later success clears the text.
  manager->setMode(RuntimeMode::bundled);
  runTask(manager->resolveTools(false));
  EXPECT_EQ(manager->lastError(), std::nullopt);
}

TEST_F(HostManagerTest, ResolvingWhileACommandRunsDoesNothing) {
  std::promise<void> release;
  // A shared future can be copied, which lets the script's handler hold its own copy of the gate
  // and wait on it.
  std::shared_future<void> gate = release.get_future().share();
  script = std::make_shared<FakeHostRuntime::Script>([gate](const FakeHostRuntime::Call&) {
    gate.wait();
    return std::string("listed");
  });
  auto& host = linked();
  const int lookups = bundledLookups;
  std::optional<bool> done;
  // The action is started in the background so that the test can go on while the handler is held
  // at the gate. The result lands in the local variable done, which therefore has to outlive the
  // action.
  detach(&host, [&host, &done] { return testing::performInto(&host, ContextAction::list(), &done); });
  ASSERT_TRUE(waitUntil([&] { return host.isRunning(); }));
  // Even a forced resolve returns without a look-up while a command is running.
  runTask(host.resolveTools(true));
  EXPECT_EQ(bundledLookups, lookups);
  release.set_value();
  // Waiting for the result lets the action finish before the locals it writes to go out of scope.
  ASSERT_TRUE(waitUntil([&] { return done.has_value(); }));
  EXPECT_EQ(host.lastOutput(), "listed");
}

// -- Keep-alive --------------------------------------------------------------------

class HostManagerKeepAliveTest : public testing::HostManagerTest {
 protected:
  // The base fixture leaves background services unmanaged. The flag is set in the constructor
  // because options() copies it when a manager is made.
  HostManagerKeepAliveTest() { manage = true; }
  fs::path keepAliveFile() const { return RuntimeKeepAliveConfiguration::file(profile.home().string()); }
  // No file gives nullopt, which is distinct from a record whose switch is off.
  std::optional<RuntimeKeepAliveConfiguration> keepAliveRecord() const {
    if (!fs::exists(keepAliveFile())) return std::nullopt;
    return runtime::RuntimeFiles::read<RuntimeKeepAliveConfiguration>(keepAliveFile());
  }
};

// Follows one link through confirmed, pending and rejected. The loop stops in both of the last two
// states, but the record on disk is switched off only by the rejection.
TEST_F(HostManagerKeepAliveTest, ConfirmedConfiguresPendingStandsByRejectedStops) {
  auto& host = linked();
  host.refreshKeepAlive();
  EXPECT_TRUE(host.keepAlive().isLooping());
  const std::string file = connection().file();
  EXPECT_EQ(keepAliveRecord(), (RuntimeKeepAliveConfiguration{true, file}));

  // A new session checks the link: the background agent keeps its switch.
  host.configure(link);
  // An empty environment after configure() stands for a link that is not yet confirmed.
  host.setAccountEnvironment({});
  host.refreshKeepAlive();
  EXPECT_FALSE(host.keepAlive().isLooping());
  EXPECT_EQ(keepAliveRecord(), (RuntimeKeepAliveConfiguration{true, file}));

  // The backend refused the link.
  host.accountRejected();
  EXPECT_FALSE(host.keepAlive().isLooping());
  EXPECT_EQ(keepAliveRecord(), (RuntimeKeepAliveConfiguration{false, file}));

  // Until the next link is handed over, it stays stopped.
  host.refreshKeepAlive();
  EXPECT_EQ(keepAliveRecord(), (RuntimeKeepAliveConfiguration{false, file}));
}

TEST_F(HostManagerKeepAliveTest, PendingWithKeepRunningOffStops) {
  // Stored before linked(), so the manager starts with keep-alive already off. The account is
  // confirmed, yet refreshing writes a disabled record.
  defaults.setValue(HostManager::keepAliveKey, false);
  auto& host = linked();
  host.refreshKeepAlive();
  EXPECT_EQ(keepAliveRecord()->enabled, false);
  EXPECT_EQ(host.keepAlive().status(), QString::fromUtf8(RuntimeKeepAliveTexts::off));
  host.setAccountEnvironment({});
  host.refreshKeepAlive();
  EXPECT_FALSE(host.keepAlive().isLooping());
}

TEST_F(HostManagerKeepAliveTest, LeavingBundledStopsAtOnceAndForgetsTheTools) {
  auto& host = linked();
  host.refreshKeepAlive();
  ASSERT_TRUE(host.keepAlive().isLooping());
  host.setMode(RuntimeMode::developer);
  // No refresh is called after the mode change: setMode() itself stops the loop, drops the tools
  // and disables the record.
  EXPECT_FALSE(host.keepAlive().isLooping());
  EXPECT_EQ(host.tools(), std::nullopt);
  EXPECT_EQ(keepAliveRecord()->enabled, false);
}

TEST_F(HostManagerKeepAliveTest, WhyKeepAliveCannotRunIsItsStatus) {
  // No runtime to build.
  auto o = options();
  o.runtimeDirectory = [] { return std::optional<fs::path>(); };
  manager = std::make_unique<HostManager>(defaults, o);
  manager->configure(link);
  manager->setAccountEnvironment(link.hostEnvironment("HOST-1"));
  runTask(manager->resolveTools(false));
  manager->refreshKeepAlive();
  EXPECT_TRUE(manager->keepAliveEnabled());
  EXPECT_FALSE(manager->keepAlive().isLooping());
  // The status is the off text, a space and then the reason, so the user sees why the switch has
  // no effect although it is on.
  EXPECT_EQ(manager->keepAlive().status().toStdString(),
            std::string(RuntimeKeepAliveTexts::off) + " " + HostManagerTexts::packagedApp);

  // A connection that cannot be saved.
  auto& host = linked();
  fs::create_directories(profile.home() / ".talvo");
  // A plain file now occupies the path of the state directory, so the connection can't be saved
  // there. The parent folder is created first because an ofstream doesn't create folders.
  std::ofstream(profile.home() / ".talvo/mac-runtime") << "not a folder";
  host.refreshKeepAlive();
  EXPECT_FALSE(host.keepAlive().isLooping());
  const std::string status = host.keepAlive().status().toStdString();
  // The reason's wording isn't fixed here, so the checks cover its shape only: the off text,
  // something after it and a closing full stop.
  EXPECT_TRUE(status.starts_with(std::string(RuntimeKeepAliveTexts::off) + " ")) << status;
  EXPECT_GT(status.size(), std::string(RuntimeKeepAliveTexts::off).size() + 1) << status;
  EXPECT_TRUE(status.ends_with(".")) << status;

  // Once it can run, its own lines come back.
  fs::remove(profile.home() / ".talvo/mac-runtime");
  host.refreshKeepAlive();
  EXPECT_TRUE(host.keepAlive().isLooping());
}

// Installing Claude Code (or looking again from Settings) finds it: keep-alive
// runs, and its status no longer asks for the install.
TEST_F(HostManagerKeepAliveTest, AClaudeFoundByALaterLookUpStartsKeepAlive) {
  // The fixture's constructor has already written this script, so it is removed to begin without
  // Claude Code.
  fs::remove(claude());
  auto o = options();
  o.bundledTools = [this] {
    HostTools tools;
    // The file is checked on each look-up rather than once, which lets the second one succeed
    // after the script is written again.
    if (fs::exists(claude())) tools.paths["claude"] = claude().string();
    return tools;
  };
  manager = std::make_unique<HostManager>(defaults, o);
  manager->configure(link);
  manager->setAccountEnvironment(link.hostEnvironment("HOST-1"));
  runTask(manager->resolveTools(false));
  manager->refreshKeepAlive();
  ASSERT_EQ(manager->keepAlive().status().toStdString(),
            std::string(RuntimeKeepAliveTexts::off) + " " + HostManagerTexts::installClaude);

  writeScript(claude(), "exit 0\n");
  // The forced look-up alone has to start the loop; refreshKeepAlive() is deliberately not called
  // again.
  runTask(manager->resolveTools(true));
  EXPECT_TRUE(manager->keepAlive().isLooping());
  // The registration reports on the worker.
  EXPECT_TRUE(waitUntil(
      [&] { return !manager->keepAlive().status().startsWith(QString::fromUtf8(RuntimeKeepAliveTexts::off)); }))
      << manager->keepAlive().status().toStdString();
}

// The setter applies the switch as well as storing it: the record follows in both directions
// without a refresh.
TEST_F(HostManagerKeepAliveTest, TheSwitchIsStoredAndApplied) {
  auto& host = linked();
  host.setKeepAliveEnabled(false);
  EXPECT_EQ(defaults.boolValue(HostManager::keepAliveKey), false);
  EXPECT_EQ(keepAliveRecord()->enabled, false);
  host.setKeepAliveEnabled(true);
  EXPECT_EQ(keepAliveRecord()->enabled, true);
}

// With management off, refreshing must not write even a disabled record, so the test checks that
// the file is absent.
TEST_F(HostManagerTest, UnmanagedServicesAreLeftAlone) {
  auto& host = linked();
  host.refreshKeepAlive();
  EXPECT_FALSE(host.keepAlive().isLooping());
  EXPECT_FALSE(fs::exists(RuntimeKeepAliveConfiguration::file(profile.home().string())));
}

}  // namespace
}  // namespace talvo::mac
