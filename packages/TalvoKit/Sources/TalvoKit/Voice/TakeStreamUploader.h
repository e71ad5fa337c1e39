#pragma once
// Sends one take to the backend while it is still being recorded: parts are
// cut into 16384-byte chunks that go out one at a time, in order, retried
// with back-off; the manifest is ready once every chunk of its parts arrived.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Support/Async.h"

class QNetworkAccessManager;

namespace talvo::kit {

/// Made and driven on the session's thread; append, endPart and dropPart may
/// also be called from other threads. Requests run in tasks that keep the
/// uploader alive until they end.
class TakeStreamUploader : public std::enable_shared_from_this<TakeStreamUploader> {
 public:
  struct Part {
    QUuid id;
    std::int64_t chunks = 0;
    bool operator==(const Part&) const = default;
  };

  static constexpr qsizetype chunkBytes = 16384;
  /// Consecutive retryable failures that give the stream up.
  static constexpr int maxFailures = 13;
  static constexpr std::chrono::seconds requestTimeout{20};

  /// Creates the stream on the backend at once, before any byte is appended.
  /// `authorize` adds the account's headers to every request.
  static std::shared_ptr<TakeStreamUploader> make(QUuid streamID, QUrl baseURL, QNetworkAccessManager* session,
                                                  Authorize authorize, std::shared_ptr<AsyncClock> clock = nullptr);

  const QUuid& streamID() const { return streamID_; }

  /// Ignored once the part has ended or the stream is broken.
  void append(QByteArrayView bytes, const QUuid& part);
  /// Appends the tail, then cuts what is left of the part into a last, shorter chunk.
  void endPart(const QUuid& part, QByteArrayView tail = {});
  /// Forgets the part's chunks and asks the backend to delete it.
  void dropPart(const QUuid& part);
  /// Gives the stream up (keeping an earlier reason) and asks the backend to delete it.
  void discard(const std::string& reason);

  /// The parts with their chunk counts once all their chunks are delivered;
  /// none when that can never happen (broken stream, an empty list, a part
  /// not ended or without chunks) or the time-out passes first.
  QCoro::Task<std::optional<std::vector<Part>>> manifest(std::vector<QUuid> parts, std::chrono::milliseconds timeout);

  std::optional<std::string> brokenReason() const;
  bool isOpen() const;
  /// "<chunks cut> chunks <kB delivered> kB resends <resends>".
  std::string summary() const;

 private:
  struct Chunk {
    QUuid part;
    std::int64_t seq = 0;
    QByteArray data;
  };
  enum class Outcome { delivered, fatal, retry };
  struct Result {
    Outcome outcome = Outcome::retry;
    std::string reason;
  };
  enum class Poll { never, notYet, ready };

  TakeStreamUploader(QUuid streamID, QUrl baseURL, QNetworkAccessManager* session, Authorize authorize,
                     std::shared_ptr<AsyncClock> clock);

  void cut(const QUuid& part, QByteArray bytes);
  void appendLocked(QByteArrayView bytes, const QUuid& part);
  void pump();
  QCoro::Task<void> run();
  QCoro::Task<Result> send(QByteArray method, std::string path, QByteArray body, bool json);
  void fireAndForget(QByteArray method, std::string path);
  Poll poll(const std::vector<QUuid>& parts, std::vector<Part>& ready) const;
  std::string streamPath() const;

  const QUuid streamID_;
  const TalvoAPI api_;
  const std::shared_ptr<AsyncClock> clock_;
  /// The owner of the detached tasks and the context of the sleeps: they run
  /// on the thread that made the uploader.
  const std::unique_ptr<QObject> home_;

  mutable std::mutex lock_;
  bool opened_ = false;
  std::map<QUuid, QByteArray> buffers_;
  std::map<QUuid, std::int64_t> counts_;
  std::set<QUuid> ended_;
  std::deque<Chunk> queue_;
  bool pumping_ = false;
  int failures_ = 0;
  std::optional<std::string> broken_;
  std::int64_t sentBytes_ = 0;
  std::int64_t resends_ = 0;
};

}  // namespace talvo::kit
