// Keys a screen reader takes for its own never work the app while it runs,
// even when Qt's bridge hands them back late; every key that types still does,
// and without a reader the keypad works as it is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include "AppTest.h"
#include "ConversationTestSupport.h"
#include "KitTestSupport.h"
#include "PrivateBus.h"
#include "TempProfile.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Conversation/ComposerView.h"
#include "TalvoMac/Shell/ScreenReaderKeyGuard.h"
#include "TalvoMac/Shell/ScreenReaderStatus.h"

namespace talvo::mac {
namespace {

using kit::testing::waitUntil;

// The window system's state bit for Num Lock, as the X server sends it.
constexpr quint32 kNumLock = 0x10;

/// One keypad key as the window system sends it with Num Lock on or off.
struct KeypadKey {
  int numLockOn;
  int numLockOff;
  QString text;
};

KeypadKey keypad(QChar c) {
  switch (c.unicode()) {
    case '0': return {Qt::Key_0, Qt::Key_Insert, QStringLiteral("0")};
    case '1': return {Qt::Key_1, Qt::Key_End, QStringLiteral("1")};
    case '2': return {Qt::Key_2, Qt::Key_Down, QStringLiteral("2")};
    case '3': return {Qt::Key_3, Qt::Key_PageDown, QStringLiteral("3")};
    case '4': return {Qt::Key_4, Qt::Key_Left, QStringLiteral("4")};
    case '5': return {Qt::Key_5, Qt::Key_Clear, QStringLiteral("5")};
    case '6': return {Qt::Key_6, Qt::Key_Right, QStringLiteral("6")};
    case '7': return {Qt::Key_7, Qt::Key_Home, QStringLiteral("7")};
    case '8': return {Qt::Key_8, Qt::Key_Up, QStringLiteral("8")};
    case '9': return {Qt::Key_9, Qt::Key_PageUp, QStringLiteral("9")};
    case '+': return {Qt::Key_Plus, Qt::Key_Plus, QStringLiteral("+")};
    case '-': return {Qt::Key_Minus, Qt::Key_Minus, QStringLiteral("-")};
    case '*': return {Qt::Key_Asterisk, Qt::Key_Asterisk, QStringLiteral("*")};
    case '/': return {Qt::Key_Slash, Qt::Key_Slash, QStringLiteral("/")};
    default: return {Qt::Key_Enter, Qt::Key_Enter, QStringLiteral("\r")};
  }
}

/// A shown sheet with a text field and a default Save button.
struct KeyGuardSheet {
  QDialog sheet;
  QLineEdit* field = new QLineEdit(&sheet);
  QPushButton* save = new QPushButton(QStringLiteral("Save"), &sheet);

  KeyGuardSheet() {
    save->setDefault(true);
    auto* layout = new QVBoxLayout(&sheet);
    layout->addWidget(field);
    layout->addWidget(save);
    sheet.show();
  }
};

class ScreenReaderKeyGuardTest : public testing::AppTest {
 protected:
  ScreenReaderKeyGuardTest() { qApp->installEventFilter(&guard); }
  ~ScreenReaderKeyGuardTest() override { qApp->removeEventFilter(&guard); }

