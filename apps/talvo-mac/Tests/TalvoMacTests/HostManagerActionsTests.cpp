#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QLineEdit>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HostManagerTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoMac/Host/HostAccount.h"
#include "TalvoMac/Host/HostTools.h"
#include "TalvoMac/Setup/ClaudeSignInProgress.h"
#include "TalvoMac/Window/HostResultView.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using testing::HostManagerTest;
using kit::testing::runTask;
using kit::testing::waitUntil;
using runtime::RuntimeHostKind;
using talvo::testing::FakeBackend;
using testing::readText;
using testing::writeScript;
using Call = FakeHostRuntime::Call;

std::map<std::string, std::string> environmentFile(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(readText(path));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

class HostManagerActionsTest : public testing::HostManagerTest {
 protected:
  HostManagerActionsTest() { link.backendURL = backend.url(); }

  /// The context-start events the backend received, once `count` arrived.
  std::vector<platform::Json> startEvents(std::size_t count) {
    EXPECT_TRUE(waitUntil([&] { return backend.requests("POST", "/api/v1/events").size() >= count; }));
    std::vector<platform::Json> events;
    for (const auto& request : backend.requests("POST", "/api/v1/events"))
      events.push_back(platform::Json::parse(request.body));
    return events;
  }

  FakeBackend backend;
};

// -- Bundled --------------------------------------------------------------------------

struct BundledCase {
  const char* label;
  ContextAction action;
  std::string runtimeAction;
  std::string name;
};

class HostManagerBundledActionTest : public HostManagerActionsTest,
                                     public ::testing::WithParamInterface<BundledCase> {};

TEST_P(HostManagerBundledActionTest, GoesToTheRuntime) {
  const auto& c = GetParam();
  script = std::make_shared<FakeHostRuntime::Script>([](const Call& call) {
    EXPECT_TRUE(call.options.cancel.stop_possible());
    return "did " + call.action;
  });
  auto& host = linked();
  EXPECT_TRUE(runTask(host.perform(c.action)));
  const auto calls = script->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, c.runtimeAction);
  EXPECT_EQ(calls[0].name, c.name);
  EXPECT_EQ(calls[0].options.model, "");
  EXPECT_EQ(calls[0].options.host, std::nullopt);
  EXPECT_FALSE(calls[0].options.requiringRunningIntent);
  EXPECT_EQ(host.lastOutput(), "did " + c.runtimeAction);
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_FALSE(host.isRunning());
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, HostManagerBundledActionTest,
                         ::testing::Values(BundledCase{"stop", ContextAction::stop("talvo"), "stop", "talvo"},
                                           BundledCase{"restart", ContextAction::restart("a"), "restart", "a"},
                                           BundledCase{"clear", ContextAction::clear("a", false), "clear", "a"},
                                           BundledCase{"clearNow", ContextAction::clear("a", true), "clear-now", "a"},
                                           BundledCase{"list", ContextAction::list(), "list", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HostManagerActionsTest, StartPassesTheFormAndReportsTheOutcome) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call&) { return std::string("Started a."); });
  auto& host = linked();
  const ContextStartOptions form{"a", "/ignored", "codex", "opus", "high", "Be brief."};
  EXPECT_TRUE(runTask(host.start(form)));
  const auto calls = script->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, "start");
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_EQ(calls[0].options.model, "opus");
  EXPECT_EQ(calls[0].options.effort, "high");
  EXPECT_EQ(calls[0].options.charter, "Be brief.");
  EXPECT_EQ(calls[0].options.host, std::nullopt);

  const auto events = startEvents(1);
  EXPECT_EQ(events[0]["event_type"], "mac_context_start");
  EXPECT_EQ(events[0]["payload"], (platform::Json{{"context", "a"}, {"outcome", "started"}, {"error", nullptr}}));
}

