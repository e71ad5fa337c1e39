#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <QLabel>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../TalvoHostRuntimeTests/ScopedEnvironment.h"
#include "HostManagerTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeEvents.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/HostError.h"
#include "TalvoMac/Host/HostManagerAccountHost.h"
#include "TalvoMac/Setup/ClaudeAccountView.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Json.h"
#include "TestAuthority.h"
#include "testing/FakeBackend.h"
#include "testing/OneReplyTLSServer.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using testing::HostManagerTest;
using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::waitUntil;
using runtime::RuntimeContext;
using runtime::RuntimeHostKind;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;
using testing::readText;

// -- Show and the attach line -------------------------------------------------------

class HostManagerShowTest : public testing::HostManagerTest {
 protected:
  HostManagerShowTest() {
    processEnvironment = {{"HOME", "/home/someone"}, {"TMUX", "/tmp/tmux-1000/default,1,0"}, {"DISPLAY", ":1"}};
  }
  /// Stores the context as the runtime would.
  void store(const RuntimeContext& context) {
    const auto account = connection();
    runtime::RuntimeFiles::directory(context.directory(account));
    runtime::RuntimeFiles::write(context, context.contextFile(account));
  }
};

TEST_F(HostManagerShowTest, AHeadlessContextOpensItsLog) {
  auto& host = linked();
  ASSERT_TRUE(host.localContextNames().empty());
  const RuntimeContext context("a", 4101, "", "", "", RuntimeHostKind::headless);
  store(context);

  EXPECT_FALSE(runTask(host.perform(ContextAction::show("a"))));
  EXPECT_EQ(host.lastError(), "a has not written a log yet.");
  EXPECT_TRUE(opener->openedFiles.empty());

  const fs::path log = context.headlessLog(connection());
  runtime::RuntimeFiles::data("started\n", log.string());
  // A log is there, but nothing on this desktop opens it.
  opener->noFileHandler = true;
  EXPECT_FALSE(runTask(host.perform(ContextAction::show("a"))));
  EXPECT_EQ(host.lastError(), "No program could open a's log at " + log.string() + ".");

  opener->noFileHandler = false;
  EXPECT_TRUE(runTask(host.perform(ContextAction::show("a"))));
  EXPECT_EQ(host.lastOutput(), "Opened a's log.");
  EXPECT_EQ(opener->openedFiles, std::vector<fs::path>{log});
  EXPECT_TRUE(terminal->launches.empty());

  // Taken by the desktop's opener, which then finds no program: the claim gives way to why.
  opener->failsLater = true;
  EXPECT_TRUE(runTask(host.perform(ContextAction::show("a"))));
  EXPECT_EQ(host.lastOutput(), "Opened a's log.");
  opener->failPending();
  opener->failsLater = false;
  EXPECT_EQ(host.lastOutput(), std::nullopt);
  EXPECT_EQ(host.lastError(), "No program could open a's log at " + log.string() + ".");
  EXPECT_TRUE(script->calls().empty());
}

TEST_F(HostManagerShowTest, ATmuxContextOpensATerminalOnItsSession) {
  auto& host = linked();
  ASSERT_TRUE(host.localContextNames().empty());
  store(RuntimeContext("b", 4102));

  EXPECT_TRUE(runTask(host.perform(ContextAction::show("b"))));
  EXPECT_EQ(host.lastOutput(), "Opened b's session.");
  ASSERT_EQ(terminal->launches.size(), 1u);
  const auto& launch = terminal->launches[0];
  EXPECT_EQ(launch.line, host.attachCommand("b"));
  EXPECT_THAT(launch.line, ::testing::HasSubstr("attach"));
  EXPECT_EQ(launch.directory, profile.home());
  EXPECT_EQ(launch.environment, (std::map<std::string, std::string>{
                                    {"HOME", "/home/someone"}, {"DISPLAY", ":1"}, {"PATH", "/usr/bin:/bin"}}));

  terminal->failure = "No terminal program was found.";
  EXPECT_FALSE(runTask(host.perform(ContextAction::show("b"))));
  EXPECT_EQ(host.lastError(), "No terminal program was found.");
}

TEST_F(HostManagerShowTest, AnUnknownContextOpensNothing) {
  auto& host = linked();
  EXPECT_FALSE(runTask(host.perform(ContextAction::show("c"))));
  EXPECT_EQ(host.lastError(), "This context is not managed in Bundled mode.");
  EXPECT_TRUE(terminal->launches.empty());
  EXPECT_THROW(host.attachCommand("c"), runtime::RuntimeFailure);
}

