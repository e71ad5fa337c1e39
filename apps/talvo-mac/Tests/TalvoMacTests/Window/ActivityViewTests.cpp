// The activity inspector: its poll in virtual time, approvals through the
// backend, and renderings of a busy context. Look at
// build/<preset>/snapshots/ActivityContent-*.png.
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Window/ActivityContent.h"
#include "TalvoMac/Window/ActivityView.h"
#include "TalvoPlatform/Iso8601.h"
#include "ViewSnapshot.h"
#include "WindowTestSupport.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using kit::testing::waitUntil;
using runtime::HeadlessActivity;
using runtime::RuntimeHostKind;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;
using testing::ScopedAppearance;
using testing::ViewSnapshot;

// Shared by the feed, the answer's path and the scripted reply, which must all name the same
// approval for the tests to match them up.
constexpr const char* approvalID = "7f1c2a9e-4b3d-4c1e-9a57-2e6d0b8c3f41";

std::string iso(platform::TimePoint t) { return platform::formatIso8601(t); }

// Runs the real view against a fake backend and a clock the test moves by hand. A test first
// links, stores a context and writes its files, then calls show(); the counters record what the
// view reports back.
class ActivityViewTest : public testing::WindowTest {
 protected:
  void TearDown() override {
    // The view goes before the check that work has settled, and both before the base's teardown,
    // because the view was built on the base's manager.
    view.reset();
    EXPECT_TRUE(testing::workSettled());
    testing::WindowTest::TearDown();
  }

  // Each call makes a new client, but they share the one network session and talk to the fake
  // backend's address.
  kit::TalvoAPI api() { return kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), &session); }

  ActivityView& show(const std::string& name) {
    view = std::make_unique<ActivityView>(
        name, *manager, api(), [this] { ++restarts; }, [this] { ++clears; }, [this] { ++closes; }, clock);
    // Connected after construction, so updates counts only changes from here on. The first poll
    // still counts, as the tests expecting 1 show.
    QObject::connect(&view->model(), &ActivityModel::changed, [this] { ++updates; });
    view->resize(380, 640);
    view->show();
    return *view;
  }

  /// A busy feed written `age` before the clock's now, with a pending approval.
  platform::Json busyFeed(std::chrono::seconds age, bool withApproval = true) {
    // One reading of the clock dates the whole feed, so the ages are exact. The age argument moves
    // the update and the current tool only; the steps stay at 300 s and 240 s, oldest first, and
    // the approval at 10 s.
    const auto now = clock->now();
    platform::Json feed{{"v", 1},
                        {"state", "busy"},
                        {"updated_at", iso(now - age)},
                        {"current", {{"tool", "Bash"}, {"text", "Running the test suite"}, {"started_at", iso(now - age)}}},
                        {"steps",
                         platform::Json::array({{{"at", iso(now - 300s)}, {"kind", "heard"}, {"text", "Fix the flaky login test"}},
                                                {{"at", iso(now - 240s)}, {"kind", "step"}, {"text", "Read auth_test.py"}}})}};
    // Without an approval the key is absent, not null.
    if (withApproval) {
      feed["pending"] = {{"id", approvalID}, {"tool", "Bash"}, {"text", "rm -rf build/"}, {"asked_at", iso(now - 10s)}};
    }
    return feed;
  }

  // Shared with the view, so advance() in a test is what makes its polls fall due, without waiting
  // in real time.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  FakeBackend backend;
  QNetworkAccessManager session;
  std::unique_ptr<ActivityView> view;
  int updates = 0;
  int restarts = 0;
  int clears = 0;
  int closes = 0;
};

TEST_F(ActivityViewTest, PollsAtOnceThenEverySecondWhileShown) {
  linked();
  store("research", RuntimeHostKind::headless);
  auto& inspector = show("research");
  // The first update arrives through the event loop and has to be waited for. Later ones are
  // complete when advance() returns, so they are checked directly.
  ASSERT_TRUE(waitUntil([&] { return updates == 1; }));
  // Exactly one delay is pending: a second entry would mean two poll loops running side by side.
  EXPECT_EQ(clock->pendingDelays(), std::vector<std::chrono::milliseconds>{1000ms});
  clock->advance(1s);
  EXPECT_EQ(updates, 2);
  clock->advance(1s);
  EXPECT_EQ(updates, 3);

  inspector.hide();
  // Five seconds would bring five more polls if hiding left the loop alive. Flushing events lets a
  // late update show itself before the count is checked.
  clock->advance(5s);
  kit::testing::flushEvents();
  EXPECT_EQ(updates, 3);
  // The pending delay must be gone as well; a leftover one would join the loop that starts on the
  // next show.
  EXPECT_TRUE(clock->pendingDelays().empty());

  // Shown again: at once, then every second.
  inspector.show();
  ASSERT_TRUE(waitUntil([&] { return updates == 4; }));
  clock->advance(1s);
  EXPECT_EQ(updates, 5);
}

