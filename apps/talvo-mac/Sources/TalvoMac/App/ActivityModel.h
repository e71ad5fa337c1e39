#pragma once
// What the agent of one headless context is doing, as the activity inspector
// shows it: the latest samples of its activity feed and progress record, the
// display values derived from them, and the user's answer to a pending
// approval.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include <QCoro/QCoroTask>

#include "TalvoHostRuntime/Hosts/HeadlessActivity.h"
#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoKit/Support/ModelState.h"
#include "TalvoPlatform/Time.h"

namespace talvo::mac {

/// One sample of a context; none where a file cannot be read or does not apply.
struct ActivitySnapshot {
  std::optional<runtime::HeadlessActivity> activity;
  std::optional<runtime::HeadlessProgress> progress;
  /// The context's host process is alive.
  bool running = false;

  bool operator==(const ActivitySnapshot&) const = default;
};

class ActivityModel final : public QObject {
  Q_OBJECT

 public:
  /// Sends the answer to the approval with the given ID; throws on failure.
  using Respond = std::function<QCoro::Task<void>(std::string, bool)>;

  explicit ActivityModel(platform::TimePoint now = std::chrono::system_clock::now(), QObject* parent = nullptr);

  /// The last activity and progress a snapshot carried.
  const std::optional<runtime::HeadlessActivity>& activity() const { return activity_; }
  const std::optional<runtime::HeadlessProgress>& progress() const { return progress_; }
  bool running() const { return running_; }
  /// The time passed with the last snapshot.
  platform::TimePoint now() const { return now_; }
  bool answering() const { return answering_; }
  const std::optional<std::string>& answerError() const { return answerError_; }

  /// The progress's state, else the activity's, else "starting".
  std::string state() const;
  std::string statusText() const;
  /// The tool call in progress while running and busy.
  std::optional<runtime::HeadlessActivity::Current> current() const;
  /// The approval waiting for the user while running, unless answered here.
  std::optional<runtime::HeadlessActivity::Pending> pending() const;
  /// In the order the host stored them.
  std::vector<runtime::HeadlessActivity::Step> steps() const;
  /// "No update for N min" when a busy agent's feed is over a minute old.
  std::optional<std::string> staleText() const;

  /// Keeps the previous activity and progress where the snapshot has none.
  void update(const ActivitySnapshot& snapshot, platform::TimePoint now);
  /// Answers the pending approval; one answer at a time.
  QCoro::Task<void> answer(bool allow, Respond respond);

 Q_SIGNALS:
  void changed();

 private:
  kit::ModelState state_;
  std::optional<runtime::HeadlessActivity> activity_;
  std::optional<runtime::HeadlessProgress> progress_;
  bool running_ = false;
  platform::TimePoint now_;
  bool answering_ = false;
  std::optional<std::string> answerError_;
  // The last approval answered successfully: hidden before the feed catches up.
  std::optional<std::string> answeredID_;
};

}  // namespace talvo::mac