TEST_F(HostManagerShowTest, TheDeveloperAttachLineFollowsTheNameRule) {
  defaults.setValue(HostManager::modeKey, QStringLiteral("Developer (repo checkout)"));
  auto& host = make();
  EXPECT_EQ(host.attachCommand("talvo"), "tmux attach -t '=slow-agent'");
  EXPECT_EQ(host.attachCommand("a"), "tmux attach -t '=talvo-a'");
  try {
    host.attachCommand("Bad name");
    FAIL() << "no error";
  } catch (const HostError& error) {
    EXPECT_EQ(error.message(), HostTexts::invalidName);
  }
}

// -- Installation -------------------------------------------------------------------

class ClaudeInstallTest : public testing::HostManagerTest {
 protected:
  HostManager& installer(std::optional<std::string> pin = std::nullopt) {
    return installerAt(backend.url() + "/install.sh", std::move(pin));
  }
  HostManager& installerAt(const std::string& url, std::optional<std::string> pin = std::nullopt) {
    auto o = options();
    o.installer = ClaudeInstaller::Source{QUrl(QString::fromStdString(url)), std::move(pin)};
    manager = std::make_unique<HostManager>(defaults, o);
    return *manager;
  }
  void serve(const std::string& body, int status = 200) {
    backend.answer("GET", "/install.sh", ScriptedAnswer{status, body, "text/x-shellscript", {}, {}});
  }
  /// An installer that notes where it ran from, then `rest`.
  std::string installerScript(const std::string& rest) const {
    return "echo \"$0\" > " + (profile.root() / "ran-from").string() + "\n" + rest;
  }

  FakeBackend backend;
};

TEST_F(ClaudeInstallTest, ASuccessfulInstallLeavesNothingBehind) {
  serve(
      installerScript("mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\n' > \"$HOME/.local/bin/claude\"\n"
                      "chmod 700 \"$HOME/.local/bin/claude\"\necho installed\n"));
  auto& host = installer();
  runTask(host.installClaude());
  EXPECT_EQ(host.lastOutput(), HostManagerTexts::installed);
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_FALSE(host.isRunning());
  EXPECT_TRUE(fs::exists(profile.home() / ".local/bin/claude"));
  EXPECT_EQ(bundledLookups, 1);

  const fs::path ranFrom =
      readText(profile.root() / "ran-from").substr(0, readText(profile.root() / "ran-from").size() - 1);
  EXPECT_THAT(ranFrom.filename().string(), ::testing::StartsWith("talvo-claude-install-"));
  EXPECT_FALSE(fs::exists(ranFrom.parent_path()));
}

TEST_F(ClaudeInstallTest, AFailingInstallerKeepsItsOutputThroughTheRescan) {
  serve(installerScript("echo boom >&2\nexit 2\n"));
  auto& host = installer();
  runTask(host.installClaude());
  EXPECT_EQ(host.lastError(), "Claude Code install failed. boom");
  EXPECT_EQ(host.lastOutput(), HostManagerTexts::installing);
  EXPECT_EQ(bundledLookups, 1);
  EXPECT_FALSE(host.isRunning());
}

// Where only a proxy reaches the internet, the script's own downloads need the
// app's proxy (credentials and all) and the certificates the app trusts.
TEST_F(ClaudeInstallTest, TheInstallerGoesThroughTheAppsProxy) {
  const std::map<std::string, std::string> network{{"https_proxy", "http://ada:s%3Acret@proxy.corp:3128"},
                                                   {"http_proxy", "http://proxy.corp:3128"},
                                                   {"no_proxy", "corp.example"},
                                                   {"SSL_CERT_FILE", "/etc/corp/intercept.pem"}};
  processEnvironment.insert(network.begin(), network.end());
  processEnvironment.insert({{"HTTP_PROXY", "http://cgi.example"}, {"TALVO_USER_ID", "u1"}});
  const fs::path seen = profile.root() / "installer-environment";
  serve(installerScript("env > " + seen.string() + "\n"));
  auto& host = installer();
  runTask(host.installClaude());
  ASSERT_EQ(host.lastError(), std::nullopt);

  std::map<std::string, std::string> found;
  std::istringstream lines(readText(seen));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) found.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  std::erase_if(found, [](const auto& entry) {
    return entry.first.find("PROXY") == std::string::npos && entry.first.find("proxy") == std::string::npos &&
           !entry.first.starts_with("SSL_") && !entry.first.starts_with("TALVO_");
  });
  EXPECT_EQ(found, network);
}

