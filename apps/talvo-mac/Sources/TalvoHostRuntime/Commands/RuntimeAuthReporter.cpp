#include "TalvoHostRuntime/Commands/RuntimeAuthReporter.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "TalvoHostRuntime/System/HTTPSession.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

namespace strict = platform::strict;
using platform::TimePoint;

constexpr std::size_t kMessageScalarLimit = 200;
/// How long a post waits for a poster at work on the context's progress
/// queue; that one lets go once the queue is empty.
constexpr std::chrono::seconds queuePosterWait{5};
/// How long a post starts posts of that queue (the events queued before its
/// own among them); what it cannot start is left for the next poster.
constexpr std::chrono::seconds queuePostWindow{3};

std::string inContextDirectory(const RuntimeContext& context, const RuntimeConnection& connection,
                               std::string_view name) {
  return (std::filesystem::path(context.directory(connection)) / name).string();
}

std::string reportFile(const RuntimeContext& context, const RuntimeConnection& connection) {
  return inContextDirectory(context, connection, "auth-report.json");
}

std::string stateLockFile(const RuntimeContext& context, const RuntimeConnection& connection) {
  return inContextDirectory(context, connection, RuntimeLockFile::authState);
}

std::string postLockFile(const RuntimeContext& context, const RuntimeConnection& connection) {
  return inContextDirectory(context, connection, RuntimeLockFile::authPost);
}

