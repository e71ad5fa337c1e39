// Keys a screen reader takes for its own never work the app while it listens,
// even when Qt's bridge hands them back late; the rest still do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "AppTest.h"
#include "TalvoMac/Shell/ScreenReaderKeyGuard.h"

namespace talvo::mac {
namespace {

class ScreenReaderKeyGuardTest : public testing::AppTest {
 protected:
  ScreenReaderKeyGuardTest() { qApp->installEventFilter(&guard); }
  ~ScreenReaderKeyGuardTest() override { qApp->removeEventFilter(&guard); }

  /// A key as the bridge hands it back: posted, not spontaneous.
  static void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &up);
  }

  bool listening = true;
  ScreenReaderKeyGuard guard{[this] { return listening; }};
};

// A settings-like sheet: a field, and Save as its default button.
TEST_F(ScreenReaderKeyGuardTest, KeypadEnterPressesTheDefaultButtonOnlyWithoutAReader) {
  struct Case {
    const char* name;
    bool listening;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"keypad Enter, reader listening", true, Qt::Key_Enter, Qt::KeypadModifier, false},
      {"Return, reader listening", true, Qt::Key_Return, Qt::NoModifier, true},
      {"keypad Enter, no reader", false, Qt::Key_Enter, Qt::KeypadModifier, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listening = c.listening;
    QDialog sheet;
    auto* field = new QLineEdit(&sheet);
    auto* save = new QPushButton(QStringLiteral("Save"), &sheet);
    save->setDefault(true);
    auto* layout = new QVBoxLayout(&sheet);
    layout->addWidget(field);
    layout->addWidget(save);
    sheet.show();
    QSignalSpy saved(save, &QPushButton::clicked);
    press(field, c.key, c.modifiers, QStringLiteral("\r"));
    EXPECT_EQ(saved.size(), c.saved ? 1 : 0);
  }
}

TEST_F(ScreenReaderKeyGuardTest, ReviewKeysLeaveTheSelectionAndDigitsStillType) {
  QListWidget list;
  list.addItems({QStringLiteral("auto"), QStringLiteral("talvo"), QStringLiteral("docs")});
  list.setCurrentRow(1);
  press(&list, Qt::Key_Up, Qt::KeypadModifier);
  press(&list, Qt::Key_Down, Qt::KeypadModifier);
  press(&list, Qt::Key_Down, Qt::KeypadModifier);
  EXPECT_EQ(list.currentRow(), 1);
  press(&list, Qt::Key_Down, Qt::NoModifier);
  EXPECT_EQ(list.currentRow(), 2);

  QLineEdit field;
  press(&field, Qt::Key_4, Qt::KeypadModifier, QStringLiteral("4"));
  press(&field, Qt::Key_Minus, Qt::KeypadModifier, QStringLiteral("-"));
  press(&field, Qt::Key_2, Qt::KeypadModifier, QStringLiteral("2"));
  EXPECT_EQ(field.text(), QStringLiteral("42"));
}

}  // namespace
}  // namespace talvo::mac