// curl refuses a proxy whose password holds an unescaped "@" or "/" and names
// it whole: the install's Details show its line with the password hidden.
TEST_F(ClaudeInstallTest, TheDetailsOfAFailedInstallHideTheProxyPassword) {
  const struct {
    const char* proxy;
    const char* password;
  } cases[] = {
      {"http://dave:p@ss!word@proxy.corp:3128", "ss!word"},
      {"http://dave:pa/ss@proxy.corp:3128", "pa/ss"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.proxy);
    processEnvironment["https_proxy"] = item.proxy;
    // curl's own words for the refusal (curl 7.88).
    serve(installerScript("echo \"curl: (5) Unsupported proxy syntax in '$https_proxy'\" >&2\nexit 5\n"));
    auto o = options();
    o.installer = ClaudeInstaller::Source{QUrl(QString::fromStdString(backend.url() + "/install.sh")), std::nullopt};
    o.bundledTools = [] { return HostTools{}; };  // Claude Code is not there before or after
    manager = std::make_unique<HostManager>(defaults, o);
    HostManagerAccountHost account(*manager);
    ClaudeAccountModel model(account);
    ClaudeAccountView view(model, *opener);
    view.resize(420, 400);
    view.show();

    QPushButton* install = nullptr;
    for (auto* button : view.findChildren<QPushButton*>()) {
      if (button->text() == QStringLiteral("Install Claude Code")) install = button;
    }
    ASSERT_NE(install, nullptr);
    QTest::mouseClick(install, Qt::LeftButton);
    // The new rows show on a later turn of the event loop.
    QPointer<kit::DisclosureGroup> details;
    ASSERT_TRUE(waitUntil([&] {
      details = view.findChild<kit::DisclosureGroup*>();
      return details && details->headerButton()->isVisible();
    }, 30s));
    QTest::mouseClick(details->headerButton(), Qt::LeftButton);
    QStringList shown;
    ASSERT_TRUE(waitUntil([&] {
      shown.clear();
      for (auto* label : details->findChildren<QLabel*>()) {
        if (label->isVisible()) shown << label->text();
      }
      return !shown.isEmpty();
    }));
    EXPECT_THAT(shown, ::testing::Contains(QStringLiteral(
                           "Claude Code install failed. curl: (5) Unsupported proxy syntax in "
                           "'http://dave:***@proxy.corp:3128'")));
    EXPECT_FALSE(shown.join(QLatin1Char(' ')).contains(QString::fromUtf8(item.password)));
    // The rescan after the install ends before the next case replaces the manager.
    EXPECT_TRUE(waitUntil([&] { return !manager->isRunning() && !manager->isResolving(); }));
  }
}

struct DownloadCase {
  const char* label;
  int status;
  std::string body;
  std::optional<std::string> pin;
};

class ClaudeDownloadTest : public ClaudeInstallTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(ClaudeDownloadTest, RefusesTheScript) {
  const auto& c = GetParam();
  serve(installerScript(c.body), c.status);
  auto& host = installer(c.pin);
  runTask(host.installClaude());
  EXPECT_EQ(host.lastError(), "Could not download the Claude Code installer.");
  EXPECT_EQ(host.lastOutput(), HostManagerTexts::installing);
  EXPECT_FALSE(host.isRunning());
  // The forced rescan ran, and its success did not erase the error.
  EXPECT_EQ(bundledLookups, 1);
  EXPECT_TRUE(host.tools().has_value());
  EXPECT_FALSE(fs::exists(profile.root() / "ran-from"));
}