  /// A key delivered as QTest delivers one, with the window system's modifier state.
  static void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text = {},
                    quint32 nativeModifiers = 0) {
    for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, key, modifiers, 0, 0, nativeModifiers, text);
      QApplication::sendEvent(target, &event);
    }
  }
  /// Types `keys` on the keypad, then `rest` on the main keys.
  static void typeOnKeypad(QWidget* target, const QString& keys, bool numLock) {
    for (const QChar c : keys) {
      const KeypadKey key = keypad(c);
      const int code = numLock ? key.numLockOn : key.numLockOff;
      const bool types = numLock || !key.text.front().isDigit();
      press(target, code, Qt::KeypadModifier, types ? key.text : QString(), numLock ? kNumLock : 0);
    }
  }

  /// A copy of a key that Qt's bridge hands on once the reader has answered:
  /// sent to the window the key came to, which passes it to its focused widget.
  static void handOn(QWidget* focused, QKeyEvent& copy) {
    QApplication::sendEvent(focused->window()->windowHandle(), &copy);
  }

  /// The window system's report of a key, as the app's native filter sees it.
  void fromWindowSystem(QEvent::Type type, quint8 keycode) {
    xcb_key_press_event_t native{};
    native.response_type = type == QEvent::KeyPress ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    native.detail = keycode;
    guard.nativeEventFilter(QByteArrayLiteral("xcb_generic_event_t"), &native, nullptr);
  }

  bool running = true;
  std::shared_ptr<kit::ManualAsyncClock> keyClock = std::make_shared<kit::ManualAsyncClock>();
  ScreenReaderKeyGuard guard{[this] { return running; }, keyClock};
};

