// Shift+F10 opens the focused widget's context menu as the Menu key does:
// at the widget (a text field's at its caret), passed on to the parents by a
// widget without a menu of its own; F10 alone opens none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QMenu>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "AppTest.h"
#include "MenuTestSupport.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Shell/ContextMenuKey.h"

namespace talvo::mac {
namespace {

using testing::menuOpenedBy;
using testing::opensOn;

class ContextMenuKeyTest : public testing::AppTest {
 protected:
  void SetUp() override {
    window.setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(&window, &QWidget::customContextMenuRequested, &window, [this](QPoint at) {
      auto* menu = new QMenu(&window);
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->addAction(QStringLiteral("From the window"));
      menu->popup(window.mapToGlobal(at));
    });
    auto* layout = new QVBoxLayout(&window);
    editor = new ComposerTextView;
    layout->addWidget(editor);
    plain = new QWidget;
    plain->setFocusPolicy(Qt::StrongFocus);
    plain->setMinimumHeight(40);
    layout->addWidget(plain);
    window.setGeometry(20, 20, 320, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  ContextMenuKey keys;
  QWidget window;
  ComposerTextView* editor = nullptr;
  QWidget* plain = nullptr;
};

TEST_F(ContextMenuKeyTest, ShiftF10OpensTheFocusedWidgetsMenuAtIt) {
  editor->setPlainText(QStringLiteral("Some text"));
  editor->setFocus();
  const auto standard = menuOpenedBy(editor, Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(standard.has_value());
  EXPECT_THAT(standard->items, ::testing::Contains(QStringLiteral("Select All")));
  EXPECT_TRUE(opensOn(editor, standard->at));

  // No menu of its own: the request goes on to the window's.
  plain->setFocus();
  const auto passed = menuOpenedBy(plain, Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->items, QStringList{QStringLiteral("From the window")});
  EXPECT_TRUE(opensOn(plain, passed->at));
}

TEST_F(ContextMenuKeyTest, OtherF10ChordsOpenNoContextMenu) {
  for (const auto modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ControlModifier),
                               Qt::KeyboardModifiers(Qt::ShiftModifier | Qt::ControlModifier)}) {
    plain->setFocus();
    EXPECT_FALSE(menuOpenedBy(plain, Qt::Key_F10, modifiers).has_value()) << modifiers.toInt();
  }
}

}  // namespace
}  // namespace talvo::mac
