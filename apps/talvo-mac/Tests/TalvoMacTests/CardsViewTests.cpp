// The kit's permission card and usage sections, rendered as the app shows them
// in both appearances. Look at the PNGs in build/<preset>/snapshots/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "AccessibleTestSupport.h"
#include "CardsTestSupport.h"
#include "KitTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Cards/AccountSpendSection.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoKit/Cards/PermissionPromptCard.h"
#include "TalvoKit/Cards/PlanUsageSection.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using namespace std::chrono;
using kit::PermissionPrompt;
using kit::testing::VirtualTime;
using testing::ViewSnapshot;
using ::testing::IsEmpty;

/// The card as tall as it wants to be at `width`.
QSize naturalSize(const QWidget& card, int width) { return {width, card.heightForWidth(width)}; }

QStringList visibleTexts(const QWidget& root) {
  QStringList texts;
  for (const QLabel* label : root.findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

class CardsViewTest : public ::testing::TestWithParam<bool> {
 protected:
  // A card's ticks end on the turn after it goes.
  void TearDown() override { VirtualTime::settle(); }

  QString name(const char* view) const {
    return QString::fromLatin1(view) + (GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light"));
  }

  PermissionPrompt prompt(std::string preview) const {
    PermissionPrompt p;
    p.pendingID = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    p.context = "talvo";
    p.toolName = "Bash";
    p.description = "Run the integration tests & report the <b>failures</b> back to the phone";
    p.inputPreview = std::move(preview);
    p.expiresAt = platform::formatIso8601(time.now() + 42s, true);
    return p;
  }

  kit::PlanUsageWindow window(std::string key, double percent, std::optional<std::string> label, bool stale) const {
    kit::PlanUsageWindow w;
    w.provider = "claude";
    w.window = std::move(key);
    w.label = std::move(label);
    w.usedPercent = percent;
    w.resetsAt = time.now() + 3h;
    w.asOf = time.now() - 5min;
    w.stale = stale;
    return w;
  }

  testing::ScopedAppearance appearance{GetParam()};
  kit::testing::ScopedLocaleEnvironment locale{{{"LC_ALL", "en_US.UTF-8"}}};
  VirtualTime time;
};

TEST_P(CardsViewTest, PendingCardWithALongPreview) {
  std::string preview;
  for (int i = 1; i <= 200; ++i) preview += "cargo test --package talvo-core -- step " + std::to_string(i) + "\n";
  kit::PermissionPromptCard card(
      prompt(preview), [](bool) { return QCoro::Task<PermissionPrompt>(); }, {}, time.clock);
  const ViewSnapshot shot = ViewSnapshot::take(card, name("PermissionPromptCard-pending"), naturalSize(card, 460));
  EXPECT_THAT(shot.problems, IsEmpty());

  const QStringList texts = visibleTexts(card);
  EXPECT_TRUE(texts.contains(QStringLiteral("Permission · talvo")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Run the integration tests & report the <b>failures</b> back to the phone")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Bash")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Say “approve it” or “deny”. Approval is for this action only.")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Denies automatically in 42s")));

  const auto* preview_ = card.findChild<QTextEdit*>(QStringLiteral("PermissionPreview"));
  ASSERT_NE(preview_, nullptr);
  EXPECT_LE(preview_->height(), kit::PermissionPromptCard::previewMaxHeight);
  EXPECT_GT(preview_->verticalScrollBar()->maximum(), 0);
}

TEST_P(CardsViewTest, AnsweredCard) {
  PermissionPrompt answered = prompt("ls -la ~/work");
  answered.status = PermissionPrompt::Status::approved;
  kit::PermissionPromptCard card(answered, {}, {}, time.clock);
  const ViewSnapshot shot = ViewSnapshot::take(card, name("PermissionPromptCard-answered"), naturalSize(card, 460));
  EXPECT_THAT(shot.problems, IsEmpty());
  EXPECT_TRUE(visibleTexts(card).contains(QStringLiteral("Approved once")));
  EXPECT_FALSE(visibleTexts(card).contains(QStringLiteral("Denies automatically in 42s")));
}

TEST_P(CardsViewTest, ProviderSectionWithItsGroupOpen) {
  const auto providers = kit::PlanUsageProvider::grouped({
      window("5h", 42, std::nullopt, false),
      window("weekly", 120, std::nullopt, true),
      window("opus-weekly", 5, "Opus weekly", false),
      window("opus-5h", -5, "Opus 5h", false),
  });
  kit::PlanUsageSection section(providers.front(), TalvoPalette::violet(), time.clock);
  section.moreGroup()->setExpanded(true);
  const ViewSnapshot shot = ViewSnapshot::take(section, name("PlanUsageSection-open"), QSize(440, 340));
  EXPECT_THAT(shot.problems, IsEmpty());
  const QStringList texts = visibleTexts(section);
  for (const char* text : {"Claude", "5-hour", "42%", "Weekly", "120%", "Opus 5-hour", "-5%", "Opus weekly"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }
  // The reset time reads in the machine's own zone; the as-of part does not depend on it.
  EXPECT_EQ(texts.filter(QStringLiteral(" · Stale, as of 5 min. ago")).size(), 1);
}

TEST_P(CardsViewTest, SpendSection) {
  kit::AccountUsage usage;
  usage.weekPct = 42;
  usage.spend.periodStart = *platform::parseIso8601("2026-03-01T00:00:00Z");
  usage.spend.periodEnd = *platform::parseIso8601("2026-04-01T00:00:00Z");
  usage.spend.totalUsd = 12.5;
  usage.spend.byCategory = {{"Speech synthesis", 9.87, 120}, {"Transcription", 2.626, 40}, {"Images", 0.004, 1}};
  kit::AccountSpendSection section(time.clock);
  section.setResult(usage);
  section.findChild<kit::DisclosureGroup*>()->setExpanded(true);
  const ViewSnapshot shot = ViewSnapshot::take(section, name("AccountSpendSection-loaded"), QSize(440, 330));
  EXPECT_THAT(shot.problems, IsEmpty());
  const QStringList texts = visibleTexts(section);
  for (const char* text : {"Talvo", "Mar 1 – today", "$12.50", "Weekly limit used", "42%", "Speech synthesis",
                           "$9.87", "$2.63", "<$0.01"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }

  kit::AccountSpendSection loading(time.clock);
  EXPECT_THAT(ViewSnapshot::take(loading, name("AccountSpendSection-loading"), QSize(440, 140)).problems,
              IsEmpty());
}

TEST(DisclosureAccessibilityTest, GroupsReadAsButtonsThatAreOpenOrClosed) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* group = new kit::DisclosureGroup(QStringLiteral("By category"));
  group->addWidget(new QLabel(QStringLiteral("Speech")));
  layout->addWidget(group);
  window.show();
  QAccessibleInterface* header = testing::accessibleNamed(&window, QAccessible::Button, QStringLiteral("By category"));
  ASSERT_NE(header, nullptr);
  const auto read = [&] {
    const QAccessible::State state = header->state();
    return std::tuple(bool(state.expandable), bool(state.expanded), bool(state.collapsed));
  };
  EXPECT_EQ(read(), std::tuple(true, false, true));

  ASSERT_TRUE(testing::doAccessibleAction(header, QAccessibleActionInterface::pressAction()));
  EXPECT_TRUE(group->isExpanded());
  EXPECT_EQ(read(), std::tuple(true, true, false));

  group->setExpanded(false);
  EXPECT_EQ(read(), std::tuple(true, false, true));
}

// Qt's bridge does not pass the open state on, so whoever opens or closes a
// group from its title hears the new state.
TEST(DisclosureAccessibilityTest, PressingTheTitleSaysTheNewState) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* group = new kit::DisclosureGroup(QStringLiteral("By category"));
  group->addWidget(new QLabel(QStringLiteral("Speech")));
  layout->addWidget(group);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  group->headerButton()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(group->headerButton()->hasFocus());
  QAccessibleInterface* header = testing::accessibleNamed(&window, QAccessible::Button, QStringLiteral("By category"));
  ASSERT_NE(header, nullptr);
  for (const bool open : {true, false, true}) {
    QTest::keyClick(group->headerButton(), Qt::Key_Space);
    ASSERT_EQ(group->isExpanded(), open);
    EXPECT_EQ(bool(header->state().expanded), open);
    const QString said = open ? QStringLiteral("expanded") : QStringLiteral("collapsed");
    ASSERT_TRUE(kit::testing::waitUntil([&] { return testing::announcementIn(&window) == said; })) << open;
  }
}

INSTANTIATE_TEST_SUITE_P(Appearances, CardsViewTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

}  // namespace
}  // namespace talvo::mac