/// Claude Code is the stand-in, signed out, whose sign-in asks for the code
/// the sign-in page shows; the app runs in a desktop session.
class ClaudeSignInTest : public HostManagerActionsTest {
 protected:
  ClaudeSignInTest() {
    fs::remove(claude());
    fs::create_symlink(fs::path(TALVO_TESTING_BIN_DIR) / "claude-standin", claude());
    scenario("auth", "signed-out");
    scenario("login", "code");
    scenario("expected-code", "a#b");
    for (const auto& [name, value] : session) profile.setVariable(name.c_str(), value);
    hostClock = clock;
  }

  void scenario(const char* file, const std::string& line) const {
    fs::create_directories(scenarios());
    std::ofstream(scenarios() / file) << line << "\n";
  }
  fs::path scenarios() const { return profile.home() / ".claude-standin"; }

  /// The stand-in's calls with these arguments.
  std::vector<platform::Json> calls(const platform::Json& arguments) const {
    std::vector<platform::Json> found;
    std::istringstream lines(readText(scenarios() / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      platform::Json call = platform::Json::parse(line);
      if (call["arguments"] == arguments) found.push_back(std::move(call));
    }
    return found;
  }

  /// The first start finds Claude Code signed out; any later one succeeds.
  void signedOutOnce() {
    script = std::make_shared<FakeHostRuntime::Script>([first = std::make_shared<bool>(true)](const Call& call) {
      if (call.action == "start" && *first) {
        *first = false;
        throw runtime::RuntimeAuthenticationRequired();
      }
      return "Started " + call.name + ".";
    });
  }

  /// Starts context "a" in the background; `started` holds its result once it ends.
  void startInBackground(HostManager& host) {
    kit::detach(&host, [&host, this] { return startInto(&host, &started); });
    ASSERT_TRUE(waitUntil([&] { return host.claudeSignIn() && host.claudeSignIn()->awaitingCode(); }));
  }
  static QCoro::Task<void> startInto(HostManager* host, std::optional<bool>* result) {
    ContextStartOptions options;
    options.name = "a";
    const bool ok = co_await host->start(std::move(options));
    *result = ok;
  }

  static QPushButton* button(QWidget& view, const QString& title) {
    for (auto* candidate : view.findChildren<QPushButton*>())
      if (candidate->isVisibleTo(&view) && candidate->text() == title) return candidate;
    return nullptr;
  }

  /// Types the code into the strip's field and presses Continue.
  static void enterCode(HostResultView& view, const QString& code) {
    auto* field = view.signIn()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->isVisibleTo(&view));
    field->setText(code);
    button(view, QStringLiteral("Continue"))->click();
  }

