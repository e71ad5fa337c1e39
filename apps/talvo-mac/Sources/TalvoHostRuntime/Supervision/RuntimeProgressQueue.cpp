#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

namespace talvo::runtime {
namespace {

namespace strict = platform::strict;
using Entry = RuntimeProgressQueueEntry;

/// Held only to read, change and replace the file.
constexpr std::chrono::seconds queueLockWait{1};
/// Ids run from 1 and stay exact in any JSON reader; a file past that is not ours.
constexpr std::int64_t lastQueueID = std::int64_t{1} << 53;

std::string inQueueDirectory(const std::string& directory, std::string_view name) {
  return (std::filesystem::path(directory) / name).string();
}

std::vector<Entry> decodeQueue(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "progress queue");
  std::vector<Entry> queued;
  for (const platform::Json& item : strict::requiredArray(object, "events")) {
    const platform::Json& fields = strict::object(item, "queued event");
    Entry entry;
    entry.id = strict::requiredInt(fields, "id");
    entry.connectionFile = strict::requiredString(fields, "connection");
    entry.event = strict::requiredObject(fields, "event");
    if (entry.id < 1 || entry.id >= lastQueueID) throw platform::JsonError("A queued event has no valid id.");
    // Ids only grow: a poster removes the one it posted by its id.
    if (!queued.empty() && entry.id <= queued.back().id) throw platform::JsonError("Queued events are out of order.");
    queued.push_back(std::move(entry));
  }
  return queued;
}

platform::Json encodeEntry(const Entry& entry) {
  return {{"id", entry.id}, {"connection", entry.connectionFile}, {"event", entry.event}};
}

void storeQueue(const std::string& directory, const std::vector<Entry>& queued) {
  const std::string path = inQueueDirectory(directory, RuntimeProgressQueue::fileName);
  if (queued.empty()) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) throw std::system_error(error, "Cannot remove " + path);
    return;
  }
  platform::Json events = platform::Json::array();
  for (const Entry& entry : queued) events.push_back(encodeEntry(entry));
  RuntimeFiles::writeJson({{"events", std::move(events)}}, path);
}

/// Drops the oldest events past the bounds; the newest always stays.
void trimQueue(std::vector<Entry>& queued) {
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const Entry& entry : queued) total += sizes.emplace_back(platform::dumpJson(encodeEntry(entry)).size() + 1);
  std::size_t first = 0;
  while (queued.size() - first > 1 &&
         (queued.size() - first > RuntimeProgressQueue::capacity || total > RuntimeProgressQueue::byteLimit))
    total -= sizes[first++];
  queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(first));
}

/// The posts of `batch`, whose events share one connection file. Throws
/// when that file cannot be read.
std::vector<HTTPRequest> postRequests(const std::vector<Entry>& batch) {
  // Read for each round: a new sign-in meanwhile changes the headers.
  const auto connection = RuntimeFiles::read<RuntimeConnection>(batch.front().connectionFile);
  std::vector<HTTPRequest> requests;
  for (const Entry& entry : batch) requests.push_back(RuntimeProgress::postRequest(entry.event, connection));
  return requests;
}

/// What the failure of an exchange means for the first event it left unanswered.
enum class Unanswered { received, givenUp, tryAgain };

Unanswered unanswered(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeRequestError&) {
    // Never sent, and it would fail the same way every time.
    return Unanswered::givenUp;
  } catch (const RuntimeTransportError& error) {
    // A status came before the reply went wrong: the backend has the event,
    // and posting it again would get the same reply for ever.
    if (error.answeredStatus() != 0) return Unanswered::received;
    // No connection, a time-out, a cut: it may never have arrived.
    return Unanswered::tryAgain;
  } catch (...) {
    return Unanswered::tryAgain;
  }
}

}  // namespace

