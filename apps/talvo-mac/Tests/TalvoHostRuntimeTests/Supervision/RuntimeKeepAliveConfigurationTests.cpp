/*
 * Checks when the keep-alive switch lets a connection be kept running. The fixture stores a
 * connection in its account's file, the tests write a switch file under the same home, and allows
 * has to bring the two together with the connection the caller holds. Permission needs a readable
 * switch that is on, that names this connection's file in the same spelling, and a stored
 * connection equal to the caller's. Whatever is missing, malformed or different gives a plain no
 * instead of an exception.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Supervision/RuntimeKeepAliveConfiguration.h"

namespace talvo::runtime {
namespace {

using testing::TempDirectory;
using testing::writeFile;

// Starts with the connection stored and no switch file, so a test that writes none sees the
// refusing default.
class RuntimeKeepAliveConfigurationTest : public ::testing::Test {
 protected:
  RuntimeKeepAliveConfigurationTest()
      : connection("https://talvo.example", "user-1", {{"Authorization", "Bearer t"}}, "/opt/talvo/runtime",
                   directory.file("home/.talvo/mac-runtime"), "/usr/bin/claude", RuntimePermission::automatic,
                   directory.file("home"), "host-1") {
    RuntimeFiles::directory(connection.accountDirectory());
    RuntimeFiles::write(connection, connection.file());
  }

  // Writes through the same code as the runtime, replacing an earlier switch. Malformed files
  // cannot be made this way; the last test writes those as text.
  void writeSwitch(bool enabled, const std::string& connectionFile) {
    RuntimeFiles::directory(directory.file("home/.talvo/mac-runtime"));
    RuntimeFiles::write(RuntimeKeepAliveConfiguration{enabled, connectionFile},
                        RuntimeKeepAliveConfiguration::file(connection.home));
  }

  // Declared before connection, whose constructor arguments already ask it for paths.
  TempDirectory directory;
  RuntimeConnection connection;
};

TEST_F(RuntimeKeepAliveConfigurationTest, FileLivesUnderTheHome) {
  EXPECT_EQ(RuntimeKeepAliveConfiguration::file("/home/ada"), "/home/ada/.talvo/mac-runtime/keep-alive.json");
}

TEST_F(RuntimeKeepAliveConfigurationTest, NoSwitchFile) { EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(connection)); }

TEST_F(RuntimeKeepAliveConfigurationTest, MatchingSwitchAllowsUntilTurnedOff) {
  writeSwitch(true, connection.file());
  EXPECT_TRUE(RuntimeKeepAliveConfiguration::allows(connection));
  writeSwitch(false, connection.file());
  EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(connection));
}

TEST_F(RuntimeKeepAliveConfigurationTest, SwitchForAnotherFileOrAnotherFormOfThePath) {
  // The second account's connection is stored as well, so the refusal comes from the switch naming
  // another file and not from that file being absent.
  RuntimeConnection other = connection;
  other.userID = "user-2";
  RuntimeFiles::directory(other.accountDirectory());
  RuntimeFiles::write(other, other.file());
  writeSwitch(true, other.file());
  EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(connection));

  std::filesystem::create_directory_symlink(connection.stateDirectory, directory.file("link"));
  // This path reaches the very same file through a link. It is still refused, because the path has
  // to match as text and is not resolved first.
  writeSwitch(true, directory.file("link") + "/" + connection.accountID() + "/connection.json");
  EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(connection));
}

TEST_F(RuntimeKeepAliveConfigurationTest, StoredConnectionMustEqualTheCaller) {
  writeSwitch(true, connection.file());
  // One field is changed at a time, starting again from the stored connection, while the file on
  // disk stays as it was. A new token, a missing host or another runtime directory is each enough
  // to refuse.
  RuntimeConnection changed = connection;
  changed.headers["Authorization"] = "Bearer new";
  EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(changed));
  changed = connection;
  changed.hostID.reset();
  EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(changed));
  changed = connection;
  changed.runtimeDirectory = "/opt/other";
  EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(changed));
  // With the stored file gone, even the unchanged connection has nothing to be compared with.
  std::filesystem::remove(connection.file());
  EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(connection));
}

TEST_F(RuntimeKeepAliveConfigurationTest, MalformedSwitchFiles) {
  const auto path = RuntimeKeepAliveConfiguration::file(connection.home);
  // Dumping the path as JSON adds the quotes and escapes, so it can be joined into the texts
  // below.
  const std::string file = platform::Json(connection.file()).dump();
  // In turn: no path, no enabled, a number where a boolean belongs, and no JSON. The 1 must not
  // pass as true.
  for (const std::string& text : {std::string(R"({"enabled":true})"), R"({"connectionFile":)" + file + "}",
                                  R"({"enabled":1,"connectionFile":)" + file + "}", std::string("not json")}) {
    writeFile(path, text);
    EXPECT_FALSE(RuntimeKeepAliveConfiguration::allows(connection)) << text;
  }
  // The same hand-written form with both fields right is accepted, which shows that the texts
  // above failed for their own faults and not for how they were written.
  writeFile(path, R"({"enabled":true,"connectionFile":)" + file + "}");
  EXPECT_TRUE(RuntimeKeepAliveConfiguration::allows(connection));
}

}  // namespace
}  // namespace talvo::runtime
