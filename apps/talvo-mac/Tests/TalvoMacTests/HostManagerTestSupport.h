#pragma once
// A host manager over doubles: Defaults, a recording runtime, the opener and
// terminal doubles, a runtime directory of stand-ins and a keep-alive
// controller whose loop and agent are fakes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QNetworkAccessManager>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "TalvoHostRuntime/System/RuntimePowerAssertion.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Platform/TerminalLauncher.h"

namespace talvo::mac::testing {

/// Always on mains power; each inhibitor is a pipe whose read end it keeps.
class HostPowerBus final : public runtime::RuntimePowerBus {
 public:
  ~HostPowerBus() override {
    for (int fd : readEnds_) ::close(fd);
  }
  std::optional<std::string> powerSourceType() override { return std::string(runtime::RuntimePowerAssertion::acPower); }
  int inhibitIdleSleep(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex_);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    readEnds_.push_back(ends[0]);
    return ends[1];
  }
  std::unique_ptr<runtime::RuntimePowerHold> inhibitDesktopSuspend(const std::string&) override { return nullptr; }
  void watchPowerSource(const std::function<void()>&, std::stop_token) override {}

 private:
  std::mutex mutex_;
  std::vector<int> readEnds_;
};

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
    kit::testing::spinEventLoop(std::chrono::milliseconds(50));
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
    o.keepAlive.build = [](const std::string&) { return RuntimeAgentBuild{"42", "digest"}; };
    o.keepAlive.clock = std::make_shared<kit::ManualAsyncClock>();
    o.keepAlive.powerBus = std::make_shared<HostPowerBus>();
    o.keepAlive.poll = [](const runtime::RuntimeConnection&, platform::TimePoint, const runtime::RuntimeKeepAliveCheck&,
                          std::stop_token) {};
    o.keepAlive.pass = [](const runtime::RuntimeConnection&, platform::TimePoint, const runtime::RuntimeKeepAliveCheck&,
                          std::stop_token) { return true; };
    o.keepAlive.contexts = [](const runtime::RuntimeConnection&) { return std::vector<runtime::RuntimeContext>{}; };
    o.keepAlive.home = profile.home().string();
    return o;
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
  std::unique_ptr<HostManager> manager;
};

}  // namespace talvo::mac::testing