  const std::map<std::string, std::string> session{{"DISPLAY", ":7"},
                                                   {"WAYLAND_DISPLAY", "wayland-3"},
                                                   {"XDG_RUNTIME_DIR", (profile.root() / "run").string()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus"}};
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  std::optional<bool> started;
};

TEST_F(ClaudeSignInTest, AStartWhileSignedOutShowsTheSignInAndGoesOnOnceACodeIsEntered) {
  signedOutOnce();
  auto& host = linked();
  HostResultView view(host);
  view.show();
  startInBackground(host);
  ASSERT_NE(view.signIn(), nullptr);
  EXPECT_EQ(view.progressText().toStdString(), HostManagerTexts::signingIn);
  ASSERT_NE(button(view, QStringLiteral("Open sign-in page")), nullptr);
  button(view, QStringLiteral("Open sign-in page"))->click();
  EXPECT_THAT(opener->openedUrls, ::testing::ElementsAre(QUrl(QStringLiteral(
                                      "https://claude.example/oauth/authorize?client=standin&state=4f2a"))));

  enterCode(view, QStringLiteral("a#b"));
  ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
  EXPECT_TRUE(*started);
  EXPECT_EQ(script->calls().size(), 2u);
  EXPECT_EQ(host.lastOutput(), "Started a.");
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_EQ(host.claudeSignIn(), nullptr);
  EXPECT_EQ(view.signIn(), nullptr);
  EXPECT_EQ(readText(scenarios() / "code"), "a#b\n");

  // The program saw the desktop session (so it can open the browser) beside
  // the vendor environment, in the home directory.
  const auto logins = calls(platform::Json::array({"auth", "login"}));
  ASSERT_EQ(logins.size(), 1u);
  const std::map<std::string, std::string> seen = logins[0]["environment"];
  std::map<std::string, std::string> expected = session;
  expected.merge(HostTools::vendorEnvironment(claude().string()));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(logins[0]["directory"], profile.home().string());
}

// Once signed in, the start goes on for seconds: what shows meanwhile no longer
// asks the user to finish signing in.
TEST_F(ClaudeSignInTest, TheLineAskingForTheSignInGoesOnceSignedIn) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  script = std::make_shared<FakeHostRuntime::Script>([first = std::make_shared<bool>(true), released](const Call& call) {
    if (call.action == "start" && std::exchange(*first, false)) throw runtime::RuntimeAuthenticationRequired();
    released.wait();
    return "Started " + call.name + ".";
  });
  // A failed assertion must not leave the start's worker waiting.
  struct Release {
    std::shared_ptr<std::promise<void>> promise;
    ~Release() {
      try {
        promise->set_value();
      } catch (const std::future_error&) {
      }
    }
  } guard{release};
  auto& host = linked();
  HostResultView view(host);
  view.show();
  startInBackground(host);
  ASSERT_EQ(host.lastOutput(), HostManagerTexts::signingIn);

  enterCode(view, QStringLiteral("a#b"));
  ASSERT_TRUE(waitUntil([&] { return script->calls().size() == 2u; }));
  EXPECT_TRUE(host.isRunning());
  EXPECT_EQ(host.lastOutput(), std::nullopt);
  EXPECT_NE(view.progressText().toStdString(), HostManagerTexts::signingIn);

  release->set_value();
  ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
  EXPECT_TRUE(*started);
  EXPECT_EQ(host.lastOutput(), "Started a.");
}

// Where only a proxy reaches the internet, Claude Code reaches it only through
// the app's proxy: the sign-in and every status check get the app's proxy
// variables (the password only there) and the certificates it trusts.
TEST_F(ClaudeSignInTest, EveryCallOfTheStartsSignInGoesThroughTheAppsProxy) {
  const std::map<std::string, std::string> network{{"https_proxy", "http://ada:s%3Acret@proxy.corp:3128"},
                                                   {"http_proxy", "http://ada:s%3Acret@proxy.corp:3128"},
                                                   {"all_proxy", "http://proxy.corp:3128"},
                                                   {"no_proxy", "corp.example"},
                                                   {"SSL_CERT_FILE", "/etc/corp/intercept.pem"},
                                                   {"SSL_CERT_DIR", "/etc/corp/certs"}};
  for (const auto& [name, value] : network) profile.setVariable(name.c_str(), value);
  profile.setVariable("HTTP_PROXY", "http://cgi.example");
  for (const char* name : {"HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) profile.setVariable(name, std::nullopt);
  signedOutOnce();
  auto& host = linked();
  HostResultView view(host);
  view.show();
  startInBackground(host);
  enterCode(view, QStringLiteral("a#b"));
  ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
  EXPECT_TRUE(*started);

  const auto logins = calls(platform::Json::array({"auth", "login"}));
  const auto statuses = calls(platform::Json::array({"auth", "status", "--json"}));
  ASSERT_EQ(logins.size(), 1u);
  ASSERT_FALSE(statuses.empty());
  for (const auto& call : {logins[0], statuses.front(), statuses.back()}) {
    SCOPED_TRACE(call["arguments"].dump());
    std::map<std::string, std::string> seen = call["environment"];
    std::erase_if(seen, [&](const auto& entry) {
      return !network.contains(entry.first) && entry.first.find("PROXY") == std::string::npos;
    });
    EXPECT_EQ(seen, network);
  }
}

TEST_F(ClaudeSignInTest, ASignInThatEndsWithoutSigningInEndsTheStartWithItsSentence) {
  const std::string notStarted = std::string("a") + HostManagerTexts::notStarted;
  const std::string refusal =
      notStarted +
      "Couldn't log in: That code wasn't accepted. It may be incomplete, expired, already used, or from an earlier "
      "sign-in attempt. Sign in again to get a new code.";
  struct Case {
    const char* label;
    std::function<void(HostResultView&, kit::ManualAsyncClock&)> act;
    std::string error;
  };
  const Case cases[] = {
      {"refused code", [](HostResultView& view, kit::ManualAsyncClock&) { enterCode(view, QStringLiteral("a#c")); },
       refusal},
      {"cancelled", [](HostResultView& view, kit::ManualAsyncClock&) { button(view, QStringLiteral("Cancel"))->click(); },
       notStarted + HostManagerTexts::signInIncomplete},
      {"nobody finishes it",
       [](HostResultView&, kit::ManualAsyncClock& time) { time.advance(HostManager::signInTimeout); },
       notStarted + ClaudeSignInDriver::unfinishedSentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    signedOutOnce();
    started.reset();
    backend.clearRequests();
    auto& host = linked();
    HostResultView view(host);
    view.show();
    startInBackground(host);
    ASSERT_NE(view.signIn(), nullptr);
    c.act(view, *clock);
    ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
    EXPECT_FALSE(*started);
    EXPECT_EQ(script->calls().size(), 1u);
    EXPECT_EQ(host.lastError(), c.error);
    EXPECT_EQ(host.lastOutput(), std::nullopt);  // no start is promised any more
    EXPECT_FALSE(host.isRunning());
    EXPECT_EQ(view.signIn(), nullptr);
    EXPECT_EQ(view.message().toStdString(), c.error);
    EXPECT_EQ(startEvents(1)[0]["payload"]["error"], c.error);
  }
}

TEST_F(ClaudeSignInTest, ARetryRefusedAfterTheSignInLeavesNoPromiseOfAStart) {
  script = std::make_shared<FakeHostRuntime::Script>([first = std::make_shared<bool>(true)](const Call&) -> std::string {
    if (std::exchange(*first, false)) throw runtime::RuntimeAuthenticationRequired();
    throw runtime::RuntimeFailure("The context is busy.");
  });
  auto& host = linked();
  HostResultView view(host);
  startInBackground(host);
  enterCode(view, QStringLiteral("a#b"));
  ASSERT_TRUE(waitUntil([&] { return started.has_value(); }));
  EXPECT_FALSE(*started);
  EXPECT_EQ(script->calls().size(), 2u);
  EXPECT_EQ(host.lastError(), "The context is busy.");
  EXPECT_EQ(host.lastOutput(), std::nullopt);
}

TEST_F(ClaudeSignInTest, OnlyStartAndRestartSignIn) {
  script = std::make_shared<FakeHostRuntime::Script>(
      [](const Call&) -> std::string { throw runtime::RuntimeAuthenticationRequired(); });
  auto& host = linked();
  EXPECT_FALSE(runTask(host.perform(ContextAction::clear("a", false))));
  EXPECT_EQ(host.lastError(), "Sign in to Claude in Talvo Settings, then start your context.");
  EXPECT_TRUE(calls(platform::Json::array({"auth", "login"})).empty());
}

TEST_F(HostManagerActionsTest, AStartWhileACommandRunsIsRefusedAndReported) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  script = std::make_shared<FakeHostRuntime::Script>([gate](const Call&) {
    gate.wait();
    return std::string("Stopped a.");
  });
  auto& host = linked();
  std::optional<bool> stopped;
  detach(&host, [&host, &stopped] { return testing::performInto(&host, ContextAction::stop("a"), &stopped); });
  ASSERT_TRUE(waitUntil([&] { return host.isRunning(); }));

  EXPECT_FALSE(runTask(host.start(ContextStartOptions{"b", "", "", "", "", ""})));
  EXPECT_FALSE(runTask(host.perform(ContextAction::list())));
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_TRUE(host.isRunning());
  const auto events = startEvents(1);
  EXPECT_EQ(events[0]["payload"],
            (platform::Json{{"context", "b"}, {"outcome", "failed"}, {"error", HostManagerTexts::busy}}));

  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return stopped.has_value(); }));
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(script->calls().size(), 1u);
}

