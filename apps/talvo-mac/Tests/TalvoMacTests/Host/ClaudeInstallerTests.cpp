// The installer's temporary directory: gone however the run ends, and swept
// later when the process running it died first.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMac/Host/ClaudeInstaller.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;

const runtime::RuntimeEnvironment installerEnvironment{{"PATH", "/usr/bin:/bin"}};

class ClaudeInstallerTest : public testing::AppTest {
 protected:
  void SetUp() override { fs::create_directory(temporary); }

  std::vector<std::string> leftInTemporary() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(temporary)) names.push_back(item.path().filename().string());
    return names;
  }

  /// A fifo the script writes to once it runs; reading it waits for that.
  fs::path startedSignal(const std::string& name) const {
    const fs::path path = profile.root() / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  static void awaitStart(const fs::path& fifo) {
    std::ifstream in(fifo);
    std::string word;
    in >> word;
  }

  fs::path temporary = profile.root() / "tmp";
  std::vector<std::pair<const char*, const char*>> variables{{"TMPDIR", temporary.c_str()}};
  kit::testing::ScopedLocaleEnvironment tmpdir{variables};
};

TEST_F(ClaudeInstallerTest, TheDirectoryGoesWhateverEndsTheRun) {
  struct Case {
    const char* name;
    std::string script;
    std::string home;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"installed", "echo installed\n", "/", false},
      {"failed", "echo boom >&2\nexit 2\n", "/", false},
      {"cannot start in the home directory", "exit 0\n", "/nonexistent", false},
      {"cancelled", "exec sleep 1000\n", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path started = startedSignal(std::string("started-") + (c.cancel ? "cancel" : "run"));
    std::stop_source stop;
    std::future<void> running = std::async(std::launch::async, [&] {
      try {
        ClaudeInstaller::run(QByteArray::fromStdString("echo go > '" + started.string() + "'\n" + c.script), c.home,
                             installerEnvironment, stop.get_token());
      } catch (const std::exception&) {
      }
    });
    if (c.home != "/nonexistent") awaitStart(started);
    if (c.cancel) stop.request_stop();
    running.get();
    EXPECT_TRUE(leftInTemporary().empty());
    fs::remove(started);
  }
}

TEST_F(ClaudeInstallerTest, TheSweepTakesWhatADeadRunLeftAndNeverARunningOne) {
  // What a run in a process that died leaves: its directory, no longer locked.
  const fs::path dead = temporary / "talvo-claude-install-AbC123";
  fs::create_directory(dead);
  std::ofstream(dead / "talvo-claude-install-1.sh") << "echo hi\n";
  // Not the installer's.
  fs::create_directory(temporary / "something-else");

  const fs::path started = startedSignal("started");
  const fs::path release = profile.root() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  std::future<runtime::RuntimeResult> running = std::async(std::launch::async, [&] {
    return ClaudeInstaller::run(QByteArray::fromStdString("echo go > '" + started.string() + "'\nread line < '" +
                                                          release.string() + "'\necho \"$line\"\n"),
                                "/", installerEnvironment, {});
  });
  awaitStart(started);
  ASSERT_EQ(leftInTemporary().size(), 3u);

  ClaudeInstaller::removeLeftovers();
  std::vector<std::string> left = leftInTemporary();
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "something-else");
  EXPECT_TRUE(left[1].starts_with("talvo-claude-install-")) << left[1];
  EXPECT_NE(left[1], dead.filename().string());

  std::ofstream(release) << "done\n";
  EXPECT_EQ(running.get().output, "done");
  EXPECT_EQ(leftInTemporary(), std::vector<std::string>{"something-else"});
}

}  // namespace
}  // namespace talvo::mac
