// A download's partial file: pieces written off the calling thread and in
// order, the commit waiting for them, and what a failed write leaves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCryptographicHash>
#include <QTimer>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoMac/App/PartialBlobFile.h"
#include "TalvoMac/Platform/ApplicationQuit.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;

std::string sha256Of(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A disk that takes each write only when the test lets it: a slow or network home folder.
struct HeldDisk {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  std::vector<std::thread::id> writers;

  PartialBlobFile::WriteAll writer(bool fail = false) {
    return [this, fail](int fd, QByteArrayView bytes) {
      std::unique_lock lock(mutex);
      writers.push_back(std::this_thread::get_id());
      ++waiting;
      changed.notify_all();
      // Bounded, so that a caller held in here fails the test instead of hanging it.
      changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
      --waiting;
      if (fail) throw std::system_error(ENOSPC, std::generic_category(), "write");
      if (::write(fd, bytes.data(), static_cast<std::size_t>(bytes.size())) != bytes.size()) {
        throw std::runtime_error("short write");
      }
    };
  }
  bool someoneWaits() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return waiting > 0; });
  }
  void letThrough() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class PartialBlobFileTest : public testing::AppTest {
 protected:
  fs::path target() const { return profile.cacheHome() / "blob.mp4"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(profile.cacheHome())) names.push_back(item.path().filename().string());
    return names;
  }
  void SetUp() override { fs::create_directories(profile.cacheHome()); }
};

TEST_F(PartialBlobFileTest, PiecesAreWrittenOffTheCallersThreadInTheirOrder) {
  HeldDisk disk;
  const auto partial = PartialBlobFile::create(target().string(), disk.writer());
  std::string all;
  for (int i = 0; i < 50; ++i) {
    const std::string piece = "piece " + std::to_string(i) + ";";
    all += piece;
    // Returns while the disk holds the first write.
    partial->append(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
  }
  ASSERT_TRUE(disk.someoneWaits());
  EXPECT_FALSE(fs::exists(target()));

  disk.letThrough();
  partial->commit(sha256Of(all));
  EXPECT_EQ(contentsOf(target()), all);
  EXPECT_EQ(files(), (std::vector<std::string>{"blob.mp4"}));
  for (const std::thread::id writer : disk.writers) EXPECT_NE(writer, std::this_thread::get_id());
}

TEST_F(PartialBlobFileTest, AFullQueueAsksForAPauseInsteadOfWaitingForTheDisk) {
  HeldDisk disk;
  // A piece counts as queued until the disk has taken it.
  const std::size_t limit = 100;
  const auto partial = PartialBlobFile::create(target().string(), disk.writer(), limit);
  const std::string piece(40, 'x');
  const QByteArrayView bytes(piece.data(), static_cast<qsizetype>(piece.size()));
  // The disk holds the first write; the second piece is queued within the limit.
  EXPECT_TRUE(partial->append(bytes).isFinished());
  ASSERT_TRUE(disk.someoneWaits());
  EXPECT_TRUE(partial->append(bytes).isFinished());
  // Over the limit: the call returns at once with a pause, which ends once the disk catches up.
  const QFuture<void> pause = partial->append(bytes);
  EXPECT_FALSE(pause.isFinished());
  disk.letThrough();
  EXPECT_TRUE(kit::testing::waitUntil([&] { return pause.isFinished(); }));
  partial->commit(sha256Of(piece + piece + piece));
  EXPECT_EQ(contentsOf(target()), piece + piece + piece);

  // A discard ends a pause as well: nothing more will be written.
  HeldDisk held;
  const auto dropped = PartialBlobFile::create((profile.cacheHome() / "other.mp4").string(), held.writer(), limit);
  dropped->append(bytes);
  ASSERT_TRUE(held.someoneWaits());
  dropped->append(bytes);
  const QFuture<void> waiting = dropped->append(bytes);
  EXPECT_FALSE(waiting.isFinished());
  dropped->discard();
  EXPECT_TRUE(waiting.isFinished());
  held.letThrough();
  EXPECT_THROW(dropped->commit(sha256Of(piece)), std::runtime_error);
}

TEST_F(PartialBlobFileTest, AFailedWriteFailsTheCommitAndLeavesNothing) {
  HeldDisk disk;
  disk.letThrough();
  const auto partial = PartialBlobFile::create(target().string(), disk.writer(true));
  const std::string piece = "bytes";
  partial->append(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
  try {
    partial->commit(sha256Of(piece));
    ADD_FAILURE() << "committed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    EXPECT_NE(std::string(error.what()).find("Cannot write " + target().string()), std::string::npos);
  }
  partial->discard();
  EXPECT_TRUE(files().empty());
}

TEST_F(PartialBlobFileTest, ADiscardWhileTheDiskIsHeldRemovesTheFileAtOnce) {
  HeldDisk disk;
  const auto partial = PartialBlobFile::create(target().string(), disk.writer());
  const std::string piece = "bytes";
  partial->append(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
  ASSERT_TRUE(disk.someoneWaits());
  partial->discard();
  EXPECT_TRUE(files().empty());
  disk.letThrough();
  EXPECT_THROW(partial->commit(sha256Of(piece)), std::runtime_error);
  EXPECT_TRUE(files().empty());
}

TEST_F(PartialBlobFileTest, TheQuitRemovesEveryUnfinishedFileBeforeTheProcessEndsWithoutDestructors) {
  // Its own process: the quit ends the application for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto quitAndEndAtOnce = [this] {
    const std::string piece = "bytes";
    // A download still arriving, held by work that never resumes.
    auto* arriving = new std::shared_ptr<PartialBlobFile>(
        PartialBlobFile::create((profile.cacheHome() / "arriving.png").string()));
    (*arriving)->append(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
    // A commit waiting on a slow disk, on a job left behind.
    HeldDisk disk;
    const auto committing = PartialBlobFile::create(target().string(), disk.writer());
    committing->append(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
    if (!disk.someoneWaits()) std::_Exit(2);
    std::thread([committing, digest = sha256Of(piece)] {
      try {
        committing->commit(digest);
      } catch (...) {
      }
    }).detach();
    QTimer::singleShot(0, [] { quitApplication(); });
    QApplication::exec();
    // The quick exit: no destructor runs from here on.
    std::_Exit(files().empty() ? 0 : 1);
  };
  EXPECT_EXIT(quitAndEndAtOnce(), ::testing::ExitedWithCode(0), "");
}

// Another instance sweeping the same folder over and over, as each one does at
// its first download: it must never take a file this one has just created.
TEST_F(PartialBlobFileTest, AnotherInstancesSweepNeverTakesAFileJustCreated) {
  const fs::path folder = profile.cacheHome();
  const pid_t sweeper = ::fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    for (;;) PartialBlobFile::removeLeftovers(folder);
  }
  int lost = 0;
  for (int i = 0; i < 5000 && lost == 0; ++i) {
    const auto partial = PartialBlobFile::create(target().string());
    if (!fs::exists(partial->temporaryPath())) ++lost;
    partial->discard();
  }
  ::kill(sweeper, SIGKILL);
  ::waitpid(sweeper, nullptr, 0);
  EXPECT_EQ(lost, 0) << "a sweep removed a partial file between its creation and its lock";
}

}  // namespace
}  // namespace talvo::mac
