#include <QDBusMessage>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "PrivateBus.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMacTestSupport/Platform/FakeAppearance.h"

namespace talvo::mac {
namespace {

// The settings portal played by python3-dbusmock on a private bus.
class PortalAppearanceTest : public testing::AppTest {
 protected:
  void startPortal(const QString& settings) {
    if (!testing::haveDbusMock()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus = std::make_unique<testing::PrivateBus>(profile.runtimeDir() / ("portal" + std::to_string(++portals)));
    ASSERT_TRUE(bus->startService(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                                   QStringLiteral(TALVO_TEST_FIXTURES "/portal_settings.py"), QStringLiteral("-p"),
                                   settings},
                                  QStringLiteral("org.freedesktop.portal.Desktop")));
  }
  void setSetting(const QString& group, const QString& key, const QString& json) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("SetSetting"));
    call << group << key << json;
    ASSERT_EQ(bus->connection().call(call).type(), QDBusMessage::ReplyMessage);
  }
  std::unique_ptr<testing::PrivateBus> bus;
  int portals = 0;
};

TEST_F(PortalAppearanceTest, ReadsTheThreeSettings) {
  const struct {
    const char* settings;
    bool dark, highContrast, reduceMotion;
  } cases[] = {
      {R"({"org.freedesktop.appearance": {"color-scheme": 1, "contrast": 1},
           "org.gnome.desktop.interface": {"enable-animations": false}})",
       true, true, true},
      {R"({"org.freedesktop.appearance": {"color-scheme": 2, "contrast": 0},
           "org.gnome.desktop.interface": {"enable-animations": true}})",
       false, false, false},
      // Absent keys read off; no preference falls back to the (light) palette.
      {R"({})", false, false, false},
      {R"({"org.freedesktop.appearance": {"color-scheme": 0}})", false, false, false},
  };
  for (const auto& c : cases) {
    startPortal(QString::fromUtf8(c.settings));
    if (IsSkipped()) return;
    PortalAppearance appearance(bus->connection());
    EXPECT_EQ(appearance.isDark(), c.dark) << c.settings;
    EXPECT_EQ(appearance.highContrast(), c.highContrast) << c.settings;
    EXPECT_EQ(appearance.reduceMotion(), c.reduceMotion) << c.settings;
    bus.reset();
  }
}

TEST_F(PortalAppearanceTest, FollowsChanges) {
  startPortal(QStringLiteral(R"({"org.freedesktop.appearance": {"color-scheme": 2}})"));
  if (IsSkipped()) return;
  PortalAppearance appearance(bus->connection());
  QSignalSpy changed(&appearance, &Appearance::changed);
  ASSERT_FALSE(appearance.isDark());
  setSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QStringLiteral("1"));
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_TRUE(appearance.isDark());
  setSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"), QStringLiteral("1"));
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_TRUE(appearance.highContrast());
  EXPECT_EQ(changed.size(), 2);
}

TEST(AppearanceCurrent, RelaysTheInstalledAppearance) {
  FakeAppearance fake;
  int calls = 0;
  QObject context;
  Appearance::whenChanged(&context, [&] { ++calls; });
  Appearance::setCurrent(&fake);
  EXPECT_EQ(&Appearance::current(), &fake);
  fake.set(true);
  EXPECT_TRUE(Appearance::current().isDark());
  Appearance::setCurrent(nullptr);
  EXPECT_FALSE(Appearance::current().isDark());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace talvo::mac
