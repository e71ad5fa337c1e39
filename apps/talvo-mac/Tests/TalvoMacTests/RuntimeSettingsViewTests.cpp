// The Runtime tab: sections by run mode, the switches and pickers and what
// each stores, the skip-permissions confirmation, the keep-alive status.
#include <algorithm>

#include <QCheckBox>
#include <QAccessible>
#include <QComboBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

#include "AccessibleTestSupport.h"
#include "SettingsTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Cards/FormSection.h"
#include "TalvoMac/Setup/RuntimeSettingsView.h"
#include "TalvoMac/Style/InlineNotice.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using kit::testing::waitUntil;
using runtime::RuntimeMode;
using runtime::RuntimePermission;

class RuntimeSettingsViewTest : public testing::SettingsTest {
 protected:
  void TearDown() override {
    view.reset();
    SettingsTest::TearDown();
  }

  RuntimeSettingsView& make(HostManager& host) {
    RuntimeSettingsView::Services s;
    s.opener = opener.get();
    s.openLoginSettings = [this] { loginItem.openSettings({}); };
    s.clock = clock;
    view = std::make_unique<RuntimeSettingsView>(host, account, std::move(s));
    view->resize(572, 900);
    view->show();
    settle();
    return *view;
  }

  QStringList headers() const {
    QStringList found;
    for (kit::FormSection* section : view->sections()) found << section->header();
    return found;
  }
  template <class T = QWidget>
  T* control(const char* name) const {
    return view->findChild<T*>(QString::fromLatin1(name));
  }
  static void pick(QComboBox* picker, int index) {
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
  }

  std::unique_ptr<RuntimeSettingsView> view;
};

TEST_F(RuntimeSettingsViewTest, SectionsFollowTheRunMode) {
  auto& host = linked();
  host.setMode(RuntimeMode::developer);
  auto& v = make(host);
  EXPECT_THAT(headers(), ElementsAre(QStringLiteral("Runtime")));
  EXPECT_EQ(v.sections().front()->footer(), QStringLiteral("Use the scripts and tools in your repository checkout."));

  pick(control<QComboBox>("RunModePicker"), 0);
  settle();
  EXPECT_EQ(host.mode(), RuntimeMode::bundled);
  EXPECT_EQ(defaults.stringValue(HostManager::modeKey), QStringLiteral("Bundled"));
  EXPECT_THAT(headers(), ElementsAre(QStringLiteral("Runtime"), QStringLiteral("Claude Code"), QStringLiteral("Background activity"),
                                     QStringLiteral("Permissions"), QStringLiteral("Advanced")));
  EXPECT_EQ(v.sections().front()->footer(),
            QStringLiteral("Talvo runs Claude contexts in their own workspaces. They keep running when you close the "
                           "window."));
}

// A drop-down reads its value as its name: the row's label names it.
TEST_F(RuntimeSettingsViewTest, TheDropDownsAreLabelledByTheirRows) {
  auto& host = linked();
  host.setMode(RuntimeMode::bundled);
  make(host);
  EXPECT_EQ(testing::labelOf(control<QComboBox>("RunModePicker")), QStringLiteral("Run contexts with"));
  const auto hosts = view->findChildren<QComboBox*>();
  const auto hostPicker = std::find_if(hosts.begin(), hosts.end(), [](QComboBox* picker) {
    return picker->accessibleName() == QStringLiteral("Session host for new contexts");
  });
  ASSERT_NE(hostPicker, hosts.end());
  EXPECT_EQ(testing::labelOf(*hostPicker), QStringLiteral("Session host for new contexts"));

  // Assistive tools read a closed drop-down's value as its text: it is the one shown, and follows a change.
  for (QComboBox* picker : {control<QComboBox>("RunModePicker"), *hostPicker}) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(picker);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::ComboBox);
    EXPECT_EQ(face->text(QAccessible::Name), picker->accessibleName());
    QAccessibleTextInterface* text = face->textInterface();
    ASSERT_NE(text, nullptr) << picker->accessibleName().toStdString();
    for (int index : {1, 0}) {
      picker->setCurrentIndex(index);
      EXPECT_EQ(text->text(0, text->characterCount()), picker->itemText(index));
      EXPECT_EQ(face->text(QAccessible::Value), picker->itemText(index));
    }
  }
}

