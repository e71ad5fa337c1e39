#pragma once
// How the app does asynchronous work. Everything below builds on the kit's
// primitives (TalvoKit/Support/Async.h); read its rules first.
//
// - Everything runs on the GUI thread. An asynchronous operation is a
//   QCoro::Task<T>; a failure is an exception; models publish
//   "lead-in + userSentence(std::current_exception())".
// - "Task { … }" is detach(owner, factory): it starts on the next turn of the
//   event loop, never once the owner is gone, and logs what it throws.
// - There is no cancellation: superseded work takes a Generation ticket and
//   drops its late result (`if (!generation_.isCurrent(ticket)) co_return;`).
// - In a QObject member coroutine: `const QPointer self(this);` before the
//   first co_await and `if (!self) co_return;` after every co_await.
// - An object is released with deleteLater(), never deleted inside one of its
//   own coroutines (the frame still runs on it).
// - A result that several callers await is a QFuture from a QPromise: the
//   first caller starts the work, the others co_await the same future.
// - Waits and timers go through an AsyncClock: BootClock live (it counts
//   time the computer sleeps), ManualAsyncClock in tests.
// - The blocking host runtime (BundledRuntime::perform, RuntimeProcess::run,
//   RuntimeSupervisor::tick, RuntimeCommands::poll) is only ever called as
//       co_await onRuntimeWorker([connection](std::stop_token stop) { … });
//   with copies only (no `this`, no references to GUI objects): the job runs
//   on a private thread pool and its value or exception comes back on the
//   GUI thread. Hand `stop` on (RuntimeProcess::run, BundledRuntime's
//   cancel; the keyring and systemctl find it through currentJobStop()):
//   quitting requests stop on every job, gives them a moment and leaves
//   behind whatever still runs.
// - Models use the kit's ModelState (assign / publish: one changed() per
//   batch). A control's accessible name is its label (or the accessibility
//   label the design gives it).
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/Async.h"

namespace talvo::mac {

using kit::AsyncClock;
using kit::Authorize;
using kit::awaitReply;
using kit::detach;
using kit::Generation;
using kit::ManualAsyncClock;
using kit::ModelState;
using kit::userSentence;

namespace detail {

template <class R>
struct WorkerOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

template <>
struct WorkerOutcome<void> {
  std::exception_ptr error;
};

}  // namespace detail

class RuntimeWorker;

/// What RuntimeWorker::run awaits; co_await it once.
class WorkerAwaiter {
 public:
  WorkerAwaiter(RuntimeWorker& worker, std::function<void(std::stop_token)> job);
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting);
  void await_resume() const noexcept {}

 private:
  RuntimeWorker* worker_;
  std::function<void(std::stop_token)> job_;
};

/// The private thread pool of blocking host-runtime calls.
class RuntimeWorker : public QObject {
  Q_OBJECT
 public:
  /// How long quitting waits for stopped jobs to end.
  static constexpr std::chrono::milliseconds defaultShutdownGrace{500};

  explicit RuntimeWorker(QObject* parent = nullptr, std::chrono::milliseconds shutdownGrace = defaultShutdownGrace);
  /// Shuts down; a job still running is left behind and never resumes its caller.
  ~RuntimeWorker() override;

  /// The app's one worker; it shuts down when the application quits.
  static RuntimeWorker& shared();

  /// Runs `job(stop)` on the pool and resumes with its value (or rethrows its
  /// exception) on this object's thread. After shutdown() a job starts with
  /// its stop already requested.
  template <class Fn>
  auto run(Fn job) -> QCoro::Task<std::invoke_result_t<Fn&, std::stop_token>>;

  /// Requests stop on every job and waits up to the grace for them to end.
  /// Jobs that outlast it keep their thread and touch nothing of this object
  /// but what they share with it. True when every job ended.
  bool shutdown();

  /// True while a job still runs, such as one left behind by shutdown().
  bool hasJobsRunning() const;

  /// After the event loop has ended: resumes the callers of jobs that ended since, so their
  /// tasks finish instead of staying suspended for good. True when no job still runs.
  bool settle();

 private:
  friend class WorkerAwaiter;
  struct Shared;
  void submit(std::function<void(std::stop_token)> job, std::coroutine_handle<> waiting);

  std::chrono::milliseconds shutdownGrace_;
  // Released, not deleted, while jobs still run: its destructor would wait for them.
  QThreadPool* pool_;
  std::shared_ptr<Shared> shared_;
};

template <class Fn>
auto RuntimeWorker::run(Fn job) -> QCoro::Task<std::invoke_result_t<Fn&, std::stop_token>> {
  using Result = std::invoke_result_t<Fn&, std::stop_token>;
  auto outcome = std::make_shared<detail::WorkerOutcome<Result>>();
  std::function<void(std::stop_token)> wrapped = [job = std::move(job), outcome](std::stop_token stop) mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        job(std::move(stop));
      } else {
        outcome->value.emplace(job(std::move(stop)));
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  co_await WorkerAwaiter(*this, std::move(wrapped));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome->value);
}

/// `RuntimeWorker::shared().run(job)`: the one road to the blocking host runtime.
template <class Fn>
auto onRuntimeWorker(Fn job) -> QCoro::Task<std::invoke_result_t<Fn&, std::stop_token>> {
  return RuntimeWorker::shared().run(std::move(job));
}

}  // namespace talvo::mac
