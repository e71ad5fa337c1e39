// The Usage tab against the fake backend: what it asks, with which headers,
// and what each outcome leaves on screen.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Cards/PlanUsageSection.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Setup/UsageSettingsView.h"
#include "ViewSnapshot.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using kit::testing::runTask;
using kit::testing::waitUntil;
using talvo::testing::answer;
using talvo::testing::FakeBackend;

constexpr const char* kPlan = "/api/v1/usage";
constexpr const char* kAccount = "/api/v1/account/usage";

// Builds a plan usage answer holding one window. std::to_string writes a double with six decimals,
// so windows("claude", 12) carries "used_percent":12.000000, which is still a valid JSON number.
// The provider goes in unescaped, so it must contain no quotes or backslashes.
std::string windows(const std::string& provider, double percent) {
  return R"({"usage":[{"provider":")" + provider + R"(","window":"5h","used_percent":)" + std::to_string(percent) +
         R"(,"stale":false,"as_of":"2026-03-01T12:00:00Z","resets_at":"2026-03-01T15:00:00Z"}]})";
}

const std::string kSpend =
    R"({"week_pct":42,"spend":{"period_start":"2026-03-01T00:00:00Z","period_end":"2026-04-01T00:00:00Z",)"
    R"("total_usd":1.5,"by_category":[{"category":"Speech","usd":1.5,"count":3}]}})";

class UsageSettingsViewTest : public testing::AppTest {
 protected:
  void TearDown() override {
    // The view goes first because it was built on the raw pointer from network.get(). The turns of
    // the event loop that follow let work it left queued run while the network manager still
    // exists.
    view.reset();
    for (int i = 0; i < 3; ++i) kit::testing::spinEventLoop(0ms);
    network.reset();
  }

  // Replaces the view of an earlier call, so a reference kept from that call dangles. The new view
  // is built before the old one is destroyed, and both use the same network manager and clock.
  UsageSettingsView& make(Credentials credentials) {
    view = std::make_unique<UsageSettingsView>(std::move(credentials), network.get(), clock);
    return *view;
  }
  UsageSettingsView& make() { return make(Credentials{backend.url(), "user-1", "token-1"}); }

  /// The secondary text of the plan usage part, when it shows one.
  QString planText() const {
    QStringList found;
    for (auto* label : view->findChild<QWidget*>(QStringLiteral("UsagePlanPart"))->findChildren<QLabel*>()) {
      // isHidden() reads the label's own flag, while isVisibleTo() covers the parents up to the
      // view. Neither needs the view to be on screen, which matters because most tests here call
      // load() without show().
      if (!label->isHidden() && label->parentWidget()->isVisibleTo(view.get())) found << label->text();
    }
    // Two visible labels would give "first|second", so an equality check on planText() also proves
    // that no other label shows beside the expected one.
    return found.join(QLatin1Char('|'));
  }
  // The account result is unset until a load has stored one, so this and hasAccountError() are
  // both false before then. The unset case is tested first because the variant can't be read
  // without a value.
  bool hasAccount() const {
    return view->account() && std::holds_alternative<kit::AccountUsage>(*view->account());
  }
  bool hasAccountError() const {
    return view->account() && std::holds_alternative<std::exception_ptr>(*view->account());
  }

  // Members are destroyed in reverse order, so the backend outlives the network manager and the
  // clock that the view uses.
  FakeBackend backend;
  std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  std::unique_ptr<UsageSettingsView> view;
};

// Each of the three links lacks one field: the token, the user or the URL. Neither a direct load
// nor the refresh button may send a request for them, and the request log is read once after all
// three.
TEST_F(UsageSettingsViewTest, AnIncompleteLinkAsksNothing) {
  for (const Credentials& credentials :
       {Credentials{backend.url(), "user-1", ""}, Credentials{backend.url(), "", "token-1"}, Credentials{"", "u", "t"}}) {
    auto& v = make(credentials);
    runTask(v.load());
    v.findChild<QPushButton*>(QStringLiteral("UsageRefresh"))->click();
    ASSERT_TRUE(kit::testing::answersTakenIn(*network));
    EXPECT_EQ(v.error(), UsageSettingsView::unlinkedText);
    EXPECT_EQ(v.findChild<QWidget*>(QStringLiteral("UsageSpendSection")), nullptr);
    EXPECT_EQ(planText(), QString::fromUtf8(UsageSettingsView::unlinkedText));
  }
  EXPECT_THAT(backend.requests(), IsEmpty());
}

// This link has all its fields, so the unlinked text does not apply. It is refused for plain HTTP
// to another host, and both halves fail locally: the plan part shows the reason, while the spend
// section stays and the account holds an error.
TEST_F(UsageSettingsViewTest, ALinkThatMayNotCarryTheTokenSendsNothing) {
  auto& v = make(Credentials{"http://talvo.example", "user-1", "token-1"});
  runTask(v.load());
  EXPECT_EQ(planText(), QStringLiteral("Couldn't load usage: The backend URL must use HTTPS, or HTTP to this computer."));
  EXPECT_TRUE(hasAccountError());
  EXPECT_NE(v.findChild<QWidget*>(QStringLiteral("UsageSpendSection")), nullptr);
  EXPECT_THAT(backend.requests(), IsEmpty());
}

TEST_F(UsageSettingsViewTest, PlanFailureAndAccountSuccessAreIndependent) {
  backend.answer("GET", kPlan, answer(500));
  backend.answer("GET", kAccount, answer(200, kSpend));
  auto& v = make();
  runTask(v.load());
  EXPECT_TRUE(hasAccount());
  // The failed plan leaves the windows unset rather than empty. An empty list would mean that the
  // backend answered and had no windows to report.
  EXPECT_EQ(v.windows(), std::nullopt);
  EXPECT_EQ(planText(), QStringLiteral("Couldn't load usage: Talvo returned HTTP 500."));
}

