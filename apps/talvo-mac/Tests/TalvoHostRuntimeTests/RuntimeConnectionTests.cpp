#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "NetworkRuleCases.h"
#include "SettingsTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"

namespace talvo::runtime {
namespace {

namespace fs = std::filesystem;
using testsupport::ConnectionFixture;
using testsupport::modeOf;
using testsupport::readFile;

const std::string kSignIn = "Sign in to Talvo before starting a context.";
const std::string kInsecureBackend =
    "The Talvo backend address must use https; plain http may only go to localhost, 127.0.0.1 or ::1.";
const std::string kPrivateDirectory = "The private tmux directory is not owned exclusively by this user.";

template <class F>
std::string failureOf(F&& body) {
  try {
    body();
  } catch (const RuntimeFailure& failure) {
    return failure.message();
  }
  return "<no failure>";
}

TEST(RuntimeEnumerations, TextValuesRoundTripAndUnknownTextGivesNone) {
  EXPECT_EQ(toString(RuntimeMode::bundled), "Bundled");
  EXPECT_EQ(toString(RuntimeMode::developer), "Developer (repo checkout)");
  EXPECT_EQ(runtimeModeFromString("Developer (repo checkout)"), RuntimeMode::developer);
  EXPECT_EQ(runtimeModeFromString("bundled"), std::nullopt);
  EXPECT_EQ(runtimePermissionFromString("auto"), RuntimePermission::automatic);
  EXPECT_EQ(runtimePermissionFromString("bypass"), RuntimePermission::bypass);
  EXPECT_EQ(runtimePermissionFromString("Auto"), std::nullopt);
  EXPECT_EQ(runtimeHostKindFromString("headless"), RuntimeHostKind::headless);
  EXPECT_EQ(runtimeHostKindFromString("screen"), std::nullopt);
  EXPECT_EQ(defaultForNewContexts, RuntimeHostKind::headless);
  EXPECT_EQ(arguments(RuntimePermission::automatic), (std::vector<std::string>{"--permission-mode", "auto"}));
  EXPECT_EQ(arguments(RuntimePermission::bypass), (std::vector<std::string>{"--dangerously-skip-permissions"}));
}

TEST(RuntimeConnection, AccountIDIsThePrefixOfTheDigestOfURLNewlineUser) {
  // printf 'https://api.talvo.example\nuser-42' | sha256sum
  RuntimeConnection connection("https://api.talvo.example", "user-42", {{"A", "b"}}, "/rt", "/state", "/c",
                               RuntimePermission::automatic, "/home/u");
  EXPECT_EQ(connection.accountID(), "48ea79a5bef70c7d");

  RuntimeConnection slashed("//https://api.talvo.example///", "user-42", {{"A", "b"}}, "/rt", "/state", "/c",
                            RuntimePermission::automatic, "/home/u");
  EXPECT_EQ(slashed.backendURL, "https://api.talvo.example");
  EXPECT_EQ(slashed.accountID(), "48ea79a5bef70c7d");

  // A record edited after construction still trims for the identifier.
  connection.backendURL = "https://api.talvo.example/";
  EXPECT_EQ(connection.accountID(), "48ea79a5bef70c7d");

  connection.userID = "user-43";  // printf 'https://api.talvo.example\nuser-43' | sha256sum
  EXPECT_EQ(connection.accountID(), "ab931881490cfd80");
}

TEST(RuntimeConnection, DerivedPathsAreComputedFromTheFields) {
  RuntimeConnection connection("https://api.talvo.example", "user-42", {{"A", "b"}}, "/opt/talvo/runtime/",
                               "/home/u/.talvo/mac-runtime/", "/usr/local/bin/claude", RuntimePermission::automatic,
                               "/home/u");
  EXPECT_EQ(connection.accountDirectory(), "/home/u/.talvo/mac-runtime/48ea79a5bef70c7d");
  EXPECT_EQ(connection.file(), "/home/u/.talvo/mac-runtime/48ea79a5bef70c7d/connection.json");
  // Plain concatenation: a trailing "/" doubles.
  EXPECT_EQ(connection.helper(), "/opt/talvo/runtime//TalvoRuntime");
  EXPECT_EQ(connection.channel(), "/opt/talvo/runtime//talvo-channel");
  EXPECT_EQ(connection.tmux(), "/opt/talvo/runtime//tmux");
}

TEST(RuntimeConnection, SocketDirectoryDependsOnTheStateDirectoryOnly) {
  RuntimeConnection a("https://a.example", "u1", {{"A", "b"}}, "/rt", "/state/one", "/c",
                      RuntimePermission::automatic, "/h");
  RuntimeConnection b("https://b.example", "u2", {{"A", "b"}}, "/rt", "/state/one", "/c",
                      RuntimePermission::automatic, "/h");
  RuntimeConnection c = a;
  c.stateDirectory = "/state/two";
  RuntimeConnection d = a;
  d.stateDirectory = "/state/one/";  // taken exactly as stored

  // printf '/state/one' | sha256sum
  EXPECT_EQ(a.socketDirectory(), "/tmp/talvo-host-" + std::to_string(getuid()) + "-d3e94af67b95");
  EXPECT_EQ(a.socketDirectory(), b.socketDirectory());
  EXPECT_NE(a.socketDirectory(), c.socketDirectory());
  EXPECT_NE(a.socketDirectory(), d.socketDirectory());
}

TEST(RuntimeConnection, BaseEnvironmentHasExactlyEightVariablesAndInheritsNothing) {
  setenv("TALVO_SETTINGS_TEST_LEAK", "1", 1);
  RuntimeConnection connection("https://api.talvo.example", "user-42", {{"A", "b"}}, "/rt", "/state",
                               "/opt/claude/bin/claude", RuntimePermission::automatic, "/home/tester");
  const auto environment = connection.environment();
  unsetenv("TALVO_SETTINGS_TEST_LEAK");

  ASSERT_EQ(environment.size(), 8u);
  EXPECT_EQ(environment.at("HOME"), "/home/tester");
  EXPECT_FALSE(environment.at("USER").empty());
  EXPECT_EQ(environment.at("LOGNAME"), environment.at("USER"));
  EXPECT_EQ(environment.at("PATH"), "/opt/claude/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(environment.at("LANG"), "en_US.UTF-8");
  EXPECT_EQ(environment.at("TERM"), "xterm-256color");
  EXPECT_EQ(environment.at("SHELL"), "/bin/sh");
  EXPECT_EQ(environment.at("TMUX_TMPDIR"), connection.socketDirectory());
}

TEST(RuntimeConnection, TmuxCommandTargetsThePrivateServer) {
  RuntimeConnection connection("https://api.talvo.example", "user-42", {{"A", "b"}}, "/rt", "/state", "/c/claude",
                               RuntimePermission::automatic, "/h");
  const RuntimeCommand command = connection.tmuxCommand({"has-session", "-t", "x"});
  EXPECT_EQ(command.executable, "/rt/tmux");
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"-L", "talvo", "-f", "/dev/null", "has-session", "-t", "x"}));
  EXPECT_EQ(command.directory, connection.accountDirectory());
  EXPECT_EQ(command.environment, connection.environment());
}

