/*
 * Tests how ActivityModel turns snapshots of activity, progress and a running flag into display
 * values, and how it handles answers to approvals. A table feeds snapshots in order and compares
 * the derived values after the last one. The answer tests pass a responder that records the call
 * and then sleeps on a manual clock, so each must start the answer, advance the clock and only
 * then run the task to its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>

#include "KitTestSupport.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/ActivityModel.h"
#include "TalvoPlatform/UserFacingError.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using runtime::HeadlessActivity;
using runtime::HeadlessProgress;

const platform::TimePoint kActivityNow = platform::fromSecondsSinceReferenceDate(800'000'000.0);

// Builds a sample last updated `age` before the fixed time. It has a current tool and three steps
// whatever the state, so a case expecting no current value shows the model hiding it, not missing
// data.
HeadlessActivity activity(std::string state, std::chrono::seconds age = 0s, std::optional<std::string> pendingID = {}) {
  HeadlessActivity a;
  a.state = std::move(state);
  a.updatedAt = kActivityNow - age;
  a.current = HeadlessActivity::Current{"Bash", "npm test", kActivityNow - 5s};
  if (pendingID) a.pending = HeadlessActivity::Pending{*pendingID, "Bash", "rm -rf build", kActivityNow - 2s};
  a.steps = {{kActivityNow - 30s, HeadlessActivity::Kind::heard, "run the tests"},
             {kActivityNow - 20s, HeadlessActivity::Kind::step, "npm test"},
             {kActivityNow - 10s, HeadlessActivity::Kind::said, "Running them now."}};
  return a;
}

HeadlessProgress progress(std::string state) {
  HeadlessProgress p;
  p.state = std::move(state);
  // Only "limited" carries a limit, and its reset time is left empty, which is why the table
  // expects plain "Out of usage".
  if (p.state == "limited") p.limit = runtime::RuntimeLimit{runtime::RuntimeLimit::usageLimit, std::nullopt, "limit"};
  return p;
}

struct Expected {
  std::string state;
  std::string status;
  bool current = false;
  bool pending = false;
  std::size_t steps = 0;
  std::optional<std::string> stale;
};

// The defaults describe a model with nothing to show, so a case names only the values that differ
// from that.
Expected expect(std::string state, std::string status, bool current = false, bool pending = false,
                std::size_t steps = 0, std::optional<std::string> stale = std::nullopt) {
  return Expected{std::move(state), std::move(status), current, pending, steps, std::move(stale)};
}

struct Case {
  const char* name;
  std::vector<ActivitySnapshot> snapshots;
  Expected expected;
};

TEST(ActivityModelTest, DerivedValuesFollowTheLatestSamples) {
  // The quiet cases fix the edge of the stale text: 60 s gives none, 61 s gives 1 min, and 3,599 s
  // gives 59 min because 59.98 is rounded down. A 600 s old activity shows no stale text once
  // progress says idle, or once the host has stopped.
  const Case cases[] = {
      {"fresh model", {}, expect("starting", "Stopped")},
      {"running with nothing read yet", {{std::nullopt, std::nullopt, true}}, expect("starting", "Starting")},
      {"busy activity without progress", {{activity("busy"), std::nullopt, true}}, expect("busy", "Working", true, false, 3)},
      {"waiting activity with an approval",
       {{activity("waiting", 0s, "p1"), std::nullopt, true}},
       expect("waiting", "Waiting for your approval", false, true, 3)},
      {"an activity state no rule knows", {{activity("dreaming"), std::nullopt, true}}, expect("dreaming", "Starting", false, false, 3)},
      {"progress wins over activity",
       {{activity("busy", 600s), progress("idle"), true}},
       expect("idle", "Idle", false, false, 3)},
      {"out of usage without a reset time", {{std::nullopt, progress("limited"), true}}, expect("limited", "Out of usage")},
      {"signed out", {{std::nullopt, progress("auth_required"), true}}, expect("auth_required", "Claude needs you to sign in")},
      {"the host exited: the last activity stays",
       {{activity("busy", 600s, "p1"), std::nullopt, true}, {std::nullopt, std::nullopt, false}},
       expect("busy", "Stopped", false, false, 3)},
      {"busy, 60 s quiet", {{activity("busy", 60s), std::nullopt, true}}, expect("busy", "Working", true, false, 3)},
      {"busy, 61 s quiet",
       {{activity("busy", 61s), std::nullopt, true}},
       expect("busy", "Working", true, false, 3, "No update for 1 min")},
      {"busy, 3,599 s quiet",
       {{activity("busy", 3599s), std::nullopt, true}},
       expect("busy", "Working", true, false, 3, "No update for 59 min")},
      {"a quiet agent that is not running is not stale",
       {{activity("busy", 3599s), std::nullopt, false}},
       expect("busy", "Stopped", false, false, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityModel model(kActivityNow - 1h);
    // Snapshots go through one model in turn, so the exited-host case can check what survives:
    // state "busy" and three steps stay, while the current tool and the approval are hidden.
    for (const auto& snapshot : c.snapshots) model.update(snapshot, kActivityNow);
    EXPECT_EQ(model.state(), c.expected.state);
    EXPECT_EQ(model.statusText(), c.expected.status);
    EXPECT_EQ(model.current().has_value(), c.expected.current);
    EXPECT_EQ(model.pending().has_value(), c.expected.pending);
    EXPECT_EQ(model.steps().size(), c.expected.steps);
    EXPECT_EQ(model.staleText(), c.expected.stale);
  }
}

TEST(ActivityModelTest, StepsKeepTheStoredOrder) {
  ActivityModel model;
  model.update({activity("idle"), std::nullopt, true}, kActivityNow);
  const auto steps = model.steps();
  // ASSERT stops the test here on a wrong count, since front() and back() on an empty list would
  // be undefined.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps.front().text, "run the tests");
  EXPECT_EQ(steps.back().text, "Running them now.");
}

TEST(ActivityModelTest, EveryUpdateAnnouncesOnce) {
  ActivityModel model;
  int changes = 0;
  QObject::connect(&model, &ActivityModel::changed, [&] { ++changes; });
  // The same snapshot is sent twice on purpose: the signal follows each update, not a difference
  // in values, so two updates must give two signals.
  const ActivitySnapshot same{activity("busy"), progress("busy"), true};
  model.update(same, kActivityNow);
  model.update(same, kActivityNow);
  EXPECT_EQ(changes, 2);
}

/// A responder whose answers take a second of the manual clock.
struct Responder {
  // Time moves only through advance(), so an answer stays in flight until the test lets it finish.
  kit::ManualAsyncClock clock;
  QObject context;
  std::vector<std::pair<std::string, bool>> calls;
  std::optional<std::string> failure;
};

// The id is taken by value because the coroutine outlives the call that started it; the responder
// is a plain pointer and must live until the task ends.
QCoro::Task<void> respondLater(Responder* responder, std::string id, bool allow) {
  responder->calls.emplace_back(std::move(id), allow);
  co_await responder->clock.sleep(1s, &responder->context);
  // Read after the sleep, so the failure set when the clock advances decides the outcome, not the
  // one set at the call.
  if (responder->failure) throw platform::UserFacingError(*responder->failure);
}

ActivityModel::Respond respondWith(Responder& responder) {
  // Captures the responder by reference, so it must outlive every answer started with this
  // callback.
  return [&responder](std::string id, bool allow) { return respondLater(&responder, std::move(id), allow); };
}

TEST(ActivityModelTest, OneAnswerAtATimeAndOnlyWhileRunning) {
  Responder responder;
  ActivityModel model;
  model.update({activity("waiting", 0s, "p1"), std::nullopt, true}, kActivityNow);

  auto first = model.answer(true, respondWith(responder));
  EXPECT_TRUE(model.answering());
  // The second answer must end without the clock moving, because the first is still in flight. The
  // check on `calls` below proves that the refusal never reached the responder.
  runTask(model.answer(false, respondWith(responder)));
  responder.clock.advance(1s);
  runTask(std::move(first));
  EXPECT_FALSE(model.answering());
  EXPECT_EQ(responder.calls, (std::vector<std::pair<std::string, bool>>{{"p1", true}}));

  // This approval is new but the host is not running, so answering it must leave the count at one.
  model.update({activity("waiting", 0s, "p2"), std::nullopt, false}, kActivityNow);
  runTask(model.answer(true, respondWith(responder)));
  EXPECT_EQ(responder.calls.size(), 1u);
}

TEST(ActivityModelTest, AnAnsweredApprovalStaysHiddenAndAFailedOneStays) {
  Responder responder;
  ActivityModel model;
  model.update({activity("waiting", 0s, "p1"), std::nullopt, true}, kActivityNow);

  responder.failure = "The prompt has expired.";
  auto failing = model.answer(false, respondWith(responder));
  responder.clock.advance(1s);
  // The responder's exception must not escape the task: the model turns it into `answerError` and
  // keeps the approval, so the user can try again.
  runTask(std::move(failing));
  EXPECT_EQ(model.answerError(), "The prompt has expired.");
  ASSERT_TRUE(model.pending().has_value());

  responder.failure.reset();
  auto succeeding = model.answer(true, respondWith(responder));
  // Checked before the clock advances: starting a new answer clears the old error at once, not
  // when the answer succeeds.
  EXPECT_EQ(model.answerError(), std::nullopt);
  responder.clock.advance(1s);
  runTask(std::move(succeeding));
  EXPECT_EQ(model.pending(), std::nullopt);
  // The host's feed still carries it for a while.
  model.update({activity("waiting", 0s, "p1"), std::nullopt, true}, kActivityNow + 1s);
  // The same id arrives again in a later sample, so the model has to remember that p1 was
  // answered; simply clearing the approval would bring it back here.
  EXPECT_EQ(model.pending(), std::nullopt);
  // A new approval shows.
  model.update({activity("waiting", 0s, "p2"), std::nullopt, true}, kActivityNow + 2s);
  // Hiding goes by id, so p2 shows although p1 stays hidden. ASSERT guards the dereference that
  // follows.
  ASSERT_TRUE(model.pending().has_value());
  EXPECT_EQ(model.pending()->id, "p2");
}

}  // namespace
}  // namespace talvo::mac
