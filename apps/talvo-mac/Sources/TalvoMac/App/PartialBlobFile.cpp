#include "TalvoMac/App/PartialBlobFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QCoreApplication>
#include <QThreadPool>

#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::mac {

namespace {

[[noreturn]] void throwPartialFileError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeAllBytes(int fd, QByteArrayView bytes) {
  const char* data = bytes.data();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, static_cast<std::size_t>(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    data += written;
    left -= written;
  }
}

// Never deleted, so quitting never waits for a disk that hangs.
QThreadPool& blobWriters() {
  static auto* pool = [] {
    auto* made = new QThreadPool;
    made->setMaxThreadCount(2);
    return made;
  }();
  return *pool;
}

// A partial file is created and locked in one step as far as the sweep in
// this process can tell.
std::mutex& partialFilesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Every file being written, for the quit; never destroyed, as a job left behind may still use it.
struct UnfinishedFiles {
  std::mutex mutex;
  std::set<const std::filesystem::path*> paths;
};

UnfinishedFiles& unfinishedFiles() {
  static auto* files = new UnfinishedFiles;
  return *files;
}

void abandonAtQuit() {
  static const bool watching = [] {
    if (auto* app = QCoreApplication::instance()) {
      // Connected after the runtime worker's shutdown, which made the first file: a commit
      // that ends within the worker's grace keeps its file.
      QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { PartialBlobFile::abandonUnfinished(); });
    }
    return true;
  }();
  (void)watching;
}

bool isPartialName(const std::string& name) { return name.size() > 5 && name[0] == '.' && name.ends_with(".tmp"); }

}  // namespace

std::shared_ptr<PartialBlobFile> PartialBlobFile::create(std::string target, WriteAll writeAll,
                                                         std::size_t maxQueuedBytes) {
  abandonAtQuit();
  return std::shared_ptr<PartialBlobFile>(
      new PartialBlobFile(std::move(target), writeAll ? std::move(writeAll) : WriteAll(writeAllBytes), maxQueuedBytes));
}

PartialBlobFile::PartialBlobFile(std::string target, WriteAll writeAll, std::size_t maxQueuedBytes)
    : target_(std::move(target)), writeAll_(std::move(writeAll)), maxQueuedBytes_(maxQueuedBytes) {
  const std::lock_guard lock(partialFilesMutex());
  const std::filesystem::path folder = std::filesystem::path(target_).parent_path();
  const std::string name = std::filesystem::path(target_).filename().string();
  // Another instance's sweep may take the file between its creation and its
  // lock; a file that lost its name that way is given up for a new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = folder / ("." + name + "." + platform::makeUuid() + ".tmp");
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throwPartialFileError("Cannot write " + target_);
    // Held while the download runs: a sweep leaves a locked file alone, and the
    // lock goes with the process however it ends. Waits out a sweep holding it
    // for the moment it takes to remove it.
    int locked = 0;
    do {
      locked = ::flock(fd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat status {};
    if (locked == 0 && ::fstat(fd_, &status) == 0 && status.st_nlink > 0) {
      const std::lock_guard listed(unfinishedFiles().mutex);
      unfinishedFiles().paths.insert(&temporary_);
      return;
    }
    const int lost = errno;
    ::close(std::exchange(fd_, -1));
    if (locked != 0) {
      ::unlink(temporary_.c_str());
      errno = lost;
      throwPartialFileError("Cannot write " + target_);
    }
  }
  errno = EBUSY;
  throwPartialFileError("Cannot write " + target_);
}

PartialBlobFile::~PartialBlobFile() {
  {
    const std::lock_guard listed(unfinishedFiles().mutex);
    unfinishedFiles().paths.erase(&temporary_);
  }
  discard();
  if (fd_ >= 0) ::close(fd_);
}

QFuture<void> PartialBlobFile::append(QByteArrayView chunk) {
  const std::lock_guard lock(mutex_);
  if (removed_ || failure_) return QtFuture::makeReadyFuture();
  queue_.emplace_back(chunk.data(), chunk.size());
  queuedBytes_ += static_cast<std::size_t>(chunk.size());
  if (!draining_) {
    draining_ = true;
    blobWriters().start([self = shared_from_this()] { self->drain(); });
  }
  // Memory stays bounded when the disk is slower than the network: the
  // caller pauses until the writer catches up.
  if (queuedBytes_ <= maxQueuedBytes_) return QtFuture::makeReadyFuture();
  if (!room_) {
    room_.emplace();
    room_->start();
  }
  return room_->future();
}

void PartialBlobFile::giveRoom(bool always) {
  if (!room_ || (!always && queuedBytes_ > maxQueuedBytes_)) return;
  room_->finish();
  room_.reset();
}

void PartialBlobFile::drain() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty() && !removed_ && !failure_) {
    QByteArray piece = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::exception_ptr failed;
    try {
      hash_.addData(piece);
      writeAll_(fd_, piece);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    queuedBytes_ -= static_cast<std::size_t>(piece.size());
    if (failed) failure_ = failed;
    giveRoom(false);
    changed_.notify_all();
  }
  queue_.clear();
  queuedBytes_ = 0;
  draining_ = false;
  giveRoom(true);
  changed_.notify_all();
}

void PartialBlobFile::discard() {
  const std::lock_guard lock(mutex_);
  queue_.clear();
  queuedBytes_ = 0;
  giveRoom(true);
  changed_.notify_all();
  if (!committed_ && !std::exchange(removed_, true)) ::unlink(temporary_.c_str());
}

void PartialBlobFile::commit(const std::string& sha256) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !draining_; });
  if (failure_) {
    try {
      std::rethrow_exception(failure_);
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), "Cannot write " + target_);
    }
  }
  if (removed_) throw std::runtime_error("The attachment download was abandoned.");
  if (hash_.result().toHex().toStdString() != sha256) {
    throw kit::TalvoBlobDigestMismatchError(kit::TalvoBlobDigestMismatchError::attachment);
  }
  if (::fsync(fd_) != 0) throwPartialFileError("Cannot write " + target_);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) throwPartialFileError("Cannot write " + target_);
  committed_ = true;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throwPartialFileError("Cannot write " + target_);
  const int folder = ::open(temporary_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void PartialBlobFile::abandonUnfinished() {
  const std::lock_guard listed(unfinishedFiles().mutex);
  // Not under each file's own lock, which a commit holds while the disk syncs: a file
  // already in place is no longer at its temporary path.
  for (const std::filesystem::path* path : unfinishedFiles().paths) ::unlink(path->c_str());
}

void PartialBlobFile::removeLeftovers(const std::filesystem::path& folder) {
  const std::lock_guard lock(partialFilesMutex());
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path path = it->path();
    if (!isPartialName(path.filename().string())) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Locked: a download still writes it, here or in another instance.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace talvo::mac
