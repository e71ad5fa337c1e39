#include "TalvoMac/App/AppTasks.h"

#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

#include "TalvoMac/Platform/JobStop.h"

namespace talvo::mac {

/// What the pool's threads share with the worker; outlives it while a job runs.
struct RuntimeWorker::Shared {
  std::mutex mutex;
  bool stopping = false;
  /// Null once the worker is gone: nothing resumes then.
  RuntimeWorker* worker = nullptr;
  std::set<std::shared_ptr<std::stop_source>> running;
};

WorkerAwaiter::WorkerAwaiter(RuntimeWorker& worker, std::function<void(std::stop_token)> job)
    : worker_(&worker), job_(std::move(job)) {}

void WorkerAwaiter::await_suspend(std::coroutine_handle<> waiting) { worker_->submit(std::move(job_), waiting); }

RuntimeWorker::RuntimeWorker(QObject* parent, std::chrono::milliseconds shutdownGrace)
    : QObject(parent), shutdownGrace_(shutdownGrace), pool_(new QThreadPool), shared_(std::make_shared<Shared>()) {
  // Runtime calls mostly wait on children and locks; a few at once is plenty.
  pool_->setMaxThreadCount(4);
  shared_->worker = this;
}

RuntimeWorker::~RuntimeWorker() {
  bool stopping = false;
  {
    const std::lock_guard lock(shared_->mutex);
    stopping = shared_->stopping;
  }
  // Quitting already gave the jobs their grace.
  if (!stopping) shutdown();
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->worker = nullptr;
  }
  if (pool_->waitForDone(0)) {
    delete pool_;
  } else {
    // Kept reachable: its threads end on their own, or with the process.
    static auto* leftBehind = new std::vector<QThreadPool*>;
    leftBehind->push_back(pool_);
  }
}

RuntimeWorker& RuntimeWorker::shared() {
  static RuntimeWorker* worker = [] {
    auto* created = new RuntimeWorker(QCoreApplication::instance());
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, created, &RuntimeWorker::shutdown);
    return created;
  }();
  return *worker;
}

bool RuntimeWorker::shutdown() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (const auto& source : shared_->running) source->request_stop();
  }
  return pool_->waitForDone(static_cast<int>(shutdownGrace_.count()));
}

bool RuntimeWorker::hasJobsRunning() const { return pool_->activeThreadCount() > 0; }

bool RuntimeWorker::settle() {
  // A job posts its caller's resumption before its thread counts as idle.
  if (hasJobsRunning()) return false;
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  // A resumed caller may have asked for more work.
  return !hasJobsRunning();
}

void RuntimeWorker::submit(std::function<void(std::stop_token)> job, std::coroutine_handle<> waiting) {
  auto source = std::make_shared<std::stop_source>();
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) source->request_stop();
    shared_->running.insert(source);
  }
  pool_->start([shared = shared_, source, job = std::move(job), waiting]() mutable {
    {
      const JobStopScope scope(source->get_token());
      job(source->get_token());
    }
    const std::lock_guard lock(shared->mutex);
    shared->running.erase(source);
    // Back on the GUI thread; dropped with the worker when it is gone.
    if (shared->worker) {
      QMetaObject::invokeMethod(
          shared->worker, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }
  });
}

}  // namespace talvo::mac