std::vector<RuntimeProgressQueueEntry> RuntimeProgressQueue::entries(const std::string& contextDirectory) {
  try {
    return decodeQueue(RuntimeFiles::readJson(inQueueDirectory(contextDirectory, fileName)));
  } catch (const std::exception&) {
    return {};
  }
}

void RuntimeProgressQueue::append(const std::string& contextDirectory, const std::vector<Arrival>& arrivals,
                                  platform::Clock& clock) {
  if (arrivals.empty()) return;
  const RuntimeLock lock(inQueueDirectory(contextDirectory, RuntimeLockFile::progressQueue), queueLockWait, clock);
  std::vector<Entry> queued = entries(contextDirectory);
  std::int64_t id = queued.empty() ? 0 : queued.back().id;
  for (const Arrival& arrival : arrivals) queued.push_back({++id, arrival.connectionFile, arrival.event});
  trimQueue(queued);
  storeQueue(contextDirectory, queued);
}

void RuntimeProgressQueue::append(const std::string& contextDirectory, const platform::Json& event,
                                  const std::string& connectionFile, platform::Clock& clock) {
  append(contextDirectory, {{event, connectionFile}}, clock);
}

RuntimeProgressPoster::RuntimeProgressPoster(std::string contextDirectory, std::unique_ptr<RuntimeLock> lock)
    : directory_(std::move(contextDirectory)), lock_(std::move(lock)) {
  struct stat locked {};
  if (::fstat(lock_->descriptor(), &locked) == 0) {
    lockDevice_ = locked.st_dev;
    lockInode_ = locked.st_ino;
  }
}
RuntimeProgressPoster::RuntimeProgressPoster(RuntimeProgressPoster&&) noexcept = default;
RuntimeProgressPoster& RuntimeProgressPoster::operator=(RuntimeProgressPoster&&) noexcept = default;
RuntimeProgressPoster::~RuntimeProgressPoster() = default;

std::optional<RuntimeProgressPoster> RuntimeProgressPoster::take(const std::string& contextDirectory) {
  try {
    auto lock = std::make_unique<RuntimeLock>(inQueueDirectory(contextDirectory, RuntimeLockFile::progressPoster));
    return RuntimeProgressPoster(contextDirectory, std::move(lock));
  } catch (const RuntimeFailure&) {
    return std::nullopt;
  }
}

std::optional<RuntimeProgressPoster> RuntimeProgressPoster::await(const std::string& contextDirectory,
                                                                  std::chrono::milliseconds wait,
                                                                  platform::Clock& clock) {
  try {
    auto lock = std::make_unique<RuntimeLock>(inQueueDirectory(contextDirectory, RuntimeLockFile::progressPoster),
                                              wait, clock);
    return RuntimeProgressPoster(contextDirectory, std::move(lock));
  } catch (const RuntimeFailure&) {
    return std::nullopt;
  }
}

bool RuntimeProgressPoster::stillOwnsContext() const {
  struct stat named {};
  return ::stat(inQueueDirectory(directory_, RuntimeLockFile::progressPoster).c_str(), &named) == 0 &&
         named.st_ino == lockInode_ && named.st_dev == lockDevice_ && lockInode_ != 0;
}

void RuntimeProgressPoster::drain(const HTTPSend& send, platform::Clock& clock,
                                  std::optional<std::chrono::milliseconds> window) {
  const auto session = HTTPSession::of(send);
  drain(*session, clock, window);
}