INSTANTIATE_TEST_SUITE_P(Rows, ClaudeDownloadTest,
                         ::testing::Values(DownloadCase{"notFound", 404, "exit 0\n", std::nullopt},
                                           DownloadCase{"oversize", 200,
                                                        std::string(ClaudeInstaller::maximumSize, '#') + "\n",
                                                        std::nullopt},
                                           DownloadCase{"pinMismatch", 200, "exit 0\n", std::string(64, 'a')},
                                           DownloadCase{"lastLineUnended", 200, "exit 0", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ClaudeInstallTest, APinnedScriptRuns) {
  const std::string body = installerScript("exit 0\n");
  serve(body);
  std::string pin = platform::sha256Hex(body);
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto& host = installer(pin);
  runTask(host.installClaude());
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_EQ(host.lastOutput(), HostManagerTexts::installed);
}

TEST_F(ClaudeInstallTest, ARedirectToPlainHttpIsRefused) {
  backend.answer("GET", "/install.sh",
                 ScriptedAnswer{302, "", "text/plain", {{"Location", backend.url() + "/other.sh"}}, {}});
  backend.answer("GET", "/other.sh", ScriptedAnswer{200, installerScript("exit 0\n"), "text/plain", {}, {}});
  auto& host = installer();
  runTask(host.installClaude());
  EXPECT_EQ(host.lastError(), "Could not download the Claude Code installer.");
  EXPECT_TRUE(backend.requests("GET", "/other.sh").empty());
}

TEST_F(ClaudeInstallTest, OnlyAWholeReplyRuns) {
  // Over https, as from the maker's site: a server or proxy that dies mid-reply
  // closes without TLS's goodbye.
  const testing::TestAuthority authority;
  const talvo::testsupport::ScopedEnvironment trusted("SSL_CERT_FILE",
                                                      authority.path(QStringLiteral("ca.pem")).toStdString());
  const std::string firstLine = installerScript("");
  const std::string rest = "mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\n' > \"$HOME/.local/bin/claude\"\n"
                           "chmod 700 \"$HOME/.local/bin/claude\"\n";
  const std::string whole = firstLine + rest;
  const auto chunk = [](const std::string& data) {
    std::ostringstream size;
    size << std::hex << data.size();
    return size.str() + "\r\n" + data + "\r\n";
  };
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/x-shellscript\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool goodbye;
    bool installs;
  };
  const Case cases[] = {
      {"only the close ends it, cut after a line", plain + "\r\n" + firstLine, false, false},
      {"a malformed chunk size", plain + "Transfer-Encoding: chunked\r\n\r\n" + chunk(firstLine) + "zz\r\n" + rest +
                                     "\r\n0\r\n\r\n",
       true, false},
      {"shorter than its length", plain + "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + firstLine,
       false, false},
      {"only the close ends it, whole", plain + "\r\n" + whole, true, true},
      {"chunked, whole", plain + "Transfer-Encoding: chunked\r\n\r\n" + chunk(firstLine) + chunk(rest) + "0\r\n\r\n",
       false, true},
      // What squid with ssl_bump passes on of an origin's reply without a
      // length that died mid-way: the part it got, framed as a whole reply.
      {"framed whole, cut mid-line by a proxy",
       plain + "Transfer-Encoding: chunked\r\n\r\n" + chunk(firstLine + "rm -rf $HOME/.local/share") + "0\r\n\r\n",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path kept = profile.home() / ".local/share/kept";
    fs::create_directories(kept.parent_path());
    std::ofstream(kept) << "the user's\n";
    const talvo::testing::OneReplyTLSServer server(authority.path(QStringLiteral("leaf.pem")).toStdString(),
                                                   authority.path(QStringLiteral("leaf.key")).toStdString(), c.reply,
                                                   c.goodbye);
    auto& host = installerAt(server.url() + "install.sh");
    runTask(host.installClaude());
    if (c.installs) {
      EXPECT_EQ(host.lastError(), std::nullopt);
      EXPECT_EQ(host.lastOutput(), HostManagerTexts::installed);
      EXPECT_TRUE(fs::exists(profile.home() / ".local/bin/claude"));
    } else {
      EXPECT_EQ(host.lastError(), "Could not download the Claude Code installer.");
      EXPECT_EQ(host.lastOutput(), HostManagerTexts::installing);
      EXPECT_FALSE(fs::exists(profile.root() / "ran-from"));
      EXPECT_TRUE(fs::exists(kept));
    }
    fs::remove(profile.root() / "ran-from");
    fs::remove_all(profile.home() / ".local");
  }
}

TEST_F(ClaudeInstallTest, ARedirectToHttpsIsFollowed) {
  const testing::TestAuthority authority;
  const talvo::testsupport::ScopedEnvironment trusted("SSL_CERT_FILE",
                                                      authority.path(QStringLiteral("ca.pem")).toStdString());
  const std::string script = installerScript("exit 0\n");
  const talvo::testing::OneReplyTLSServer server(
      authority.path(QStringLiteral("leaf.pem")).toStdString(), authority.path(QStringLiteral("leaf.key")).toStdString(),
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script.size()) + "\r\n\r\n" + script, false);
  backend.answer("GET", "/install.sh",
                 ScriptedAnswer{302, "", "text/plain", {{"Location", server.url() + "install.sh"}}, {}});
  auto& host = installer();
  runTask(host.installClaude());
  EXPECT_EQ(host.lastError(), std::nullopt);
  EXPECT_EQ(host.lastOutput(), HostManagerTexts::installed);
  EXPECT_TRUE(fs::exists(profile.root() / "ran-from"));
}

TEST_F(ClaudeInstallTest, InstallingWhileACommandRunsDoesNothing) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  script = std::make_shared<FakeHostRuntime::Script>([gate](const FakeHostRuntime::Call&) {
    gate.wait();
    return std::string("Stopped a.");
  });
  serve(installerScript("exit 0\n"));
  auto& host = installer();
  host.configure(link);
  host.setAccountEnvironment(link.hostEnvironment("HOST-1"));
  runTask(host.resolveTools(false));
  std::optional<bool> stopped;
  detach(&host, [&host, &stopped] { return testing::performInto(&host, ContextAction::stop("a"), &stopped); });
  ASSERT_TRUE(waitUntil([&] { return host.isRunning(); }));
  runTask(host.installClaude());
  EXPECT_EQ(host.lastOutput(), std::nullopt);
  EXPECT_TRUE(backend.requests().empty());
  release.set_value();
  ASSERT_TRUE(waitUntil([&] { return stopped.has_value(); }));
}

