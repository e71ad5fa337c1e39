#pragma once
// Sign-in reports: one per context, kept in auth-report.json, posted to the
// backend's progress endpoint in the background, through the context's
// progress queue, and withdrawn once the context no longer needs the user to
// sign in. Processes coordinate only through the files and lock files of the
// context directory.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoPlatform/Clock.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

/// One context's sign-in report, auth-report.json.
struct RuntimeAuthReport {
  /// At most 200 Unicode scalars.
  std::string message;
  /// The last successful post; absent until the first.
  std::optional<platform::TimePoint> reportedAt;
  /// Withdrawn; the withdrawal still has to reach the backend.
  bool clearing = false;

  bool operator==(const RuntimeAuthReport&) const = default;

  Json toJson() const;
  static RuntimeAuthReport fromJson(const Json& json);
};

class RuntimeAuthReporter {
 public:
  /// Completes when its post is over; never fails.
  using Task = std::shared_future<void>;

  /// A standing report is posted again only this long after its last successful post.
  static constexpr std::chrono::seconds refreshInterval{72'000};
  /// How long enqueue waits for another holder of auth-state.lock.
  static constexpr std::chrono::seconds stateLockWait{1};

  explicit RuntimeAuthReporter(RuntimeConnection connection, HTTPSend send = liveHTTPSend(),
                               std::shared_ptr<platform::Clock> clock = platform::SystemClock::shared());
  /// Neither cancels nor awaits the posts already started.
  ~RuntimeAuthReporter() = default;
  RuntimeAuthReporter(const RuntimeAuthReporter&) = delete;
  RuntimeAuthReporter& operator=(const RuntimeAuthReporter&) = delete;

  /// A message raises or replaces the context's report; no message with
  /// `clear` withdraws it; no message without `clear` only starts a post.
  /// Returns the started post, or nothing when there is no report. Throws when
  /// the directory, auth-state.lock or the file write fails (no post starts).
  std::optional<Task> enqueue(const RuntimeContext& context, const std::optional<std::string>& message,
                              bool clear = false, std::optional<platform::TimePoint> now = std::nullopt);

  /// Waits for every post started before the call.
  void flush();

  /// <context directory>/auth-report.json
  std::string file(const RuntimeContext& context) const;
  /// The stored report; nothing when the file is missing or does not decode.
  std::optional<RuntimeAuthReport> saved(const RuntimeContext& context) const;

  const RuntimeConnection& connection() const { return shared_->connection; }

 private:
  // Everything a background post needs, owned jointly by the reporter and its
  // posts, so a post may outlive the reporter.
  struct Shared {
    RuntimeConnection connection;
    HTTPSend send;
    std::shared_ptr<platform::Clock> clock;
  };

  static void post(const Shared& shared, const RuntimeContext& context, platform::TimePoint now);

  std::mutex tasksLock_;
  std::vector<Task> tasks_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace talvo::runtime
