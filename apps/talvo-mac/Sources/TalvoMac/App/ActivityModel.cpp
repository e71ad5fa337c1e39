/*
 * Holds the latest samples of one context and derives the display values from them whenever asked.
 * update() brings in new samples, and answer() hands the user's decision to the given function and
 * records how it went; both report through state_, whose callback emits changed(). Ages are
 * measured against now_, not the clock, so they move on only with update().
 */
#include "TalvoMac/App/ActivityModel.h"

#include <chrono>
#include <exception>
#include <utility>

#include <QPointer>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Support/UserSentence.h"

namespace talvo::mac {

ActivityModel::ActivityModel(platform::TimePoint now, QObject* parent)
    : QObject(parent), state_([this] { Q_EMIT changed(); }), now_(now) {}

std::string ActivityModel::state() const {
  if (progress_) return progress_->state;
  if (activity_) return activity_->state;
  return "starting";
}

std::string ActivityModel::statusText() const {
  if (!running_) return "Stopped";
  runtime::HeadlessProgress progress;
  if (progress_) {
    progress = *progress_;
  } else {
    // Without a progress record, one carrying only the state goes through the same wording.
    progress.state = state();
  }
  // The sidebar's short time, so the two never disagree on the reset time.
  const QTimeZone zone = QTimeZone::systemTimeZone();
  const QLocale locale = kit::LocalizedDates::userLocale();
  return progress
      .statusText([&](platform::TimePoint time) { return kit::LocalizedDates::shortTime(time, zone, locale); })
      .value_or("Starting");
}

std::optional<runtime::HeadlessActivity::Current> ActivityModel::current() const {
  if (!running_ || !activity_ || state() != "busy") return std::nullopt;
  return activity_->current;
}

std::optional<runtime::HeadlessActivity::Pending> ActivityModel::pending() const {
  if (!running_ || !activity_ || !activity_->pending) return std::nullopt;
  // Compared by ID, so a later approval with another ID shows up again.
  if (answeredID_ && *answeredID_ == activity_->pending->id) return std::nullopt;
  return activity_->pending;
}

std::vector<runtime::HeadlessActivity::Step> ActivityModel::steps() const {
  if (!activity_) return {};
  return activity_->steps;
}

std::optional<std::string> ActivityModel::staleText() const {
  if (!running_ || !activity_ || state() != "busy") return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - activity_->updatedAt);
  // Exactly 60 s is not yet stale. The division below rounds down: 150 s reads "2 min".
  if (elapsed <= std::chrono::seconds(60)) return std::nullopt;
  return "No update for " + std::to_string(elapsed.count() / 60'000) + " min";
}

void ActivityModel::update(const ActivitySnapshot& snapshot, platform::TimePoint now) {
  if (snapshot.activity) activity_ = snapshot.activity;
  if (snapshot.progress) progress_ = snapshot.progress;
  running_ = snapshot.running;
  now_ = now;
  // The fields above are set directly, not through state_.assign, so the change is marked by hand.
  state_.markChanged();
  state_.publish();
}

QCoro::Task<void> ActivityModel::answer(bool allow, Respond respond) {
  if (answering_) co_return;
  // A copy, because update() may replace activity_ during the wait; the ID recorded is then still
  // the one answered.
  const std::optional<runtime::HeadlessActivity::Pending> approval = pending();
  if (!approval) co_return;
  const QPointer self(this);
  {
    const auto batch = state_.batch();
    state_.assign(answering_, true);
    state_.assign(answerError_, std::nullopt);
  }

  // Kept until after the check of self, since the model may be destroyed during the wait and no
  // member may be touched then.
  std::exception_ptr failure;
  try {
    co_await respond(approval->id, allow);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;

  const auto batch = state_.batch();
  if (failure) {
    state_.assign(answerError_, kit::userSentence(failure));
  } else {
    // Set on success only: after a failure the approval stays pending and can be answered again.
    state_.assign(answeredID_, approval->id);
  }
  state_.assign(answering_, false);
}

}  // namespace talvo::mac
