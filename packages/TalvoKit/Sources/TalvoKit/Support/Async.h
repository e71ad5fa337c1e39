#pragma once
// Asynchronous work on the GUI thread, for the kit and the app alike.
//
// How to use it:
//   detach(this, [this] { return refresh(); });       // "Task { … }": starts on the next turn, not
//                                                      // at all once `this` is gone; a throw is logged
//   const auto ticket = generation_.next();            // supersede older work; after each co_await:
//   if (!self || !generation_.isCurrent(ticket)) co_return;
//   const bool done = co_await awaitReply(reply);      // resumes exactly once: finished, aborted,
//                                                      // or reply/manager destroyed (then false)
//   const bool slept = co_await clock_->sleep(10s, this, ticket);  // false: ended early
//   Authorize authorize = TalvoBackend::authorizing(headers);      // synchronous; may throw
//   state_.assign(field_, value); state_.publish();   // ModelState: one changed() per batch
//   errorMessage_ = "Couldn’t load. " + userSentence(std::current_exception());
//   Tests: ManualAsyncClock::advance() fires timers and sleeps in virtual time.
//
// Coroutine rules (GCC 12 and QCoro 0.8 hold us to them):
// - Parameters by value: a reference parameter dangles after the first suspension.
// - In a QObject member coroutine: `const QPointer self(this);` before the first
//   co_await and `if (!self) co_return;` after every co_await.
// - No capturing lambda coroutines: the captures live in the lambda, not in the
//   frame. Call a member or free coroutine from a plain lambda instead.
// - No co_await inside `?:`, `&&` or `||`: assign the awaited value first.
// - No braced aggregate or initializer list in a co_await expression, neither as
//   an argument nor as the awaiter: build the value in its own statement.
// The last two miscompile (double frees under ASan); scripts/check-coroutines
// refuses them and runs in scripts/test.
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoPlatform/Log.h"

class QNetworkReply;

namespace talvo::kit {

/// Runs on every request just before it is sent (the account's headers go on
/// here). A throw fails the request before anything is sent.
using Authorize = std::function<void(QNetworkRequest&)>;

namespace detail {

// The logger goes by reference: GCC 12 at -O3 warns, wrongly, of an empty
// optional moved through the inlined templates below.
void detachTask(QObject* owner, std::function<QCoro::Task<void>()> factory, const std::optional<platform::Logger>& log);
void detachWork(QObject* owner, std::function<void()> work, const std::optional<platform::Logger>& log);

template <class T>
QCoro::Task<void> discardValue(QCoro::Task<T> task) {
  co_await std::move(task);
}

}  // namespace detail

/// Starts detached work: `factory` runs on the next turn of the owner's event
/// loop, and not at all once the owner is gone. It returns a QCoro::Task (run
/// to its end) or nothing. Any exception is caught and logged with `log`'s
/// subsystem and category (default: "io.talvo" and the owner's class name).
template <class Factory>
void detach(QObject* owner, Factory factory, const std::optional<platform::Logger>& log = std::nullopt) {
  using Result = std::invoke_result_t<Factory&>;
  if constexpr (std::is_void_v<Result>) {
    detail::detachWork(owner, std::function<void()>(std::move(factory)), log);
  } else if constexpr (std::is_same_v<Result, QCoro::Task<void>>) {
    detail::detachTask(owner, std::function<QCoro::Task<void>()>(std::move(factory)), log);
  } else {
    detail::detachTask(
        owner, [factory = std::move(factory)]() mutable { return detail::discardValue(factory()); }, log);
  }
}

/// What awaitReply returns; co_await it once.
class ReplyAwaiter {
 public:
  explicit ReplyAwaiter(QNetworkReply* reply);

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> waiting);
  /// True when the reply finished (or was aborted) and still exists.
  bool await_resume() const noexcept;

  struct State;  // shared with the watchers

 private:
  QPointer<QNetworkReply> reply_;
  std::shared_ptr<State> state_;
};

/// Waits for a reply's end: its finish (an abort finishes it too), its own
/// destruction or its manager's. Resumes exactly once, always on a later turn
/// of the event loop. False means the reply or its manager is gone: read
/// nothing from it.
inline ReplyAwaiter awaitReply(QNetworkReply* reply) { return ReplyAwaiter(reply); }

/// What awaitSignal returns; co_await it once.
class SignalAwaiter {
 public:
  struct State;  // shared with the connections

  template <class Sender, class Signal>
  SignalAwaiter(Sender* sender, Signal signal)
      : sender_(sender),
        state_(makeState()),
        connect_([sender = QPointer<Sender>(sender), signal](const std::shared_ptr<State>& state) {
          return QObject::connect(sender.data(), signal, sender.data(), [state] { fire(state, true); });
        }) {}
  SignalAwaiter(SignalAwaiter&&) = default;
  SignalAwaiter& operator=(SignalAwaiter&&) = delete;
  ~SignalAwaiter();

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> waiting);
  /// True when the signal came; false when the sender is gone.
  bool await_resume() const noexcept;

 private:
  static std::shared_ptr<State> makeState();
  static void fire(const std::shared_ptr<State>& state, bool signalled);

  QPointer<QObject> sender_;
  std::shared_ptr<State> state_;
  std::function<QMetaObject::Connection(const std::shared_ptr<State>&)> connect_;
};

/// Waits for the sender's next emission of `signal`, or its destruction.
/// Resumes exactly once, always on a later turn of the event loop, however
/// often the signal comes before then (a queued wake-up per emission would
/// resume a coroutine that has moved on or ended).
template <class Sender, class Signal>
SignalAwaiter awaitSignal(Sender* sender, Signal signal) {
  return SignalAwaiter(sender, signal);
}

/// Aborts a running reply and marks it as ended by us, so its cancellation is
/// never mistaken for a transfer time-out.
void abortReply(QNetworkReply* reply);
/// Whether abortReply() ended the reply.
bool wasAbortedByCaller(const QNetworkReply& reply);

}  // namespace talvo::kit
