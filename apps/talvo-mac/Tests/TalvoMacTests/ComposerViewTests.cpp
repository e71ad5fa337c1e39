/*
 * Drives a ComposerView with synthetic key, input-method and click events against a scripted
 * backend, then checks what is posted, stored, shown and announced. Keys sent to the editor change
 * the store's draft for the pick, and a send turns that draft into a POST on the turn path. The
 * scripted answer comes back through the store's drafts, sending, sendErrors and slowSends, which
 * the widgets follow. Answers arrive through the event loop, so a test scripts them before it
 * sends and waits with waitUntil before it looks at the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "AccessibleTestSupport.h"
#include "AppTest.h"
#include "ContrastMeasure.h"
#include "ConversationTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Conversation/ComposerView.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Style/InlineNotice.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;

constexpr char kComposerTurn[] = "/api/v1/events/turn";

// A missing part gives a marker with its name instead of an empty string, so a failed comparison
// says which part the request lacked.
std::string part(const RecordedRequest& request, const std::string& name) {
  for (const auto& p : request.parts) {
    if (p.name == name) return p.content;
  }
  return "<missing " + name + ">";
}

// Accepted turns (202) have an empty body and other codes an empty JSON object. A delay keeps the
// send in flight long enough to check the state in between.
ScriptedAnswer status(int code, std::chrono::milliseconds delay = 0ms) {
  ScriptedAnswer answer;
  answer.status = code;
  answer.body = code == 202 ? "" : "{}";
  answer.delay = delay;
  return answer;
}

// Sends the event straight to the target, so neither focus nor an active window is needed, and
// returns after it has been handled. Return and Enter carry "\r" as their text, as from a real
// keyboard; other keys carry none.
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent down(QEvent::KeyPress, key, modifiers, key == Qt::Key_Return || key == Qt::Key_Enter ? QStringLiteral("\r") : QString());
  QApplication::sendEvent(target, &down);
}

// Each UTF-16 unit becomes one key press with key code 0, so the text alone says what was typed.
// The draft is up to date when this returns.
void type(ComposerTextView* editor, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent down(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(editor, &down);
  }
}

class ComposerViewTest : public testing::AppTest {
 protected:
  std::vector<RecordedRequest> turns() const { return f.backend.requests("POST", kComposerTurn); }
  // A pick without an entry reads as an empty draft.
  std::string draft(const std::string& pick) const {
    const auto found = f.store.drafts().find(pick);
    return found == f.store.drafts().end() ? std::string() : found->second;
  }

  // Declared before the store fixture, so the light appearance is set before the store exists and
  // lasts until it is gone.
  testing::ScopedAppearance appearance{false};
  testing::StoreFixture f;
};

TEST_F(ComposerViewTest, ReturnSendsShiftReturnBreaksTheLineAndACompositionIsNeverCutShort) {
  // The 300 ms keep the first send in flight while the read-only checks run. The answer is a
  // standing one and serves all four turns of this test.
  f.backend.answer("POST", kComposerTurn, status(202, 300ms));
  ComposerView composer("beta", "beta", &f.store, true);
  ComposerTextView* editor = composer.editor();

  // Blank drafts send nothing.
  press(editor, Qt::Key_Return);
  // Two spaces make a draft that is not empty but still blank, and the keypad's Enter must treat
  // it as Return does.
  type(editor, QStringLiteral("  "));
  press(editor, Qt::Key_Enter);
  EXPECT_TRUE(composer.sendDisabled());
  EXPECT_FALSE(composer.sendButton()->isEnabled());
  EXPECT_TRUE(f.store.sending().empty());

  // Drops the two spaces, which would otherwise lead the draft compared below.
  editor->clear();
  type(editor, QStringLiteral("Line one"));
  press(editor, Qt::Key_Return, Qt::ShiftModifier);
  type(editor, QStringLiteral("ni"));
  EXPECT_EQ(draft("beta"), "Line one\nni");

  // Composing: Return belongs to the input method.
  QInputMethodEvent preedit(QStringLiteral("ni"), {});
  QApplication::sendEvent(editor, &preedit);
  ASSERT_TRUE(editor->isComposing());
  press(editor, Qt::Key_Return);
  EXPECT_TRUE(f.store.sending().empty());
  // A commit event without preedit text ends the composition. Committing must not send by itself;
  // that takes another Return.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你"));
  QApplication::sendEvent(editor, &commit);
  EXPECT_FALSE(editor->isComposing());
  EXPECT_TRUE(f.store.sending().empty());

  // Now Return sends; the field is read-only and swallows keys until done.
  press(editor, Qt::Key_Return);
  EXPECT_TRUE(f.store.sending().contains("beta"));
  EXPECT_TRUE(editor->isReadOnly());
  // Taken while the turn is in flight. Shift+Return would add a line break if the editor still
  // took keys, so an equal draft afterwards shows that both presses were dropped.
  const std::string sent = draft("beta");
  press(editor, Qt::Key_Return, Qt::ShiftModifier);
  press(editor, Qt::Key_Return);
  EXPECT_EQ(draft("beta"), sent);

  ASSERT_TRUE(waitUntil([&] { return f.store.sending().empty(); }));
  ASSERT_EQ(turns().size(), 1u);
  EXPECT_EQ(part(turns()[0], "text"), sent);
  // Emptied by the store: the field follows, the placeholder is back.
  EXPECT_EQ(editor->toPlainText(), QString());
  EXPECT_FALSE(editor->isReadOnly());
  EXPECT_FALSE(composer.placeholder()->isHidden());

  // Control, Alt or Meta with Return still send.
  for (const auto modifier : {Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
    // The draft is typed anew in each round because an accepted send empties it, and the wait at
    // the end of the round is needed because the editor takes no keys while sending. With the
    // first turn this makes 1 + 3 = 4.
    type(editor, QStringLiteral("again"));
    press(editor, Qt::Key_Return, modifier);
    ASSERT_TRUE(f.store.sending().contains("beta"));
    ASSERT_TRUE(waitUntil([&] { return f.store.sending().empty(); }));
  }
  EXPECT_EQ(turns().size(), 4u);
}

TEST_F(ComposerViewTest, HeldBackWhileAContextSwitchRuns) {
  // The last argument is the flag that setCanSend changes later. While it is false the draft still
  // follows the typing; only sending is blocked.
  ComposerView composer("beta", "beta", &f.store, false);
  type(composer.editor(), QStringLiteral("hello"));
  EXPECT_EQ(draft("beta"), "hello");
  EXPECT_FALSE(composer.sendButton()->isEnabled());
  press(composer.editor(), Qt::Key_Return);
  // Calling send() directly shows that the block is in the send itself and not just in the
  // disabled button or the key handling.
  composer.send();
  EXPECT_TRUE(f.store.sending().empty());
  // The text typed earlier is enough: the button becomes active without another key press.
  composer.setCanSend(true);
  EXPECT_TRUE(composer.sendButton()->isEnabled());
}

TEST_F(ComposerViewTest, AFailedSendKeepsTheDraftAndShowsTheStoresTextUnderDetails) {
  // The one-time answer is used up first, so the first post fails with 500 and the second gets the
  // standing 202.
  f.backend.answerOnce("POST", kComposerTurn, status(500));
  f.backend.answer("POST", kComposerTurn, status(202));
  ComposerView composer("auto", "research", &f.store, true);
  composer.show();
  // The automatic pick is addressed as Talvo, although the active context is research. A named
  // pick shows its own name.
  EXPECT_EQ(composer.placeholder()->text(), QStringLiteral("Message Talvo…"));
  type(composer.editor(), QStringLiteral("Summarise the paper"));
  composer.sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return f.store.sendErrors().contains("auto"); }));
  // A screen reader says so as it appears, and names the disclosure by what it holds.
  ASSERT_TRUE(waitUntil([&] { return !testing::announcementIn(&composer).isEmpty(); }));
  EXPECT_EQ(testing::announcementIn(&composer), composer.errorNotice()->text());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(composer.details()->headerButton())->text(QAccessible::Name),
            QStringLiteral("Error details"));

  // Addressed to the active context, keyed by the pick.
  EXPECT_EQ(part(turns().at(0), "context_at_record"), "research");
  // A failure leaves the text in place and the field editable, so the same draft can go out again
  // without retyping.
  EXPECT_EQ(composer.editor()->toPlainText(), QStringLiteral("Summarise the paper"));
  EXPECT_FALSE(composer.editor()->isReadOnly());
  EXPECT_TRUE(composer.sendButton()->isEnabled());
  EXPECT_TRUE(composer.hintLine()->isHidden());
  EXPECT_EQ(composer.errorNotice()->text(),
            QStringLiteral("Couldn’t send to Talvo. Your draft is still here. Try sending again."));
  EXPECT_FALSE(composer.details()->isExpanded());
  EXPECT_EQ(composer.detailsText()->text().toStdString(), f.store.sendErrors().at("auto"));
  // With automatic format detection, error text that looks like markup would be rendered instead
  // of shown as it is.
  EXPECT_EQ(composer.detailsText()->textFormat(), Qt::PlainText);

  // Sending again clears the notice at once.
  composer.send();
  // Checked without waiting, since send() updates the lines before it returns. The notice's parent
  // is asked because isHidden() on a child stays false when only its parent was hidden.
  EXPECT_FALSE(composer.hintLine()->isHidden());
  EXPECT_TRUE(composer.errorNotice()->parentWidget()->isHidden());
  ASSERT_TRUE(waitUntil([&] { return f.store.sending().empty(); }));
  // The unchanged draft goes out again under the turn_id of the failed attempt, so both posts
  // stand for the same turn.
  EXPECT_EQ(part(turns().at(1), "turn_id"), part(turns().at(0), "turn_id"));
}

// A turn that a frozen backend holds is said to be under way after a while.
// When it is reported failed and then shows up in the conversation after all,
// the failure goes: its notice, its announcement and the draft, so nothing is
// left to send twice.
TEST_F(ComposerViewTest, ASlowSendIsSaidAndAFailureDeliveredAfterAllIsWithdrawn) {
  const auto gate = std::make_shared<talvo::testing::AnswerGate>();
  // A failed ASSERT returns from the test at once. The guard opens the gate on that path too, so
  // the held answer is not left waiting; after a normal run it opens a gate that is already open.
  const auto release = qScopeGuard([&] { gate->open(); });
  // Once released, the held answer is a failure (504), so the test goes from slow to failed.
  ScriptedAnswer held = status(504);
  held.gate = gate;
  f.backend.answerOnce("POST", kComposerTurn, held);
  f.store.start();
  ComposerView composer("docs", "docs", &f.store, true);
  composer.show();
  type(composer.editor(), QStringLiteral("Are you there"));
  press(composer.editor(), Qt::Key_Return);
  // The clock moves only after the backend has the request, so the turn is really under way when
  // the wait is measured.
  ASSERT_TRUE(waitUntil([&] { return turns().size() == 1; }));

  // One second short of slowSend nothing is reported. The next second makes the elapsed time
  // exactly slowSend, and that already counts as slow.
  f.clock->advance(ConversationStore::slowSend - 1s);
  EXPECT_TRUE(f.store.slowSends().empty());
  f.clock->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&composer) == QStringLiteral("Still sending to docs…"); }))
      << testing::announcementIn(&composer).toStdString();
  // Seen as well as heard, in place of a hint Return cannot follow now.
  EXPECT_FALSE(composer.slowLine()->isHidden());
  EXPECT_EQ(composer.slowLine()->text(), QStringLiteral("Still sending to docs…"));
  EXPECT_TRUE(composer.hintLine()->isHidden());

  gate->open();
  // The failure takes over from the slow line: the notice is shown and announced, the slow line
  // goes, and the draft stays because the turn counts as unsent.
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&composer) == composer.errorNotice()->text(); }));
  ASSERT_FALSE(composer.errorNotice()->parentWidget()->isHidden());
  EXPECT_TRUE(composer.slowLine()->isHidden());
  EXPECT_TRUE(f.store.slowSends().empty());
  EXPECT_EQ(composer.editor()->toPlainText(), QStringLiteral("Are you there"));

  // The backend recorded it all the same: its record comes on the stream.
  Q_EMIT f.stream.eventReceived(testing::ledgerEvent(
      "late", "user_turn", testing::timeAfter(61),
      {{"text", "Are you there"}, {"context_at_record", "docs"}, {"client_event_id", part(turns().at(0), "client_event_id")}}));
  // The record carries the text, context and client_event_id of the one post made, so it stands
  // for the turn that was reported as failed.
  ASSERT_TRUE(waitUntil([&] { return composer.errorNotice()->parentWidget()->isHidden(); }));
  EXPECT_FALSE(composer.hintLine()->isHidden());
  EXPECT_TRUE(composer.slowLine()->isHidden());
  EXPECT_EQ(composer.editor()->toPlainText(), QString());
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&composer) == QStringLiteral("Sent to docs after all."); }))
      << testing::announcementIn(&composer).toStdString();
  // Return on the emptied draft sends nothing.
  press(composer.editor(), Qt::Key_Return);
  EXPECT_TRUE(f.store.sending().empty());
  // Still the single post from the start: neither the withdrawal nor the last Return made another.
  EXPECT_EQ(turns().size(), 1u);
}

// The failure's reason is heard from the keyboard: the disclosure says it
// opened, and Tab from it reaches the reason.
TEST_F(ComposerViewTest, AFailedSendsDetailsOpenAndReadFromTheKeyboard) {
  f.backend.answer("POST", kComposerTurn, status(500));
  ComposerView composer("beta", "beta", &f.store, true);
  composer.show();
  // Focus changes and Tab navigation take effect only in an active window, so the test waits for
  // activation before it uses the keyboard.
  composer.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&composer));
  type(composer.editor(), QStringLiteral("Deploy it"));
  composer.send();
  ASSERT_TRUE(waitUntil([&] { return f.store.sendErrors().contains("beta"); }));
  QToolButton* header = composer.details()->headerButton();
  header->setFocus(Qt::TabFocusReason);
  // Space presses the focused header button, which opens the disclosure without a mouse.
  QTest::keyClick(header, Qt::Key_Space);
  ASSERT_TRUE(composer.details()->isExpanded());
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(header)->state().expanded);
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&composer) == QStringLiteral("expanded"); }))
      << testing::announcementIn(&composer).toStdString();

  QTest::keyClick(header, Qt::Key_Tab);
  // The reason's label must take keyboard focus and come right after the header in the tab order.
  ASSERT_EQ(QApplication::focusWidget(), composer.detailsText());
  QAccessibleInterface* reason = QAccessible::queryAccessibleInterface(composer.detailsText());
  EXPECT_TRUE(reason->state().focused);
  // The accessible name is the whole stored error, so a screen reader gets all of it however much
  // the label shows.
  EXPECT_EQ(reason->text(QAccessible::Name).toStdString(), f.store.sendErrors().at("beta"));
}

// The field and its button say where a turn goes, following the active context
// while the automatic pick stays: the turn reaches the context they name.
TEST_F(ComposerViewTest, TheFieldAndTheButtonNameTheContextATurnReaches) {
  f.backend.answer("POST", kComposerTurn, status(202));
  ComposerView composer("auto", "research", &f.store, true);
  const auto description = [](QWidget* widget) {
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
  };
  EXPECT_EQ(QAccessible::queryAccessibleInterface(composer.editor())->text(QAccessible::Name),
            QStringLiteral("Message"));
  EXPECT_EQ(description(composer.editor()), QStringLiteral("Sends to research"));
  // Only the target changes; the pick is still auto. The descriptions and the turn posted later
  // must all follow the new target.
  composer.setTarget("web");
  // The casts give both pointers one type, without which the braced list could not be deduced.
  for (QWidget* widget : {static_cast<QWidget*>(composer.editor()), static_cast<QWidget*>(composer.sendButton())}) {
    EXPECT_EQ(description(widget), QStringLiteral("Sends to web"));
  }
  type(composer.editor(), QStringLiteral("Deploy it"));
  composer.send();
  ASSERT_TRUE(waitUntil([&] { return f.store.sending().empty(); }));
  ASSERT_EQ(turns().size(), 1u);
  EXPECT_EQ(part(turns()[0], "context_at_record"), "web");
}

TEST_F(ComposerViewTest, ADraftOutlivesItsComposer) {
  {
    // The composer is destroyed at the end of this block, so what the later one shows can come
    // only from the store.
    ComposerView beta("beta", "beta", &f.store, true);
    type(beta.editor(), QStringLiteral("for beta"));
  }
  {
    // The pick is gamma while the active context is beta. Drafts are kept by pick, so beta's text
    // must not appear here, and the placeholder names gamma.
    ComposerView gamma("gamma", "beta", &f.store, true);
    EXPECT_EQ(gamma.editor()->toPlainText(), QString());
    EXPECT_FALSE(gamma.placeholder()->isHidden());
    EXPECT_EQ(gamma.placeholder()->text(), QStringLiteral("Message gamma…"));
  }
  ComposerView again("beta", "beta", &f.store, true);
  EXPECT_EQ(again.editor()->toPlainText(), QStringLiteral("for beta"));
  EXPECT_TRUE(again.placeholder()->isHidden());

  // White space alone hides the placeholder but does not make the button active.
  ComposerView blank("delta", "delta", &f.store, true);
  type(blank.editor(), QStringLiteral(" "));
  EXPECT_TRUE(blank.placeholder()->isHidden());
  EXPECT_FALSE(blank.sendButton()->isEnabled());
}

// A long draft scrolls in the field: its thin handle stands out 3:1 from the
// card behind it in both appearances.
TEST_F(ComposerViewTest, TheFieldsScrollHandleStandsOut) {
  ComposerView composer("beta", "beta", &f.store, true);
  // Thirty lines cannot fit in a composer 200 pixels high, so the editor has to scroll.
  composer.resize(480, 200);
  composer.show();
  QStringList lines;
  for (int i = 1; i <= 30; ++i) lines << QStringLiteral("line %1").arg(i);
  composer.editor()->setPlainText(lines.join(QLatin1Char('\n')));
  QScrollBar* bar = composer.editor()->verticalScrollBar();
  // The bar gets its range once the text is laid out, and there is no handle to measure before
  // that.
  ASSERT_TRUE(waitUntil([&] { return bar->isVisible() && bar->maximum() > 0; }));
  for (const bool dark : {false, true}) {
    appearance.appearance.set(dark);
    // Halfway down, the handle leaves some groove free above and below, and handleContrast needs a
    // free stretch to read the groove's colour.
    bar->setValue(bar->maximum() / 2);
    EXPECT_GE(testing::handleContrast(composer.grab().toImage(), composer, *bar), 3) << dark;
  }
}

}  // namespace
}  // namespace talvo::mac