void RuntimeProgressPoster::drain(HTTPSession& session, platform::Clock& clock,
                                  std::optional<std::chrono::milliseconds> window, std::chrono::milliseconds linger) {
  const auto started = clock.monotonicNow();
  const auto elapsed = [&] { return clock.monotonicNow() - started; };
  // Answered or given up: removed from the queue in the next round.
  std::vector<std::int64_t> done;
  // Tries in a row that got no answer, and when the first of them failed.
  int failedTries = 0;
  std::optional<platform::MonotonicPoint> failingSince;
  const auto answered = [&] {
    failedTries = 0;
    failingSince.reset();
  };
  bool leaving = false;
  // Since when the queue was found empty, while the poster lingers.
  std::optional<platform::MonotonicPoint> idleSince;
  // Counts a try that got no answer and waits before the next; false when
  // the poster should leave instead.
  const auto backOff = [&] {
    ++failedTries;
    if (!failingSince) failingSince = clock.monotonicNow();
    const auto wait = std::min(firstBackOff * (1 << std::min(failedTries - 1, 8)), longestBackOff);
    if (clock.monotonicNow() - *failingSince + wait >= retryLimit) return false;
    if (window && elapsed() + wait >= *window) return false;
    return clock.sleepFor(wait);
  };
  for (;;) {
    std::vector<Entry> batch;
    bool lingering = false;
    try {
      const RuntimeLock queueLock(inQueueDirectory(directory_, RuntimeLockFile::progressQueue), queueLockWait, clock);
      std::vector<Entry> queued = RuntimeProgressQueue::entries(directory_);
      if (!stillOwnsContext()) {
        lock_.reset();
        return;
      }
      if (!done.empty()) {
        // Gone already when a full queue dropped them while their posts ran.
        const auto before = queued.size();
        std::erase_if(queued, [&](const Entry& entry) {
          return std::find(done.begin(), done.end(), entry.id) != done.end();
        });
        if (queued.size() != before) storeQueue(directory_, queued);
        done.clear();
      }
      const bool ending = leaving || (window && elapsed() >= *window);
      if (queued.empty() && !ending) {
        if (!idleSince) idleSince = clock.monotonicNow();
        lingering = clock.monotonicNow() - *idleSince < linger;
      }
      if ((queued.empty() && !lingering) || ending) {
        // Let go while the queue is still locked: whoever queues next finds
        // the poster's lock free and starts a poster of its own.
        lock_.reset();
        return;
      }
      if (!queued.empty()) {
        idleSince.reset();
        // Events of one connection file go together, as one batch of requests.
        const std::string connectionFile = queued.front().connectionFile;
        for (Entry& entry : queued) {
          if (batch.size() == batchLimit || entry.connectionFile != connectionFile) break;
          batch.push_back(std::move(entry));
        }
      }
    } catch (const std::exception&) {
      // The queue could not be read or rewritten this round (its lock held
      // too long, a full disk): tried again like a post that got no answer,
      // unless the context has gone with its directory.
      if (!stillOwnsContext() || !backOff()) {
        lock_.reset();
        return;
      }
      continue;
    }

    if (lingering) {
      // The next hook's event is seen by its file: an empty queue has none.
      const std::string file = inQueueDirectory(directory_, RuntimeProgressQueue::fileName);
      std::error_code ignored;
      do {
        clock.sleepFor(lingerPoll);
      } while (clock.monotonicNow() - *idleSince < linger && !std::filesystem::exists(file, ignored));
      continue;
    }
    std::vector<HTTPRequest> requests;
    try {
      requests = postRequests(batch);
    } catch (const std::exception&) {
      // Their connection file is gone: these events can never be posted.
      for (const Entry& entry : batch) done.push_back(entry.id);
      continue;
    }
    const HTTPExchange exchange = session.exchange(requests);
    for (std::size_t index = 0; index < exchange.answers.size(); ++index) done.push_back(batch[index].id);
    if (!exchange.answers.empty()) answered();
    if (!exchange.failure || exchange.answers.size() >= batch.size()) continue;
    // Every event after the last answer is posted again, in order.
    const Unanswered first = unanswered(exchange.failure);
    if (first != Unanswered::tryAgain) {
      if (first == Unanswered::received) answered();
      done.push_back(batch[exchange.answers.size()].id);
      continue;
    }
    // A connection that broke after some answers is opened again at once.
    if (!exchange.answers.empty()) continue;
    leaving = !backOff();
  }
}

}  // namespace talvo::runtime
