/*
 * Checks the settings file through FileDefaults: where it lives, that values keep their types
 * across instances, and when a change is announced. Each test has its own profile, so the file
 * starts out absent. Values written by one instance are read back by another, which shows that
 * they went through the file.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "QtPrinting.h"
#include "TalvoMac/Platform/Defaults.h"

namespace talvo::mac {
namespace {

class FileDefaultsTest : public testing::AppTest {};

TEST_F(FileDefaultsTest, LivesInTheConfigDirectoryAndKeepsTypes) {
  EXPECT_EQ(FileDefaults::standardPath(),
            QString::fromStdString((profile.configHome() / "talvo" / "io.talvo.mac.conf").string()));
  // The comma, and the quotes and equals sign in repoRoot below, mean something in an INI file, so
  // they show that values are escaped on the way out and back.
  const QJsonObject tools{{QStringLiteral("paths"), QJsonObject{{QStringLiteral("claude"), QStringLiteral("/x, y")}}},
                          {QStringLiteral("directories"), QJsonArray{QStringLiteral("/a")}}};
  {
    // This instance ends with the block, so the reread below can't be served from its memory.
    FileDefaults defaults;
    defaults.setValue(QStringLiteral("talvo.host.keepAlive"), false);
    defaults.setValue(QStringLiteral("talvo.host.repoRoot"), QStringLiteral("/home/me/repo = \"x\""));
    defaults.setValue(QStringLiteral("talvo.host.tools"), tools);
    defaults.setValue(QStringLiteral("talvo.setup.count"), 3.5);
  }
  FileDefaults reread;
  EXPECT_EQ(reread.boolValue(QStringLiteral("talvo.host.keepAlive")), false);
  EXPECT_EQ(reread.stringValue(QStringLiteral("talvo.host.repoRoot")), QStringLiteral("/home/me/repo = \"x\""));
  EXPECT_EQ(reread.objectValue(QStringLiteral("talvo.host.tools")), tools);
  EXPECT_EQ(reread.doubleValue(QStringLiteral("talvo.setup.count")), 3.5);
  EXPECT_EQ(reread.value(QStringLiteral("talvo.host.permission")), std::nullopt);
}

// Typed reads don't convert: the text "yes" is no boolean and no object, yet stringValue still
// returns it.
TEST_F(FileDefaultsTest, AValueOfTheWrongTypeOrUnreadableTextReadsAsAbsent) {
  const QString path = FileDefaults::standardPath();
  {
    FileDefaults defaults;
    defaults.setValue(QStringLiteral("talvo.host.keepAlive"), QStringLiteral("yes"));
  }
  FileDefaults defaults;
  EXPECT_EQ(defaults.boolValue(QStringLiteral("talvo.host.keepAlive")), std::nullopt);
  EXPECT_EQ(defaults.stringValue(QStringLiteral("talvo.host.keepAlive")), QStringLiteral("yes"));
  EXPECT_EQ(defaults.objectValue(QStringLiteral("talvo.host.keepAlive")), std::nullopt);

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // Values stand in the file as JSON, so a bare true reads as a boolean. The line that isn't JSON
  // counts as absent and doesn't spoil the one after it.
  file.write("[General]\ntalvo.host.keepAlive=not json\ntalvo.host.runtimeMode=true\n");
  file.close();
  FileDefaults edited;
  EXPECT_EQ(edited.value(QStringLiteral("talvo.host.keepAlive")), std::nullopt);
  EXPECT_EQ(edited.boolValue(QStringLiteral("talvo.host.runtimeMode")), true);
}

// Four calls give two signals: setting an equal value and removing a key that is already gone
// announce nothing.
TEST_F(FileDefaultsTest, ChangedOncePerRealChange) {
  FileDefaults defaults;
  QSignalSpy changed(&defaults, &Defaults::changed);
  defaults.setValue(QStringLiteral("talvo.host.keepAlive"), true);
  defaults.setValue(QStringLiteral("talvo.host.keepAlive"), true);
  defaults.remove(QStringLiteral("talvo.host.keepAlive"));
  defaults.remove(QStringLiteral("talvo.host.keepAlive"));
  ASSERT_EQ(changed.size(), 2);
  // The signal's argument is the key that changed.
  EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("talvo.host.keepAlive"));
  EXPECT_EQ(defaults.value(QStringLiteral("talvo.host.keepAlive")), std::nullopt);
}

}  // namespace
}  // namespace talvo::mac
