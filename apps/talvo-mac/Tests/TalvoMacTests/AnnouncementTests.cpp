// Where an announcement for screen readers comes on screen: a dialog's own
// notification would have its title and every loose text in it read again
// first, so a dialog's news is told in the shown window behind it.
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "AccessibleTestSupport.h"
#include "KitTestSupport.h"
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

}  // namespace
}  // namespace talvo::mac
