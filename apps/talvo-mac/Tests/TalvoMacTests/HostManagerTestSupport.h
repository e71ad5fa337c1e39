#pragma once
// A host manager over doubles: Defaults, a recording runtime, the opener and
// terminal doubles, a runtime directory of stand-ins and a keep-alive
// controller whose loop and agent are fakes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "FakePowerBus.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "SessionTestSupport.h"
#include "TalvoMac/App/AppEnvironment.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Platform/TerminalLauncher.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoMacTestSupport/Platform/FakeAgentService.h"
#include "TalvoMacTestSupport/Platform/FakeDefaults.h"
#include "TalvoMacTestSupport/Platform/FakeLoginItem.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"
#include "TalvoMacTestSupport/Platform/FakeTerminalLauncher.h"
#include "TalvoMacTestSupport/Voice/FakeVoiceDevices.h"
#include "WorkSettled.h"

namespace talvo::mac::testing {

/// Writes an executable shell script.
inline void writeScript(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Runs the action and stores its result (for actions started in the background).
inline QCoro::Task<void> performInto(HostManager* host, ContextAction action, std::optional<bool>* result) {
  const bool ok = co_await host->perform(std::move(action));
  *result = ok;
}

class HostManagerTest : public AppTest {
 protected:
  HostManagerTest() {
    for (const char* tool : {"TalvoRuntime", "talvo-channel", "tmux"}) writeScript(runtimeDir() / tool, "exit 0\n");
    writeScript(claude(), "exit 0\n");
    agent->current = ServiceStatus::notRegistered;
  }
  void TearDown() override {
    manager.reset();
    // Its kept-alive connections would hold a fake backend's shutdown up.
    network.reset();
    EXPECT_TRUE(testing::workSettled());
  }

  std::filesystem::path runtimeDir() const { return profile.root() / "bundle/lib/talvo/runtime"; }
  std::filesystem::path claude() const { return profile.root() / "claude-bin/claude"; }

  HostManager::Options options() {
    HostManager::Options o;
    o.manageBackgroundServices = manage;
    o.runtimeFactory = FakeHostRuntime::factory(script);
    o.runtimeDirectory = [dir = runtimeDir()]() -> std::optional<std::filesystem::path> { return dir; };
    o.bundledTools = [this] {
      ++bundledLookups;
      HostTools tools;
      tools.paths["claude"] = claude().string();
      return tools;
    };
    o.environment = [this] { return processEnvironment; };
    o.opener = opener;
    o.terminal = terminal;
    o.network = network.get();
    o.keepAlive.agent = [agent = agent](const std::string&) { return agent; };
    o.keepAlive.build = [](const std::string& runtime) { return RuntimeAgentBuild{"42", "digest", runtime, ""}; };
    o.keepAlive.clock = std::make_shared<kit::ManualAsyncClock>();
    o.keepAlive.powerBus = std::make_shared<FakePowerBus>();
    o.keepAlive.poll = [](const runtime::RuntimeConnection&, platform::TimePoint, const runtime::RuntimeKeepAliveCheck&,
                          std::stop_token) {};
    o.keepAlive.pass = [](const runtime::RuntimeConnection&, platform::TimePoint, const runtime::RuntimeKeepAliveCheck&,
                          std::stop_token) { return true; };
    o.keepAlive.contexts = [](const runtime::RuntimeConnection&) { return std::vector<runtime::RuntimeContext>{}; };
    o.keepAlive.home = profile.home().string();
    if (hostClock) o.clock = hostClock;
    if (claudeSignIn) o.claudeSignIn = claudeSignIn;
    return o;
  }

  /// An app model's seams over these doubles: the session's stream, its and
  /// the setup's clock and the link at start-up are the caller's; voice
  /// devices are fakes and Claude Code's runner answers nothing.
  AppEnvironment appEnvironment(kit::LedgerStreamClient& stream, std::shared_ptr<kit::AsyncClock> clock,
                                std::function<Credentials()> credentials) {
    AppEnvironment e;
    e.defaults = std::shared_ptr<Defaults>(&defaults, [](Defaults*) {});
    e.host = options();
    e.claudeRun = [](runtime::RuntimeCommand) -> QCoro::Task<std::string> { co_return std::string(); };
    e.claudeClock = std::make_shared<kit::ManualAsyncClock>();
    e.network = network.get();
    e.session = fakeSessionEnvironment(nullptr, stream, clock, std::make_shared<FakeVoiceDevices>());
    e.loadCredentials = std::move(credentials);
    e.opener = opener;
    e.setup.agent = agent;
    e.setup.loginItem = std::make_shared<FakeLoginItem>();
    e.setup.clock = std::move(clock);
    return e;
  }

  HostManager& make() {
    manager = std::make_unique<HostManager>(defaults, options());
    return *manager;
  }

  /// A linked, validated Bundled account with its tools known.
  HostManager& linked() {
    auto& host = make();
    host.configure(link);
    host.setAccountEnvironment(link.hostEnvironment("HOST-1"));
    kit::testing::runTask(host.resolveTools(false));
    return host;
  }

  runtime::RuntimeConnection connection() const {
    EXPECT_FALSE(script->connections().empty());
    return script->connections().back();
  }

  FakeDefaults defaults;
  bool manage = false;
  Credentials link{"https://talvo.example", "user-1", "token-1"};
  HostEnvironment processEnvironment{{"HOME", "/home/someone"}, {"LANG", "C.UTF-8"}};
  std::shared_ptr<FakeHostRuntime::Script> script = std::make_shared<FakeHostRuntime::Script>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeTerminalLauncher> terminal = std::make_shared<FakeTerminalLauncher>();
  std::shared_ptr<FakeAgentService> agent = std::make_shared<FakeAgentService>();
  std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
  int bundledLookups = 0;
  /// The manager's clock; BootClock when null.
  std::shared_ptr<kit::AsyncClock> hostClock;
  /// The sign-in a start of a signed-out Claude Code waits on; the manager's live one when empty.
  HostManager::ClaudeSignIn claudeSignIn;
  std::unique_ptr<HostManager> manager;
};

}  // namespace talvo::mac::testing
