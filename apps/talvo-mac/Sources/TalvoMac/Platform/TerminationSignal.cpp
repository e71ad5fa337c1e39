/*
 * Turns SIGTERM and SIGHUP into a callback on the event loop by way of a pipe. The handler writes
 * a byte; the notifier then wakes, drains the pipe and calls onTerminate_. Pipe and saved handling
 * are globals because a signal handler is given no object.
 */
#include "TalvoMac/Platform/TerminationSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include <QSocketNotifier>

namespace talvo::mac {

namespace {

// The pipe the handler writes to; only async-signal-safe calls touch it there.
int terminationPipe[2] = {-1, -1};
constexpr int terminationSignals[] = {SIGTERM, SIGHUP};
struct sigaction previousHandling[std::size(terminationSignals)] {};

void noteTermination(int) {
  const int saved = errno;
  const char byte = 1;
  // On a full pipe the write fails at once, and the bytes already there still wake the notifier.
  [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignal::TerminationSignal(std::function<void()> onTerminate, QObject* parent)
    : QObject(parent), onTerminate_(std::move(onTerminate)) {
  // Without a pipe no handler is installed and notifier_ stays null, so the destructor has nothing
  // to undo.
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Signals that pile up before the loop turns end in one call.
    while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (onTerminate_) onTerminate_();
  });
  struct sigaction action {};
  action.sa_handler = noteTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(terminationSignals); ++i) {
    ::sigaction(terminationSignals[i], &action, &previousHandling[i]);
  }
}

TerminationSignal::~TerminationSignal() {
  if (!notifier_) return;
  // Before the pipe closes, or a late signal would write to a closed descriptor.
  for (std::size_t i = 0; i < std::size(terminationSignals); ++i) {
    ::sigaction(terminationSignals[i], &previousHandling[i], nullptr);
  }
  delete notifier_;
  ::close(terminationPipe[0]);
  ::close(terminationPipe[1]);
  terminationPipe[0] = terminationPipe[1] = -1;
}

}  // namespace talvo::mac
