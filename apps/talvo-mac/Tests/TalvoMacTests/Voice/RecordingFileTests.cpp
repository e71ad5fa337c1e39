/*
 * Tests how recordings live on disk: the WAVE data RecordingFile writes, what it does after a
 * failed write or a close, where recordingDirectory puts things and with which permissions, and
 * how takeRecording hands over a file and deletes it. The tests use real files under the fixture's
 * profile folder and check them through the file system or WaveFile. Expected sizes come from
 * 16-bit mono samples, two bytes each, after the header. The umask and the XDG variables changed
 * here belong to the whole process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/RecordingFile.h"
#include "Voice/WaveFile.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using testing::AppTest;

class RecordingFileTest : public AppTest {
 protected:
  fs::path path(const char* name) const { return profile.root() / name; }
};

std::vector<std::int16_t> samples(std::size_t count, std::int16_t value) { return std::vector<std::int16_t>(count, value); }

// No value removes the variable, which is a different case from setting it to an empty string.
void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void writeBytes(const fs::path& path, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(count, 'x');
}

TEST_F(RecordingFileTest, closingFillsInTheSizes) {
  auto file = RecordingFile::create(path("a.wav"));
  file->append(samples(1360, 1000));
  // The opposite sign shows at the end of the file that chunks keep their order and their sign.
  // 1360 and 100 samples make the 1460 expected below.
  file->append(samples(100, -1000));
  file->close();

  const auto wave = testing::WaveFile::read(path("a.wav"));
  ASSERT_TRUE(wave.valid) << wave.problem;
  EXPECT_EQ(wave.format, 1);
  EXPECT_EQ(wave.channels, 1);
  EXPECT_EQ(wave.sampleRate, 16000u);
  // 16000 samples a second times 2 bytes times 1 channel.
  EXPECT_EQ(wave.byteRate, 32000u);
  EXPECT_EQ(wave.bitsPerSample, 16);
  ASSERT_EQ(wave.samples.size(), 1460u);
  EXPECT_EQ(wave.samples.front(), 1000);
  EXPECT_EQ(wave.samples.back(), -1000);
}

TEST_F(RecordingFileTest, theFirstWriteErrorSticksAndLaterChunksAreDropped) {
  const fs::path target = path("b.wav");
  // Opened by hand because the test needs the descriptor number to swap the file behind it.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  RecordingFile file(fd);
  file.append(samples(10, 1));

  // The same descriptor number turns read-only for one chunk, then writable again.
  const int readOnly = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  // A fresh descriptor starts at offset 0, where a wrongly written third chunk would overwrite old
  // bytes and leave the size unchanged. O_APPEND makes such a chunk show up as growth.
  const int writable = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // dup2 keeps the number that RecordingFile holds but makes it refer to the read-only opening, so
  // the next write fails with EBADF.
  ASSERT_GE(::dup2(readOnly, fd), 0);
  file.append(samples(10, 2));
  ASSERT_GE(::dup2(writable, fd), 0);
  file.append(samples(10, 3));
  ::close(readOnly);
  ::close(writable);

  // Only the first ten samples, 20 bytes, are there: the second chunk failed and the third was
  // dropped although the descriptor could be written again.
  EXPECT_EQ(fs::file_size(target), RecordingFile::headerSize + 20);
  try {
    file.close();
    FAIL() << "close() hid the write error";
  } catch (const MacAudioSystemError& error) {
    EXPECT_STREQ(error.what(), "Couldn’t write the recording: Bad file descriptor.");
  }
  // Reporting the error does not clear it, so a second close throws as well.
  EXPECT_THROW(file.close(), MacAudioSystemError);
}

TEST_F(RecordingFileTest, aClosedFileTakesNothing) {
  auto file = RecordingFile::create(path("c.wav"));
  file->append(samples(10, 1));
  file->close();
  file->append(samples(10, 2));
  // Without an earlier write error a repeated close is quiet.
  EXPECT_NO_THROW(file->close());
  EXPECT_EQ(fs::file_size(path("c.wav")), RecordingFile::headerSize + 20);
}

TEST_F(RecordingFileTest, isPrivateNewAndNeverThroughALink) {
  // With this mask a file created with the usual 0666 would end up readable by everyone as 0644,
  // so the 0600 below has to come from create() itself.
  const mode_t old = ::umask(022);
  auto file = RecordingFile::create(path("d.wav"));
  ::umask(old);
  EXPECT_EQ(fs::status(path("d.wav")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_THROW(RecordingFile::create(path("d.wav")), MacAudioSystemError);
  // The link's target does not exist, so following the link would create elsewhere.wav; the last
  // check shows that it did not.
  fs::create_symlink(path("elsewhere.wav"), path("e.wav"));
  EXPECT_THROW(RecordingFile::create(path("e.wav")), MacAudioSystemError);
  EXPECT_FALSE(fs::exists(path("elsewhere.wav")));
}

TEST_F(RecordingFileTest, directoryIsOwnerOnlyAndFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> cache;
    fs::path expected;
  };
  const fs::path root = profile.root();
  // The runtime directory wins when both are set, then the cache directory. A relative runtime
  // path is ignored, and with no cache variable the result falls back to .cache in the profile's
  // home. Only the cache paths get the extra "recordings" level.
  const Case cases[] = {
      {(root / "run").string(), (root / "cache").string(), root / "run/talvo"},
      {std::nullopt, (root / "cache").string(), root / "cache/talvo/recordings"},
      {"relative/run", std::nullopt, root / "home/.cache/talvo/recordings"},
  };
  for (const Case& c : cases) {
    setOrUnset("XDG_RUNTIME_DIR", c.runtime);
    setOrUnset("XDG_CACHE_HOME", c.cache);
    // Under 022 a plainly created directory would be 0755, so owner-only access must be asked for
    // by the code under test.
    const mode_t old = ::umask(022);
    const std::string directory = recordingDirectory();
    ::umask(old);
    EXPECT_EQ(fs::path(directory), c.expected);
    EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all) << directory;
  }
}

TEST_F(RecordingFileTest, aLinkedOrSharedDirectoryIsRefusedOrTightened) {
  const fs::path runtime = profile.root() / "linked";
  fs::create_directories(runtime);
  fs::create_directories(profile.root() / "target");
  // The link leads to a real directory, so a check that follows links would accept it.
  fs::create_directory_symlink(profile.root() / "target", runtime / "talvo");
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_THROW(recordingDirectory(), MacAudioSystemError);

  const fs::path shared = profile.root() / "shared";
  fs::create_directories(shared / "talvo");
  // A real directory open to everyone is kept and narrowed to 0700, where the link above is
  // refused.
  fs::permissions(shared / "talvo", fs::perms::all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  EXPECT_EQ(recordingDirectory(), (shared / "talvo").string());
  EXPECT_EQ(fs::status(shared / "talvo").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RecordingFileTest, takingARecordingNeedsMoreThan128BytesAndAlwaysDeletesIt) {
  // 128 and 129 bytes sit on either side of the limit. The refused file must be gone too, so
  // deletion cannot depend on success.
  writeBytes(path("128.wav"), 128);
  try {
    takeRecording(path("128.wav"));
    FAIL() << "128 bytes were accepted";
  } catch (const MacAudioError& error) {
    EXPECT_EQ(error.kind(), MacAudioError::Kind::emptyRecording);
  }
  EXPECT_FALSE(fs::exists(path("128.wav")));

  // The content is just the letter x, so acceptance here rests on size and not on a valid WAVE
  // header.
  writeBytes(path("129.wav"), 129);
  EXPECT_EQ(takeRecording(path("129.wav")).size(), 129);
  EXPECT_FALSE(fs::exists(path("129.wav")));

  // A file that is not there counts as a system error, not as an empty recording.
  EXPECT_THROW(takeRecording(path("missing.wav")), MacAudioSystemError);
}

}  // namespace
}  // namespace talvo::mac