// "7+5-2*3/4" on the keypad, then " x=y-z" on the main keys, into the message field.
TEST_F(ScreenReaderKeyGuardTest, EveryKeypadKeyThatTypesReachesTheMessageField) {
  struct Case {
    const char* name;
    bool running;
    bool numLock;
    const char* typed;
  };
  const Case cases[] = {
      {"reader, Num Lock on", true, true, "7+5-2*3/4 x=y-z"},
      {"no reader, Num Lock on", false, true, "7+5-2*3/4 x=y-z"},
      // The digits are the reader's review keys; the signs still type.
      {"reader, Num Lock off", true, false, "+-*/ x=y-z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running = c.running;
    testing::StoreFixture f;
    ComposerView composer("beta", "beta", &f.store, true);
    composer.show();
    ComposerTextView* editor = composer.editor();
    typeOnKeypad(editor, QStringLiteral("7+5-2*3/4"), c.numLock);
    for (const QChar ch : QStringLiteral(" x=y-z")) press(editor, 0, Qt::NoModifier, QString(ch));
    EXPECT_EQ(editor->toPlainText(), QString::fromUtf8(c.typed));
  }
}

// Keypad Enter presses a sheet's default button and sends a draft, except
// where a running reader takes it (Num Lock off).
TEST_F(ScreenReaderKeyGuardTest, KeypadEnterWorksUnlessTheReaderTakesIt) {
  struct Case {
    const char* name;
    bool running;
    int key;
    Qt::KeyboardModifiers modifiers;
    quint32 nativeModifiers;
    bool acts;
  };
  const Case cases[] = {
      {"keypad Enter, reader, Num Lock off", true, Qt::Key_Enter, Qt::KeypadModifier, 0, false},
      {"keypad Enter, reader, Num Lock on", true, Qt::Key_Enter, Qt::KeypadModifier, kNumLock, true},
      {"keypad Enter, no reader", false, Qt::Key_Enter, Qt::KeypadModifier, 0, true},
      {"Return, reader", true, Qt::Key_Return, Qt::NoModifier, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running = c.running;
    KeyGuardSheet sheet;
    QSignalSpy saved(sheet.save, &QPushButton::clicked);
    press(sheet.field, c.key, c.modifiers, QStringLiteral("\r"), c.nativeModifiers);
    EXPECT_EQ(saved.size(), c.acts ? 1 : 0);

    testing::StoreFixture f;
    ComposerView composer("beta", "beta", &f.store, true);
    composer.show();
    press(composer.editor(), 0, Qt::NoModifier, QStringLiteral("hi"));
    press(composer.editor(), c.key, c.modifiers, QStringLiteral("\r"), c.nativeModifiers);
    EXPECT_EQ(f.store.sending().contains("beta"), c.acts);
    ASSERT_TRUE(waitUntil([&] { return f.store.sending().empty(); }));
  }
}

// With Num Lock off, the keypad's Delete, End, Home and Enter work a field and
// a sheet wherever the reader leaves them (its laptop layout does): handed on
// by Qt's bridge once the reader answered, or straight from the window system
// when the bridge asked nothing. Either way the key comes to the window first,
// which hands it to the field: the guard sees it at both. A key the bridge handed on unanswered, after
// its wait, may be the reader's (its desktop layout's) and is held.
TEST_F(ScreenReaderKeyGuardTest, KeypadKeysTheReaderLeavesWorkTheApp) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool bridged;
    std::chrono::milliseconds answeredAfter;
    bool acts;
  };
  const Case cases[] = {
      {"the reader left them at once", true, 5ms, true},
      {"the reader left them just within the bridge's wait", true, 99ms, true},
      {"handed on unanswered once the bridge's wait ran out", true, 100ms, false},
      {"unanswered, long after", true, 2000ms, false},
      {"straight from the window system", false, 0ms, true},
  };
  struct Keypad {
    int key;
    quint8 keycode;
  };
  // The X keycodes of KP_Delete, KP_End, KP_Home and KP_Enter.
  const Keypad keys[] = {{Qt::Key_Delete, 91}, {Qt::Key_End, 87}, {Qt::Key_Home, 79}, {Qt::Key_Enter, 104}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyGuardSheet sheet;
    QLineEdit* field = sheet.field;
    field->setText(QStringLiteral("abc"));
    field->setFocus();
    field->setCursorPosition(1);
    QSignalSpy saved(sheet.save, &QPushButton::clicked);
    std::vector<int> positions;
    for (const Keypad& key : keys) {
      const QString text = key.key == Qt::Key_Enter ? QStringLiteral("\r") : QString();
      if (!c.bridged) {
        QTest::keyClick(sheet.sheet.windowHandle(), static_cast<Qt::Key>(key.key), Qt::KeypadModifier);
      } else {
        for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
          fromWindowSystem(type, key.keycode);
          keyClock->advance(c.answeredAfter);
          QKeyEvent copy(type, key.key, Qt::KeypadModifier, key.keycode, 0, 0, text);
          handOn(field, copy);
        }
      }
      positions.push_back(field->cursorPosition());
    }
    EXPECT_EQ(field->text(), c.acts ? QStringLiteral("ac") : QStringLiteral("abc"));
    EXPECT_EQ(positions, c.acts ? (std::vector<int>{1, 2, 0, 0}) : (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(saved.size(), c.acts ? 1 : 0);
  }
}

// Each key the bridge hands on is judged by its own wait: the same keypad keys
// typed earlier with Num Lock on do not make their later presses, Num Lock
// off, look unanswered.
TEST_F(ScreenReaderKeyGuardTest, AnEarlierPressOfTheSameKeyDoesNotHoldTheNext) {
  using namespace std::chrono_literals;
  KeyGuardSheet sheet;
  QLineEdit* field = sheet.field;
  field->setText(QStringLiteral("abc"));
  field->setFocus();
  field->setCursorPosition(1);
  QSignalSpy saved(sheet.save, &QPushButton::clicked);
  // Handed on by the bridge as soon as the reader left it.
  const auto bridged = [&](int key, quint8 keycode, const QString& text, quint32 nativeModifiers) {
    for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      fromWindowSystem(type, keycode);
      keyClock->advance(5ms);
      QKeyEvent copy(type, key, Qt::KeypadModifier, keycode, 0, nativeModifiers, text);
      handOn(field, copy);
    }
  };
  // KP_Decimal / KP_Delete and KP_Enter.
  bridged(Qt::Key_Period, 91, QStringLiteral("."), kNumLock);
  bridged(Qt::Key_Enter, 104, QStringLiteral("\r"), kNumLock);
  EXPECT_EQ(field->text(), QStringLiteral("a.bc"));
  EXPECT_EQ(saved.size(), 1);
  keyClock->advance(1s);
  bridged(Qt::Key_Delete, 91, QString(), 0);
  bridged(Qt::Key_Enter, 104, QStringLiteral("\r"), 0);
  EXPECT_EQ(field->text(), QStringLiteral("a.c"));
  EXPECT_EQ(saved.size(), 2);
}