TEST_F(ActivityViewTest, TheStaleLineAppearsAfterAMinuteOfSilenceWhileBusy) {
  linked();
  const auto context = store("research", RuntimeHostKind::headless);
  // At 59 s the next two polls land on 60 s and 61 s, either side of the limit. The files are
  // written before show(), so that the first poll already finds them.
  writeActivity(context, busyFeed(59s, false));
  writeProgress(context, platform::Json{{"state", "busy"}});
  startHost(context);
  auto& inspector = show("research");
  ASSERT_TRUE(waitUntil([&] { return updates == 1; }));
  ActivityContent* content = inspector.content();
  EXPECT_EQ(content->statusLabel()->text(), QStringLiteral("Working"));
  EXPECT_FALSE(content->staleLabel()->isVisible());
  ASSERT_NE(content->nowSection(), nullptr);

  clock->advance(1s);  // 60 s: not yet
  EXPECT_FALSE(content->staleLabel()->isVisible());
  clock->advance(1s);  // 61 s
  EXPECT_TRUE(content->staleLabel()->isVisible());
  // The age is given in whole minutes, so 61 s reads as 1 min.
  EXPECT_EQ(content->staleLabel()->text(), QStringLiteral("No update for 1 min"));
}

TEST_F(ActivityViewTest, ApprovingSendsTheAnswerAndHidesTheCardAtOnce) {
  const std::string path = std::string("/api/v1/permission_prompt/") + approvalID + "/respond";
  ScriptedAnswer approved;
  approved.body = platform::Json{{"pending_id", approvalID},          {"context", "research"},
                                 {"tool_name", "Bash"},               {"description", "rm -rf build/"},
                                 {"input_preview", "rm -rf build/"}, {"expires_at", "2030-01-01T00:00:00Z"},
                                 {"status", "approved"}}
                      .dump();
  // The answer is scripted before the view exists, so it is ready for the click.
  backend.answer("POST", path, approved);
  linked();
  const auto context = store("research", RuntimeHostKind::headless);
  writeActivity(context, busyFeed(5s));
  writeProgress(context, platform::Json{{"state", "waiting"}});
  startHost(context);
  auto& inspector = show("research");
  ASSERT_TRUE(waitUntil([&] { return inspector.content()->approvalCard() != nullptr; }));
  // The name is put together from the approval's tool and text in the feed, so a screen reader
  // hears what is being approved.
  EXPECT_EQ(inspector.content()->approveButton()->accessibleName(), QStringLiteral("Approve Bash: rm -rf build/"));

  inspector.content()->approveButton()->click();
  // The clock isn't advanced between the click and this wait, so the card must go because of the
  // answer and not because of another poll.
  ASSERT_TRUE(waitUntil([&] { return inspector.content()->approvalCard() == nullptr; }));
  const auto requests = backend.requests("POST", path);
  // One click must make one request; a repeated answer would show up here.
  ASSERT_EQ(requests.size(), 1u);
  // Compared as parsed JSON, so spacing doesn't matter, but an additional key would fail.
  EXPECT_EQ(platform::Json::parse(requests[0].body), (platform::Json{{"behavior", "allow"}}));

  // The feed still lists the approval; the card stays away.
  clock->advance(1s);
  // Shows that the poll did read the approval again, so the missing card below can't be explained
  // by an emptied feed.
  EXPECT_TRUE(inspector.model().activity()->pending.has_value());
  EXPECT_EQ(inspector.content()->approvalCard(), nullptr);
}

