#pragma once
// A context's progress events waiting for their post (progress-queue.json in
// the context directory), and the one poster at a time that posts them.
//
// Hooks return before their post is answered, so two posts of one context
// would otherwise race each other to the backend, and the body's whole-second
// "ts" cannot put them back in order. Events are queued in the order they were
// recorded, and whoever holds progress-poster.lock posts them in that order
// over one kept-alive connection. An event stays queued until its post is
// answered: a status line came back (any status, also when the rest of the
// reply could not be read). One whose status never came (no connection, a
// time-out, a cut before it) is posted again, and so is every later one, in
// order; the backend takes a repeated event as harmless, a lost one is not.
// Only an event that can never be posted (its connection file gone, a request
// that cannot be formed) is given up.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TalvoHostRuntime/System/HTTPSession.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoHostRuntime/Supervision/RuntimeHookSpool.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Json.h"

namespace talvo::runtime {

class RuntimeLock;

struct RuntimeProgressQueueEntry {
  std::int64_t id = 0;
  /// The connection file the hook read: the event is posted with what it holds.
  std::string connectionFile;
  platform::Json event;

  bool operator==(const RuntimeProgressQueueEntry&) const = default;
};

namespace RuntimeProgressQueue {

inline constexpr const char* fileName = "progress-queue.json";
/// The most events kept: past either bound the oldest go unposted, so a
/// backend that is down or slow cannot make the file, or a hook's write of
/// it, grow without end. A full hook spool taken in at once, with its
/// holder's own event, fits beside as many still waiting for their post.
inline constexpr std::size_t capacity = 2 * RuntimeHookSpool::capacity + 1;
inline constexpr std::size_t byteLimit = std::size_t{1} << 20;

/// The queued events, oldest first. A file that is missing, too large or not
/// one whole queue (another writer's, or cut short) reads as empty.
std::vector<RuntimeProgressQueueEntry> entries(const std::string& contextDirectory);

/// An event joining the queue, with the connection file to post it with.
struct Arrival {
  platform::Json event;
  std::string connectionFile;
};

/// Appends the events, in their order, in one hold of progress-queue.lock,
/// dropping the oldest past the bounds. Callers hold progress.lock, so the
/// queue keeps the order in which progress.json recorded the events.
void append(const std::string& contextDirectory, const std::vector<Arrival>& arrivals, platform::Clock& clock);
void append(const std::string& contextDirectory, const platform::Json& event, const std::string& connectionFile,
            platform::Clock& clock);

}  // namespace RuntimeProgressQueue

/// The one process posting a context's queue: it holds progress-poster.lock.
class RuntimeProgressPoster {
 public:
  /// Takes the lock without waiting; nothing when another poster holds it.
  /// That one posts everything queued before it lets go: it lets go only in
  /// the same hold of progress-queue.lock in which it found the queue empty.
  static std::optional<RuntimeProgressPoster> take(const std::string& contextDirectory);
  /// Waits up to `wait` for the lock; nothing when it stays held.
  static std::optional<RuntimeProgressPoster> await(const std::string& contextDirectory,
                                                    std::chrono::milliseconds wait, platform::Clock& clock);

  RuntimeProgressPoster(RuntimeProgressPoster&&) noexcept;
  RuntimeProgressPoster& operator=(RuntimeProgressPoster&&) noexcept;
  ~RuntimeProgressPoster();

  /// Posts the queue, oldest first, until it is empty: each round takes the
  /// events waiting then and sends them together through `session`. A post
  /// that got no answer is tried again after a back-off that grows with each
  /// try in a row, up to `longestBackOff`, so an event lands soon after a
  /// backend that was away answers again; once tries have got no answer for
  /// `retryLimit` the rest stays queued for the loops and the next poster.
  /// With `window`, starts no post (and waits for no
  /// back-off) once that much time has passed, and leaves the rest for the
  /// next poster. Stops as soon as the context directory no longer holds
  /// the lock file it locked. The lock is given up on return either way.
  /// With `linger`, a poster that found the queue empty keeps its lock and
  /// its connection that long for the next event (a busy turn's next hook
  /// then finds it at work and starts none), looking every `lingerPoll`.
  void drain(HTTPSession& session, platform::Clock& clock,
             std::optional<std::chrono::milliseconds> window = std::nullopt,
             std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  /// The same through the session that posts as `send` does (HTTPSession::of).
  void drain(const HTTPSend& send, platform::Clock& clock,
             std::optional<std::chrono::milliseconds> window = std::nullopt);

  static constexpr std::chrono::milliseconds lingerPoll{20};
  /// The most events one round sends together.
  static constexpr std::size_t batchLimit = 16;
  /// How long tries in a row may get no answer before the poster leaves the rest.
  static constexpr std::chrono::minutes retryLimit{5};
  /// The wait before the second try; it doubles with each further one, up to
  /// `longestBackOff`.
  static constexpr std::chrono::milliseconds firstBackOff{250};
  static constexpr std::chrono::milliseconds longestBackOff{2000};

 private:
  RuntimeProgressPoster(std::string contextDirectory, std::unique_ptr<RuntimeLock> lock);

  /// Whether progress-poster.lock in the directory is still the file this
  /// poster locked. A context deleted and made again under the same name has
  /// a lock file, a queue and a poster of its own; its events are not ours.
  bool stillOwnsContext() const;

  std::string directory_;
  std::unique_ptr<RuntimeLock> lock_;
  /// The locked file's device and inode; held open, the inode cannot be reused.
  dev_t lockDevice_ = 0;
  ino_t lockInode_ = 0;
};

}  // namespace talvo::runtime
