/*
 * Turns recorded bytes into a queue of numbered chunks and drains it with a single coroutine.
 * append and endPart fill a buffer per part and cut it under lock_, then call pump, which starts
 * run unless one is already active. run first creates the stream, then sends the front chunk and
 * takes it off the queue once delivered. A failure leads to a wait or sets broken_, after which
 * nothing more is queued or sent except deletes. manifest polls this same state, so call it after
 * endPart for the parts it names.
 */
#include "TalvoKit/Voice/TakeStreamUploader.h"

#include <algorithm>
#include <numeric>

#include "TalvoKit/Voice/VoiceTurn.h"

namespace talvo::kit {

namespace {

// These statuses give the stream up at the first answer; other error statuses, such as 409 or 500,
// are retried.
bool isFatalStatus(std::int64_t status) {
  return status == 401 || status == 403 || status == 404 || status == 413 || status == 422;
}

/// 1 s after the first failure, 2 s after the second, 4 s after every later one.
std::chrono::milliseconds backOff(int failures) {
  // One failure gives (1 << 1) * 500 = 1000 ms; from the third on it stays at (1 << 3) * 500 =
  // 4000 ms. With maxFailures at 13 there are at most 12 waits in a row, 1 + 2 + 10 * 4 = 43 s in
  // total.
  const int exponent = std::min(failures, 3);
  return std::chrono::milliseconds(std::min(1 << exponent, 8) * 500);
}

constexpr std::chrono::milliseconds kManifestPoll{50};

const platform::Logger& uploadLog() {
  static const platform::Logger logger("io.talvo", "TakeStreamUploader");
  return logger;
}

}  // namespace

std::shared_ptr<TakeStreamUploader> TakeStreamUploader::make(QUuid streamID, QUrl baseURL,
                                                             QNetworkAccessManager* session, Authorize authorize,
                                                             std::shared_ptr<AsyncClock> clock) {
  if (!clock) clock = AsyncClock::system();
  std::shared_ptr<TakeStreamUploader> uploader(
      new TakeStreamUploader(streamID, std::move(baseURL), session, std::move(authorize), std::move(clock)));
  // pump calls shared_from_this, which needs an owning shared_ptr, so this can't move into the
  // constructor.
  uploader->pump();
  return uploader;
}

TakeStreamUploader::TakeStreamUploader(QUuid streamID, QUrl baseURL, QNetworkAccessManager* session,
                                       Authorize authorize, std::shared_ptr<AsyncClock> clock)
    : streamID_(streamID),
      api_(std::move(baseURL), session, std::move(authorize)),
      clock_(std::move(clock)),
      home_(std::make_unique<QObject>()) {}

std::string TakeStreamUploader::streamPath() const { return "api/v1/turn_streams/" + uuidText(streamID_); }

// Call with lock_ held. Numbers start at 0 in each part, so the count is both the next number and
// how many chunks were cut.
void TakeStreamUploader::cut(const QUuid& part, QByteArray bytes) {
  std::int64_t& count = counts_[part];
  const std::int64_t seq = count;
  count = seq + 1;
  queue_.push_back({part, seq, std::move(bytes)});
}

void TakeStreamUploader::appendLocked(QByteArrayView bytes, const QUuid& part) {
  if (bytes.isEmpty() || broken_ || ended_.contains(part)) return;
  QByteArray& buffer = buffers_[part];
  buffer.append(bytes.data(), bytes.size());
  // An append of 40000 bytes to an empty buffer cuts two chunks and leaves 7232 bytes for the next
  // append or endPart.
  while (buffer.size() >= chunkBytes) {
    cut(part, buffer.left(chunkBytes));
    buffer.remove(0, chunkBytes);
  }
}

void TakeStreamUploader::append(QByteArrayView bytes, const QUuid& part) {
  if (bytes.isEmpty()) return;
  {
    std::lock_guard guard(lock_);
    appendLocked(bytes, part);
  }
  // Outside the guard, because pump takes lock_ itself and std::mutex is not recursive.
  pump();
}

void TakeStreamUploader::endPart(const QUuid& part, QByteArrayView tail) {
  {
    std::lock_guard guard(lock_);
    // The tail and the end mark go in under one lock, so no append from another thread can slip
    // between them.
    appendLocked(tail, part);
    // insert reports false for a part that has already ended, so a second call cuts nothing.
    if (!broken_ && ended_.insert(part).second) {
      auto buffer = buffers_.find(part);
      if (buffer != buffers_.end()) {
        QByteArray rest = std::move(buffer->second);
        buffers_.erase(buffer);
        // A part of exactly 16384 bytes leaves an empty buffer here, and no empty chunk is cut for
        // it.
        if (!rest.isEmpty()) cut(part, std::move(rest));
      }
    }
  }
  pump();
}

void TakeStreamUploader::dropPart(const QUuid& part) {
  bool deleteRemotely = false;
  {
    std::lock_guard guard(lock_);
    std::erase_if(queue_, [&](const Chunk& chunk) { return chunk.part == part; });
    buffers_.erase(part);
    counts_.erase(part);
    // Marking the part ended makes late appends return early; otherwise they would start a new
    // count at 0 under the same id.
    ended_.insert(part);
    deleteRemotely = !broken_;
  }
  if (deleteRemotely) fireAndForget("DELETE", streamPath() + "/parts/" + uuidText(part));
}

void TakeStreamUploader::discard(const std::string& reason) {
  {
    std::lock_guard guard(lock_);
    // A set broken_ ends run at its next look at the state and makes a waiting manifest return
    // none.
    if (!broken_) broken_ = reason;
    queue_.clear();
  }
  fireAndForget("DELETE", streamPath());
}

std::optional<std::string> TakeStreamUploader::brokenReason() const {
  std::lock_guard guard(lock_);
  return broken_;
}

bool TakeStreamUploader::isOpen() const {
  std::lock_guard guard(lock_);
  return opened_;
}

std::string TakeStreamUploader::summary() const {
  std::lock_guard guard(lock_);
  // dropPart erases a part's count, so its chunks leave this sum, while bytes already delivered
  // for it stay in sentBytes_.
  const std::int64_t chunks = std::accumulate(counts_.begin(), counts_.end(), std::int64_t{0},
                                              [](std::int64_t sum, const auto& entry) { return sum + entry.second; });
  return std::to_string(chunks) + " chunks " + std::to_string(sentBytes_ / 1024) + " kB resends " +
         std::to_string(resends_);
}

void TakeStreamUploader::pump() {
  {
    std::lock_guard guard(lock_);
    // An unopened stream needs a run even when the queue is empty, because the run also creates
    // it.
    if (pumping_ || broken_ || (opened_ && queue_.empty())) return;
    pumping_ = true;
  }
  // The loop starts on the next turn of the home thread's event loop.
  detach(
      home_.get(), [self = shared_from_this()] { return self->run(); }, uploadLog());
}

QCoro::Task<void> TakeStreamUploader::run() {
  const auto self = shared_from_this();
  for (;;) {
    bool creating = false;
    std::optional<Chunk> chunk;
    {
      std::lock_guard guard(lock_);
      if (broken_) break;
      if (!opened_) {
        creating = true;
      } else if (!queue_.empty()) {
        chunk = queue_.front();  // stays queued until delivered
      } else {
        break;
      }
    }

    // Plain statements: GCC 12 mishandles co_await inside a conditional expression.
    Result result;
    if (creating) {
      result = co_await send("POST", streamPath(), QByteArrayLiteral(R"({"format":"adts"})"), true);
    } else {
      const std::string path =
          streamPath() + "/parts/" + uuidText(chunk->part) + "/chunks/" + std::to_string(chunk->seq);
      result = co_await send("PUT", path, chunk->data, false);
    }

    std::optional<std::chrono::milliseconds> wait;
    {
      // The lock is taken afresh after the request; holding it across co_await would block append
      // for as long as the request lasts.
      std::lock_guard guard(lock_);
      switch (result.outcome) {
        case Outcome::delivered:
          failures_ = 0;
          if (creating) {
            opened_ = true;
          } else {
            sentBytes_ += chunk->data.size();
            // Matched by part and number rather than popped from the front, since dropPart or
            // discard may have changed the queue during the request.
            std::erase_if(queue_, [&](const Chunk& c) { return c.part == chunk->part && c.seq == chunk->seq; });
          }
          break;
        case Outcome::fatal:
          broken_ = result.reason;
          break;
        case Outcome::retry:
          failures_ += 1;
          if (!creating) resends_ += 1;
          if (failures_ >= maxFailures) {
            broken_ = result.reason;
          } else {
            wait = backOff(failures_);
          }
          break;
      }
    }
    if (wait) co_await clock_->sleep(*wait, home_.get());
  }

  bool again = false;
  {
    std::lock_guard guard(lock_);
    pumping_ = false;
  }
  {
    // Chunks cut between the last choice and now still need a sender.
    std::lock_guard guard(lock_);
    again = !broken_ && !queue_.empty();
  }
  // pump returns at once while pumping_ is set, so the flag has to be cleared before this call.
  if (again) pump();
}

QCoro::Task<TakeStreamUploader::Result> TakeStreamUploader::send(QByteArray method, std::string path,
                                                                 QByteArray body, bool json) {
  // The coroutine works on its own copy of the API and on arguments taken by value, so nothing it
  // needs later hangs on the caller's variables.
  const TalvoAPI api = api_;
  const QByteArray contentType = json ? QByteArrayLiteral("application/json") : QByteArrayLiteral("application/octet-stream");
  try {
    co_await api.request(method, path, TalvoAPI::Options().withBody(body, contentType).withTimeout(requestTimeout));
    co_return Result{Outcome::delivered, {}};
  } catch (const TalvoHTTPError& error) {
    const std::string reason = "http " + std::to_string(error.statusCode());
    co_return Result{isFatalStatus(error.statusCode()) ? Outcome::fatal : Outcome::retry, reason};
  } catch (const TalvoBadURLError& error) {
    // No request can ever be formed for this backend address.
    co_return Result{Outcome::fatal, error.what()};
  } catch (const std::exception& error) {
    co_return Result{Outcome::retry, error.what()};
  }
}

// The result is ignored: a failed delete is not retried and leaves failures_ and broken_ as they
// were.
void TakeStreamUploader::fireAndForget(QByteArray method, std::string path) {
  detach(
      home_.get(),
      [self = shared_from_this(), method = std::move(method), path = std::move(path)] {
        return self->send(method, path, QByteArray(), false);
      },
      uploadLog());
}

TakeStreamUploader::Poll TakeStreamUploader::poll(const std::vector<QUuid>& parts, std::vector<Part>& ready) const {
  std::lock_guard guard(lock_);
  if (broken_ || parts.empty()) return Poll::never;
  for (const QUuid& part : parts) {
    if (!ended_.contains(part)) return Poll::never;
    // An ended part without chunks can gain none any more, so waiting for it would be pointless.
    auto count = counts_.find(part);
    if (count == counts_.end() || count->second < 1) return Poll::never;
  }
  if (!opened_) return Poll::notYet;
  for (const Chunk& chunk : queue_) {
    if (std::find(parts.begin(), parts.end(), chunk.part) != parts.end()) return Poll::notYet;
  }
  ready.clear();
  // Keeps the order of the request. at() finds each count because the loop above checked it under
  // the same lock.
  for (const QUuid& part : parts) ready.push_back({part, counts_.at(part)});
  return Poll::ready;
}

QCoro::Task<std::optional<std::vector<TakeStreamUploader::Part>>> TakeStreamUploader::manifest(
    std::vector<QUuid> parts, std::chrono::milliseconds timeout) {
  const auto self = shared_from_this();
  const AsyncClock::Instant deadline = clock_->monotonicNow() + timeout;
  std::vector<Part> ready;
  for (;;) {
    switch (poll(parts, ready)) {
      case Poll::never:
        co_return std::nullopt;
      case Poll::ready:
        co_return ready;
      case Poll::notYet:
        break;
    }
    // Checked after the poll, so even a zero time-out gets one look and can still return a ready
    // manifest.
    if (clock_->monotonicNow() >= deadline) co_return std::nullopt;
    co_await clock_->sleep(kManifestPoll, home_.get());
  }
}

}  // namespace talvo::kit