TEST_F(ActivityViewTest, AFailedAnswerShowsItsTextUnderEnabledButtons) {
  const std::string path = std::string("/api/v1/permission_prompt/") + approvalID + "/respond";
  ScriptedAnswer failure;
  // Only the status is set, so the message checked at the end has nothing but the number 500 to go
  // by.
  failure.status = 500;
  backend.answer("POST", path, failure);
  linked();
  const auto context = store("research", RuntimeHostKind::headless);
  writeActivity(context, busyFeed(5s));
  startHost(context);
  auto& inspector = show("research");
  ASSERT_TRUE(waitUntil([&] { return inspector.content()->approvalCard() != nullptr; }));

  inspector.content()->denyButton()->click();
  // Waits for the error and not for the request, because the request is recorded before its answer
  // has reached the model.
  ASSERT_TRUE(waitUntil([&] { return inspector.model().answerError().has_value(); }));
  EXPECT_EQ(platform::Json::parse(backend.requests("POST", path).at(0).body), (platform::Json{{"behavior", "deny"}}));
  // The card and the buttons are asked for again after the failure, in case the drawing was
  // rebuilt meanwhile.
  QWidget* card = inspector.content()->approvalCard();
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(inspector.content()->approveButton()->isEnabled());
  EXPECT_TRUE(inspector.content()->denyButton()->isEnabled());
  QStringList texts;
  // Only labels inside the card are gathered, so the message appearing elsewhere in the inspector
  // wouldn't pass.
  for (const QLabel* label : card->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Talvo returned HTTP 500.")));
}

TEST_F(ActivityViewTest, TheFooterWaitsForCommandsButClosingDoesNot) {
  auto& host = linked();
  store("research", RuntimeHostKind::headless);
  auto& inspector = show("research");
  ActivityContent* content = inspector.content();

  // Clicked while no command runs, since the button is disabled further down. No log was written
  // for this context, so the click has to end in an error on the host.
  content->showLogButton()->click();
  ASSERT_TRUE(waitUntil([&] { return host.lastError().has_value(); }));
  EXPECT_EQ(host.lastError(), "research has not written a log yet.");

  content->setCommandRunning(true);
  EXPECT_FALSE(content->restartButton()->isEnabled());
  EXPECT_FALSE(content->clearButton()->isEnabled());
  EXPECT_FALSE(content->showLogButton()->isEnabled());
  EXPECT_TRUE(content->closeButton()->isEnabled());
  // Qt ignores click() on a disabled button, so the count of 1 proves that closing works while a
  // command is running.
  content->closeButton()->click();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(content->closeButton()->accessibleName(), QStringLiteral("Close activity for research"));
  EXPECT_EQ(content->closeButton()->toolTip(), QStringLiteral("Close activity"));

  content->setCommandRunning(false);
  // For the same reason, these two counts prove that the buttons were enabled again.
  content->restartButton()->click();
  content->clearButton()->click();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(content->clearButton()->text(), QStringLiteral("Clear\u2026"));
}

// -- The drawing alone ----------------------------------------------------------------

class ActivityContentTest : public testing::AppTest {
 protected:
  // A fixed time keeps ages and renderings the same from run to run. It is declared before the
  // model, which is initialised from it.
  platform::TimePoint now = *platform::parseIso8601("2026-03-14T15:05:00Z");
  ActivityModel model{now};

  // Builds the drawing directly on the model, with callbacks that do nothing, so no backend, host
  // or clock is needed. Tests that want data update the model before calling this.
  std::unique_ptr<ActivityContent> content() {
    return std::make_unique<ActivityContent>(
        QStringLiteral("research"), model, false,
        [](std::string, bool) -> QCoro::Task<void> { return noAnswer(); }, [] {}, [] {}, [] {}, [] {});
  }
  // Finishes at once, so an answer given in these tests is never left outstanding.
  static QCoro::Task<void> noAnswer() { co_return; }

  // The steps run from 600 s to 30 s before now, oldest first as in the feed, each with a
  // different kind. The last update is 20 s old, so the snapshot isn't stale when drawn at now.
  ActivitySnapshot busySnapshot() {
    HeadlessActivity activity;
    activity.state = "busy";
    activity.updatedAt = now - 20s;
    activity.current = HeadlessActivity::Current{"Bash", "Running pytest tests/auth -k login (3 of 12 files done)",
                                                 now - 20s};
    activity.pending = HeadlessActivity::Pending{approvalID, "Bash", "git push --force-with-lease origin fix/login",
                                                 now - 5s};
    using Kind = HeadlessActivity::Kind;
    activity.steps = {
        {now - 600s, Kind::heard, "The login test keeps failing on CI. Can you find out why and fix it?"},
        {now - 540s, Kind::said, "On it. I’ll start with the test logs."},
        {now - 480s, Kind::step, "Read tests/auth/test_login.py and the last three CI runs"},
        {now - 300s, Kind::note, "The failure only happens when the session cookie expires mid-test."},
        {now - 30s, Kind::asked, "May I push the fix to the fix/login branch?"},
    };
    return {activity, std::nullopt, true};
  }
};

TEST_F(ActivityContentTest, StepsShowTheNewestFirstWithTheirKinds) {
  model.update(busySnapshot(), now);
  auto view = content();
  const auto& rows = view->stepRows();
  ASSERT_EQ(rows.size(), 5u);
  // Row 0 is the last step of the snapshot, from 30 s ago, and row 4 the first, from 600 s ago.
  // Only the start of each name is compared: the kind, then the text.
  EXPECT_TRUE(rows[0]->accessibleName().startsWith(QStringLiteral("asked, May I push the fix")));
  EXPECT_TRUE(rows[4]->accessibleName().startsWith(QStringLiteral("heard, The login test")));
  EXPECT_EQ(ActivityContent::symbol(HeadlessActivity::Kind::heard), QStringLiteral("ear"));
  EXPECT_EQ(ActivityContent::symbol(HeadlessActivity::Kind::step), QStringLiteral("checkmark.circle"));
  EXPECT_EQ(ActivityContent::symbol(HeadlessActivity::Kind::said), QStringLiteral("bubble.left"));
  EXPECT_EQ(ActivityContent::symbol(HeadlessActivity::Kind::asked), QStringLiteral("hand.raised"));
  EXPECT_EQ(ActivityContent::symbol(HeadlessActivity::Kind::note), QStringLiteral("info.circle"));
  // The step's text, never its tool name.
  QStringList nowTexts;
  // Limited to the section for the current work, because the approval card may rightly name the
  // tool.
  for (const QLabel* label : view->nowSection()->findChildren<QLabel*>()) nowTexts << label->text();
  EXPECT_TRUE(nowTexts.contains(QStringLiteral("Running pytest tests/auth -k login (3 of 12 files done)")));
  EXPECT_FALSE(nowTexts.contains(QStringLiteral("Bash")));
}

TEST_F(ActivityContentTest, StoppedAndEmpty) {
  // The model has had no update, so this is the drawing of a context about which nothing is known.
  auto view = content();
  EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Stopped"));
  EXPECT_EQ(view->nowSection(), nullptr);
  EXPECT_EQ(view->approvalCard(), nullptr);
  EXPECT_TRUE(view->stepRows().empty());
  QStringList texts;
  for (const QLabel* label : view->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Nothing yet. It'll show up here when this context gets a turn.")));
}

// The parameter is the appearance: true for dark, false for light.
class ActivityContentSnapshotTest : public ActivityContentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ActivityContentSnapshotTest, BusyWithAnApprovalAndSteps) {
  // Set before the first widget is made, so both drawings below are built and rendered in the same
  // appearance.
  ScopedAppearance appearance(GetParam());
  auto snapshot = busySnapshot();
  // The snapshot was updated at now - 20 s, so drawing it at now + 75 s makes 95 s of silence,
  // past the one-minute limit.
  model.update(snapshot, now + 75s);  // and stale
  auto view = content();
  const QString suffix = GetParam() ? QStringLiteral("dark") : QStringLiteral("light");
  // The suffix gives each appearance its own picture; without it the second run would use the
  // first one's name. The width of 380 is the one the view tests use.
  const ViewSnapshot shot = ViewSnapshot::take(*view, QStringLiteral("ActivityContent-busy-") + suffix, QSize(380, 900));
  EXPECT_THAT(shot.problems, IsEmpty());

  // A second model that is never updated, so the busy data can't leak into the empty picture.
  ActivityModel empty(now);
  ActivityContent quiet(QStringLiteral("weekend-plans"), empty, true,
                        [](std::string, bool) -> QCoro::Task<void> { return noAnswer(); }, [] {}, [] {}, [] {}, [] {});
  const ViewSnapshot idle = ViewSnapshot::take(quiet, QStringLiteral("ActivityContent-empty-") + suffix, QSize(380, 420));
  EXPECT_THAT(idle.problems, IsEmpty());
}

// Names the two runs dark and light, matching the suffixes of the pictures, where the default
// names would be plain indices.
INSTANTIATE_TEST_SUITE_P(Appearances, ActivityContentSnapshotTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

}  // namespace
}  // namespace talvo::mac