TEST_F(HostManagerActionsTest, ALongFailureIsCutInTheEventOnly) {
  const std::string sentence(600, 'x');
  script = std::make_shared<FakeHostRuntime::Script>(
      [sentence](const Call&) -> std::string { throw runtime::RuntimeFailure(sentence); });
  auto& host = linked();
  EXPECT_FALSE(runTask(host.start(ContextStartOptions{"a", "", "", "", "", ""})));
  EXPECT_EQ(host.lastError(), sentence);
  const auto events = startEvents(1);
  EXPECT_EQ(events[0]["payload"]["outcome"], "failed");
  EXPECT_EQ(events[0]["payload"]["error"], std::string(500, 'x'));
}

// The runtime's failure may carry Claude Code's screen, which may name the
// proxy with its password: neither the screen nor the phone gets it.
TEST_F(HostManagerActionsTest, AStartFailureHidesAProxyPassword) {
  script = std::make_shared<FakeHostRuntime::Script>([](const Call&) -> std::string {
    throw runtime::RuntimeFailure("Claude exited during startup.\nproxy http://dave:p@ss!word@proxy.corp:3128 refused");
  });
  auto& host = linked();
  EXPECT_FALSE(runTask(host.start(ContextStartOptions{"a", "", "", "", "", ""})));
  const std::string hidden = "Claude exited during startup.\nproxy http://dave:***@proxy.corp:3128 refused";
  EXPECT_EQ(host.lastError(), hidden);
  EXPECT_EQ(startEvents(1)[0]["payload"]["error"], hidden);
}