// -- Events -------------------------------------------------------------------------

/// Notes every request it is asked to send.
class CountingNetwork final : public QNetworkAccessManager {
 public:
  std::vector<QUrl> urls;

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* body) override {
    urls.push_back(request.url());
    return QNetworkAccessManager::createRequest(operation, request, body);
  }
};

class HostManagerReportTest : public testing::HostManagerTest {
 protected:
  FakeBackend backend;
};

TEST_F(HostManagerReportTest, PostsTheBodyWithTheAccountHeaders) {
  auto& host = make();
  host.configure(Credentials{" " + backend.url() + "/ \n", "user-1", "token-1"});
  const platform::Json body = runtime::RuntimeEvents::contextStart("a", std::nullopt);
  host.report(body);
  ASSERT_TRUE(waitUntil([&] { return !backend.requests().empty(); }));
  const auto request = backend.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/events");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Talvo-User-Id"), "user-1");
  EXPECT_EQ(request.header("X-Talvo-Auth-Token"), "token-1");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(platform::Json::parse(request.body), body);
}

// The window refreshes its list when a report has landed: announced only once
// the backend answered, also when the answer is a failure.
TEST_F(HostManagerReportTest, AnnouncesEachAnsweredReport) {
  auto& host = make();
  host.configure(Credentials{backend.url(), "user-1", "token-1"});
  int reported = 0;
  QObject::connect(&host, &HostManager::reported, [&] { ++reported; });
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    talvo::testing::ScriptedAnswer answer;
    answer.status = status;
    answer.gate = std::make_shared<talvo::testing::AnswerGate>();
    backend.answerOnce("POST", "/api/v1/events", answer);
    const int before = reported;
    const auto sent = backend.requests().size();
    host.report(runtime::RuntimeEvents::contextStart("a", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return backend.requests().size() == sent + 1; }));
    kit::testing::flushEvents();  // the answer is held: nothing may count it yet
    EXPECT_EQ(reported, before);
    answer.gate->open();
    ASSERT_TRUE(waitUntil([&] { return reported == before + 1; }));
  }
}

TEST_F(HostManagerReportTest, DropsWhatCannotGoSafely) {
  auto counting = std::make_unique<CountingNetwork>();
  CountingNetwork& sent = *counting;
  network = std::move(counting);
  auto& host = make();
  host.report(runtime::RuntimeEvents::contextStart("a", std::nullopt));  // no link yet
  for (const Credentials& link : {Credentials{backend.url(), "user-1", ""}, Credentials{"   ", "user-1", "token"},
                                  Credentials{"http://talvo.example", "user-1", "token"}}) {
    host.configure(link);
    host.report(runtime::RuntimeEvents::contextStart("a", std::nullopt));
  }
  ASSERT_TRUE(testing::workSettled(network.get()));
  EXPECT_TRUE(sent.urls.empty());

  host.configure(Credentials{backend.url(), "user-1", "token"});
  host.report(runtime::RuntimeEvents::contextStart("a", std::nullopt));
  ASSERT_TRUE(waitUntil([&] { return !backend.requests().empty(); }));
  EXPECT_EQ(sent.urls.size(), 1u);
}

}  // namespace
}  // namespace talvo::mac