TEST(RuntimeConnection, BackendURLRules) {
  for (const auto& c : ::talvo::testsupport::backendAddressCases()) {
    SCOPED_TRACE(c.url);
    const std::string failure = failureOf([&] { RuntimeConnection::validateBackendURL(c.url); });
    EXPECT_EQ(failure, c.admitted ? "<no failure>" : kInsecureBackend);
  }
}

TEST(RuntimeConnection, ValidateChecksAccountThenURLThenToolsInOrder) {
  ConnectionFixture fixture;
  EXPECT_EQ(failureOf([&] { fixture.connection().validate(); }), "<no failure>");

  auto noUser = fixture.connection();
  noUser.userID = "";
  noUser.runtimeDirectory = "/nowhere";  // tools are not looked at first
  EXPECT_EQ(failureOf([&] { noUser.validate(); }), kSignIn);

  auto noHeaders = fixture.connection();
  noHeaders.headers.clear();
  noHeaders.backendURL = "bad url";
  EXPECT_EQ(failureOf([&] { noHeaders.validate(); }), kSignIn);

  auto plainHTTP = fixture.connection();
  plainHTTP.backendURL = "http://api.talvo.example";
  plainHTTP.runtimeDirectory = "/nowhere";
  EXPECT_EQ(failureOf([&] { plainHTTP.validate(); }), kInsecureBackend);

  auto noTools = fixture.connection();
  noTools.runtimeDirectory = "/nowhere";
  noTools.claude = "/nowhere/claude";
  EXPECT_EQ(failureOf([&] { noTools.validate(); }),
            "Missing runtime tool: /nowhere/tmux. Rebuild Talvo or install Claude Code in Settings.");
}