// -- Queries ----------------------------------------------------------------------------

TEST_F(HostManagerActionsTest, QueriesReadTheStoredContexts) {
  auto& host = linked();
  ASSERT_TRUE(host.localContextNames().empty());
  const auto account = connection();
  runtime::RuntimeContext wanted("a", 4101, "", "", "", RuntimeHostKind::headless);
  wanted.desiredRunning = true;
  runtime::RuntimeContext stopped("b", 4102);
  for (const auto& context : {wanted, stopped}) {
    runtime::RuntimeFiles::directory(context.directory(account));
    runtime::RuntimeFiles::write(context, context.contextFile(account));
  }
  // A tmux context shows no activity whatever files it has.
  runtime::RuntimeFiles::writeJson(platform::Json{{"state", "working"}}, stopped.directory(account) + "/progress.json");

  EXPECT_EQ(host.localContextNames(), std::vector<std::string>{"a"});
  EXPECT_TRUE(host.isHeadless("a"));
  EXPECT_FALSE(host.isHeadless("b"));
  EXPECT_EQ(host.activitySnapshot("b"), ActivitySnapshot{});
  EXPECT_FALSE(host.activitySnapshot("a").running);
  EXPECT_FALSE(host.needsClaudeSignIn("a"));

  host.setMode(runtime::RuntimeMode::developer);
  EXPECT_TRUE(host.localContextNames().empty());
  EXPECT_FALSE(host.isHeadless("a"));
}

QCoro::Task<void> checkInto(HostManager* host, bool* ended) {
  co_await host->checkTerminalHosts();
  *ended = true;
}

