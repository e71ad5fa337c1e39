/*
 * Checks where the computer's display name comes from: the pretty hostname that
 * org.freedesktop.hostname1 gives on a D-Bus connection, or else the machine's host name. The bus
 * tests run a mock service on a private bus, add the property and hand the connection to lookUp.
 * The ComputerNameCurrent tests swap functions held in ComputerName's static state instead, so
 * they install an empty function again at the end to keep later tests unaffected.
 */
#include <atomic>
#include <future>

#include <QDBusMessage>
#include <QDBusVariant>
#include <QSysInfo>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "PrivateBus.h"
#include "QtPrinting.h"
#include "TalvoMac/Platform/ComputerName.h"

namespace talvo::mac {
namespace {

// hostnamed played by python3-dbusmock on a private bus.
class ComputerNameTest : public testing::AppTest {
 protected:
  // GTEST_SKIP leaves only this helper, not the test that called it. Each caller therefore checks
  // IsSkipped() before it uses bus, which is still null in that case.
  void startHostnamed() {
    if (!testing::haveDbusMock()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus = std::make_unique<testing::PrivateBus>(profile.runtimeDir() / "hostnamed");
    ASSERT_TRUE(bus->startService(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                   QStringLiteral("org.freedesktop.hostname1"),
                                   QStringLiteral("/org/freedesktop/hostname1"),
                                   QStringLiteral("org.freedesktop.hostname1")},
                                  QStringLiteral("org.freedesktop.hostname1")));
  }
  // AddProperty takes its value as a D-Bus variant, hence the QDBusVariant; a bare string would
  // have another signature. The call blocks until the reply, so the property is there for the next
  // lookUp.
  void setPrettyHostname(const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddProperty"));
    call << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname")
         << QVariant::fromValue(QDBusVariant(name));
    ASSERT_EQ(bus->connection().call(call).type(), QDBusMessage::ReplyMessage);
  }
  std::unique_ptr<testing::PrivateBus> bus;
};

TEST_F(ComputerNameTest, PrettyHostnameWins) {
  startHostnamed();
  if (IsSkipped()) return;
  setPrettyHostname(QStringLiteral("Ada’s Workstation"));
  EXPECT_EQ(ComputerName::lookUp(bus->connection()), QStringLiteral("Ada’s Workstation"));
}

TEST_F(ComputerNameTest, BlankOrMissingPrettyHostnameFallsBackToTheHostName) {
  startHostnamed();
  if (IsSkipped()) return;
  // The property does not exist yet: the Get call fails.
  EXPECT_EQ(ComputerName::lookUp(bus->connection()), QSysInfo::machineHostName());
  // A name of two spaces counts as no name at all.
  setPrettyHostname(QStringLiteral("  "));
  EXPECT_EQ(ComputerName::lookUp(bus->connection()), QSysInfo::machineHostName());
}

TEST_F(ComputerNameTest, NoHostnamedOnTheBusFallsBackToTheHostName) {
  testing::PrivateBus empty(profile.runtimeDir() / "empty");
  ASSERT_TRUE(empty.isRunning());
  EXPECT_EQ(ComputerName::lookUp(empty.connection()), QSysInfo::machineHostName());
  // No connection was ever opened under this name, so there is no bus to ask, unlike the running
  // but empty one above.
  EXPECT_EQ(ComputerName::lookUp(QDBusConnection(QStringLiteral("not-connected"))), QSysInfo::machineHostName());
}

TEST(ComputerNameCurrent, AnInstalledProviderAnswersUntilRemoved) {
  ComputerName::install([] { return QStringLiteral("Test Box"); });
  EXPECT_EQ(ComputerName::current(), QStringLiteral("Test Box"));
  // An empty function removes the provider. The name found after that depends on the machine, so
  // it is only checked for not being empty.
  ComputerName::install({});
  EXPECT_FALSE(ComputerName::current().isEmpty());
}

TEST(ComputerNameCurrent, AHungSystemBusNeverHoldsTheCallerAndTheNameIsLookedUpOnce) {
  // The promise stands for a bus that hangs until set_value is called. The shared_future can be
  // copied into the lambda, where a plain future could only be moved.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> lookUps = 0;
  ComputerName::replaceLookUp([answered, &lookUps] {
    ++lookUps;
    answered.wait();
    return QStringLiteral("Ada’s Workstation");
  });
  // While hostname1 does not answer: the host name, at once.
  EXPECT_EQ(ComputerName::current(), QSysInfo::machineHostName());
  EXPECT_EQ(ComputerName::current(), QSysInfo::machineHostName());
  answer.set_value();
  ASSERT_TRUE(kit::testing::waitUntil([] { return ComputerName::resolved().isFinished(); }));
  EXPECT_EQ(ComputerName::current(), QStringLiteral("Ada’s Workstation"));
  EXPECT_EQ(ComputerName::current(), QStringLiteral("Ada’s Workstation"));
  // Four calls of current(), two before the answer and two after it, share one lookup.
  EXPECT_EQ(lookUps, 1);
  // The installed lambda refers to the local lookUps, so it has to go before the test returns.
  ComputerName::replaceLookUp({});
}

}  // namespace
}  // namespace talvo::mac
