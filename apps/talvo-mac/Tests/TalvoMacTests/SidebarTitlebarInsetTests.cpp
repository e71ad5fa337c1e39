/*
 * These tests lay a sidebar in or over a shown main window with a tool bar and compare the inset
 * it reports with the place where the central area begins. The inset is measured after layout
 * events rather than during them, so each test flushes events before it reads a result. The last
 * test leaves the main window out.
 */
#include <QMainWindow>
#include <QMenuBar>
#include <QSignalSpy>
#include <QToolBar>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "TalvoMac/Style/SidebarTitlebarInset.h"

namespace talvo::mac {
namespace {


class SidebarTitlebarInsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(800, 600);
    toolBar.addAction(QStringLiteral("New Context"));
    window.addToolBar(Qt::TopToolBarArea, &toolBar);
    window.setCentralWidget(central);
    window.show();
    kit::testing::flushEvents();
  }
  QMainWindow window;
  // Declared after the window and so destroyed before it: the tool bar leaves its parent by itself
  // and the window does not delete a member.
  QToolBar toolBar;
  QWidget* central = new QWidget;
};

TEST_F(SidebarTitlebarInsetTest, ZeroInsideTheCentralArea) {
  auto* sidebar = new QWidget(central);
  sidebar->setGeometry(0, 0, 200, 400);
  SidebarTitlebarInset inset(sidebar);
  kit::testing::flushEvents();
  EXPECT_EQ(inset.inset(), 0);
}

TEST_F(SidebarTitlebarInsetTest, AWidgetReachingUpBesideTheToolBarGetsItsHeight) {
  // A sidebar laid over the window from its very top, beside the tool bar.
  auto* sidebar = new QWidget(&window);
  sidebar->setGeometry(0, 0, 200, 600);
  sidebar->show();
  SidebarTitlebarInset inset(sidebar);
  // The spy is attached after construction, so the one change counted below came with the flush,
  // not from the constructor.
  QSignalSpy changed(&inset, &SidebarTitlebarInset::insetChanged);
  kit::testing::flushEvents();
  ASSERT_GT(toolBar.height(), 0);
  EXPECT_EQ(inset.inset(), central->mapTo(&window, QPoint(0, 0)).y());
  // QRect's bottom is the last row inside, hence the one added: a bar 30 high at y 0 has bottom
  // 29, and the central area starts at 30.
  EXPECT_EQ(inset.inset(), toolBar.geometry().bottom() + 1);
  EXPECT_EQ(changed.size(), 1);

  // Hiding the tool bar moves the central area up: reported once, then steady.
  toolBar.hide();
  kit::testing::flushEvents();
  EXPECT_EQ(inset.inset(), 0);
  EXPECT_EQ(changed.size(), 2);
}

TEST_F(SidebarTitlebarInsetTest, ABurstOfLayoutChangesIsMeasuredOnce) {
  auto* sidebar = new QWidget(&window);
  sidebar->setGeometry(0, 0, 200, 600);
  sidebar->show();
  SidebarTitlebarInset inset(sidebar);
  kit::testing::flushEvents();
  const int before = inset.measurementCount();
  // Widths run from 200 to 209. The first equals the present width, so nine resizes really change
  // something, yet one measurement has to cover them.
  for (int i = 0; i < 10; ++i) sidebar->resize(200 + i, 600);
  kit::testing::flushEvents();
  EXPECT_EQ(inset.measurementCount(), before + 1);
}

TEST(SidebarTitlebarInsetAlone, OutsideAMainWindowNothingIsReported) {
  QWidget loose;
  SidebarTitlebarInset inset(&loose);
  QSignalSpy changed(&inset, &SidebarTitlebarInset::insetChanged);
  loose.show();
  kit::testing::flushEvents();
  // No value is distinct from zero, which means that the widget was measured and needs no inset.
  EXPECT_EQ(inset.inset(), std::nullopt);
  EXPECT_EQ(changed.size(), 0);
}

}  // namespace
}  // namespace talvo::mac