// Giving up on the first of keys still waiting for the reader, the bridge
// hands them all on at once: the later ones are unanswered too, however young.
// A key after them is judged afresh.
TEST_F(ScreenReaderKeyGuardTest, KeysTheBridgeHandsOnWithAnUnansweredOneAreHeld) {
  using namespace std::chrono_literals;
  KeyGuardSheet sheet;
  QLineEdit* field = sheet.field;
  field->setText(QStringLiteral("abcd"));
  field->setFocus();
  field->setCursorPosition(1);
  QSignalSpy saved(sheet.save, &QPushButton::clicked);
  // KP_Delete held down, then KP_Enter, 30 ms apart.
  const std::pair<int, quint8> keys[] = {{Qt::Key_Delete, 91}, {Qt::Key_Delete, 91}, {Qt::Key_Enter, 104}};
  for (const auto& [key, keycode] : keys) {
    fromWindowSystem(QEvent::KeyPress, keycode);
    keyClock->advance(30ms);
  }
  keyClock->advance(10ms);
  for (const auto& [key, keycode] : keys) {
    const QString text = key == Qt::Key_Enter ? QStringLiteral("\r") : QString();
    QKeyEvent copy(QEvent::KeyPress, key, Qt::KeypadModifier, keycode, 0, 0, text);
    handOn(field, copy);
  }
  EXPECT_EQ(field->text(), QStringLiteral("abcd"));
  EXPECT_EQ(saved.size(), 0);

  // The next key, answered in time, works the field again.
  fromWindowSystem(QEvent::KeyPress, 91);
  keyClock->advance(5ms);
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_Delete, Qt::KeypadModifier, 91, 0, 0, QString());
  handOn(field, copy);
  EXPECT_EQ(field->text(), QStringLiteral("acd"));
}

TEST_F(ScreenReaderKeyGuardTest, ReviewKeysLeaveTheSelectionOnlyWhileAReaderRuns) {
  for (const bool reader : {true, false}) {
    running = reader;
    QListWidget list;
    list.addItems({QStringLiteral("auto"), QStringLiteral("talvo"), QStringLiteral("docs")});
    list.setCurrentRow(1);
    typeOnKeypad(&list, QStringLiteral("8"), false);
    EXPECT_EQ(list.currentRow(), reader ? 1 : 0) << reader;
    press(&list, Qt::Key_Down, Qt::NoModifier);
    EXPECT_EQ(list.currentRow(), reader ? 2 : 1) << reader;
  }
}

// The session's reader state, from the accessibility bus launcher on a private
// bus: read without waiting and followed as the desktop switches it.
TEST(ScreenReaderStatusTest, FollowsTheAccessibilityBusLauncher) {
  const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
  if (!QFile::exists(launcher)) GTEST_SKIP() << "at-spi2-core is not installed";
  testing::TempProfile profile;
  testing::PrivateBus bus(profile.runtimeDir() / "a11y");
  ASSERT_TRUE(bus.isRunning());
  // Its settings kept in memory: the user's desktop keeps its own.
  ASSERT_TRUE(bus.startService(launcher, {}, QStringLiteral("org.a11y.Bus"), {QStringLiteral("GSETTINGS_BACKEND=memory")}));
  const auto set = [&](bool on) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("ScreenReaderEnabled")
         << QVariant::fromValue(QDBusVariant(on));
    return bus.connection().call(call).type() == QDBusMessage::ReplyMessage;
  };
  ASSERT_TRUE(set(true));

  ScreenReaderStatus status;
  status.follow(bus.connection());
  // Nothing waits for the answer: no reader until it comes.
  EXPECT_FALSE(status.running());
  ASSERT_TRUE(waitUntil([&] { return status.running(); }));
  for (const bool on : {false, true, false}) {
    ASSERT_TRUE(set(on));
    ASSERT_TRUE(waitUntil([&] { return status.running() == on; })) << on;
  }
}

}  // namespace
}  // namespace talvo::mac
