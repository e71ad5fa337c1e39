#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Platform/JobStop.h"

namespace talvo::mac {
namespace {

using kit::testing::runTask;
using namespace std::chrono_literals;

QCoro::Task<Qt::HANDLE> jobThreadSeenOnGuiThread(RuntimeWorker* worker, Qt::HANDLE* resumedOn) {
  const Qt::HANDLE jobThread = co_await worker->run([](std::stop_token) { return QThread::currentThreadId(); });
  *resumedOn = QThread::currentThreadId();
  co_return jobThread;
}

TEST(RuntimeWorker, RunsOnThePoolAndComesBackOnTheGuiThread) {
  RuntimeWorker worker;
  Qt::HANDLE resumedOn = nullptr;
  const Qt::HANDLE jobThread = runTask(jobThreadSeenOnGuiThread(&worker, &resumedOn));
  EXPECT_NE(jobThread, QThread::currentThreadId());
  EXPECT_EQ(resumedOn, QThread::currentThreadId());
  EXPECT_EQ(runTask(worker.run([](std::stop_token) { return std::string("value"); })), "value");
}

QCoro::Task<Qt::HANDLE> failureSeenOnGuiThread(RuntimeWorker* worker) {
  try {
    co_await worker->run([](std::stop_token) -> int { throw runtime::RuntimeFailure("tmux is not running."); });
  } catch (const runtime::RuntimeFailure& failure) {
    EXPECT_STREQ(failure.what(), "tmux is not running.");
    co_return QThread::currentThreadId();
  }
  co_return nullptr;
}

TEST(RuntimeWorker, AJobsExceptionIsRethrownOnTheGuiThread) {
  RuntimeWorker worker;
  EXPECT_EQ(runTask(failureSeenOnGuiThread(&worker)), QThread::currentThreadId());
}

// A job that waits for the test and never looks at its stop token (as a keyring
// call that cannot be cancelled does).
struct HeldJob {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  bool ended = false;

  void runHeld() {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    // Bounded, so that a worker that waits for it fails the test instead of hanging it.
    changed.wait_for(lock, 10s, [this] { return released; });
    ended = true;
  }
  bool isRunning() {
    const std::lock_guard lock(mutex);
    return started && !ended;
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// A model that applies a worker's result to itself.
class Model : public QObject {
 public:
  Model(RuntimeWorker& worker, bool* applied, std::shared_ptr<HeldJob> job)
      : worker_(worker), applied_(applied), job_(std::move(job)) {}
  QCoro::Task<void> refresh() {
    const QPointer self(this);
    // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
    const auto work = [job = job_](std::stop_token) {
      job->runHeld();
      return 7;
    };
    const int value = co_await worker_.run(work);
    if (!self) co_return;
    value_ = value;
    *applied_ = true;
  }

 private:
  RuntimeWorker& worker_;
  bool* applied_;
  std::shared_ptr<HeldJob> job_;
  int value_ = 0;
};

TEST(RuntimeWorker, AResultIsDroppedOnceItsOwnerIsGone) {
  RuntimeWorker worker;
  bool applied = false;
  const auto job = std::make_shared<HeldJob>();
  // A failed assertion must not leave the job waiting.
  const auto releaseOnExit = qScopeGuard([job] { job->release(); });
  auto* model = new Model(worker, &applied, job);
  detach(model, [model] { return model->refresh(); });
  ASSERT_TRUE(kit::testing::waitUntil([&] { return job->isRunning(); }));
  model->deleteLater();
  kit::testing::flushEvents();
  job->release();
  // The job has handed its result back once it no longer runs; the caller then resumes.
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !worker.hasJobsRunning(); }));
  kit::testing::flushEvents();
  EXPECT_FALSE(applied);

  bool appliedWhileAlive = false;
  const auto open = std::make_shared<HeldJob>();
  open->release();
  Model alive(worker, &appliedWhileAlive, open);
  runTask(alive.refresh());
  EXPECT_TRUE(appliedWhileAlive);
}

// A child that sleeps for 30 s, run with the job's token handed on, or as the
// agent service runs systemctl: through the token the job leaves on its thread.
QCoro::Task<void> runSleepUntilStopped(RuntimeWorker* worker, bool* cancelled, bool handedOn) {
  try {
    co_await worker->run([handedOn](std::stop_token stop) {
      runtime::RuntimeCommand command;
      command.executable = "/bin/sleep";
      command.arguments = {"30"};
      if (!handedOn) return SystemdAgentService::liveRunner()(command, std::chrono::seconds(60));
      return runtime::RuntimeProcess::run(command, std::chrono::seconds(60), std::move(stop));
    });
  } catch (const runtime::RuntimeCancellation&) {
    *cancelled = true;
  }
}

/// Whether a `sleep` child of this process runs (the worker's threads share its id).
bool sleepChildRunning() {
  const std::string parent = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, ppid;
    if (stat >> pid >> name >> state >> ppid && name == "(sleep)" && ppid == parent) return true;
  }
  return false;
}