TEST_F(RuntimeSettingsViewTest, AModeChangeResolvesTheNewModesTools) {
  int discoveries = 0;
  manage = false;
  auto options = settingsOptions();
  options.discoverTools = [&discoveries] {
    ++discoveries;
    return quickDiscovery();
  };
  manager = std::make_unique<HostManager>(defaults, options);
  kit::testing::runTask(manager->resolveTools(false));
  make(*manager);
  EXPECT_EQ(discoveries, 0);

  pick(control<QComboBox>("RunModePicker"), 1);
  ASSERT_TRUE(waitUntil([&] { return manager->tools().has_value() && !manager->isResolving(); }));
  EXPECT_EQ(discoveries, 1);
  EXPECT_EQ(manager->mode(), RuntimeMode::developer);
  // Back to Bundled, changed from elsewhere: the Bundled look-up runs again.
  const int lookups = bundledLookups;
  manager->setMode(RuntimeMode::bundled);
  ASSERT_TRUE(waitUntil([&] { return manager->tools().has_value() && !manager->isResolving(); }));
  EXPECT_GT(bundledLookups, lookups);
}

TEST_F(RuntimeSettingsViewTest, SkipPermissionsAsksFirstAndOffAsksNothing) {
  auto& host = linked();
  auto& v = make(host);
  auto* skip = control<QCheckBox>("SkipPermissionsSwitch");
  auto* notice = control<InlineNotice>("BypassNotice");
  EXPECT_FALSE(notice->isVisible());

  skip->click();
  ASSERT_NE(v.confirmation(), nullptr);
  EXPECT_FALSE(skip->isChecked());
  EXPECT_EQ(v.confirmation()->text(), QStringLiteral("Skip Claude's permission checks?"));
  v.confirmation()->findChild<QPushButton*>(QStringLiteral("KeepAutoMode"))->click();
  settle();
  EXPECT_EQ(v.confirmation(), nullptr);
  EXPECT_EQ(host.permission(), RuntimePermission::automatic);
  EXPECT_EQ(defaults.value(HostManager::permissionKey), std::nullopt);
  EXPECT_FALSE(skip->isChecked());

  skip->click();
  ASSERT_NE(v.confirmation(), nullptr);
  auto* enable = v.confirmation()->findChild<QPushButton*>(QStringLiteral("EnableSkipPermissions"));
  EXPECT_EQ(v.confirmation()->buttonRole(enable), QMessageBox::DestructiveRole);
  enable->click();
  settle();
  EXPECT_EQ(host.permission(), RuntimePermission::bypass);
  EXPECT_EQ(defaults.stringValue(HostManager::permissionKey), QStringLiteral("bypass"));
  EXPECT_TRUE(skip->isChecked());
  EXPECT_TRUE(notice->isVisible());

  skip->click();
  EXPECT_EQ(v.confirmation(), nullptr);
  EXPECT_EQ(defaults.stringValue(HostManager::permissionKey), QStringLiteral("auto"));
  EXPECT_FALSE(notice->isVisible());
}

TEST_F(RuntimeSettingsViewTest, EveryWayOfTogglingTheSwitchesTakesTheSamePath) {
  manage = true;
  auto& host = linked();
  auto& v = make(host);
  QAccessibleInterface* skip = testing::accessibleNamed(&v, QAccessible::CheckBox, QStringLiteral("Skip permission checks"));
  QAccessibleInterface* keep = testing::accessibleNamed(&v, QAccessible::CheckBox, QStringLiteral("Keep contexts running"));
  ASSERT_NE(skip, nullptr);
  ASSERT_NE(keep, nullptr);
  for (const testing::SwitchToggle& way : testing::switchToggles()) {
    SCOPED_TRACE(way.name);
    const auto stored = defaults.value(HostManager::permissionKey);
    way.toggle(skip);
    ASSERT_NE(v.confirmation(), nullptr);
    EXPECT_FALSE(skip->state().checked);
    v.confirmation()->findChild<QPushButton*>(QStringLiteral("KeepAutoMode"))->click();
    settle();
    EXPECT_EQ(v.confirmation(), nullptr);
    EXPECT_EQ(host.permission(), RuntimePermission::automatic);
    EXPECT_EQ(defaults.value(HostManager::permissionKey), stored);
    EXPECT_FALSE(skip->state().checked);

    way.toggle(skip);
    ASSERT_NE(v.confirmation(), nullptr);
    v.confirmation()->findChild<QPushButton*>(QStringLiteral("EnableSkipPermissions"))->click();
    settle();
    EXPECT_EQ(host.permission(), RuntimePermission::bypass);
    EXPECT_TRUE(skip->state().checked);
    way.toggle(skip);
    EXPECT_EQ(v.confirmation(), nullptr);
    EXPECT_EQ(host.permission(), RuntimePermission::automatic);
    EXPECT_FALSE(skip->state().checked);

    way.toggle(keep);
    EXPECT_FALSE(host.keepAliveEnabled());
    EXPECT_EQ(defaults.boolValue(HostManager::keepAliveKey), false);
    EXPECT_FALSE(keep->state().checked);
    way.toggle(keep);
    EXPECT_TRUE(host.keepAliveEnabled());
    EXPECT_TRUE(keep->state().checked);
  }
}