TEST(RuntimeConnection, ToolsMustBeAbsoluteExecutableFiles) {
  ConnectionFixture fixture;
  const std::string notExecutable = (fixture.root.path() / "plain").string();
  testsupport::writeFile(notExecutable, "x", 0600);
  const std::string directory = (fixture.root.path() / "dir").string();
  fs::create_directories(directory);
  const fs::path previous = fs::current_path();
  fs::current_path(fixture.root.path());  // the relative path below names a real executable

  for (const std::string& claude : {notExecutable, directory, std::string("claude-bin/claude"), std::string()}) {
    SCOPED_TRACE(claude);
    auto connection = fixture.connection();
    connection.claude = claude;
    EXPECT_EQ(failureOf([&] { connection.validate(); }),
              "Missing runtime tool: " + claude + ". Rebuild Talvo or install Claude Code in Settings.");
  }
  fs::current_path(previous);

  auto channelMissing = fixture.connection();
  fs::remove(fs::path(fixture.runtimeDirectory) / "talvo-channel");
  EXPECT_EQ(failureOf([&] { channelMissing.validate(); }),
            "Missing runtime tool: " + channelMissing.channel() +
                ". Rebuild Talvo or install Claude Code in Settings.");
}

TEST(RuntimeConnectionCoding, RoundTripWithEveryFieldWritesTheExactKeys) {
  RuntimeConnection connection("https://api.talvo.example", "user-42", {{"X-Talvo-Auth-Token", "t"}}, "/rt",
                               "/state", "/c/claude", RuntimePermission::bypass, "/home/u", "HOST-1",
                               RuntimeHostKind::tmux, true);
  const Json json = connection.toJson();
  EXPECT_EQ(json, Json::parse(R"({"backendURL":"https://api.talvo.example","userID":"user-42",
      "headers":{"X-Talvo-Auth-Token":"t"},"runtimeDirectory":"/rt","stateDirectory":"/state",
      "claude":"/c/claude","permission":"bypass","home":"/home/u","hostID":"HOST-1",
      "newContextHost":"tmux","newContextsInheritUserSettings":true})"));
  EXPECT_EQ(RuntimeConnection::fromJson(json), connection);
}

TEST(RuntimeConnectionCoding, AbsentOptionalsAreOmittedAndNullReadsAsAbsent) {
  RuntimeConnection connection("https://api.talvo.example", "user-42", {{"A", "b"}}, "/rt", "/state", "/c",
                               RuntimePermission::automatic, "/h");
  const Json json = connection.toJson();
  EXPECT_EQ(json.size(), 8u);
  EXPECT_FALSE(json.contains("hostID"));
  EXPECT_FALSE(json.contains("newContextHost"));
  EXPECT_FALSE(json.contains("newContextsInheritUserSettings"));
  EXPECT_EQ(RuntimeConnection::fromJson(json), connection);

  Json withNulls = json;
  withNulls["hostID"] = nullptr;
  withNulls["newContextHost"] = nullptr;
  withNulls["newContextsInheritUserSettings"] = nullptr;
  withNulls["somethingNew"] = 1;  // unknown keys are ignored
  EXPECT_EQ(RuntimeConnection::fromJson(withNulls), connection);

  Json emptyHost = json;
  emptyHost["hostID"] = "";
  EXPECT_EQ(RuntimeConnection::fromJson(emptyHost).hostID, std::optional<std::string>(""));
}

TEST(RuntimeConnectionCoding, ReadingTrimsSlashesAndRechecksTheBackendURL) {
  RuntimeConnection connection("https://api.talvo.example", "user-42", {{"A", "b"}}, "/rt", "/state", "/c",
                               RuntimePermission::automatic, "/h");
  Json json = connection.toJson();
  json["backendURL"] = "https://api.talvo.example//";
  EXPECT_EQ(RuntimeConnection::fromJson(json).backendURL, "https://api.talvo.example");

  json["backendURL"] = "http://api.talvo.example";
  EXPECT_EQ(failureOf([&] { RuntimeConnection::fromJson(json); }), kInsecureBackend);
  json["backendURL"] = "http://[::1]:8080/";
  EXPECT_EQ(RuntimeConnection::fromJson(json).backendURL, "http://[::1]:8080");
}

