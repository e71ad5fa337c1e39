// The shared notice, empty-state and heading views, rendered with real texts
// in both appearances. Look at the PNGs in build/<preset>/snapshots/.
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StyleTestSupport.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/QuietState.h"
#include "TalvoMac/Style/SheetHeading.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using ::testing::IsEmpty;
using testing::ViewSnapshot;

// Adds whole sentences until there are at least 600 characters, then cuts to exactly 600: the
// opening has 30 and each sentence 83, so seven of them make 611 and the last 11 go. The text is
// the same on every call, so a test can compare a label with a second call.
QString longFailure() {
  QString text = QStringLiteral("Could not check your session: ");
  while (text.size() < 600) {
    text += QStringLiteral("The backend answered with an error while the keyring was locked and retried later. ");
  }
  return text.left(600);
}

// Runs each test once per appearance; the parameter is true for dark. The suffix goes into the
// snapshot's name, so the two runs do not write the same picture.
class NoticeViewsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool dark() const { return GetParam(); }
  QString suffix() const { return dark() ? QStringLiteral("-dark") : QStringLiteral("-light"); }
  // Made with the fixture, before the test body creates a widget, and destroyed only after the
  // body's widgets are gone.
  testing::ScopedAppearance appearance{GetParam()};
};

TEST_P(NoticeViewsTest, ALongNoticeWrapsWholeAt320Pixels) {
  QWidget pane;
  auto* layout = new QVBoxLayout(&pane);
  // Without margins the notice gets the full 320 pixels, which the last check relies on.
  layout->setContentsMargins(0, 0, 0, 0);
  auto* notice = new InlineNotice(longFailure());
  layout->addWidget(notice);
  // The stretch takes the height left over in the pane, so the notice is not pulled taller than
  // its text needs and its height says something about the wrapping.
  layout->addStretch();
  pane.setFixedWidth(320);
  pane.resize(320, 600);
  const ViewSnapshot shot = ViewSnapshot::take(pane, QStringLiteral("InlineNotice-600-chars") + suffix());
  EXPECT_THAT(shot.problems, IsEmpty());
  auto* label = notice->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), longFailure());
  EXPECT_GT(notice->height(), 150) << "the background grows with the text";
  EXPECT_EQ(notice->width(), 320);
}

TEST_P(NoticeViewsTest, ANoticeSpansAWidePaneFromTheLeadingEdge) {
  QWidget pane;
  auto* layout = new QVBoxLayout(&pane);
  auto* notice = new InlineNotice(QStringLiteral("Waiting for the connection to return…"), QStringLiteral("wifi.slash"));
  layout->addWidget(notice);
  layout->addStretch();
  const ViewSnapshot shot = ViewSnapshot::take(pane, QStringLiteral("InlineNotice-wide") + suffix(), QSize(700, 120));
  EXPECT_THAT(shot.problems, IsEmpty());
  // This layout keeps the style's default margins, so they are subtracted instead of assuming a
  // fixed width.
  EXPECT_EQ(notice->width(), pane.contentsRect().width() - layout->contentsMargins().left() -
                                 layout->contentsMargins().right());
  auto* icon = notice->findChild<SymbolView*>();
  ASSERT_NE(icon, nullptr);
  // Counted from the left edge of the icon's parent: a short text in a wide pane must not pull the
  // icon towards the middle.
  EXPECT_EQ(icon->x(), 12);
}

TEST_P(NoticeViewsTest, QuietStateCentresItsDetailWithin300Pixels) {
  QuietState state(QStringLiteral("No conversation yet"),
                   QStringLiteral("Messages you and your contexts exchange appear here as they arrive, newest at the "
                                  "bottom. Say something to get started."),
                   QStringLiteral("tray"));
  const ViewSnapshot shot = ViewSnapshot::take(state, QStringLiteral("QuietState") + suffix(), QSize(640, 420));
  EXPECT_THAT(shot.problems, IsEmpty());
  const QLabel* detail = state.detailLabel();
  // The state is 640 pixels wide, so it is the view's own limit that holds the text to 300.
  EXPECT_LE(detail->width(), 300);
  EXPECT_GT(detail->height(), detail->fontMetrics().height()) << "long detail wraps";
  // One pixel of tolerance, because QRect gives its centre in whole pixels and an even width has
  // no exact middle.
  EXPECT_NEAR(detail->geometry().center().x(), state.rect().center().x(), 1);
  EXPECT_NEAR(state.titleLabel()->geometry().center().x(), state.rect().center().x(), 1);
}

TEST_P(NoticeViewsTest, SheetHeadingHasA52PixelTile) {
  SheetHeading heading(QStringLiteral("Set Up Talvo"), QStringLiteral("Five steps to link this computer and keep "
                                                                      "your contexts running."),
                       QStringLiteral("pawprint"));
  const ViewSnapshot shot = ViewSnapshot::take(heading, QStringLiteral("SheetHeading") + suffix(), QSize(520, 100));
  EXPECT_THAT(shot.problems, IsEmpty());
  EXPECT_EQ(heading.tile()->size(), QSize(52, 52));
  // The tile's position is checked beside its size, so a change to the heading's leading margin
  // shows up here.
  EXPECT_EQ(heading.tile()->x(), 24);
  EXPECT_EQ(heading.tile()->radius(), 16);
}

// Names the runs after the appearance, so a failure reads as SheetHeadingHasA52PixelTile/Dark
// rather than ending in an index.
INSTANTIATE_TEST_SUITE_P(Appearances, NoticeViewsTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

// Needs no appearance parameter, as it looks at text and clipboard and not at colours.
TEST(InlineNoticeText, SelectingAndCopyingGivesTheMessageAlone) {
  InlineNotice notice(QStringLiteral("Health unavailable: Talvo returned HTTP 502."));
  notice.resize(400, 60);
  notice.show();
  auto* label = notice.findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Plain text keeps a message that happens to contain markup from being rendered as such.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  label->setFocus();
  // Takes a start and a length, so this selects the whole message.
  label->setSelection(0, static_cast<int>(label->text().size()));
  // On macOS Qt reports the Command key as ControlModifier by default, so this is the usual copy
  // shortcut there. The label needs the focus and a selection first.
  QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
  // This is the application's real clipboard, so the test overwrites whatever it held.
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Health unavailable: Talvo returned HTTP 502."));
  EXPECT_EQ(notice.accessibleName(), QStringLiteral("Health unavailable: Talvo returned HTTP 502."));
}

}  // namespace
}  // namespace talvo::mac
