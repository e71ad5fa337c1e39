#include "TalvoHostRuntime/System/RuntimeLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime {
namespace {

constexpr const char* kHeld = "A context command is already in progress. Wait for it to finish.";
constexpr const char* kRefused = "Cannot acquire the context lock.";

enum class Attempt { granted, held, refused };

Attempt tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::granted;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Attempt::held : Attempt::refused;
  }
}

[[noreturn]] void fail(int fd, Attempt attempt) {
  ::close(fd);
  throw RuntimeFailure(attempt == Attempt::held ? kHeld : kRefused);
}

}  // namespace

int RuntimeLock::open(const std::string& path) {
  // Close-on-exec: a lock inherited by a daemonising child (a tmux server)
  // would block every later action of the account.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw RuntimeFailure("Cannot open the context lock.");
  return fd;
}

RuntimeLock::RuntimeLock(const std::string& path) : descriptor_(open(path)) {
  Attempt attempt = tryLock(descriptor_);
  if (attempt != Attempt::granted) fail(descriptor_, attempt);
}

RuntimeLock::RuntimeLock(const std::string& path, std::chrono::duration<double> waitingUpTo,
                         platform::Clock& clock, std::stop_token stop)
    : descriptor_(open(path)) {
  using namespace std::chrono;
  const auto deadline = clock.monotonicNow() + duration_cast<nanoseconds>(std::max(waitingUpTo, decltype(waitingUpTo)::zero()));
  for (;;) {
    Attempt attempt = tryLock(descriptor_);
    if (attempt == Attempt::granted) return;
    if (attempt == Attempt::refused) fail(descriptor_, attempt);
    auto now = clock.monotonicNow();
    if (now >= deadline) fail(descriptor_, attempt);
    if (!clock.sleepFor(std::min<nanoseconds>(milliseconds(50), deadline - now), stop)) {
      ::close(descriptor_);
      throw RuntimeCancellation();
    }
  }
}

RuntimeLock::~RuntimeLock() {
  if (descriptor_ >= 0) {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
  }
}

}  // namespace talvo::runtime