TEST(RuntimeConnectionCoding, MalformedDocumentsAreUnreadable) {
  const Json good = RuntimeConnection("https://api.talvo.example", "u", {{"A", "b"}}, "/rt", "/state", "/c",
                                      RuntimePermission::automatic, "/h")
                        .toJson();
  std::vector<Json> bad;
  for (const char* key : {"backendURL", "userID", "headers", "runtimeDirectory", "stateDirectory", "claude",
                          "permission", "home"}) {
    Json missing = good;
    missing.erase(key);
    bad.push_back(missing);
  }
  for (auto [key, value] : std::vector<std::pair<const char*, Json>>{
           {"permission", "ask"},
           {"permission", "Auto"},
           {"newContextHost", "screen"},
           {"headers", Json{{"A", 1}}},
           {"headers", Json::array()},
           {"userID", 42},
           {"newContextsInheritUserSettings", "yes"},
           {"hostID", 7},
       }) {
    Json changed = good;
    changed[key] = value;
    bad.push_back(changed);
  }
  bad.push_back(Json::array());
  for (const auto& document : bad) {
    SCOPED_TRACE(document.dump());
    EXPECT_ANY_THROW(RuntimeConnection::fromJson(document));
  }
}

TEST(RuntimeConnectionSave, WritesAnOwnerOnlyFileThatReadsBackEqual) {
  ConnectionFixture fixture;
  auto connection = fixture.connection();
  connection.backendURL = "https://api.talvo.example";
  connection.save();

  EXPECT_EQ(modeOf(connection.accountDirectory()), 0700u);
  EXPECT_EQ(modeOf(connection.socketDirectory()), 0700u);
  EXPECT_EQ(modeOf(connection.file()), 0600u);
  EXPECT_EQ(RuntimeFiles::read<RuntimeConnection>(connection.file()), connection);
  const Json stored = Json::parse(readFile(connection.file()));
  EXPECT_FALSE(stored.contains("hostID"));
  EXPECT_EQ(stored.size(), 8u);

  connection.save();  // the directory steps are idempotent
  EXPECT_EQ(RuntimeFiles::read<RuntimeConnection>(connection.file()), connection);
}

TEST(RuntimeConnectionSave, RefusesAWideSocketDirectoryAndLeavesIt) {
  ConnectionFixture fixture;
  const auto connection = fixture.connection();
  fs::create_directories(connection.socketDirectory());
  chmod(connection.socketDirectory().c_str(), 0755);

  EXPECT_EQ(failureOf([&] { connection.save(); }), kPrivateDirectory);
  EXPECT_EQ(modeOf(connection.socketDirectory()), 0755u);
  EXPECT_FALSE(fs::exists(connection.file()));
}

TEST(RuntimeConnectionSave, RefusesASymbolicLinkOrAFileAsSocketDirectory) {
  ConnectionFixture fixture;
  const auto connection = fixture.connection();
  const fs::path elsewhere = fixture.root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  chmod(elsewhere.c_str(), 0700);

  fs::create_directory_symlink(elsewhere, connection.socketDirectory());
  EXPECT_EQ(failureOf([&] { connection.save(); }), kPrivateDirectory);
  EXPECT_TRUE(fs::is_symlink(connection.socketDirectory()));
  fs::remove(connection.socketDirectory());

  testsupport::writeFile(connection.socketDirectory(), "", 0600);
  EXPECT_EQ(failureOf([&] { connection.save(); }), kPrivateDirectory);
  EXPECT_FALSE(fs::exists(connection.file()));
  fs::remove(connection.socketDirectory());
}

TEST(RuntimeConnectionSave, AnInvalidConnectionWritesNothing) {
  ConnectionFixture fixture;
  auto connection = fixture.connection();
  connection.backendURL = "http://api.talvo.example";
  EXPECT_EQ(failureOf([&] { connection.save(); }), kInsecureBackend);
  EXPECT_FALSE(fs::exists(fixture.stateDirectory));
  EXPECT_FALSE(fs::exists(connection.socketDirectory()));
}

}  // namespace
}  // namespace talvo::runtime
