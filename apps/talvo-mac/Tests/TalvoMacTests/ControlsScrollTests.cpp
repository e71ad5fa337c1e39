// A form's scroll area follows the keyboard focus, up to its own deletion.
#include <memory>

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {
namespace {

struct ControlsScrollTest : ::testing::Test {
  // A short area over a tall form of fields; the first field holds the focus.
  void SetUp() override {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    area = new QScrollArea;
    area->setWidgetResizable(true);
    auto* form = new QWidget;
    auto* fields = new QVBoxLayout(form);
    for (int i = 0; i < 30; ++i) fields->addWidget(new QLineEdit);
    area->setWidget(form);
    layout->addWidget(area);
    setUpControlsScroll(area, QStringLiteral("Form"));
    window->resize(200, 120);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    first = form->findChildren<QLineEdit*>().front();
    last = form->findChildren<QLineEdit*>().back();
    first->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), first);
  }

  std::unique_ptr<QWidget> window;
  QScrollArea* area = nullptr;
  QLineEdit* first = nullptr;
  QLineEdit* last = nullptr;
};

TEST_F(ControlsScrollTest, TheAreaScrollsToTheFocusedField) {
  EXPECT_EQ(area->verticalScrollBar()->value(), 0);
  last->setFocus();
  EXPECT_GT(area->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(area->viewport()->rect().contains(last->mapTo(area->viewport(), last->rect().bottomLeft())));
}

// Deleting the area deletes the focused field, which moves the focus while the
// area is half destroyed: nothing may treat it as a scroll area then.
TEST_F(ControlsScrollTest, TheAreaIsDeletedWithAFieldFocused) {
  last->setFocus();
  delete area;
  EXPECT_NE(QApplication::focusWidget(), last);
  window.reset();
}

}  // namespace
}  // namespace talvo::mac
