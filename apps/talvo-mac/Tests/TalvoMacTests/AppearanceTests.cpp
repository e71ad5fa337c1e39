/*
 * Runs PortalAppearance against a settings portal on a private D-Bus bus, played either by a
 * dbusmock child process or by an object in this process that holds back its replies. Settings
 * travel as answers to Read calls and arrive asynchronously, so the portal tests spin the event
 * loop until nothing is being read, or until a change is announced, before they look at a value.
 * Signal counts matter as much as values: several answers that belong together must be announced
 * once. The last test needs no bus and checks the process-wide current appearance, which it resets
 * before its fake goes away.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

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
  // GTEST_SKIP and the assertions only return from this helper, not from the test that called it,
  // so callers check IsSkipped() before they touch the bus, which is still null after a skip.
  void startPortal(const QString& settings) {
    if (!testing::haveDbusMock()) GTEST_SKIP() << "python3-dbusmock is not installed";
    // The counter gives each portal of a test its own directory, "portal1", then "portal2", so a
    // test that starts several never reuses one.
    bus = std::make_unique<testing::PrivateBus>(profile.runtimeDir() / ("portal" + std::to_string(++portals)));
    ASSERT_TRUE(bus->startService(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                                   QStringLiteral(TALVO_TEST_FIXTURES "/portal_settings.py"), QStringLiteral("-p"),
                                   settings},
                                  QStringLiteral("org.freedesktop.portal.Desktop")));
  }
  // The call blocks until the mock replies, which proves only that the mock took the value. The
  // appearance hears of it later through the event loop, so callers still wait for its changed
  // signal. The value is passed as JSON text, such as "1".
  void setSetting(const QString& group, const QString& key, const QString& json) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("SetSetting"));
    call << group << key << json;
    ASSERT_EQ(bus->connection().call(call).type(), QDBusMessage::ReplyMessage);
  }
  // Destroyed before the profile in the base class, so the bus ends while its directory still
  // exists.
  std::unique_ptr<testing::PrivateBus> bus;
  int portals = 0;
};

// In the portal's color-scheme, 1 means dark, 2 light and 0 no preference. Reduced motion is the
// inverse of enable-animations: false there gives true here, while an absent key gives false.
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
    // Leaves the test itself, since the skip inside the helper did not.
    if (IsSkipped()) return;
    PortalAppearance appearance(bus->connection());
    // Until the reads end, the getters could only show starting values, and the rows that expect
    // false would pass without testing anything.
    ASSERT_TRUE(kit::testing::waitUntil([&] { return !appearance.isReading(); }));
    EXPECT_EQ(appearance.isDark(), c.dark) << c.settings;
    EXPECT_EQ(appearance.highContrast(), c.highContrast) << c.settings;
    EXPECT_EQ(appearance.reduceMotion(), c.reduceMotion) << c.settings;
    bus.reset();
  }
}

TEST_F(PortalAppearanceTest, FollowsChanges) {
  startPortal(QStringLiteral(R"({"org.freedesktop.appearance": {"color-scheme": 2}})"));
  if (IsSkipped()) return;
  // Made before the bus is reached, as at start-up: nothing is read until it follows one.
  PortalAppearance appearance;
  // With no bus to ask, this must not count as a read under way, for no answer would ever end it.
  appearance.refresh();
  EXPECT_FALSE(appearance.isReading());
  appearance.follow(bus->connection());
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !appearance.isReading(); }));
  // Created after the first reads have ended, so the two signals counted at the end come from the
  // two settings changed below.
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

TEST_F(PortalAppearanceTest, AnswersAskedOnAnotherThreadApplyBeforeItFollows) {
  startPortal(QStringLiteral(R"({"org.freedesktop.appearance": {"color-scheme": 1},
                                 "org.gnome.desktop.interface": {"enable-animations": false}})"));
  if (IsSkipped()) return;
  // As at start-up: the bus's thread asks while the window is built, the GUI thread follows.
  QList<QDBusPendingCall> asked =
      std::async(std::launch::async, [connection = bus->connection()] { return PortalAppearance::ask(connection); })
          .get();
  // One call for each setting. They are finished before follow() gets them, which lets the checks
  // after it run without another turn of the event loop.
  ASSERT_EQ(asked.size(), 3);
  ASSERT_TRUE(kit::testing::waitUntil([&] {
    return std::all_of(asked.begin(), asked.end(), [](const QDBusPendingCall& call) { return call.isFinished(); });
  }));
  PortalAppearance appearance;
  QSignalSpy changed(&appearance, &Appearance::changed);
  appearance.follow(bus->connection(), asked);
  EXPECT_FALSE(appearance.isReading());
  EXPECT_TRUE(appearance.isDark());
  EXPECT_TRUE(appearance.reduceMotion());
  // Dark and reduced motion both changed, yet they are announced together.
  EXPECT_EQ(changed.size(), 1);
}

// A settings portal in this process that keeps every Read until the test answers it.
class HeldPortal final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Returning false tells Qt that the message was not handled here.
    if (message.member() != QStringLiteral("Read")) return false;
    // Stops Qt from sending an empty reply of its own when this method returns, so the caller
    // stays pending until answer() is called.
    message.setDelayedReply(true);
    held.push_back(message);
    bus = connection;
    return true;
  }
  /// Answers the held Read number `index` with the number `value`, wrapped as the portal does.
  void answer(std::size_t index, uint value) {
    // The reply is built from the stored call, which ties it to that one request; this is what
    // lets answers go out in any order.
    const QDBusMessage call = held.at(index);
    bus.send(call.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(value))))));
  }
  // A Read carries the settings group first and the key second.
  QString key(std::size_t index) const { return held.at(index).arguments().at(1).toString(); }

  // Kept in order of arrival and never shortened, so indices stay valid: the first refresh holds 0
  // to 2, the second 3 to 5.
  std::vector<QDBusMessage> held;
  QDBusConnection bus{QString()};
};

TEST_F(PortalAppearanceTest, APortalThatHangsHoldsNothingAndALateAnswerLosesToANewerOne) {
  bus = std::make_unique<testing::PrivateBus>(profile.runtimeDir() / "held-portal");
  if (!bus->isRunning()) GTEST_SKIP() << "dbus-daemon did not start";
  // A second connection to the same bus, so the calls really cross the bus although both ends live
  // in this process.
  QDBusConnection peer = QDBusConnection::connectToBus(bus->address(), QStringLiteral("held-portal-peer"));
  HeldPortal portal;
  // The object is in place before the name is claimed, so a call sent to the name finds it.
  ASSERT_TRUE(peer.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal));
  ASSERT_TRUE(peer.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  {
    // Built and refreshed again while nothing answers: this thread goes on.
    PortalAppearance appearance(bus->connection());
    ASSERT_TRUE(kit::testing::waitUntil([&] { return portal.held.size() == 3; }));
    EXPECT_TRUE(appearance.isReading());
    appearance.refresh();
    ASSERT_TRUE(kit::testing::waitUntil([&] { return portal.held.size() == 6; }));
    QSignalSpy changed(&appearance, &Appearance::changed);

    // The newer refresh answers first: dark, high contrast.
    for (std::size_t i = 3; i < 6; ++i) portal.answer(i, 1);
    ASSERT_TRUE(changed.wait(5000));
    // The three older calls are still unanswered here; only the newest refresh counts as reading.
    EXPECT_FALSE(appearance.isReading());
    EXPECT_TRUE(appearance.isDark());
    EXPECT_TRUE(appearance.highContrast());

    // The first refresh's answers (light, normal contrast) come late and change nothing.
    for (std::size_t i = 0; i < 3; ++i) portal.answer(i, portal.key(i) == QStringLiteral("color-scheme") ? 2 : 0);
    // Sent after them on the same road, so its answer comes back once they are in.
    bool pinged = false;
    // Addressed to the appearance's own connection by its unique name. QtDBus answers Ping itself,
    // so the test needs no handler for it.
    const QDBusMessage ping =
        QDBusMessage::createMethodCall(bus->connection().baseService(), QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    auto* watcher = new QDBusPendingCallWatcher(peer.asyncCall(ping), &appearance);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [&] { pinged = true; });
    ASSERT_TRUE(kit::testing::waitUntil([&] { return pinged; }));
    EXPECT_TRUE(appearance.isDark());
    EXPECT_TRUE(appearance.highContrast());
    EXPECT_EQ(changed.size(), 1);
  }
  peer.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
  // Qt keeps a named connection open until it is disconnected by that name.
  QDBusConnection::disconnectFromBus(QStringLiteral("held-portal-peer"));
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
  // The fake lives on this test's stack and the current appearance is shared by the process, so it
  // must be uninstalled before the test returns.
  Appearance::setCurrent(nullptr);
  EXPECT_FALSE(Appearance::current().isDark());
  // One call each for installing the fake, for its change to dark and for removing it.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace talvo::mac
