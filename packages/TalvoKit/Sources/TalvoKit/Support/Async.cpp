/*
 * Starts work on an owner's event loop and lets coroutines wait for a network reply or a signal.
 * Detached work is queued to its owner and its exceptions end in a log line. Each awaiter shares a
 * State with its signal connections: the first event to arrive marks it done, cuts the connections
 * and queues the coroutine's resumption, and await_resume() then reports which kind of end it was.
 */
#include "TalvoKit/Support/Async.h"

#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace talvo::kit {

namespace {

constexpr char kAbortedByCaller[] = "talvoAbortedByCaller";

platform::Logger loggerFor(const QObject* owner, const std::optional<platform::Logger>& log) {
  if (log) return *log;
  return platform::Logger("io.talvo", owner->metaObject()->className());
}

void logFailure(const platform::Logger& log, std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    text = failure.what();
  } catch (...) {
    text = "unknown exception";
  }
  log.error("detached task failed: " + text);
}

// Takes the factory by value so that it lives in this coroutine's frame: a lambda's captures then
// last until the task it made has ended, across every suspension.
QCoro::Task<void> runDetached(std::function<QCoro::Task<void>()> factory, platform::Logger log) {
  // A discarded task keeps its exception to itself: catch everything here.
  try {
    co_await factory();
  } catch (...) {
    logFailure(log, std::current_exception());
  }
}

// Queued so that the signal emission that ended the wait unwinds first; the coroutine may go on to
// delete the sender. Without an application object there is no such queue, so it resumes in place.
void resumeLater(std::coroutine_handle<> waiting) {
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
  } else {
    waiting.resume();
  }
}

}  // namespace

namespace detail {

void detachTask(QObject* owner, std::function<QCoro::Task<void>()> factory, const std::optional<platform::Logger>& log) {
  if (owner == nullptr) return;
  QMetaObject::invokeMethod(
      owner,
      [factory = std::move(factory), log = loggerFor(owner, log)]() mutable {
        runDetached(std::move(factory), std::move(log));
      },
      Qt::QueuedConnection);
}

void detachWork(QObject* owner, std::function<void()> work, const std::optional<platform::Logger>& log) {
  if (owner == nullptr) return;
  QMetaObject::invokeMethod(
      owner,
      [work = std::move(work), log = loggerFor(owner, log)] {
        // An exception must not escape into Qt's event delivery, so it stops here.
        try {
          work();
        } catch (...) {
          logFailure(log, std::current_exception());
        }
      },
      Qt::QueuedConnection);
}

}  // namespace detail

struct ReplyAwaiter::State {
  std::coroutine_handle<> waiting;
  bool done = false;
  bool finished = false;
  QMetaObject::Connection onFinished;
  QMetaObject::Connection onReplyGone;
  QMetaObject::Connection onManagerGone;

  void end(bool replyFinished) {
    // Several ends can follow one another, such as a finish and then the reply's destruction. Only
    // the first counts; a second resume of the same handle would be undefined behaviour.
    if (done) return;
    done = true;
    finished = replyFinished;
    QObject::disconnect(onFinished);
    QObject::disconnect(onReplyGone);
    QObject::disconnect(onManagerGone);
    resumeLater(waiting);
  }
};

ReplyAwaiter::ReplyAwaiter(QNetworkReply* reply) : reply_(reply), state_(std::make_shared<State>()) {}

bool ReplyAwaiter::await_ready() const noexcept {
  if (!reply_) return true;
  // A reply that has already finished will not emit finished() again, so waiting for it could
  // hang. The result is recorded here because end() never runs on this path.
  if (reply_->isFinished()) {
    state_->finished = true;
    return true;
  }
  return false;
}

void ReplyAwaiter::await_suspend(std::coroutine_handle<> waiting) {
  state_->waiting = waiting;
  // The watchers hold the State, not the awaiter, so they never touch the awaiter's own members.
  const std::shared_ptr<State> state = state_;
  state->onFinished = QObject::connect(reply_.data(), &QNetworkReply::finished, [state] { state->end(true); });
  state->onReplyGone = QObject::connect(reply_.data(), &QObject::destroyed, [state] { state->end(false); });
  if (QNetworkAccessManager* manager = reply_->manager()) {
    state->onManagerGone = QObject::connect(manager, &QObject::destroyed, [state] { state->end(false); });
  }
}

// Checks the reply again because it can be destroyed between the finish and the queued resumption;
// that wait gives false although it finished.
bool ReplyAwaiter::await_resume() const noexcept { return state_->finished && reply_; }

struct SignalAwaiter::State {
  std::coroutine_handle<> waiting;
  bool done = false;
  bool signalled = false;
  QMetaObject::Connection onSignal;
  QMetaObject::Connection onSenderGone;
};

std::shared_ptr<SignalAwaiter::State> SignalAwaiter::makeState() { return std::make_shared<State>(); }

void SignalAwaiter::fire(const std::shared_ptr<State>& state, bool signalled) {
  if (state->done) return;
  state->done = true;
  state->signalled = signalled;
  QObject::disconnect(state->onSignal);
  QObject::disconnect(state->onSenderGone);
  auto resume = [state] {
    // Takes the handle out as it runs. If the awaiter was destroyed after this call was queued,
    // its destructor has emptied the handle and nothing is resumed.
    if (const std::coroutine_handle<> waiting = std::exchange(state->waiting, {})) waiting.resume();
  };
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, resume, Qt::QueuedConnection);
  } else {
    resume();
  }
}

SignalAwaiter::~SignalAwaiter() {
  // A moved-from awaiter has no State; the one it was moved into does this cleanup.
  if (!state_) return;
  // A frame destroyed while it waits is never resumed.
  QObject::disconnect(state_->onSignal);
  QObject::disconnect(state_->onSenderGone);
  state_->done = true;
  state_->waiting = {};
}

// With no sender there is nothing to connect to: the wait ends at once and gives false, since
// signalled was never set.
bool SignalAwaiter::await_ready() const noexcept { return !sender_; }

void SignalAwaiter::await_suspend(std::coroutine_handle<> waiting) {
  state_->waiting = waiting;
  const std::shared_ptr<State> state = state_;
  state->onSignal = connect_(state);
  state->onSenderGone = QObject::connect(sender_.data(), &QObject::destroyed, [state] { fire(state, false); });
}

bool SignalAwaiter::await_resume() const noexcept { return state_->signalled; }

void abortReply(QNetworkReply* reply) {
  if (reply == nullptr) return;
  // Marked before the abort because abort() emits finished(), and handlers run by it must already
  // see the mark.
  reply->setProperty(kAbortedByCaller, true);
  reply->abort();
}

bool wasAbortedByCaller(const QNetworkReply& reply) { return reply.property(kAbortedByCaller).toBool(); }

}  // namespace talvo::kit
