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

#include <QCoreApplication>
#include <QEventLoop>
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

/// Delivers every event posted so far (layout requests, queued calls, deferred
/// deletes); it waits for nothing that another thread or a timer still owes.
inline void flushEvents() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

/// Runs the real event loop until the condition holds; false when `limit` passes first. The
/// default leaves room for a machine running several test suites at once.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace talvo::kit::testing
