#include <gtest/gtest.h>

#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "TalvoKit/Support/ScrollAreaAccessible.h"

using namespace talvo::kit;

// A screen reader counts a scroll area's children, the content shrinks and its
// scroll bar hides, then the reader asks for the last child it counted: there
// is none, and the area says so instead of reading past its list.
TEST(ScrollAreaAccessibleTest, AChildAskedForByACountThatNoLongerHoldsIsNone) {
  installScrollAreaAccessibility();
  QScrollArea area;
  area.resize(200, 100);
  auto* content = new QWidget;
  content->setFixedSize(150, 400);
  area.setWidget(content);
  area.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
  ASSERT_TRUE(QTest::qWaitFor([&] { return area.verticalScrollBar()->isVisible(); }));

  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&area);
  ASSERT_NE(read, nullptr);
  const int counted = read->childCount();
  ASSERT_EQ(counted, 2);  // the viewport and the vertical scroll bar's container
  ASSERT_NE(read->child(1), nullptr);
  EXPECT_EQ(read->child(1)->object(), area.verticalScrollBar()->parentWidget());
  EXPECT_EQ(read->indexOfChild(read->child(1)), 1);

  content->setFixedSize(150, 50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !area.verticalScrollBar()->isVisible(); }));

  EXPECT_EQ(read->childCount(), 1);
  EXPECT_EQ(read->child(counted - 1), nullptr);
  EXPECT_EQ(read->child(-1), nullptr);
  ASSERT_NE(read->child(0), nullptr);
  EXPECT_EQ(read->child(0)->object(), area.viewport());
  EXPECT_EQ(read->role(), QAccessible::Client);
}
