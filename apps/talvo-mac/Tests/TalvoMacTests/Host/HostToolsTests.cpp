#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoMac/Host/HostTools.h"
#include "TalvoPlatform/Log.h"

namespace talvo::mac {
namespace {

using kit::testing::runTask;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

void writeFile(const std::filesystem::path& path, const std::string& text, bool executable) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string readToolFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class HostToolsTest : public testing::AppTest {
 protected:
  std::filesystem::path root() const { return profile.root(); }
  std::string home() const { return profile.home().string(); }
  /// An executable stand-in for a tool.
  std::string tool(const std::filesystem::path& path) {
    writeFile(path, "#!/bin/sh\n", true);
    return path.string();
  }
};

TEST(HostToolsKnownDirectories, OrderFixedDirectoriesNodeVersionsAndSystemDirectories) {
  const std::vector<std::string> system{"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  const auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), system.begin(), system.end());
    return head;
  };
  const struct {
    const char* what;
    HostEnvironment environment;
    std::vector<std::string> versions;
    std::vector<std::string> expected;
  } cases[] = {
      {"node versions newest first",
       {},
       {"v9.0.0", "v18.19.0", "v10.2.1"},
       with({"/h/.local/bin", "/h/.bun/bin", "/opt/homebrew/bin", "/h/.nvm/versions/node/v18.19.0/bin",
             "/h/.nvm/versions/node/v10.2.1/bin", "/h/.nvm/versions/node/v9.0.0/bin"})},
      {"digit runs by value, under NVM_DIR",
       {{"NVM_DIR", "/n"}},
       {"v9.11.2", "v22.1.0", "v10.0.0"},
       with({"/h/.local/bin", "/h/.bun/bin", "/opt/homebrew/bin", "/n/versions/node/v22.1.0/bin",
             "/n/versions/node/v10.0.0/bin", "/n/versions/node/v9.11.2/bin"})},
      {"NVM_BIN after the fixed three",
       {{"NVM_BIN", "/n/current/bin"}},
       {},
       with({"/h/.local/bin", "/h/.bun/bin", "/opt/homebrew/bin", "/n/current/bin"})},
      {"NVM_BIN equal to a fixed directory kept once",
       {{"NVM_BIN", "/opt/homebrew/bin"}},
       {},
       with({"/h/.local/bin", "/h/.bun/bin", "/opt/homebrew/bin"})},
      {"NVM_BIN with a colon dropped", {{"NVM_BIN", "a:b"}}, {}, with({"/h/.local/bin", "/h/.bun/bin", "/opt/homebrew/bin"})},
      {"relative NVM_BIN dropped",
       {{"NVM_BIN", "node/bin"}},
       {},
       with({"/h/.local/bin", "/h/.bun/bin", "/opt/homebrew/bin"})},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(HostTools::knownDirectories("/h", row.environment, row.versions), row.expected);
  }
}

TEST_F(HostToolsTest, ResolvePrefersUsableProbeLinesThenKnownDirectories) {
  const auto known = (root() / "known").string();
  const auto outside = root() / "outside";
  writeFile(outside / "plain" / "claude", "not a program", false);
  const auto claude = tool(outside / "bin" / "claude");
  const auto tmux = tool(root() / "known" / "tmux");
  const auto bun = tool(root() / "known" / "bun");
  const auto python = tool(root() / "known" / "python3");
  tool(root() / "colon:dir" / "codex");

  const std::map<std::string, std::string> probes{
      {"claude", (outside / "plain" / "claude").string() + "\n\n" + claude},  // first line is not executable
      {"bun", "bun: aliased to " + bun},                                      // not a path
      {"codex", (root() / "colon:dir" / "codex").string()},                   // a colon never qualifies
      {"agy", "agy () { echo hi; }"},
  };
  const auto tools = HostTools::resolve(probes, {known, known + ":x"}, HostTools::isExecutableFile);
  EXPECT_EQ(tools.paths, (std::map<std::string, std::string>{
                             {"claude", claude}, {"tmux", tmux}, {"bun", bun}, {"python3", python}}));
  // The directory found outside the known ones comes first.
  EXPECT_THAT(tools.directories, ElementsAre((outside / "bin").string(), known));
  EXPECT_THAT(tools.missing(), ElementsAre("codex", "agy"));
  EXPECT_EQ(tools.searchPath(), (outside / "bin").string() + ":" + known);
}

TEST(HostToolsBundled, LooksForClaudeOnlyInFiveDirectories) {
  const std::vector<std::string> five{"/h/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  const struct {
    std::set<std::string> executables;
    std::optional<std::string> claude;
  } cases[] = {
      {{}, std::nullopt},
      {{"/usr/bin/claude", "/usr/bin/tmux"}, "/usr/bin/claude"},
      {{"/bin/claude", "/h/.local/bin/claude"}, "/h/.local/bin/claude"},
      {{"/h/.bun/bin/claude"}, std::nullopt},
  };
  for (const auto& row : cases) {
    const auto tools =
        HostTools::bundled("/h", [&](const std::string& path) { return row.executables.contains(path); });
    EXPECT_EQ(tools.directories, five);
    if (row.claude) {
      EXPECT_EQ(tools.paths, (std::map<std::string, std::string>{{"claude", *row.claude}}));
      EXPECT_THAT(tools.missing(), ElementsAre("tmux", "bun", "codex", "agy", "python3"));
    } else {
      EXPECT_TRUE(tools.paths.empty());
      EXPECT_THAT(tools.missing(), ElementsAre("claude", "tmux", "bun", "codex", "agy", "python3"));
    }
  }
}

TEST(HostToolsJson, RoundTripsAndNeedsBothKeysWithTheirTypes) {
  HostTools tools;
  tools.paths = {{"claude", "/usr/bin/claude"}, {"tmux", "/usr/bin/tmux"}};
  tools.directories = {"/usr/bin", "/bin"};
  EXPECT_EQ(HostTools::fromJson(tools.toJson()), tools);
  EXPECT_EQ(HostTools::fromJson(HostTools{}.toJson()), HostTools{});

  const auto parse = [](const char* text) { return QJsonDocument::fromJson(text).object(); };
  for (const char* text : {
           R"({"paths": {}})",
           R"({"directories": []})",
           R"({"paths": {"claude": 1}, "directories": []})",
           R"({"paths": {}, "directories": ["/bin", 2]})",
           R"({"paths": [], "directories": []})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HostTools::fromJson(parse(text)), std::nullopt);
  }
  EXPECT_EQ(HostTools::fromJson(QJsonValue(QStringLiteral("tools"))), std::nullopt);
}

TEST(HostToolsEnvironments, CommandAndVendorEnvironments) {
  const HostEnvironment app{{"HOME", "/h"},       {"PATH", "/usr/bin"},        {"TMUX", "/tmp/tmux-1/default,1,0"},
                            {"TMUX_PANE", "%1"},  {"TALVO_CLEAR_DETACHED", "1"}, {"TALVO_USER_ID", "u1"}};
  EXPECT_EQ(HostTools::commandEnvironment(app, "/a:/b"),
            (HostEnvironment{{"HOME", "/h"}, {"PATH", "/a:/b"}, {"TALVO_USER_ID", "u1"}}));

  const HostAccount account{"ada", "/home/ada", "/bin/bash"};
  const HostEnvironment own{{"HOME", "/home/ada"},
                            {"USER", "ada"},
                            {"LOGNAME", "ada"},
                            {"PATH", "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                            {"LANG", "en_US.UTF-8"}};
  EXPECT_EQ(HostTools::vendorEnvironment("/opt/homebrew/bin/claude", account, app), own);

  // Of the app's environment, only what reaching the network takes: the
  // variables of the app's proxy rule, credentials and all, and those that
  // choose the certificates TLS trusts. HTTP_PROXY is no part of the rule (CGI
  // puts a request's header there); an empty value still means "no proxy".
  const HostEnvironment network{{"https_proxy", "http://ada:s%3Acret@proxy.corp:3128"},
                                {"HTTPS_PROXY", "http://upper.corp:3128"},
                                {"http_proxy", "http://plain.corp:8080"},
                                {"all_proxy", ""},
                                {"ALL_PROXY", "http://all.corp:1080"},
                                {"no_proxy", "corp.example,10.0.0.0/8"},
                                {"NO_PROXY", "*.internal"},
                                {"SSL_CERT_FILE", "/etc/corp/intercept.pem"},
                                {"SSL_CERT_DIR", "/etc/corp/certs"}};
  HostEnvironment behindProxy = app;
  behindProxy.insert(network.begin(), network.end());
  behindProxy.insert({{"HTTP_PROXY", "http://cgi.example"}, {"DISPLAY", ":0"}, {"LANG", "de_DE.UTF-8"}});
  HostEnvironment expected = own;
  expected.insert(network.begin(), network.end());
  EXPECT_EQ(HostTools::vendorEnvironment("/opt/homebrew/bin/claude", account, behindProxy), expected);

  // The live form: the account from the password database, the home the app
  // uses everywhere else (HOME when set), which is also the child's directory,
  // and the app's own environment.
  const kit::testing::ScopedLocaleEnvironment home{{{"HOME", "/tmp/private-home"}, {"https_proxy", "http://p:1"}}};
  HostAccount current = HostAccount::current();
  current.home = "/tmp/private-home";
  EXPECT_EQ(HostTools::vendorEnvironment("/x/claude"),
            HostTools::vendorEnvironment("/x/claude", current, HostTools::processEnvironment()));
  EXPECT_EQ(HostTools::vendorEnvironment("/x/claude").at("https_proxy"), "http://p:1");
}

/// A login shell stand-in: logs each probe with its arguments and directory,
/// notices overlapping probes, and answers from a table.
class HostToolsDiscoveryTest : public HostToolsTest {
 protected:
  void SetUp() override {
    log = root() / "probes.log";
    shellPath = (root() / "login-shell").string();
    writeFile(shellPath,
              "#!/bin/sh\n"
              "mkdir \"$PROBE_LOCK\" 2>/dev/null || echo overlap >> \"$PROBE_LOG\"\n"
              "echo \"$* @ $(pwd)\" >> \"$PROBE_LOG\"\n"
              "name=${4#command -v }\n"
              "sleep 0.05\n"
              "rmdir \"$PROBE_LOCK\"\n"
              "case $name in\n"
              "  claude) echo \"$PROBE_CLAUDE\" ;;\n"
              "  tmux) echo 'tmux: aliased to tmux -2'; echo 'complaint' >&2 ;;\n"
              "  bun) [ -n \"$PROBE_HANG\" ] && sleep 30; exit 1 ;;\n"
              "  *) exit 1 ;;\n"
              "esac\n",
              true);
    environment = {{"PATH", "/usr/bin:/bin"},
                   {"PROBE_LOG", log.string()},
                   {"PROBE_LOCK", (root() / "probe.lock").string()},
                   {"PROBE_CLAUDE", tool(root() / "elsewhere" / "claude")}};
  }

  std::vector<std::string> probeLines() const {
    std::vector<std::string> lines;
    std::istringstream text(readToolFile(log));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  HostTools::DiscoveryOptions options() const {
    HostTools::DiscoveryOptions options;
    options.home = home();
    options.environment = environment;
    options.loginShell = shellPath;
    return options;
  }

  std::filesystem::path log;
  std::string shellPath;
  HostEnvironment environment;
};

TEST_F(HostToolsDiscoveryTest, ProbesEachToolInOrderOneAtATime) {
  const auto tmux = tool(profile.home() / ".local" / "bin" / "tmux");
  const auto tools = runTask(HostTools::discover(options()));
  std::vector<std::string> expected;
  for (const auto& name : HostTools::names()) expected.push_back("-l -i -c command -v " + name + " @ " + home());
  EXPECT_EQ(probeLines(), expected);
  EXPECT_EQ(tools.paths.at("claude"), environment.at("PROBE_CLAUDE"));
  EXPECT_EQ(tools.paths.at("tmux"), tmux);  // the alias line falls back to a known directory
  EXPECT_EQ(tools.directories.front(), (root() / "elsewhere").string());
}

TEST_F(HostToolsDiscoveryTest, AHangingProbeSkipsTheRestAndResolvesFromKnownDirectories) {
  environment["PROBE_HANG"] = "1";
  const auto python = tool(profile.home() / ".local" / "bin" / "python3");
  auto hanging = options();
  // Long enough for a login shell to answer on a loaded machine, far below the hang.
  hanging.probeTimeout = 3s;
  platform::LogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  const auto tools = runTask(HostTools::discover(hanging));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // no probe was waited for to its end
  EXPECT_THAT(probeLines(), ElementsAre(::testing::HasSubstr("claude"), ::testing::HasSubstr("tmux"),
                                        ::testing::HasSubstr("bun")));
  EXPECT_EQ(tools.paths.at("claude"), environment.at("PROBE_CLAUDE"));
  EXPECT_EQ(tools.paths.at("python3"), python);
  EXPECT_THAT(capture.messages("HostTools"), ElementsAre(::testing::HasSubstr("bun")));
}

TEST_F(HostToolsDiscoveryTest, AnUnusableLoginShellGivesWayToBinSh) {
  // /bin/sh as a login shell reads ~/.profile, where tools are often added to PATH.
  const auto tmux = tool(root() / "profile-tools" / "tmux");
  writeFile(profile.home() / ".profile", "PATH=\"" + (root() / "profile-tools").string() + ":$PATH\"\n", false);
  environment["HOME"] = home();
  for (const std::string& shell : {std::string("/nonexistent/zsh"), std::string("zsh"), std::string()}) {
    SCOPED_TRACE(shell);
    auto fallback = options();
    fallback.loginShell = shell;
    const auto tools = runTask(HostTools::discover(fallback));
    EXPECT_EQ(tools.paths.at("tmux"), tmux);
  }
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace talvo::mac
