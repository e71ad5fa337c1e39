#pragma once
// A blob being written beside its place in the attachment cache: owner-only
// from the first byte, hashed as it grows, removed unless committed. Pieces
// arrive on the GUI thread and are written on a thread of their own, in order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFuture>
#include <QPromise>

namespace talvo::mac {

class PartialBlobFile : public std::enable_shared_from_this<PartialBlobFile> {
 public:
  /// Writes all of `bytes` to the descriptor or throws.
  using WriteAll = std::function<void(int fd, QByteArrayView bytes)>;

  /// How much may wait for the disk before append() asks for a pause.
  static constexpr std::size_t defaultMaxQueuedBytes = 16 * 1024 * 1024;

  /// Creates the file beside `target`; throws std::system_error. Blocking:
  /// call it off the GUI thread. `writeAll` defaults to write(2).
  static std::shared_ptr<PartialBlobFile> create(std::string target, WriteAll writeAll = {},
                                                 std::size_t maxQueuedBytes = defaultMaxQueuedBytes);
  ~PartialBlobFile();
  PartialBlobFile(const PartialBlobFile&) = delete;
  PartialBlobFile& operator=(const PartialBlobFile&) = delete;

  /// Queues the piece and returns at once, never waiting for the disk. The
  /// answer finishes once no more than the queue's limit is unwritten: the
  /// caller sends no more pieces before. Ignored after a failure or discard().
  QFuture<void> append(QByteArrayView chunk);

  /// Removes the file now, uncommitted: a failed download must leave nothing
  /// behind by the time it is reported, whoever still holds this object.
  void discard();

  /// Waits for every queued piece, then puts the file in place when its bytes
  /// are the digest's. Throws the first write failure. Blocking.
  void commit(const std::string& sha256);

  /// Where the pieces go until the commit.
  const std::filesystem::path& temporaryPath() const { return temporary_; }

  /// Removes the partial files in `folder` that no running download holds:
  /// what a crash or a kill left behind. Blocking.
  static void removeLeftovers(const std::filesystem::path& folder);

  /// Removes the file of every download not yet in place, a commit still
  /// running included: the app's quit does, since the process may then end
  /// without destructors while a job still holds one. A commit it overtakes fails.
  static void abandonUnfinished();

 private:
  PartialBlobFile(std::string target, WriteAll writeAll, std::size_t maxQueuedBytes);
  void drain();
  /// With the mutex held: keeps the promise once the queue is back under its limit.
  void giveRoom(bool always);

  std::string target_;
  std::filesystem::path temporary_;
  WriteAll writeAll_;
  std::size_t maxQueuedBytes_;
  int fd_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<QByteArray> queue_;
  std::size_t queuedBytes_ = 0;
  bool draining_ = false;
  // Promised to the caller while the queue is over its limit.
  std::optional<QPromise<void>> room_;
  bool committed_ = false;
  bool removed_ = false;
  std::exception_ptr failure_;
  // Touched only by the one thread draining at a time, and by commit() once drained.
  QCryptographicHash hash_{QCryptographicHash::Sha256};
};

}  // namespace talvo::mac
