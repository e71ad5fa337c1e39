// The sidebar's rows and health dots, rendered with realistic data in both
// appearances. Look at build/<preset>/snapshots/ContextRows-*.png.
#include <cstdlib>
#include <optional>
#include <string>

#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoMac/Window/AutoRow.h"
#include "TalvoMac/Window/ContextHealth.h"
#include "TalvoMac/Window/ContextRow.h"
#include "TalvoMac/Window/ElidingLabel.h"
#include "TalvoMac/Window/HealthDot.h"
#include "TalvoPlatform/Iso8601.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using ::testing::IsEmpty;
using Health = HealthDot::Health;
using testing::ScopedAppearance;
using testing::ViewSnapshot;

// Live and voiceless unless told otherwise, so a test names just what matters to it. An empty
// state leaves the live flag to speak for the context.
kit::SlowAgentContext context(std::string name, std::optional<std::string> state, bool live = true,
                              std::optional<std::string> voice = std::nullopt) {
  kit::SlowAgentContext row;
  row.name = std::move(name);
  row.state = std::move(state);
  row.live = live;
  row.voice = std::move(voice);
  return row;
}

// Returns an optional so that it can stand where other rows pass std::nullopt.
std::optional<runtime::HeadlessProgress> rowProgress(std::string state) {
  runtime::HeadlessProgress value;
  value.state = std::move(state);
  return value;
}

class ContextRowTest : public testing::AppTest {};

// Follows one dot through changes of the motion setting and of its health, then builds a second
// dot with motion already reduced.
TEST_F(ContextRowTest, BusyPulsesUnlessMotionIsReduced) {
  ScopedAppearance appearance;
  HealthDot dot(Health::busy, QStringLiteral("Busy with a turn"), false);
  dot.show();
  EXPECT_TRUE(dot.pulsing());
  EXPECT_EQ(dot.symbol(), QStringLiteral("circle.dotted.circle"));
  EXPECT_EQ(dot.toolTip(), QStringLiteral("Busy with a turn"));
  EXPECT_EQ(dot.accessibleName(), QStringLiteral("Busy with a turn"));

  // The third flag is the one that stills the pulse. The dot is already on screen here, so it has
  // to react to the change itself, and start again when the flag is cleared.
  appearance.appearance.set(false, false, true);
  EXPECT_FALSE(dot.pulsing());
  appearance.appearance.set(false, false, false);
  EXPECT_TRUE(dot.pulsing());

  // The last argument marks the dot as idle, which picks the moon whatever the health; leaving
  // busy is what ends the pulse.
  dot.set(Health::live, QStringLiteral("Idle"), true);
  EXPECT_FALSE(dot.pulsing());
  EXPECT_EQ(dot.symbol(), QStringLiteral("moon.zzz"));
  // The pulse follows the health, whatever symbol shows.
  dot.set(Health::busy, QStringLiteral("Busy"), true);
  EXPECT_TRUE(dot.pulsing());
  EXPECT_EQ(dot.symbol(), QStringLiteral("moon.zzz"));

  // Here the setting is in place before the dot exists, so showing it must not start a pulse that
  // a later change would have to stop.
  ScopedAppearance still;
  still.appearance.set(false, false, true);
  HealthDot calm(Health::busy, QStringLiteral("Busy with a turn"), false);
  calm.show();
  EXPECT_FALSE(calm.pulsing());
}

TEST_F(ContextRowTest, AHiddenDotKeepsNoPulseRunning) {
  // A closed window or an unopened menu must not keep a 60 Hz animation awake.
  ScopedAppearance appearance;
  QWidget window;
  // The dot is a child of the window and is not shown by itself: its visibility, and with it the
  // pulse, follows the window's.
  auto* dot = new HealthDot(Health::busy, QStringLiteral("Busy with a turn"), false, &window);
  EXPECT_FALSE(dot->pulsing());

  window.show();
  EXPECT_TRUE(dot->pulsing());
  window.hide();
  EXPECT_FALSE(dot->pulsing());
  // Turning busy while hidden starts nothing until it shows again.
  dot->set(Health::live, QStringLiteral("Idle"), false);
  dot->set(Health::busy, QStringLiteral("Busy"), false);
  EXPECT_FALSE(dot->pulsing());
  window.show();
  EXPECT_TRUE(dot->pulsing());
  // Hiding the dot alone, with the window still open, has to stop the pulse as well.
  dot->hide();
  EXPECT_FALSE(dot->pulsing());
}

// One row is filled twice, so the second half also proves that set() leaves nothing behind from
// the first context.
TEST_F(ContextRowTest, TheRowSpeaksItsNameDetailAndVoice) {
  ScopedAppearance appearance;
  // The local "waiting" replaces the backend's "busy" in the words, while the health stays busy.
  // The spoken name joins name, detail and voice with commas; the subtitle leaves out the name.
  ContextRow row(context("research", "busy", true, "aria"), std::nullopt, false, rowProgress("waiting"));
  EXPECT_EQ(row.accessibleName(), QStringLiteral("research, Waiting for your approval, aria"));
  EXPECT_EQ(row.subtitle(), QStringLiteral("Waiting for your approval \u00B7 aria"));
  EXPECT_EQ(row.healthDot()->health(), Health::busy);
  EXPECT_EQ(row.healthDot()->label(), QStringLiteral("Waiting for your approval"));
  EXPECT_TRUE(row.spinner()->isHidden());

  const auto at = *platform::parseIso8601("2026-03-14T15:05:00Z");
  // The voice and the progress are gone and a last activity has come, so the detail now has two
  // lines. The third argument turns the spinner on.
  row.set(context("talvo", "live"), at, true, std::nullopt);
  EXPECT_TRUE(row.accessibleName().startsWith(QStringLiteral("talvo, Live and ready for a turn\nLast activity ")));
  EXPECT_EQ(row.healthDot()->label(), row.statusDetail());
  EXPECT_TRUE(row.subtitleLabel()->isHidden());  // "live" and no voice: nothing to say
  EXPECT_FALSE(row.spinner()->isHidden());
}

