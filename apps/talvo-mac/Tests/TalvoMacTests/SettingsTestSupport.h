#pragma once
// The settings sheet over a host manager of doubles, a Claude Code account
// model with a scripted status, the login-item double and a fake backend.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QFuture>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <QCoro/QCoroFuture>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HostManagerTestSupport.h"
#include "KitTestSupport.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Setup/SettingsSheet.h"
#include "TalvoMacTestSupport/Host/FakeClaudeAccountHost.h"
#include "TalvoMacTestSupport/Host/FakeClaudeSignInProcess.h"
#include "TalvoMacTestSupport/Host/FakeHostRuntime.h"
#include "TalvoMacTestSupport/Platform/FakeLoginItem.h"
#include "testing/FakeBackend.h"

namespace talvo::mac::testing {

class SettingsTest : public HostManagerTest {
 protected:
  static constexpr const char* hostID = "6f1c2b3a-0000-4000-8000-000000000001";
  using Tab = SettingsSheet::Tab;

  void TearDown() override {
    // A gated action still waiting would hold the worker forever.
    if (!released) release.set_value();
    sheetPtr.reset();
    settle();
    HostManagerTest::TearDown();
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) kit::testing::spinEventLoop(std::chrono::milliseconds(0));
  }

  /// Developer discovery finds claude and tmux at once.
  static QCoro::Task<HostTools> quickDiscovery() {
    HostTools tools;
    tools.paths["claude"] = "/usr/bin/claude";
    tools.paths["tmux"] = "/usr/bin/tmux";
    co_return tools;
  }

  HostManager::Options settingsOptions() {
    HostManager::Options o = options();
    o.discoverTools = [] { return quickDiscovery(); };
    return o;
  }

  /// A linked, validated Bundled account with its tools known (no login shells).
  HostManager& linked() {
    manager = std::make_unique<HostManager>(defaults, settingsOptions());
    manager->configure(link);
    manager->setAccountEnvironment(link.hostEnvironment("HOST-1"));
    kit::testing::runTask(manager->resolveTools(false));
    return *manager;
  }

  /// Context actions of hosts made after this wait until `release` is set.
  void gateActions() {
    script = std::make_shared<FakeHostRuntime::Script>([gate = release.get_future().share()](const FakeHostRuntime::Call&) {
      gate.wait();
      return std::string("Stopped a.");
    });
  }
  /// Starts a stop of "a" in the background; its outcome lands in `stopped`.
  void startStop(HostManager& host) {
    detach(&host, [this, &host] { return performInto(&host, ContextAction::stop("a"), &stopped); });
    ASSERT_TRUE(kit::testing::waitUntil([&] { return host.isRunning(); }));
  }
  void finishStop() {
    released = true;
    release.set_value();
    ASSERT_TRUE(kit::testing::waitUntil([&] { return stopped.has_value(); }));
  }

  SettingsSheet::Services services() {
    SettingsSheet::Services s;
    s.loginItem = &loginItem;
    s.opener = opener.get();
    s.network = network.get();
    s.clock = clock;
    return s;
  }

  /// A new sheet on `tab` over `host`, with `saved` as the saved link.
  SettingsSheet& sheet(Tab tab, HostManager& host, Credentials saved) {
    sheetPtr.reset();
    sheetPtr = std::make_unique<SettingsSheet>(
        tab, &host, sheetAccount, std::move(saved), [this] { return unlinkAction(); },
        [this](Credentials credentials) -> QCoro::Task<void> {
          saves.push_back(credentials);
          if (heldSave) co_await QFuture<void>(*heldSave);
          if (saveFailure) throw CredentialError(-1, *saveFailure);
          co_return;
        },
        services());
    return *sheetPtr;
  }
  SettingsSheet& sheet(Tab tab) { return sheet(tab, linked(), link); }

  /// Asks the fake backend to forget this computer when there is one.
  QCoro::Task<void> unlinkAction() {
    ++unlinks;
    if (unlinkFailure) throw platform::UserFacingError(*unlinkFailure);
    if (!backend) co_return;
    const kit::TalvoAPI api(QUrl(QString::fromStdString(backend->url())), network.get());
    co_await api.unlinkDesktop(hostID);
  }

  template <class T = QWidget>
  static T* find(QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
  }

  /// Visible texts of labels and buttons under `root`.
  static QStringList texts(QWidget& root) {
    QStringList found;
    for (auto* label : root.findChildren<QLabel*>()) {
      if (label->isVisibleTo(&root) && !label->text().isEmpty()) found << label->text();
    }
    for (auto* button : root.findChildren<QAbstractButton*>()) {
      if (button->isVisibleTo(&root) && !button->text().isEmpty()) found << button->text();
    }
    return found;
  }

  static void type(QWidget& root, const char* field, const char* text) {
    auto* edit = find<QLineEdit>(root, field);
    ASSERT_NE(edit, nullptr) << field;
    edit->setText(QString::fromUtf8(text));
  }

  QCoro::Task<std::string> claudeStatus(runtime::RuntimeCommand command) {
    if (command.arguments.front() == "--version") co_return std::string("1.0.42 (Claude Code)");
    std::string output = statusOutput;
    co_return output;
  }

  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  FakeClaudeAccountHost claudeHost;
  std::string statusOutput = R"({"loggedIn": false})";
  /// The account's sign-in children, oldest first.
  std::vector<std::shared_ptr<FakeClaudeSignInProcess>> signInProcesses;
  ClaudeAccountModel account{claudeHost, [this](runtime::RuntimeCommand command) { return claudeStatus(std::move(command)); },
                             [this](const std::string&) {
                               signInProcesses.push_back(std::make_shared<FakeClaudeSignInProcess>());
                               return std::shared_ptr<ClaudeSignInProcess>(signInProcesses.back());
                             },
                             clock};
  /// The account model the sheets show.
  ClaudeAccountModel* sheetAccount = &account;
  FakeLoginItem loginItem;
  std::vector<Credentials> saves;
  std::optional<std::string> saveFailure;
  /// When set, a save waits for it to finish (a keyring that takes its time).
  std::optional<QFuture<void>> heldSave;
  int unlinks = 0;
  std::optional<std::string> unlinkFailure;
  std::promise<void> release;
  bool released = false;
  std::optional<bool> stopped;
  std::unique_ptr<talvo::testing::FakeBackend> backend;
  std::unique_ptr<SettingsSheet> sheetPtr;
};

}  // namespace talvo::mac::testing
