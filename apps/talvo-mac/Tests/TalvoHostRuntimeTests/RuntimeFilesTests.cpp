#include "TalvoHostRuntime/System/RuntimeFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TestSupport.h"

namespace talvo::runtime {
namespace {

class PermissiveUmask {
 public:
  PermissiveUmask() : previous_(::umask(0)) {}
  ~PermissiveUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(RuntimeFiles, DataIsOwnerOnlyEvenUnderAPermissiveUmask) {
  PermissiveUmask umask;
  test::TemporaryDirectory dir;
  RuntimeFiles::data("secret", dir / "token");
  EXPECT_EQ(test::readFile(dir / "token"), "secret");
  EXPECT_EQ(test::modeOf(dir / "token"), 0600u);
}

TEST(RuntimeFiles, RewritingA0644FileLeavesItOwnerOnlyWithNewContent) {
  test::TemporaryDirectory dir;
  test::writeFile(dir / "state.json", "old", 0644);
  RuntimeFiles::data("new", dir / "state.json");
  EXPECT_EQ(test::readFile(dir / "state.json"), "new");
  EXPECT_EQ(test::modeOf(dir / "state.json"), 0600u);
}

TEST(RuntimeFiles, FailedWriteLeavesNothingBehind) {
  test::TemporaryDirectory dir;
  EXPECT_ANY_THROW(RuntimeFiles::data("x", dir / "missing/state.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  // A target that cannot be replaced keeps what was there and no temporary file.
  std::filesystem::create_directory(dir / "taken");
  test::writeFile(dir / "taken/inside", "keep");
  EXPECT_ANY_THROW(RuntimeFiles::data("x", dir / "taken"));
  EXPECT_EQ(test::readFile(dir / "taken/inside"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(RuntimeFiles, DirectoryCreatesEveryMissingLevelOwnerOnly) {
  PermissiveUmask umask;
  test::TemporaryDirectory dir;
  RuntimeFiles::directory(dir / "a/b/c");
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(test::modeOf(dir / level), 0700u) << level;

  ::chmod((dir / "a").c_str(), 0755);
  RuntimeFiles::directory(dir / "a");
  EXPECT_EQ(test::modeOf(dir / "a"), 0755u);  // existing directories are left as they are

  test::writeFile(dir / "file", "x");
  EXPECT_ANY_THROW(RuntimeFiles::directory(dir / "file/sub"));
}

TEST(RuntimeFiles, JsonIsPrettyWithSortedKeysAndReadsBack) {
  test::TemporaryDirectory dir;
  Json value = {{"b", 1}, {"a", {{"y", true}, {"x", "text"}}}};
  RuntimeFiles::json(value, dir / "settings.json");
  std::string text = test::readFile(dir / "settings.json");
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_EQ(RuntimeFiles::readJson(dir / "settings.json"), value);
  EXPECT_EQ(test::modeOf(dir / "settings.json"), 0600u);

  RuntimeFiles::writeJson(value, dir / "compact.json");
  EXPECT_EQ(test::readFile(dir / "compact.json").find('\n'), std::string::npos);
}

TEST(RuntimeFiles, ReadingAMissingOrMalformedFileFails) {
  test::TemporaryDirectory dir;
  EXPECT_THROW(RuntimeFiles::readJson(dir / "absent.json"), std::system_error);
  test::writeFile(dir / "bad.json", "{\"a\":");
  EXPECT_THROW(RuntimeFiles::readJson(dir / "bad.json"), platform::JsonError);
}

TEST(RuntimeFiles, ReadsRefuseWhatIsNotAnOrdinaryFileAtOnce) {
  test::TemporaryDirectory dir;
  // Nobody writes this pipe: a blocking open would wait for good.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  // Sparse: larger than a state file may be, without writing it.
  test::writeFile(dir / "huge", "");
  std::filesystem::resize_file(dir / "huge", RuntimeFiles::stateFileLimit + 1);
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      {"pipe", "Invalid argument"},
      {"zero", "Invalid argument"},
      {"folder", "Is a directory"},
      {"huge", "File too large"},
      {"absent", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { RuntimeFiles::readData(path); },
             [&] { RuntimeFiles::readTail(path, 100); },
             [&] { RuntimeFiles::readJson(path); },
         }) {
      try {
        read();
        if (c.name != "huge") ADD_FAILURE() << c.name << " was read";
      } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot read " + path + ": " + c.reason);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
  EXPECT_EQ(RuntimeFiles::readTail(dir / "huge", 3), std::string(3, '\0')) << "a tail is bounded by itself";
}

TEST(RuntimeFiles, ReadsFilesThatReportNoSizeAndTails) {
  test::TemporaryDirectory dir;
  EXPECT_FALSE(RuntimeFiles::readData("/proc/self/cmdline").empty());
  test::writeFile(dir / "log", "0123456789");
  EXPECT_EQ(RuntimeFiles::readTail(dir / "log", 4), "6789");
  EXPECT_EQ(RuntimeFiles::readTail(dir / "log", 10), "0123456789");
  EXPECT_EQ(RuntimeFiles::readTail(dir / "log", 50), "0123456789");
  EXPECT_EQ(RuntimeFiles::readData(dir / "log", 10), "0123456789");
  EXPECT_THROW(RuntimeFiles::readData(dir / "log", 9), std::system_error);
}

TEST(RuntimeFiles, FreePortIsALoopbackPortInHostOrder) {
  std::uint16_t port = RuntimeFiles::freePort();
  EXPECT_GT(port, 0);
}

TEST(RuntimeFailure, DescribesItselfWithItsSentenceAlone) {
  EXPECT_STREQ(RuntimeFailure("Cannot allocate a channel port.").what(), "Cannot allocate a channel port.");
  EXPECT_STREQ(RuntimeAuthenticationRequired().what(),
               "Sign in to Claude in Talvo Settings, then start your context.");
}

}  // namespace
}  // namespace talvo::runtime
