/*
 * Builds the plan usage and account spend cards as real widgets and checks which rows, groups and
 * gauges exist for given data and what they say on screen and to a screen reader. Data comes from
 * the usage and march helpers, goes in through a constructor or setResult, and is read back
 * through visibleTexts, findChild or the accessibility interface. Relative times come from a
 * VirtualTime clock that a test moves by hand, so nothing waits in real time. The locale is set
 * before a widget is built, because amounts and dates are worded by it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include "CardsTestSupport.h"
#include "KitTestSupport.h"
#include "TalvoKit/Cards/AccountSpendSection.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoKit/Cards/PlanUsageRow.h"
#include "TalvoKit/Cards/PlanUsageSection.h"

namespace talvo::kit {
namespace {

using namespace std::chrono;
using testing::VirtualTime;

// The text must be a valid ISO 8601 time, since the parsed result is dereferenced directly.
platform::TimePoint sectionsAt(const char* text) { return *platform::parseIso8601(text); }

/// Runs a test with the user's locale set to US English.
class InUSEnglish : public ::testing::Test {
 protected:
  // LC_ALL outranks the other locale variables, so the settings of the machine running the test
  // don't change the expected texts.
  testing::ScopedLocaleEnvironment locale{{{"LC_ALL", "en_US.UTF-8"}}};
  VirtualTime time;
};

// Without a label the shown name comes from the key: "5h" reads as "Claude 5-hour".
PlanUsageWindow usage(std::string key, double percent, std::optional<std::string> label, platform::TimePoint asOf,
                      bool stale = false) {
  PlanUsageWindow window;
  window.provider = "claude";
  window.window = std::move(key);
  window.label = std::move(label);
  window.usedPercent = percent;
  window.asOf = asOf;
  window.stale = stale;
  return window;
}

// Collects the label texts at any depth below root. isVisibleTo asks whether a label would show
// once root is shown, so this also works on a widget that was never shown, while labels inside a
// closed group are left out.
QStringList visibleTexts(const QWidget& root) {
  QStringList texts;
  for (const QLabel* label : root.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&root) && !label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

using PlanUsageSectionTest = InUSEnglish;

TEST_F(PlanUsageSectionTest, HeadlineWindowsAreRowsAndTheRestAClosedGroup) {
  // The plain "5h" and "weekly" windows become headline rows; the two Opus windows go into the
  // group, under the title "Opus".
  const auto providers = PlanUsageProvider::grouped({
      usage("5h", 42, std::nullopt, time.now()),
      usage("weekly", 10, std::nullopt, time.now()),
      usage("opus-weekly", 5, "Opus weekly", time.now()),
      usage("opus-5h", 7, "Opus 5h", time.now()),
  });
  ASSERT_EQ(providers.size(), 1u);
  PlanUsageSection section(providers.front(), Qt::magenta, time.clock);
  // isVisible is false for everything in a window that is not shown, so without this the check
  // that the closed rows are hidden would prove nothing.
  section.show();

  EXPECT_EQ(section.header(), QStringLiteral("Claude"));
  ASSERT_EQ(section.headlineRows().size(), 2);
  EXPECT_EQ(section.headlineRows()[0]->window().window, "5h");
  EXPECT_EQ(section.headlineRows()[1]->window().window, "weekly");

  DisclosureGroup* more = section.moreGroup();
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->title(), QStringLiteral("Opus"));
  EXPECT_FALSE(more->isExpanded());
  ASSERT_EQ(more->contentWidgets().size(), 2);
  // The rows already exist while the group is closed and are merely hidden, so contentWidgets can
  // be counted before opening.
  for (QWidget* row : more->contentWidgets()) EXPECT_FALSE(row->isVisible());
  EXPECT_FALSE(visibleTexts(section).contains(QStringLiteral("Opus 5-hour")));

  more->headerButton()->click();
  EXPECT_TRUE(more->isExpanded());
  // The label "Opus 5h" is reworded to "Opus 5-hour" on the row, while "Opus weekly" stays as
  // given.
  EXPECT_TRUE(visibleTexts(section).contains(QStringLiteral("Opus 5-hour")));
  EXPECT_TRUE(visibleTexts(section).contains(QStringLiteral("Opus weekly")));
}

TEST_F(PlanUsageSectionTest, AllHeadlineWindowsGiveNoGroup) {
  const auto providers = PlanUsageProvider::grouped(
      {usage("5h", 42, std::nullopt, time.now()), usage("weekly", 10, std::nullopt, time.now())});
  PlanUsageSection section(providers.front(), Qt::magenta, time.clock);
  EXPECT_EQ(section.headlineRows().size(), 2);
  // With nothing left over no group is created at all; the search below would also find a hidden
  // one.
  EXPECT_EQ(section.moreGroup(), nullptr);
  EXPECT_TRUE(section.findChildren<DisclosureGroup*>().isEmpty());
}

TEST_F(PlanUsageSectionTest, TheBarIsPinnedWhileThePercentageIsNot) {
  // The bar counts ten steps to a percent, from 0 to 1000. So 42 gives 420, while 120 would give
  // 1200 and is held at 1000, and -5 would give -50 and is held at 0. The text keeps the number as
  // it came.
  const struct {
    double percent;
    int bar;
    const char* text;
  } cases[] = {{120, 1000, "120%"}, {-5, 0, "-5%"}, {42, 420, "42%"}};
  for (const auto& c : cases) {
    PlanUsageRow row(usage("5h", c.percent, std::nullopt, time.now()), Qt::magenta, time.clock);
    EXPECT_EQ(row.barValue(), c.bar) << c.percent;
    EXPECT_EQ(row.findChild<QProgressBar*>()->value(), c.bar) << c.percent;
    EXPECT_TRUE(visibleTexts(row).contains(QString::fromLatin1(c.text))) << c.percent;
  }
}

// A screen reader says a text's name alone: the figures are in it, after the
// window's name, as they read when the row was built.
TEST_F(PlanUsageSectionTest, TheRowReadsAsOneElementNamedWithItsFiguresAtBuildTime) {
  const struct {
    bool stale;
    const char* value;
  } cases[] = {{false, "42 percent used. As of just now"},
               {true, "42 percent used, out of date. Stale, as of just now"}};
  for (const auto& c : cases) {
    // Figures ten seconds old still count as "just now", so the two cases differ only by the stale
    // flag.
    PlanUsageRow row(usage("5h", 42, std::nullopt, time.now() - 10s, c.stale), Qt::magenta, time.clock);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&row);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Claude 5-hour, ") + QString::fromLatin1(c.value));
    EXPECT_EQ(element->text(QAccessible::Value), QString::fromLatin1(c.value));
    // With no child elements, a screen reader does not come upon the labels a second time inside
    // the row.
    EXPECT_EQ(element->childCount(), 0);
  }
}

TEST_F(PlanUsageSectionTest, TheDetailLineMovesOnAcrossAMinuteWithoutNewData) {
  PlanUsageRow row(usage("5h", 42, std::nullopt, time.now()), Qt::magenta, time.clock);
  row.show();
  EXPECT_EQ(row.detailText(), QStringLiteral("As of just now"));
  // The wording changes on the full minute: 59 s after the figures it is still "just now", at 60 s
  // it is "1 min. ago" and at 120 s "2 min. ago". The row gets no new window in between; the clock
  // alone moves it.
  time.advance(59s);
  EXPECT_EQ(row.detailText(), QStringLiteral("As of just now"));
  time.advance(1s);
  EXPECT_EQ(row.detailText(), QStringLiteral("As of 1 min. ago"));
  time.advance(60s);
  EXPECT_EQ(row.detailText(), QStringLiteral("As of 2 min. ago"));
  // The spoken figures stay as they were built.
  EXPECT_EQ(row.accessibleName(), QStringLiteral("Claude 5-hour, 42 percent used. As of just now"));
}

using AccountSpendSectionTest = InUSEnglish;

// Spend for March 2026. The end of the period is exclusive: April 1 at midnight is the first
// moment after it. The weekly percentage and the categories are absent unless a test passes them,
// as the gauge and the group depend on them.
AccountUsage march(double total, std::optional<std::int64_t> weekPct = std::nullopt,
                   std::vector<AccountUsage::Spend::Category> categories = {}) {
  AccountUsage result;
  result.weekPct = weekPct;
  result.spend.periodStart = sectionsAt("2026-03-01T00:00:00Z");
  result.spend.periodEnd = sectionsAt("2026-04-01T00:00:00Z");
  result.spend.totalUsd = total;
  result.spend.byCategory = std::move(categories);
  return result;
}

TEST_F(AccountSpendSectionTest, WhileLoadingItShowsOnlyASpinner) {
  // A new section counts as loading until its first setResult, so no call is needed to get the
  // spinner.
  AccountSpendSection section(time.clock);
  section.show();
  const auto spinners = section.findChildren<ActivityIndicator*>();
  ASSERT_EQ(spinners.size(), 1);
  EXPECT_TRUE(spinners.front()->isVisible());
  EXPECT_EQ(section.header(), QStringLiteral("Talvo"));
  // The whole list is compared, header first and footer second, so a stray label from another
  // state would fail here.
  EXPECT_EQ(visibleTexts(section),
            (QStringList{QStringLiteral("Talvo"), QStringLiteral("Estimated server costs in USD, month to date. "
                                                                 "Ask “How much has Talvo cost me this month?”")}));
}

TEST_F(AccountSpendSectionTest, AFailureShowsOnlyItsLine) {
  AccountSpendSection section(time.clock);
  section.show();
  // The exception's own message is not shown; the card has one fixed line for a failure.
  section.setResult(std::make_exception_ptr(std::runtime_error("Talvo returned HTTP 500.")));
  QStringList texts = visibleTexts(section);
  // Header and footer stay on screen after a failure, so they are taken out to leave just the line
  // under test.
  texts.removeAll(section.header());
  texts.removeAll(section.footer());
  EXPECT_EQ(texts, QStringList{QStringLiteral("Couldn't load Talvo spend")});
  EXPECT_TRUE(section.findChildren<ActivityIndicator*>().isEmpty());
}

TEST_F(AccountSpendSectionTest, ThePeriodEndsTodayUntilItIsOver) {
  // One second before the exclusive end the period still reads "today". At the end itself it names
  // the last day covered, Mar 31, and not Apr 1.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-14T12:00:00Z", "Mar 1 – today"},
      {"2026-03-31T23:59:59Z", "Mar 1 – today"},
      {"2026-04-01T00:00:00Z", "Mar 1 – Mar 31"},
  };
  for (const auto& [now, period] : cases) {
    // The section gets its clock at construction, so each case needs a clock of its own, already
    // set to the right moment.
    const VirtualTime then(sectionsAt(now));
    AccountSpendSection section(then.clock);
    section.show();
    section.setResult(march(12.5));
    EXPECT_TRUE(visibleTexts(section).contains(QString::fromUtf8(period))) << now;
  }
}

TEST_F(AccountSpendSectionTest, TotalsReadInDollarsWithTinyAmountsAsLessThanACent) {
  // 0.004 is more than nothing but rounds to no cents, so it reads "<$0.01", while a true zero
  // reads "$0.00". 0.125 is exact in binary and lies halfway between two cents; it goes to the
  // even one, $0.12. The minus sign stands before the dollar sign.
  const std::pair<double, const char*> cases[] = {
      {12.5, "$12.50"}, {0, "$0.00"}, {0.01, "$0.01"}, {0.004, "<$0.01"}, {0.125, "$0.12"}, {-3, "-$3.00"}};
  for (const auto& [amount, text] : cases) {
    AccountSpendSection section(time.clock);
    section.show();
    section.setResult(march(amount));
    EXPECT_EQ(section.findChild<QLabel*>(QStringLiteral("SpendTotal"))->text(), QString::fromUtf8(text)) << amount;
  }
}

TEST_F(AccountSpendSectionTest, AmountsFollowTheUsersMonetaryLocale) {
  // LC_ALL has to be cleared here, because the fixture's value would outrank LC_MONETARY. The
  // currency stays the dollar; only the separators and the place of the sign follow the German
  // locale, with a no-break space before it.
  const testing::ScopedLocaleEnvironment german({{"LC_ALL", nullptr}, {"LC_MONETARY", "de_DE.UTF-8"}});
  AccountSpendSection section(time.clock);
  section.setResult(march(1234.5, std::nullopt, {{"Speech", 0.004, 1}}));
  EXPECT_EQ(section.findChild<QLabel*>(QStringLiteral("SpendTotal"))->text(), QStringLiteral("1.234,50\u00A0$"));
  // Category amounts are hidden until the group is open. The less-than-a-cent wording must hold in
  // this locale too.
  section.findChild<DisclosureGroup*>()->setExpanded(true);
  EXPECT_TRUE(visibleTexts(section).contains(QStringLiteral("<0,01\u00A0$")));
}

TEST_F(AccountSpendSectionTest, AnOpenedByCategoryStaysOpenAcrossLoadsAndRefreshes) {
  AccountSpendSection section(time.clock);
  const auto usage = march(1.5, std::nullopt, {{"Speech", 1.0, 3}});
  section.setResult(usage);
  section.findChild<DisclosureGroup*>()->headerButton()->click();

  section.setResult(std::nullopt);  // a refresh starts
  section.setResult(usage);
  // The group is looked up again after each setResult, since loading may have replaced the widget;
  // a pointer from before must not be reused.
  auto* group = section.findChild<DisclosureGroup*>();
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->isExpanded());
  EXPECT_TRUE(visibleTexts(section).contains(QStringLiteral("Speech")));
  // A failed load and back: still open.
  section.setResult(std::make_exception_ptr(std::runtime_error("offline")));
  section.setResult(usage);
  EXPECT_TRUE(section.findChild<DisclosureGroup*>()->isExpanded());

  // Closing is remembered just like opening: the next result must not open the group again.
  section.findChild<DisclosureGroup*>()->headerButton()->click();
  section.setResult(usage);
  EXPECT_FALSE(section.findChild<DisclosureGroup*>()->isExpanded());
}

TEST_F(AccountSpendSectionTest, TheGaugeAndTheCategoriesShowOnlyWithTheirData) {
  AccountSpendSection section(time.clock);
  section.show();

  // Neither a weekly percentage nor categories were given, so the gauge and the group must not
  // exist, not even hidden.
  section.setResult(march(1.5));
  EXPECT_EQ(section.findChild<QWidget*>(QStringLiteral("WeeklyLimitGauge")), nullptr);
  EXPECT_TRUE(section.findChildren<DisclosureGroup*>().isEmpty());
  EXPECT_FALSE(visibleTexts(section).contains(QStringLiteral("By category")));

  // This gauge's bar runs in whole percents, unlike the plan row's thousand steps: 130 is held at
  // 100 on the bar, while its label and spoken name say 130%.
  section.setResult(march(1.5, 130, {{"Speech", 1.0, 3}, {"Transcription", 0.004, 9}, {"Agent", 0.496, 1}}));
  auto* gauge = section.findChild<QWidget*>(QStringLiteral("WeeklyLimitGauge"));
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->findChild<QProgressBar*>()->value(), 100);
  EXPECT_EQ(gauge->findChild<QLabel*>(QStringLiteral("WeeklyLimitValue"))->text(), QStringLiteral("130%"));
  // Read as one text, whose name is all a screen reader says of it.
  QAccessibleInterface* gaugeElement = QAccessible::queryAccessibleInterface(gauge);
  ASSERT_NE(gaugeElement, nullptr);
  EXPECT_EQ(gaugeElement->text(QAccessible::Name), QStringLiteral("Weekly limit used, 130%"));

  auto* group = section.findChild<DisclosureGroup*>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->title(), QStringLiteral("By category"));
  EXPECT_FALSE(group->isExpanded());
  group->setExpanded(true);
  QStringList rows;
  // Rows keep the order of the data and are not sorted by amount. 0.496 rounds to $0.50 and 0.004
  // reads "<$0.01"; the last number of each category is not shown.
  for (QWidget* row : group->contentWidgets()) rows << visibleTexts(*row).join(QStringLiteral(" "));
  EXPECT_EQ(rows, (QStringList{QStringLiteral("Speech $1.00"), QStringLiteral("Transcription <$0.01"),
                               QStringLiteral("Agent $0.50")}));
}

}  // namespace
}  // namespace talvo::kit
