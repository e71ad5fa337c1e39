// Where an announcement for screen readers comes on screen: a dialog's own
// notification would have its title and every loose text in it read again
// first, so a dialog's news is told in the shown window behind it.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include "AccessibleTestSupport.h"
#include "KitTestSupport.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/AccessibleElement.h"

namespace talvo::mac {
namespace {

using kit::testing::waitUntil;

TEST(Announcements, ADialogsNewsComesInTheShownWindowBehindIt) {
  QWidget window;
  window.show();
  QDialog dialog(&window);
  new QLabel(QStringLiteral("A long description of everything in the dialog."), &dialog);
  auto* button = new QPushButton(QStringLiteral("Pick"), &dialog);
  dialog.show();

  kit::announce(button, QStringLiteral("Terminal (tmux)"));
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&window) == QStringLiteral("Terminal (tmux)"); }));
  EXPECT_EQ(testing::announcementIn(&dialog), QString());
  kit::withdrawAnnouncement(button, QStringLiteral("Terminal (tmux)"));
  EXPECT_EQ(testing::announcementIn(&window), QString());

  // With nothing shown behind it, in the dialog.
  window.hide();
  kit::announce(button, QStringLiteral("Standard"));
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&dialog) == QStringLiteral("Standard"); }));
}

// Once said, the notification leaves the screen: a screen reader reviewing the
// window would read an old error as a line of it. A newer announcement keeps
// its own time.
TEST(Announcements, AnAnnouncementLeavesTheScreenOnceSaid) {
  auto clock = std::make_shared<kit::ManualAsyncClock>();
  kit::setAnnouncementClock(clock);
  // As the run's main has it: notifications stay until a test moves its clock.
  const auto restore = qScopeGuard([] { kit::setAnnouncementClock(std::make_shared<kit::ManualAsyncClock>()); });
  QWidget window;
  window.show();
  const auto notification = [&] {
    return QAccessible::queryAccessibleInterface(
        window.findChild<QWidget*>(QStringLiteral("TalvoAnnouncement"), Qt::FindDirectChildrenOnly));
  };

  kit::announce(&window, QStringLiteral("Talvo returned HTTP 503."));
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&window) == QStringLiteral("Talvo returned HTTP 503."); }));
  clock->advance(std::chrono::seconds(4));
  kit::announce(&window, QStringLiteral("Connected to Talvo"));
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&window) == QStringLiteral("Connected to Talvo"); }));
  // The first one's time is up, not the second's.
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(testing::announcementIn(&window), QStringLiteral("Connected to Talvo"));
  clock->advance(std::chrono::seconds(4));
  EXPECT_EQ(testing::announcementIn(&window), QString());
  ASSERT_NE(notification(), nullptr);
  EXPECT_TRUE(notification()->state().invisible);
}

}  // namespace
}  // namespace talvo::mac