TEST_F(RuntimeSettingsViewTest, KeepRunningOffStoresFalseAndRefreshesKeepAlive) {
  manage = true;
  auto& host = linked();
  make(host);
  auto* keep = control<QCheckBox>("KeepRunningSwitch");
  EXPECT_TRUE(keep->isChecked());
  keep->click();
  EXPECT_EQ(defaults.boolValue(HostManager::keepAliveKey), false);
  EXPECT_FALSE(host.keepAliveEnabled());
  ASSERT_TRUE(waitUntil([&] { return host.keepAlive().status() == QString::fromUtf8(RuntimeKeepAliveTexts::off); }));
  EXPECT_EQ(control<QLabel>("KeepAliveStatus")->text(), QString::fromUtf8(RuntimeKeepAliveTexts::off));
  EXPECT_FALSE(keep->isChecked());
}

TEST_F(RuntimeSettingsViewTest, ActivationRereadsTheBackgroundAgent) {
  manage = true;
  auto& host = linked();
  make(host);
  ASSERT_TRUE(waitUntil([&] { return !host.keepAlive().isRegistering() && !agent->calls.empty(); }));
  auto* allow = control<QPushButton>("KeepAliveAllow");
  EXPECT_FALSE(allow->isVisible());
  agent->current = ServiceStatus::requiresApproval;
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(waitUntil([&] { return allow->isVisible(); }));
  allow->click();
  EXPECT_THAT(loginItem.calls, ElementsAre("openSettings"));
}

TEST_F(RuntimeSettingsViewTest, TheHostPickerStoresTheKindOfNewContexts) {
  auto& host = linked();
  make(host);
  auto* picker = control<QComboBox>("SessionHostPicker");
  EXPECT_EQ(picker->currentText(), QStringLiteral("Standard"));
  pick(picker, 1);
  EXPECT_EQ(defaults.stringValue(HostManager::newContextHostKey), QStringLiteral("tmux"));
  pick(picker, 0);
  EXPECT_EQ(defaults.stringValue(HostManager::newContextHostKey), QStringLiteral("headless"));
  EXPECT_EQ(host.newContextHost(), runtime::RuntimeHostKind::headless);
}

TEST_F(RuntimeSettingsViewTest, ARunningCommandDisablesEverythingButAnOpenConfirmation) {
  gateActions();
  auto& host = linked();
  auto& v = make(host);
  control<QCheckBox>("SkipPermissionsSwitch")->click();
  ASSERT_NE(v.confirmation(), nullptr);

  startStop(host);
  for (const char* name : {"RunModePicker", "KeepRunningSwitch", "SkipPermissionsSwitch", "SessionHostPicker"}) {
    EXPECT_FALSE(control(name)->isEnabled()) << name;
  }
  auto* enable = v.confirmation()->findChild<QPushButton*>(QStringLiteral("EnableSkipPermissions"));
  EXPECT_TRUE(enable->isEnabled());
  enable->click();
  EXPECT_EQ(host.permission(), RuntimePermission::bypass);

  finishStop();
  EXPECT_TRUE(control("RunModePicker")->isEnabled());
}

TEST_F(RuntimeSettingsViewTest, ShowingTheTabRefreshesTheAccount) {
  claudeHost.setClaudePath("/home/someone/.local/bin/claude");
  statusOutput = R"({"loggedIn": true, "authMethod": "claude.ai", "email": "ada@lovelace.example"})";
  make(linked());
  ASSERT_TRUE(waitUntil([&] { return account.status().has_value(); }));
  EXPECT_TRUE(account.status()->loggedIn);
}

}  // namespace
}  // namespace talvo::mac