TEST(RuntimeWorker, ShutdownEndsAJobBlockedInAChildProcess) {
  for (const bool handedOn : {true, false}) {
    SCOPED_TRACE(handedOn ? "token handed on" : "token of the job's thread");
    RuntimeWorker worker;
    bool cancelled = false;
    QObject owner;
    detach(&owner, [&worker, &cancelled, handedOn] { return runSleepUntilStopped(&worker, &cancelled, handedOn); });
    ASSERT_TRUE(kit::testing::waitUntil(sleepChildRunning));
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(worker.shutdown());
    EXPECT_LT(timer.elapsed(), 20000) << "quitting waited for the 30-second child";
    EXPECT_TRUE(kit::testing::waitUntil([&] { return cancelled; }));

    // Work asked for after shutdown starts already stopped.
    EXPECT_TRUE(runTask(worker.run([](std::stop_token stop) { return stop.stop_requested(); })));
  }
  EXPECT_FALSE(currentJobStop().stop_possible()) << "a job's token stays with its job";
}

QCoro::Task<void> runUnstoppable(RuntimeWorker* worker, HeldJob* job, bool* resumed) {
  co_await worker->run([job](std::stop_token) { job->runHeld(); });
  *resumed = true;
}

TEST(RuntimeWorker, ShutdownLeavesBehindAJobThatIgnoresItsStop) {
  RuntimeWorker worker(nullptr, 50ms);
  // Outlives the job: the test waits for it to end.
  HeldJob held;
  HeldJob* job = &held;
  bool resumed = false;
  QObject owner;
  detach(&owner, [&worker, job, &resumed] { return runUnstoppable(&worker, job, &resumed); });
  ASSERT_TRUE(kit::testing::waitUntil([&] { return job->isRunning(); }));

  EXPECT_FALSE(worker.shutdown());
  EXPECT_TRUE(job->isRunning()) << "quitting waited for a job that cannot be stopped";
  EXPECT_TRUE(worker.hasJobsRunning());

  // Once it does end, its caller still hears of it while the worker lives.
  job->release();
  EXPECT_TRUE(kit::testing::waitUntil([&] { return resumed; }));
  EXPECT_TRUE(kit::testing::waitUntil([&] { return !worker.hasJobsRunning(); }));
}

TEST(RuntimeWorker, SettleFinishesTheCallersOfJobsThatEndedAfterTheEventLoop) {
  RuntimeWorker worker;
  HeldJob held;
  HeldJob* job = &held;
  bool resumed = false;
  QObject owner;
  detach(&owner, [&worker, job, &resumed] { return runUnstoppable(&worker, job, &resumed); });
  ASSERT_TRUE(kit::testing::waitUntil([&] { return job->isRunning(); }));
  EXPECT_FALSE(worker.settle()) << "settled while a job still ran";

  // The event loop is over: the job ends with nothing left to deliver its caller's resumption.
  job->release();
  while (worker.hasJobsRunning()) QThread::yieldCurrentThread();
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(worker.settle());
  EXPECT_TRUE(resumed) << "the caller stays suspended and its task leaks at exit";
}

QCoro::Task<bool> sleepOn(std::shared_ptr<BootClock> clock, std::chrono::milliseconds duration, QObject* context) {
  const bool slept = co_await clock->sleep(duration, context);
  co_return slept;
}

TEST(BootClock, SleepsOnTheBootClockAndEndsEarlyWithItsContext) {
  const auto clock = BootClock::shared();
  const auto before = clock->monotonicNow();
  QObject context;
  EXPECT_TRUE(runTask(sleepOn(clock, 30ms, &context)));
  EXPECT_GE(clock->monotonicNow() - before, 30ms);

  auto* doomed = new QObject;
  QTimer::singleShot(20ms, doomed, [doomed] { doomed->deleteLater(); });
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(runTask(sleepOn(clock, 60s, doomed)));
  EXPECT_LT(timer.elapsed(), 30000);  // ended with its context, not after the minute

  bool fired = false;
  {
    QObject gone;
    clock->singleShot(10ms, &gone, [&fired] { fired = true; });
  }
  // A later timer fires after the dropped one would have.
  QObject alive;
  bool later = false;
  clock->singleShot(20ms, &alive, [&later] { later = true; });
  ASSERT_TRUE(kit::testing::waitUntil([&] { return later; }));
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace talvo::mac
