/*
 * Takes an exclusive flock on a file and keeps it until the destructor unlocks and closes the
 * descriptor. The three constructors share open and tryLock and differ in how they treat a lock
 * that is held: one fails at once, one pauses between attempts on a given clock, and one blocks in
 * the kernel until a timer signal interrupts it. A constructor that throws gets no destructor
 * call, so the failure paths close the descriptor themselves.
 */
#include "TalvoHostRuntime/System/RuntimeLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime {
namespace {

constexpr const char* kHeld = "A context command is already in progress. Wait for it to finish.";
constexpr const char* kRefused = "Cannot acquire the context lock.";

enum class Attempt { granted, held, refused };

// Only EINTR is retried, so a stray signal does not look like a failure. EWOULDBLOCK means that
// another open of the file has the lock, which may be one in this same process; other errors
// become refused, which the constructors do not retry.
Attempt tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::granted;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Attempt::held : Attempt::refused;
  }
}

[[noreturn]] void fail(int fd, Attempt attempt) {
  ::close(fd);
  if (attempt == Attempt::held) throw RuntimeLock::Held();
  throw RuntimeFailure(kRefused);
}

/// The signal that ends a blocked flock at its deadline: its handler does
/// nothing and is installed without SA_RESTART, so the wait returns EINTR.
/// Installed on first use, by the processes that wait so (hooks).
int deadlineSignal() {
  static const int number = [] {
    const int chosen = SIGRTMIN + 2;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(chosen, &action, nullptr);
    return chosen;
  }();
  return number;
}

/// Signals the calling thread at the deadline, and every 10 ms after it: a
/// signal that came just before the thread began to wait would be lost.
class DeadlineAlarm {
 public:
  explicit DeadlineAlarm(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    // SIGEV_THREAD_ID aims the signal at this thread. One sent to the process could land on
    // another thread and leave the flock blocked.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = deadlineSignal();
    event._sigev_un._tid = ::gettid();
    // On failure armed_ stays false: the destructor then leaves timer and mask alone, and the
    // caller gives up instead of blocking without a deadline.
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    armed_ = true;
    // steady_clock is CLOCK_MONOTONIC.
    const auto at = duration_cast<nanoseconds>(deadline.time_since_epoch());
    itimerspec when{};
    // Whole seconds and the remainder go in separately: 12.345 s since the clock's epoch gives
    // tv_sec 12 and tv_nsec 345'000'000.
    when.it_value.tv_sec = static_cast<time_t>(duration_cast<seconds>(at).count());
    when.it_value.tv_nsec = static_cast<long>((at % seconds(1)).count());
    // A zero it_value would disarm the timer, so a deadline at the clock's very start becomes 1
    // ns, which is long past and fires at once.
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    when.it_interval.tv_nsec = 10'000'000;
    // Unblocked before the timer starts, because a blocked signal would stay pending and never
    // interrupt the flock. The old mask is kept for the destructor.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, event.sigev_signo);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, &previous_);
    ::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
  }
  ~DeadlineAlarm() {
    if (!armed_) return;
    ::timer_delete(timer_);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  DeadlineAlarm(const DeadlineAlarm&) = delete;
  DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  sigset_t previous_{};
  bool armed_ = false;
};

}  // namespace

RuntimeLock::Held::Held() : RuntimeFailure(kHeld) {}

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
  // A negative wait counts as zero, so one attempt is still made.
  const auto deadline = clock.monotonicNow() + duration_cast<nanoseconds>(std::max(waitingUpTo, decltype(waitingUpTo)::zero()));
  for (;;) {
    Attempt attempt = tryLock(descriptor_);
    if (attempt == Attempt::granted) return;
    if (attempt == Attempt::refused) fail(descriptor_, attempt);
    auto now = clock.monotonicNow();
    if (now >= deadline) fail(descriptor_, attempt);
    // The pause is cut to the time left: with 20 ms to go it lasts 20 ms, not 50, and the loop
    // then tries once more before it looks at the deadline.
    if (!clock.sleepFor(std::min<nanoseconds>(milliseconds(50), deadline - now), stop)) {
      ::close(descriptor_);
      throw RuntimeCancellation();
    }
  }
}

RuntimeLock::RuntimeLock(const std::string& path, std::chrono::steady_clock::time_point deadline)
    : descriptor_(open(path)) {
  // A free lock is taken here without setting up a timer or a signal handler.
  Attempt attempt = tryLock(descriptor_);
  if (attempt != Attempt::held) {
    if (attempt == Attempt::refused) fail(descriptor_, attempt);
    return;
  }
  const DeadlineAlarm alarm(deadline);
  if (!alarm.armed()) fail(descriptor_, Attempt::refused);
  // An interrupted flock comes back to this check, so an unrelated signal only restarts the wait.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::flock(descriptor_, LOCK_EX) == 0) return;
    if (errno != EINTR) fail(descriptor_, Attempt::refused);
  }
  // Reached once the deadline has come, also when it had passed before the call. This attempt
  // decides between success and Held.
  attempt = tryLock(descriptor_);
  if (attempt != Attempt::granted) fail(descriptor_, attempt);
}

RuntimeLock::~RuntimeLock() {
  // The explicit unlock frees the lock even if a duplicate of the descriptor is still open
  // somewhere; closing alone would not.
  if (descriptor_ >= 0) {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
  }
}

}  // namespace talvo::runtime