TEST_F(UsageSettingsViewTest, AnEmptyListIsNotLoading) {
  backend.answer("GET", kPlan, answer(200, R"({"usage":[]})"));
  backend.answer("GET", kAccount, answer(503));
  auto& v = make();
  // The loading placeholder is there from construction, before any request. An empty list must
  // replace it with the empty text, or a user without windows would wait forever.
  EXPECT_NE(v.findChild<QWidget*>(QStringLiteral("UsageLoading")), nullptr);
  runTask(v.load());
  EXPECT_EQ(planText(), QString::fromUtf8(UsageSettingsView::emptyText));
  EXPECT_TRUE(hasAccountError());
}

TEST_F(UsageSettingsViewTest, AFailedRefreshKeepsTheSections) {
  // The single answer is used up by the first load, so the second load gets the standing 502.
  backend.answerOnce("GET", kPlan, answer(200, windows("claude", 12)));
  backend.answer("GET", kPlan, answer(502));
  backend.answer("GET", kAccount, answer(200, kSpend));
  auto& v = make();
  runTask(v.load());
  ASSERT_NE(v.findChild<kit::PlanUsageSection*>(), nullptr);
  runTask(v.load());
  // With windows already loaded, a failed refresh leaves error() unset and keeps the old list, so
  // stale figures stay in view instead of an error.
  EXPECT_EQ(v.error(), std::nullopt);
  ASSERT_TRUE(v.windows().has_value());
  EXPECT_EQ(v.windows()->size(), 1u);
  EXPECT_NE(v.findChild<kit::PlanUsageSection*>(), nullptr);
}

TEST_F(UsageSettingsViewTest, BothRequestsCarryTheTrimmedHeaders) {
  backend.answer("GET", kPlan, answer(200, windows("codex", 5)));
  backend.answer("GET", kAccount, answer(200, kSpend));
  // The URL is padded as well as the two header values. Untrimmed, its spaces and newline would
  // keep the requests from reaching the two expected paths.
  auto& v = make(Credentials{"  " + backend.url() + "\n", " user-1 ", "\ttoken-1 "});
  runTask(v.load());
  for (const char* path : {kPlan, kAccount}) {
    const auto sent = backend.requests("GET", path);
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].header("X-Talvo-User-Id"), "user-1");
    EXPECT_EQ(sent[0].header("X-Talvo-Auth-Token"), "token-1");
  }
}

TEST_F(UsageSettingsViewTest, BothRequestsAreInFlightTogether) {
  // Neither is answered until both have arrived.
  const auto gate = std::make_shared<talvo::testing::AnswerGate>();
  auto plan = answer(200, windows("claude", 12));
  auto account = answer(200, kSpend);
  // Both answers share one gate. A load that waited for the plan before asking for the account
  // would never send its second request, and the wait for two requests would time out.
  plan.gate = account.gate = gate;
  backend.answer("GET", kPlan, plan);
  backend.answer("GET", kAccount, account);
  auto& v = make();
  // The load is started without waiting for it, since runTask would block on answers that the gate
  // still holds.
  kit::detach(&v, [&v] { return v.load(); });
  ASSERT_TRUE(waitUntil([&] { return backend.requests().size() == 2; }));
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return v.windows().has_value(); }));
  // There is no separate wait for the account, so its result must already be stored when the
  // windows appear.
  EXPECT_TRUE(hasAccount());
}

TEST_F(UsageSettingsViewTest, AnOlderSlowLoadDoesNotReplaceANewerOne) {
  backend.answerOnce("GET", kPlan, answer(200, windows("claude", 10), 600ms));
  backend.answerOnce("GET", kAccount, answer(500, "{}", 600ms));
  backend.answer("GET", kPlan, answer(200, windows("codex", 90)));
  backend.answer("GET", kAccount, answer(200, kSpend));
  auto& v = make();
  kit::detach(&v, [&v] { return v.load(); });
  // Both slow one-time answers must be taken by the first load before the second starts. Otherwise
  // the second load could pick one up and the two would no longer be told apart.
  ASSERT_TRUE(waitUntil([&] { return backend.requests().size() >= 2; }));
  runTask(v.load());
  ASSERT_TRUE(v.windows().has_value());
  EXPECT_EQ(v.windows()->front().provider, "codex");
  // The first load's late answers arrive and are dropped.
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(v.windows()->front().provider, "codex");
  // The first load's account answer was a 500, so a late write from it would have turned this
  // success into an error.
  EXPECT_TRUE(hasAccount());
}

TEST_F(UsageSettingsViewTest, ShowingTheViewLoadsOnceAndRendersInBothAppearances) {
  backend.answer("GET", kPlan, answer(502));
  backend.answer("GET", kAccount, answer(500));
  for (bool dark : {false, true}) {
    testing::ScopedAppearance appearance{dark};
    // The log is cleared for each appearance, so the count below covers one view. Nothing calls
    // load() in this test: show() alone must lead to exactly one plan request.
    backend.clearRequests();
    auto& v = make();
    v.show();
    ASSERT_TRUE(waitUntil([&] { return v.error().has_value(); }));
    EXPECT_EQ(backend.requests("GET", kPlan).size(), 1u);
    const auto shot = testing::ViewSnapshot::take(
        v, QStringLiteral("UsageSettingsView-failed-") + (dark ? QStringLiteral("dark") : QStringLiteral("light")),
        QSize(572, 380));
    EXPECT_THAT(shot.problems, IsEmpty());
  }
}

}  // namespace
}  // namespace talvo::mac
