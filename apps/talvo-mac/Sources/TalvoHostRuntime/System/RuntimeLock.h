#pragma once
// Cross-process exclusion: an exclusive flock held for the object's life.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoPlatform/Clock.h"

namespace talvo::runtime {

/// The lock files: two in each account directory, five in each context directory.
namespace RuntimeLockFile {
/// Serialises context actions.
inline constexpr std::string_view operation = "operation.lock";
/// Serialises command polls and supervision passes.
inline constexpr std::string_view supervisor = "supervisor.lock";
/// Serialises the hooks' writes of progress.json.
inline constexpr std::string_view progress = "progress.lock";
/// Serialises changes of the queue of progress events waiting for their post.
inline constexpr std::string_view progressQueue = "progress-queue.lock";
/// Held by the one process that posts that queue.
inline constexpr std::string_view progressPoster = "progress-poster.lock";
/// Serialises changes of the sign-in report, and its posts.
inline constexpr std::string_view authState = "auth-state.lock";
inline constexpr std::string_view authPost = "auth-post.lock";
}  // namespace RuntimeLockFile

class RuntimeLock {
 public:
  /// The failure of a lock another holder kept (at once, or past the wait),
  /// told apart from a lock that could not be opened or taken at all.
  class Held : public RuntimeFailure {
   public:
    Held();
  };

  /// Takes the lock without waiting.
  explicit RuntimeLock(const std::string& path);
  /// Retries every 50 ms until the lock is free or the duration has passed
  /// (at least one attempt; the last one at the deadline). A stop request
  /// during a pause ends the wait with RuntimeCancellation.
  RuntimeLock(const std::string& path, std::chrono::duration<double> waitingUpTo,
              platform::Clock& clock = *platform::SystemClock::shared(), std::stop_token stop = {});
  /// Waits in the kernel until the lock is free or the deadline (real time)
  /// has come: the lock passes to a waiter the moment it is let go, not at
  /// the waiter's next look. At least one attempt is made.
  RuntimeLock(const std::string& path, std::chrono::steady_clock::time_point deadline);
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  static int open(const std::string& path);
  int descriptor_ = -1;
};

}  // namespace talvo::runtime
