#pragma once
// Helpers shared by the kit's tests.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QtGlobal>

#include <QCoro/QCoroTask>

namespace talvo::kit::testing {

namespace detail {

template <class T>
struct TaskOutcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <>
struct TaskOutcome<void> {
  std::exception_ptr error;
  bool done = false;
};

template <class T>
QCoro::Task<void> capture(QCoro::Task<T> task, TaskOutcome<T>* outcome, QEventLoop* loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  loop->quit();
}

}  // namespace detail

/// Runs a task to completion on this thread's event loop and returns its value;
/// an exception of the task is rethrown here (QCoro::waitFor would hang on one).
/// A task that does not finish within `limit` aborts the test run rather than hanging.
template <class T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  QEventLoop loop;
  detail::TaskOutcome<T> outcome;
  auto runner = detail::capture<T>(std::move(task), &outcome, &loop);
  if (!outcome.done) {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [] { qFatal("A test task did not finish in time."); });
    guard.start(limit);
    loop.exec();
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

/// Sets (or unsets, with none) environment variables and puts them back.
class ScopedLocaleEnvironment {
 public:
  explicit ScopedLocaleEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedLocaleEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ScopedLocaleEnvironment(const ScopedLocaleEnvironment&) = delete;
  ScopedLocaleEnvironment& operator=(const ScopedLocaleEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

/// Runs the event loop for a while (lets queued work and replies arrive).
inline void spinEventLoop(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

/// Runs this thread's event loop until it has nothing ready: posted events
/// (layout requests, queued calls, work started "on the next turn", deferred
/// deletes), also those posted meanwhile, and due timers. It waits for
/// nothing that another thread or a later timer still owes.
inline void flushEvents() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  // The bound only stops a timer that is due again at once from spinning for ever.
  for (int round = 0; round < 1000; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!dispatcher->processEvents(QEventLoop::AllEvents)) break;
  }
}

/// How long a test waits for a state before it counts as never coming. It only ends a hung
/// test: a suite beside others on a loaded machine gets a small share of a core, and the
/// sanitizers slow it several times over.
inline constexpr std::chrono::milliseconds stateWaitLimit = std::chrono::seconds(120);

/// Runs the real event loop until the condition holds; false when `limit` passes first.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = stateWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

/// Every request sent through `network` so far, also by work due on the next
/// turn, has been answered and its answer taken in: the client lets a reply go
/// only once the code awaiting it has run on. A test that proves nothing more
/// happens waits for this, not for a pause.
inline bool answersTakenIn(const QNetworkAccessManager& network, std::chrono::milliseconds limit = stateWaitLimit) {
  flushEvents();
  return waitUntil([&] { return network.findChildren<QNetworkReply*>().isEmpty(); }, limit);
}

}  // namespace talvo::kit::testing