std::optional<RuntimeAuthReport> savedReport(const RuntimeContext& context, const RuntimeConnection& connection) {
  try {
    return RuntimeFiles::read<RuntimeAuthReport>(reportFile(context, connection));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json postBody(const RuntimeContext& context, const RuntimeAuthReport& report, bool withdrawal, TimePoint now) {
  Json auth = nullptr;
  if (!withdrawal) auth = Json{{"provider", "claude"}, {"state", "signed_out"}, {"message", report.message}};
  return Json{{"context", context.name},
              {"tool_name", ""},
              {"phase", "post"},
              {"description", ""},
              {"tool_input_summary", ""},
              {"ts", platform::formatIso8601(now)},
              {"auth", std::move(auth)}};
}

/// The session that posts as `send` does, noting whether the backend
/// accepted `body`: a 2xx status, also when the rest of its reply could not
/// be read.
class ObservingSession final : public HTTPSession {
 public:
  ObservingSession(const HTTPSend& send, Json body) : session_(HTTPSession::of(send)), body_(std::move(body)) {}
  bool accepted() const { return accepted_; }

  HTTPExchange exchange(const std::vector<HTTPRequest>& requests) override {
    HTTPExchange exchange = session_->exchange(requests);
    const auto note = [&](std::size_t index, int status) {
      if (status >= 200 && status < 300 && platform::tryParseJson(requests[index].body) == body_) accepted_ = true;
    };
    for (std::size_t index = 0; index < exchange.answers.size(); ++index) note(index, exchange.answers[index].status);
    if (exchange.failure && exchange.answers.size() < requests.size()) {
      try {
        std::rethrow_exception(exchange.failure);
      } catch (const RuntimeTransportError& error) {
        note(exchange.answers.size(), error.answeredStatus());
      } catch (...) {
      }
    }
    return exchange;
  }

 private:
  std::unique_ptr<HTTPSession> session_;
  Json body_;
  bool accepted_ = false;
};

/// Posts `body` through the context's progress queue, behind every event
/// queued before it: a hook event queued earlier must not land after it and
/// become the backend's last word. True only when the backend accepted `body`.
bool postThroughQueue(const Json& body, const RuntimeContext& context, const RuntimeConnection& connection,
                      const HTTPSend& send, platform::Clock& clock) {
  // Held while the body is queued, so no other poster posts it and its answer is seen here.
  auto poster = RuntimeProgressPoster::await(context.directory(connection), queuePosterWait, clock);
  if (!poster) return false;
  RuntimeProgress::queue(body, connection, context, clock);
  ObservingSession observing(send, body);
  poster->drain(observing, clock, queuePostWindow);
  return observing.accepted();
}

}  // namespace

Json RuntimeAuthReport::toJson() const {
  Json object{{"message", message}, {"clearing", clearing}};
  if (reportedAt) object["reportedAt"] = platform::secondsSinceReferenceDate(*reportedAt);
  return object;
}

RuntimeAuthReport RuntimeAuthReport::fromJson(const Json& json) {
  const Json& object = strict::object(json, "sign-in report");
  RuntimeAuthReport report;
  report.message = strict::requiredString(object, "message");
  report.reportedAt = strict::optionalDate(object, "reportedAt");
  report.clearing = strict::requiredBool(object, "clearing");
  return report;
}

RuntimeAuthReporter::RuntimeAuthReporter(RuntimeConnection connection, HTTPSend send,
                                         std::shared_ptr<platform::Clock> clock)
    : shared_(std::make_shared<const Shared>(Shared{std::move(connection), std::move(send), std::move(clock)})) {}

std::string RuntimeAuthReporter::file(const RuntimeContext& context) const {
  return reportFile(context, shared_->connection);
}

std::optional<RuntimeAuthReport> RuntimeAuthReporter::saved(const RuntimeContext& context) const {
  return savedReport(context, shared_->connection);
}

std::optional<RuntimeAuthReporter::Task> RuntimeAuthReporter::enqueue(const RuntimeContext& context,
                                                                      const std::optional<std::string>& message,
                                                                      bool clear,
                                                                      std::optional<TimePoint> now) {
  const RuntimeConnection& connection = shared_->connection;
  if (!message && !saved(context)) return std::nullopt;
  const TimePoint postTime = now.value_or(shared_->clock->now());

  RuntimeFiles::directory(context.directory(connection));
  {
    // Waits briefly: another process may be changing the same report, and a
    // stop's withdrawal must not be lost to that.
    RuntimeLock stateLock(stateLockFile(context, connection), stateLockWait, *shared_->clock);
    std::optional<RuntimeAuthReport> report = saved(context);
    if (message) {
      RuntimeAuthReport raised;
      raised.message = platform::scalarPrefix(*message, kMessageScalarLimit);
      raised.reportedAt = report ? report->reportedAt : std::nullopt;
      raised.clearing = false;
      report = std::move(raised);
    } else if (clear && report) {
      report->clearing = true;
    }
    if (!report) return std::nullopt;
    RuntimeFiles::write(*report, file(context));
  }

  std::promise<void> done;
  Task task = done.get_future().share();
  std::thread([shared = shared_, context, postTime, done = std::move(done)]() mutable {
    try {
      post(*shared, context, postTime);
    } catch (...) {
      // A failed post leaves the file as it was; the next enqueue posts again.
    }
    shared.reset();
    done.set_value();
  }).detach();

  std::lock_guard guard(tasksLock_);
  tasks_.push_back(task);
  return task;
}

void RuntimeAuthReporter::flush() {
  std::vector<Task> started;
  {
    std::lock_guard guard(tasksLock_);
    started.swap(tasks_);
  }
  for (const Task& task : started) task.wait();
}

void RuntimeAuthReporter::post(const Shared& shared, const RuntimeContext& context, TimePoint now) {
  const RuntimeConnection& connection = shared.connection;
  // One poster per context at a time, in this process or another.
  RuntimeLock postLock(postLockFile(context, connection));
  std::optional<RuntimeAuthReport> report = savedReport(context, connection);
  while (report) {
    const bool withdrawal = report->clearing;
    if (!withdrawal && report->reportedAt && now < *report->reportedAt + refreshInterval) return;

    // Not accepted (the queue's poster gives a failed post up): the file
    // stays as it was and the next enqueue posts again.
    if (!postThroughQueue(postBody(context, *report, withdrawal, now), context, connection, shared.send,
                          *shared.clock))
      return;

    std::optional<RuntimeAuthReport> latest;
    {
      RuntimeLock stateLock(stateLockFile(context, connection));
      latest = savedReport(context, connection);
      if (!latest) return;
      if (withdrawal && latest->clearing) {
        std::error_code error;
        std::filesystem::remove(reportFile(context, connection), error);
        if (error) throw std::system_error(error, "Cannot remove " + reportFile(context, connection));
        return;
      }
      // After a withdrawal a report written meanwhile is due at once.
      latest->reportedAt = withdrawal ? std::nullopt : std::optional<TimePoint>(now);
      RuntimeFiles::write(*latest, reportFile(context, connection));
    }
    if (latest->clearing == withdrawal) return;
    // The report changed kind while the post was in flight: send the new kind now.
    report = savedReport(context, connection);
  }
}

}  // namespace talvo::runtime