// With or without a subtitle beside it, the health dot stands under the name's start.
TEST_F(ContextRowTest, TheHealthDotStartsUnderTheName) {
  ScopedAppearance appearance;
  // A hidden subtitle takes no room in a layout, which could shift the dot, so both arrangements
  // are measured.
  for (const bool withVoice : {false, true}) {
    ContextRow row(context("talvo", "live", true, withVoice ? std::optional<std::string>("aria") : std::nullopt),
                   std::nullopt, false, std::nullopt);
    // The row stands alone without a parent to size it, so it gets the sidebar's width and its own
    // preferred height before positions are read.
    row.resize(248, row.sizeHint().height());
    row.show();
    // Makes sure the case is the one intended; otherwise both rounds could measure the same
    // arrangement.
    ASSERT_EQ(row.subtitleLabel()->isHidden(), !withVoice);
    const int nameLeft = row.nameLabel()->mapTo(&row, QPoint(0, 0)).x();
    const int dotLeft = row.healthDot()->mapTo(&row, QPoint(0, 0)).x();
    // Both positions are in the row's coordinates. Two pixels either way are allowed.
    EXPECT_LE(std::abs(dotLeft - nameLeft), 2) << "voice " << withVoice;
  }
}

// The spoken name is "auto" followed by the subtitle, and set() must renew it together with the
// spinner.
TEST_F(ContextRowTest, AutoRowExplainsItself) {
  AutoRow row(QStringLiteral("last: research"), true);
  EXPECT_EQ(row.toolTip(), QStringLiteral("Every context in one thread; each turn goes where it belongs"));
  EXPECT_EQ(row.accessibleName(), QStringLiteral("auto, last: research"));
  EXPECT_FALSE(row.spinner()->isHidden());
  row.set(QStringLiteral("routes each turn"), false);
  EXPECT_EQ(row.accessibleName(), QStringLiteral("auto, routes each turn"));
  EXPECT_TRUE(row.spinner()->isHidden());
}

// AppTest is not a parameterised fixture, so the parameter comes from a second base. True stands
// for the dark appearance.
class ContextRowSnapshotTest : public testing::AppTest, public ::testing::WithParamInterface<bool> {};

// Renders one row for each kind of health at sidebar width and then checks how the long name was
// shortened.
TEST_P(ContextRowSnapshotTest, EveryHealthInTheSidebar) {
  ScopedAppearance appearance(GetParam());
  QWidget sidebar;
  auto* layout = new QVBoxLayout(&sidebar);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->setSpacing(0);
  layout->addWidget(new AutoRow(QStringLiteral("last: research"), false));
  const auto lastWeek = *platform::parseIso8601("2026-03-07T09:41:00Z");
  runtime::HeadlessProgress limited;
  limited.state = "limited";
  // The order matters: the name checks at the end take the long name from rows[3].
  const std::vector<ContextRow*> rows = {
      new ContextRow(context("talvo", "live", true, "Aria"), lastWeek, false, std::nullopt),
      new ContextRow(context("research", "busy", true, "Orion"), std::nullopt, false, rowProgress("waiting")),
      new ContextRow(context("weekend-plans", "live", true), std::nullopt, false, rowProgress("idle")),
      new ContextRow(context("garden-irrigation-controller-v2", "live", true, "Juniper"), std::nullopt, true,
                     rowProgress("busy")),
      new ContextRow(context("taxes", "stuck", true), std::nullopt, false, std::nullopt),
      new ContextRow(context("reading", "live", true), std::nullopt, false, limited),
      new ContextRow(context("codex-lab", "auth_required", false), std::nullopt, false, std::nullopt),
      new ContextRow(context("archive", std::nullopt, false), std::nullopt, false, rowProgress("busy")),
  };
  // The layout belongs to the sidebar, so adding a row makes the sidebar its parent. The rows are
  // deleted with it and the vector only borrows them.
  for (ContextRow* row : rows) layout->addWidget(row);

  const QString name = QStringLiteral("ContextRows-") + (GetParam() ? QStringLiteral("dark") : QStringLiteral("light"));
  const ViewSnapshot shot = ViewSnapshot::take(sidebar, name, QSize(248, 420));
  // The snapshot also reports layout problems, so a bad rendering fails the test without anyone
  // looking at the picture.
  EXPECT_THAT(shot.problems, IsEmpty());
  // The long name is cut in the middle, never pushed out of the row.
  const ElidingLabel* longName = rows[3]->nameLabel();
  // The full name must survive the cut; text() holds just the shortened form with the ellipsis,
  // which depends on the width the row was given.
  EXPECT_EQ(longName->fullText(), QStringLiteral("garden-irrigation-controller-v2"));
  EXPECT_TRUE(longName->text().contains(QStringLiteral("\u2026")));
  EXPECT_TRUE(longName->text().startsWith(QStringLiteral("garden")));
  EXPECT_TRUE(longName->text().endsWith(QStringLiteral("v2")));
}

// Bool() yields false and then true, so each snapshot test runs once as "light" and once as
// "dark".
INSTANTIATE_TEST_SUITE_P(Appearances, ContextRowSnapshotTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

}  // namespace
}  // namespace talvo::mac
