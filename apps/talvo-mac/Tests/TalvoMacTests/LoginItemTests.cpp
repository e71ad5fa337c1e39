/*
 * Checks the login item that starts the app through a desktop entry in the autostart folder. The
 * first test compares the escaped program path in the entry's text. The fixture's tests then
 * register, alter and remove a real entry file inside a test profile and compare the status read
 * back from it, so the status depends on the file as well as on the program it names. The
 * remaining tests open the settings through a fake opener and check what is revealed, or which
 * sentence is reported when nothing opens.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;

// Gives the text after "Exec=" on the first line that starts with it, still escaped, or an empty
// string if there is none.
std::string execOf(const std::string& entry) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return {};
}

TEST(AutostartEntry, QuotesAndEscapesTheProgram) {
  // Two layers of escaping add up here. Quoting puts a backslash before a dollar sign, backquote,
  // double quote or backslash, and the entry's string format then doubles each backslash. So a
  // dollar sign ends up behind two backslashes, and one backslash becomes four. A percent sign is
  // doubled because a single one would begin a field code.
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/TalvoMac", R"("/usr/bin/TalvoMac")"},
      {"/home/me/My Apps/TalvoMac", R"("/home/me/My Apps/TalvoMac")"},
      {"/home/me/100%/TalvoMac", R"("/home/me/100%%/TalvoMac")"},
      {"/home/me/$x`y`/TalvoMac", R"("/home/me/\\$x\\`y\\`/TalvoMac")"},
      {R"(/home/me/a"b\c/TalvoMac)", R"("/home/me/a\\"b\\\\c/TalvoMac")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execOf(AutostartLoginItem::entryText(c.path)), c.exec) << c.path;
  }
}

class AutostartLoginItemTest : public testing::AppTest {
 protected:
  // The space, dollar sign and percent sign make status() cope with an escaped path in these
  // tests, not just a plain one.
  fs::path app = profile.root() / "My $Apps" / "100%" / "TalvoMac";
  FakeOpener opener;
  void SetUp() override {
    fs::create_directories(app.parent_path());
    std::ofstream(app) << "#!/bin/sh\n";
    // The file is made executable as well as present, like an installed program.
    fs::permissions(app, fs::perms::owner_all);
  }
};

TEST_F(AutostartLoginItemTest, RegisterEnablesUntilTheProgramIsGoneOrUnregistered) {
  AutostartLoginItem item(app, opener);
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  item.registerService();
  EXPECT_EQ(AutostartLoginItem::entryPath(), profile.configHome() / "autostart/io.talvo.mac.desktop");
  EXPECT_EQ(item.status(), ServiceStatus::enabled);
  // Moves the program away but leaves the entry, which is what tells notFound from notRegistered.
  fs::rename(app, app.string() + ".moved");
  EXPECT_EQ(item.status(), ServiceStatus::notFound);
  item.unregisterService();
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  item.unregisterService();  // nothing to remove is not a failure
}

TEST_F(AutostartLoginItemTest, AnEntrySwitchedOffOrForAnotherCopyIsOffUntilTurnedOnAgain) {
  // The other copy exists on disk, so its entry is judged by naming a different program, not a
  // missing one.
  const fs::path other = profile.root() / "build" / "TalvoMac";
  fs::create_directories(other.parent_path());
  fs::copy_file(app, other);
  const std::string ours = AutostartLoginItem::entryText(app);
  std::string gnomeOff = ours;
  // The searched text is 30 characters long. If entryText() stopped writing it, find() would give
  // npos and replace() would throw, so the case cannot pass unnoticed with an unchanged entry.
  gnomeOff.replace(gnomeOff.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
  const struct {
    const char* name;
    std::string entry;
    ServiceStatus status;
  } cases[] = {
      {"ours", ours, ServiceStatus::enabled},
      {"hidden (KDE, Xfce)", ours + "Hidden=true\n", ServiceStatus::notRegistered},
      {"hidden, spaced", ours + "Hidden = true\n", ServiceStatus::notRegistered},
      {"switched off in GNOME", gnomeOff, ServiceStatus::notRegistered},
      {"explicitly not hidden", ours + "Hidden=false\n", ServiceStatus::enabled},
      {"another copy of the app", AutostartLoginItem::entryText(other), ServiceStatus::notRegistered},
      {"a key of another group", ours + "[Desktop Action Quit]\nHidden=true\n", ServiceStatus::enabled},
  };
  AutostartLoginItem item(app, opener);
  fs::create_directories(AutostartLoginItem::entryPath().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // status() reads it.
    std::ofstream(AutostartLoginItem::entryPath(), std::ios::trunc) << c.entry;
    EXPECT_EQ(item.status(), c.status);
    // Turning it on writes the entry afresh for this program.
    item.registerService();
    EXPECT_EQ(item.status(), ServiceStatus::enabled);
    std::ifstream written(AutostartLoginItem::entryPath());
    // An exact match shows that a leftover Hidden line, extra group or other program path is gone,
    // not merely outweighed.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), ours);
  }
}

TEST_F(AutostartLoginItemTest, SettingsRevealTheEntryInFiles) {
  AutostartLoginItem item(app, opener);
  item.registerService();
  std::vector<QString> told;
  // The callback receives failures only, so a successful reveal leaves the list empty.
  item.openSettings([&told](const QString& sentence) { told.push_back(sentence); });
  EXPECT_EQ(opener.revealedFiles, std::vector<fs::path>{AutostartLoginItem::entryPath()});
  EXPECT_TRUE(told.empty());
}

// Nothing showed the entry, or its folder without one: the sentence names what
// did not open, whether the opener says so at once or later.
TEST_F(AutostartLoginItemTest, SettingsNothingOpenedIsNamed) {
  const QString entry = QString::fromStdString(AutostartLoginItem::entryPath().string());
  const QString folder = QString::fromStdString(AutostartLoginItem::entryPath().parent_path().string());
  // With later set, the opener accepts the request first and reports the failure afterwards;
  // otherwise it refuses at once.
  struct Case {
    const char* name;
    bool registered;
    bool later;
    QString target;
  };
  const Case cases[] = {
      {"the entry, no file manager", true, false, entry},
      {"the entry, given up later", true, true, entry},
      {"no entry: its folder, given up later", false, true, folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartLoginItem item(app, opener);
    fs::create_directories(AutostartLoginItem::entryPath().parent_path());
    if (c.registered) {
      item.registerService();
    } else {
      // Removes the entry the earlier cases left behind, so that the folder becomes the target.
      item.unregisterService();
    }
    // The opener is shared by the cases, so both switches are set each time and old failures
    // dropped.
    opener.noFileHandler = !c.later;
    opener.failsLater = c.later;
    opener.pendingFailures.clear();
    std::vector<QString> told;
    item.openSettings([&told](const QString& sentence) { told.push_back(sentence); });
    if (c.later) {
      // Nothing may be reported while the outcome is still open. The sentence is due only after
      // failPending().
      EXPECT_TRUE(told.empty());
      opener.failPending();
    }
    EXPECT_EQ(told, std::vector<QString>{QStringLiteral("Nothing could open “") + c.target + QStringLiteral("”.")});
  }
}

}  // namespace
}  // namespace talvo::mac
