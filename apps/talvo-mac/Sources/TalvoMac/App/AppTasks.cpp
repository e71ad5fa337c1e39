#include "TalvoMac/App/AppTasks.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace talvo::mac {

WorkerAwaiter::WorkerAwaiter(RuntimeWorker& worker, std::function<void(std::stop_token)> job)
    : worker_(&worker), job_(std::move(job)) {}

void WorkerAwaiter::await_suspend(std::coroutine_handle<> waiting) { worker_->submit(std::move(job_), waiting); }

RuntimeWorker::RuntimeWorker(QObject* parent) : QObject(parent) {
  // Runtime calls mostly wait on children and locks; a few at once is plenty.
  pool_.setMaxThreadCount(4);
}

RuntimeWorker::~RuntimeWorker() { shutdown(); }

RuntimeWorker& RuntimeWorker::shared() {
  static RuntimeWorker* worker = [] {
    auto* created = new RuntimeWorker(QCoreApplication::instance());
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, created, &RuntimeWorker::shutdown);
    return created;
  }();
  return *worker;
}

void RuntimeWorker::shutdown() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& source : running_) source->request_stop();
  }
  pool_.waitForDone();
}

void RuntimeWorker::submit(std::function<void(std::stop_token)> job, std::coroutine_handle<> waiting) {
  auto source = std::make_shared<std::stop_source>();
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) source->request_stop();
    running_.insert(source);
  }
  pool_.start([this, source, job = std::move(job), waiting]() mutable {
    job(source->get_token());
    {
      const std::lock_guard lock(mutex_);
      running_.erase(source);
    }
    // Back on the GUI thread; dropped with this object when it is gone.
    QMetaObject::invokeMethod(
        this, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
  });
}

}  // namespace talvo::mac