TEST_F(HostManagerActionsTest, ATerminalHostFoundDownReadsOfflineAndTheLookWaitsOffTheGUIThread) {
  auto& host = linked();
  ASSERT_TRUE(host.localContextNames().empty());
  const auto account = connection();
  runtime::RuntimeContext term("term", 4103, "", "", "", RuntimeHostKind::tmux);
  term.desiredRunning = true;
  runtime::RuntimeFiles::directory(term.directory(account));
  runtime::RuntimeFiles::write(term, term.contextFile(account));
  const kit::SlowAgentContext row{"term", true, "live"};
  const auto health = [&] { return host.withLocalFacts(row).health(); };
  using Health = kit::SlowAgentContext::Health;

  // Each context action is followed by a look.
  script->setHostsDown([] { return std::vector<std::string>{"term"}; });
  EXPECT_EQ(health(), Health::live);
  ASSERT_TRUE(runTask(host.perform(ContextAction::list())));
  ASSERT_TRUE(waitUntil([&] { return health() == Health::offline; }));

  // A look that hangs holds nothing up, and its answer, overtaken by a newer
  // look's, is dropped.
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  std::promise<std::thread::id> looked;
  script->setHostsDown([gate, &looked] {
    looked.set_value(std::this_thread::get_id());
    gate.wait();
    return std::vector<std::string>{"term"};
  });
  bool hungLookEnded = false;
  detach(&host, [&host, &hungLookEnded] { return checkInto(&host, &hungLookEnded); });
  auto lookThread = looked.get_future();
  ASSERT_TRUE(waitUntil([&] { return lookThread.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_NE(lookThread.get(), std::this_thread::get_id());
  script->setHostsDown([] { return std::vector<std::string>{}; });
  runTask(host.checkTerminalHosts());
  EXPECT_EQ(health(), Health::live);
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return hungLookEnded; }));
  EXPECT_EQ(health(), Health::live);

  // A look that fails finds none down.
  script->setHostsDown([]() -> std::vector<std::string> { throw runtime::RuntimeFailure("tmux is gone."); });
  runTask(host.checkTerminalHosts());
  EXPECT_EQ(health(), Health::live);
}

// -- Developer mode ----------------------------------------------------------------------

class HostManagerDeveloperTest : public HostManagerActionsTest {
 protected:
  HostManagerDeveloperTest() {
    const std::string root = profile.root().string();
    writeScript(scriptPath(), "echo \"script $*\" >> " + root + "/calls\nenv > " + root + "/script.env\n[ -f " + root +
                                  "/script.out ] && cat " + root + "/script.out\nexit $(cat " + root +
                                  "/script.status 2>/dev/null || echo 0)\n");
    writeScript(tmuxPath(), "echo \"tmux $*\" >> " + root + "/calls\nenv > " + root +
                                "/tmux.env\necho 'tmux: warning' >&2\nexit $(cat " + root +
                                "/tmux.status 2>/dev/null || echo 0)\n");
    fs::permissions(scriptPath().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
    defaults.setValue(HostManager::modeKey, QStringLiteral("Developer (repo checkout)"));
    defaults.setValue(HostManager::repoRootKey, QString::fromStdString(repo().string()));
    defaults.setValue(
        HostManager::toolsKey,
        QJsonObject{{QStringLiteral("paths"),
                     QJsonObject{{QStringLiteral("tmux"), QString::fromStdString(tmuxPath().string())}}},
                    {QStringLiteral("directories"), QJsonArray{QStringLiteral("/usr/bin"), QStringLiteral("/bin")}}});
    processEnvironment = {
        {"HOME", profile.home().string()}, {"TMUX", "/tmp/tmux-1000/default,1,0"}, {"TMUX_PANE", "%1"},
        {"TALVO_CLEAR_DETACHED", "1"},     {"TALVO_USER_ID", "from-the-app"},      {"KEEP", "kept"}};
  }

  HostManager& developer() {
    auto& host = make();
    host.configure(link);
    host.setAccountEnvironment({{"TALVO_USER_ID", "user-1"}});
    return host;
  }

  fs::path repo() const { return profile.root() / "repo"; }
  fs::path scriptPath() const { return repo() / "scripts/talvo-context.sh"; }
  fs::path tmuxPath() const { return profile.root() / "tools/tmux"; }
  fs::path file(const char* name) const { return profile.root() / name; }
};

TEST_F(HostManagerDeveloperTest, ThePreambleRunsFirstAndBothGetTheCommandEnvironment) {
  std::ofstream(file("script.out")) << "Cleared a.\n";
  auto& host = developer();
  EXPECT_TRUE(runTask(host.perform(ContextAction::clear("a", true))));
  EXPECT_EQ(readText(file("calls")),
            "tmux start-server ; set-environment -g PATH /usr/bin:/bin\nscript clear a --now\n");
  for (const char* name : {"script.env", "tmux.env"}) {
    const auto environment = environmentFile(file(name));
    EXPECT_EQ(environment.at("PATH"), "/usr/bin:/bin") << name;
    EXPECT_EQ(environment.at("KEEP"), "kept") << name;
    EXPECT_EQ(environment.at("TALVO_USER_ID"), "user-1") << name;
    for (const char* gone : {"TMUX", "TMUX_PANE", "TALVO_CLEAR_DETACHED"}) EXPECT_FALSE(environment.contains(gone));
  }
  EXPECT_EQ(host.lastOutput(), "tmux: warning\nCleared a.");
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_TRUE(script->calls().empty());
}

TEST_F(HostManagerDeveloperTest, AFailingScriptGivesItsVerbAndStatus) {
  std::ofstream(file("script.status")) << "3\n";
  auto& host = developer();
  EXPECT_FALSE(runTask(host.perform(ContextAction::list())));
  // list has no preamble.
  EXPECT_EQ(readText(file("calls")), "script list\n");
  EXPECT_EQ(host.lastError(), "list exited with status 3.\n");
  EXPECT_EQ(host.lastOutput(), std::nullopt);
  EXPECT_FALSE(host.isRunning());
}

TEST_F(HostManagerDeveloperTest, AFailingPreambleStopsBeforeTheScript) {
  std::ofstream(file("tmux.status")) << "2\n";
  auto& host = developer();
  EXPECT_FALSE(runTask(host.perform(ContextAction::restart("a"))));
  EXPECT_EQ(host.lastError(), "Could not set tmux PATH (exit 2).\ntmux: warning");
  EXPECT_EQ(readText(file("calls")), "tmux start-server ; set-environment -g PATH /usr/bin:/bin\n");
}

struct RefusedScriptCase {
  const char* label;
  std::function<void(const fs::path& script)> change;
  std::string expected;  // "<script>" stands for the script's path
};

class HostManagerRefusedScriptTest : public HostManagerDeveloperTest,
                                     public ::testing::WithParamInterface<RefusedScriptCase> {};

TEST_P(HostManagerRefusedScriptTest, NothingRuns) {
  const auto& c = GetParam();
  c.change(scriptPath());
  auto& host = developer();
  EXPECT_FALSE(runTask(host.perform(ContextAction::restart("a"))));
  std::string expected = c.expected;
  if (const auto at = expected.find("<script>"); at != std::string::npos)
    expected.replace(at, 8, scriptPath().string());
  EXPECT_EQ(host.lastError(), expected);
  EXPECT_FALSE(fs::exists(file("calls")));
  EXPECT_FALSE(host.isRunning());
}

const std::string otherUsers =
    "<script> can be changed by other users, so Talvo will not run it. Check the repository path in Settings.";

INSTANTIATE_TEST_SUITE_P(
    Rows, HostManagerRefusedScriptTest,
    ::testing::Values(
        RefusedScriptCase{"groupWritableScript",
                          [](const fs::path& s) { fs::permissions(s, fs::perms::group_write, fs::perm_options::add); },
                          otherUsers},
        RefusedScriptCase{
            "othersWritableFolder",
            [](const fs::path& s) { fs::permissions(s.parent_path(), fs::perms::others_write, fs::perm_options::add); },
            otherUsers},
        RefusedScriptCase{"missingScript", [](const fs::path& s) { fs::remove(s); },
                          "Cannot read <script>. Check the repository path in Settings."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(HostManagerDeveloperTest, StartNeedsAnExistingDirectoryAndIsReported) {
  std::ofstream(file("not-a-directory")) << "x";
  auto& host = developer();
  const ContextStartOptions form{"a", file("not-a-directory").string(), "", "", "", ""};
  EXPECT_FALSE(runTask(host.start(form)));
  const std::string sentence = "The context directory does not exist: " + file("not-a-directory").string();
  EXPECT_EQ(host.lastError(), sentence);
  EXPECT_FALSE(fs::exists(file("calls")));
  EXPECT_EQ(startEvents(1)[0]["payload"]["error"], sentence);

  EXPECT_FALSE(runTask(host.perform(ContextAction::stop("talvo"))));
  EXPECT_EQ(host.lastError(), "The context script cannot stop talvo. Its slow-agent session is managed separately.");
  EXPECT_FALSE(fs::exists(file("calls")));
}

}  // namespace
}  // namespace talvo::mac
