// Picking a context in the main window over a linked session of the fake
// backend, with the ledger stream live: a switch the backend never answered
// is not sent again when another device makes the same pick, and what a
// screen reader hears of a slow or failed switch is what happened.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QChildEvent>
#include <QEvent>
#include <QListWidget>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

#include "AccessibleTestSupport.h"
#include "ConversationTestSupport.h"
#include "KitTestSupport.h"
#include "SessionWindowTest.h"
#include "TalvoKit/Support/SlowSends.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Conversation/ComposerView.h"
#include "TalvoMac/Conversation/ConversationView.h"
#include "TalvoMac/Conversation/MessageRow.h"
#include "TalvoMac/Voice/VoiceControlsView.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Text.h"
#include "WindowTestSupport.h"

namespace talvo::mac {
namespace {

using kit::testing::waitUntil;
using testing::pointerClick;

constexpr char kActivePath[] = "/api/v1/contexts/active";

/// What the window's notification says each time it comes on screen, beside
/// the pick the window shows then.
class HeardBesidePick : public QObject {
 public:
  static constexpr QLatin1StringView kNotice{"TalvoAnnouncement"};
  HeardBesidePick(QWidget* window, const kit::ContextPickerModel& contexts) : contexts_(contexts) {
    // The notification is made when first used: until then, watched for.
    if (QWidget* notice = window->findChild<QWidget*>(kNotice, Qt::FindDirectChildrenOnly)) {
      notice->installEventFilter(this);
    } else {
      window->installEventFilter(this);
    }
  }
  std::vector<std::pair<QString, std::string>> said;
  std::string text() const {
    std::string all;
    for (const auto& [line, pick] : said) all += line.toStdString() + " (on " + pick + ") ";
    return all;
  }
  bool heard(const QString& text) const {
    return std::any_of(said.begin(), said.end(), [&](const auto& entry) { return entry.first == text; });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded) {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child->isWidgetType()) child->installEventFilter(this);
    }
    if (event->type() == QEvent::Show && watched->objectName() == kNotice) {
      said.emplace_back(static_cast<QWidget*>(watched)->accessibleName(), contexts_.selectedPick().value_or(""));
    }
    return false;
  }

 private:
  const kit::ContextPickerModel& contexts_;
};

class SessionPickTest : public testing::SessionWindowTest {
 protected:
  void SetUp() override {
    SessionWindowTest::SetUp();
    // Every switch is held until the gate opens, then lost on the way.
    talvo::testing::ScriptedAnswer lost = testing::jsonAnswer("{}");
    lost.gate = gate;
    lost.drop = true;
    backend.answer("PUT", kActivePath, lost);
    ledger = backend.expectStream("/api/v1/ledger/stream");
  }

  void TearDown() override {
    gate->open();
    if (ledger) ledger->close();
    SessionWindowTest::TearDown();
  }

  /// The window, with the ledger stream connected.
  MainSplitView& show() {
    MainSplitView& split = showWindow();
    EXPECT_TRUE(ledger->waitConnected());
    return split;
  }

  void click(MainSplitView& split, const std::string& name) {
    QWidget* frame = split.rowFrame(name);
    ASSERT_NE(frame, nullptr);
    QTest::mouseClick(frame, Qt::LeftButton, {}, QPoint(frame->width() / 2, frame->height() / 2));
  }

  /// A click on `name`'s row whose switch is lost on the way: the view is
  /// back on its pick and shows the failure.
  void loseASwitch(MainSplitView& split, const std::string& name) {
    const std::size_t sent = switchesSent();
    click(split, name);
    ASSERT_TRUE(waitUntil([&] { return switchesSent() > sent; }));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return !contexts().switchingTo(); }));
    ASSERT_EQ(split.footerNotice(), QStringLiteral("Couldn't switch to ") + QString::fromStdString(name) + u'.');
  }

  /// The backend reports `name` as the active context, as after a switch on the phone.
  void reportActive(const std::string& name) {
    backend.answer("GET", contextsPath, testing::jsonAnswer(testing::fiveContextsWithActive(name)));
    sendChanged(*ledger, name);
  }

  static void sendChanged(talvo::testing::StreamConnection& connection, const std::string& name) {
    connection.sendEvent(platform::dumpJson(testing::ledgerEntry("changed-" + name, "context_changed",
                                                                 testing::timeAfter(0), {{"context", name}})),
                         "changed-" + name);
  }

  /// The Contexts list with the keyboard on it, in the active window.
  QListWidget* keyboardOnList(MainSplitView& split) {
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window.get())) return nullptr;
    split.list()->setFocus(Qt::TabFocusReason);
    return split.list();
  }

  /// The list's keyboard on `name`, from where it is, by the arrow keys.
  void arrowTo(QListWidget* list, const std::string& name) {
    const auto current = [&] { return list->currentItem()->data(Qt::UserRole).toString().toStdString(); };
    for (int i = 0; i < list->count() && current() != name; ++i) {
      QTest::keyClick(list, list->row(list->currentItem()) < rowOf(list, name) ? Qt::Key_Down : Qt::Key_Up);
    }
    ASSERT_EQ(current(), name);
  }

  static int rowOf(QListWidget* list, const std::string& name) {
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->data(Qt::UserRole).toString().toStdString() == name) return i;
    }
    return -1;
  }

  kit::ContextPickerModel& contexts() { return model->session()->contexts(); }
  std::string draftOf(const std::string& pick) {
    const auto& drafts = model->session()->conversation().drafts();
    const auto found = drafts.find(pick);
    return found == drafts.end() ? std::string() : found->second;
  }

  /// The pointer's click on `control`, once it is laid out where it shows.
  static void clickWhereShown(QWidget* control) {
    QWidget* top = control->window();
    ASSERT_TRUE(waitUntil([&] {
      QWidget* under = top->childAt(control->mapTo(top, control->rect().center()));
      return under == control || control->isAncestorOf(under);
    }));
    pointerClick(control);
  }

  /// What has the keyboard, for a failure's message.
  static std::string focusName() {
    const QWidget* focused = QApplication::focusWidget();
    if (!focused) return "the keyboard is on nothing";
    return std::string("the keyboard is on a ") + focused->metaObject()->className() + " \"" +
           focused->objectName().toStdString() + "\"";
  }

  /// Keys as the keyboard gives them: to the window that has the focus, and
  /// there to whatever in it has the keyboard (nothing, when nothing has).
  static void type(const QString& text) { QTest::keyClicks(static_cast<QWidget*>(nullptr), text); }

  /// With the keyboard in talvo's composer: types a first half, has `move`
  /// take the view to release-notes while keys go on coming, one on each
  /// turn of the event loop, then types a second half and Return. Every key
  /// lands in a composer: those before the move in talvo's, whose draft
  /// stays, those after it in release-notes', which sends them; the keyboard
  /// is in the new composer, and the move is said as `said`.
  void typeAcross(MainSplitView& split, const std::function<void()>& move, const QString& said) {
    ASSERT_EQ(split.composer()->context(), "talvo");
    ASSERT_EQ(QApplication::focusWidget(), split.composer()->editor()) << focusName();
    const QString first = QStringLiteral("first half for talvo ");
    type(first);
    ASSERT_EQ(draftOf("talvo"), first.toStdString());

    HeardBesidePick heard(window.get(), contexts());
    move();
    QString during;
    ASSERT_TRUE(waitUntil([&] {
      if (split.selectedRow() == std::optional<std::string>("release-notes")) return true;
      const QString key(QChar(static_cast<char16_t>(u'a' + during.size() % 26)));
      type(key);
      during += key;
      return false;
    }));
    const QString second = QStringLiteral("second half");
    type(second);

    EXPECT_EQ(split.composer()->context(), "release-notes");
    ASSERT_EQ(QApplication::focusWidget(), split.composer()->editor()) << focusName();
    const std::string left = draftOf("talvo");
    const std::string taken = draftOf("release-notes");
    EXPECT_EQ(left + taken, (first + during + second).toStdString());
    EXPECT_TRUE(QString::fromStdString(left).startsWith(first)) << left;
    EXPECT_TRUE(QString::fromStdString(taken).endsWith(second)) << taken;

    const std::size_t turns = backend.requests("POST", turnPath).size();
    type(QStringLiteral("\r"));
    ASSERT_TRUE(waitUntil([&] { return backend.requests("POST", turnPath).size() > turns; }));
    const auto turn = backend.requests("POST", turnPath).back();
    EXPECT_EQ(turn.part("context_at_record"), "release-notes");
    EXPECT_EQ(turn.part("text"), platform::trimWhitespace(taken));
    EXPECT_EQ(draftOf("talvo"), left);
    ASSERT_TRUE(waitUntil([&] { return heard.heard(said); })) << heard.text();
    // Nothing older is said over it: a failure it ended stays unsaid.
    for (const auto& [text, pick] : heard.said) {
      if (pick == "release-notes") {
        EXPECT_EQ(text, said);
      }
    }
  }

  std::size_t switchesSent() const { return backend.requests("PUT", kActivePath).size(); }
  QString announcement() const { return testing::announcementIn(window.get()); }

  std::shared_ptr<talvo::testing::AnswerGate> gate = std::make_shared<talvo::testing::AnswerGate>();
  std::shared_ptr<talvo::testing::StreamConnection> ledger;
};

// The computer's switch is lost on the way; the phone then makes the same
// pick. The event says nothing of who switched: the window follows it and
// sends nothing, and the next turn goes to the phone's pick.
TEST_F(SessionPickTest, APickLostOnTheWayIsNotSentAgainWhenThePhoneMakesIt) {
  MainSplitView& split = show();
  click(split, "release-notes");
  ASSERT_TRUE(waitUntil([&] { return switchesSent() == 1; }));
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return !contexts().switchingTo(); }));
  ASSERT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
  // Qt may try a lost request once more on its own before it gives up.
  const std::size_t sent = switchesSent();

  reportActive("release-notes");
  ASSERT_TRUE(waitUntil([&] { return split.selectedRow() == std::optional<std::string>("release-notes"); }));
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(switchesSent(), sent);
  EXPECT_EQ(contexts().active(), std::optional<std::string>("release-notes"));
  EXPECT_EQ(split.footerNotice(), QString());

  // The next turn goes where the phone put it.
  QTest::keyClicks(split.composer()->editor(), QStringLiteral("Ship it"));
  QTest::keyClick(split.composer()->editor(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !backend.requests("POST", turnPath).empty(); }));
  EXPECT_EQ(backend.requests("POST", turnPath).front().part("context_at_record"), "release-notes");
  EXPECT_EQ(switchesSent(), sent);
}

// Picked from the keyboard with the backend stalled: the row is said to be
// switching, not selected, and then still switching; the failure is said as
// a sentence naming the context; when the backend turns out to have made the
// switch (a list read later shows it), the failure goes and is said made
// after all.
TEST_F(SessionPickTest, ASlowSwitchIsSaidAsItGoesAndItsFailureUntilTheBackendShowsThePick) {
  MainSplitView& split = show();
  QListWidget* list = keyboardOnList(split);
  ASSERT_NE(list, nullptr);
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("release-notes"));
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return switchesSent() == 1; }));
  ASSERT_TRUE(waitUntil([&] {
    return announcement().startsWith(QStringLiteral("release-notes, ")) &&
           announcement().endsWith(QStringLiteral(", switching"));
  })) << announcement().toStdString();

  clock->advance(kit::SlowSends::after);
  ASSERT_TRUE(waitUntil([&] { return announcement() == QStringLiteral("Still switching to release-notes…"); }))
      << announcement().toStdString();

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return !contexts().switchingTo(); }));
  const std::size_t sent = switchesSent();
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
  EXPECT_EQ(split.footerNotice(), QStringLiteral("Couldn't switch to release-notes."));
  ASSERT_TRUE(waitUntil([&] { return announcement() == split.footerNotice(); })) << announcement().toStdString();

  // The session's next periodic read of the list shows the switch made.
  backend.answer("GET", contextsPath, testing::jsonAnswer(testing::fiveContextsWithActive("release-notes")));
  clock->advance(Session::refreshInterval);
  ASSERT_TRUE(waitUntil([&] { return split.selectedRow() == std::optional<std::string>("release-notes"); }));
  EXPECT_EQ(split.footerNotice(), QString());
  ASSERT_TRUE(waitUntil([&] { return announcement() == QStringLiteral("Switched to release-notes after all."); }))
      << announcement().toStdString();
  EXPECT_EQ(switchesSent(), sent);
}

// Two picks made from the keyboard while the backend stalls, both lost on
// the way; the woken backend then carries out both. The window says once
// where it went, made after all, the failure gone, and the next turn goes
// where it shows.
TEST_F(SessionPickTest, TwoPicksLostInAStallAndCarriedOutLaterAreSaidOnceWhereTheViewWent) {
  MainSplitView& split = show();
  QListWidget* list = keyboardOnList(split);
  ASSERT_NE(list, nullptr);
  arrowTo(list, "release-notes");
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return switchesSent() == 1; }));
  arrowTo(list, "ios-build");
  QTest::keyClick(list, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return contexts().switchingTo() == std::optional<std::string>("ios-build"); }));
  clock->advance(kit::SlowSends::after);
  ASSERT_TRUE(waitUntil([&] { return announcement() == QStringLiteral("Still switching to ios-build…"); }))
      << announcement().toStdString();

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return !contexts().switchingTo(); }));
  EXPECT_GE(switchesSent(), 2u);
  EXPECT_EQ(split.selectedRow(), std::optional<std::string>("talvo"));
  ASSERT_EQ(split.footerNotice(), QStringLiteral("Couldn't switch to ios-build."));
  ASSERT_TRUE(waitUntil([&] { return announcement() == split.footerNotice(); })) << announcement().toStdString();
  arrowTo(list, "talvo");

  HeardBesidePick heard(window.get(), contexts());
  backend.answer("GET", contextsPath, testing::jsonAnswer(testing::fiveContextsWithActive("ios-build")));
  sendChanged(*ledger, "release-notes");
  sendChanged(*ledger, "ios-build");
  ASSERT_TRUE(waitUntil([&] { return split.selectedRow() == std::optional<std::string>("ios-build"); }));
  ASSERT_TRUE(waitUntil([&] { return heard.heard(QStringLiteral("Switched to ios-build after all.")); }));
  EXPECT_EQ(split.footerNotice(), QString());
  for (const auto& [text, pick] : heard.said) {
    EXPECT_FALSE(text.contains(QStringLiteral("release-notes"))) << text.toStdString();
  }
  EXPECT_EQ(heard.said.size(), 1u);

  // The next turn goes where the window shows.
  QTest::keyClicks(split.composer()->editor(), QStringLiteral("Meant for what is shown"));
  QTest::keyClick(split.composer()->editor(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !backend.requests("POST", turnPath).empty(); }));
  EXPECT_EQ(backend.requests("POST", turnPath).front().part("context_at_record"), "ios-build");
}

// A switch is lost as the backend stalls, and the stream drops and waits out
// its back-off. The phone's pick is queued at the backend behind the lost
// one. Once the backend answers again the window shows the phone's pick at
// once, and says it; "after all" is never said of a pick it no longer shows.
TEST_F(SessionPickTest, APhonesPickQueuedAtAStalledBackendIsShownAsItWakes) {
  MainSplitView& split = show();
  loseASwitch(split, "ios-build");
  ASSERT_TRUE(waitUntil([&] { return announcement() == split.footerNotice(); })) << announcement().toStdString();

  // The stall: the stream drops, and the session's next read of the list waits.
  auto stall = std::make_shared<talvo::testing::AnswerGate>();
  talvo::testing::ScriptedAnswer held = testing::jsonAnswer(testing::fiveContextsWithActive("ios-build"));
  held.gate = stall;
  backend.answer("GET", contextsPath, held);
  auto resumed = backend.expectStream("/api/v1/ledger/stream");
  // Ended, not cut: Qt sends a cut request once more on its own.
  ledger->close();
  ASSERT_TRUE(waitUntil([&] { return !stream.isConnected(); }));
  const std::size_t reads = backend.requests("GET", contextsPath).size();
  clock->advance(Session::refreshInterval);
  ASSERT_TRUE(waitUntil([&] { return backend.requests("GET", contextsPath).size() > reads; }));

  // The wake: the list read during the stall comes back, read before the
  // phone's pick; the stream then brings both switches.
  HeardBesidePick heard(window.get(), contexts());
  backend.answer("GET", contextsPath, testing::jsonAnswer(testing::fiveContextsWithActive("release-notes")));
  // The stream's clock stands still: its back-off never runs out here.
  stall->open();
  ASSERT_TRUE(waitUntil([&] { return resumed->isConnected(); })) << "the stream waits out its back-off";
  sendChanged(*resumed, "ios-build");
  sendChanged(*resumed, "release-notes");
  ASSERT_TRUE(waitUntil([&] { return split.selectedRow() == std::optional<std::string>("release-notes"); }))
      << contexts().active().value_or("none") << " heard: " << heard.text()
      << " lists: " << backend.requests("GET", contextsPath).size() << " streams: "
      << backend.requests("GET", "/api/v1/ledger/stream").size();
  ASSERT_TRUE(waitUntil([&] { return heard.heard(QStringLiteral("Switched to release-notes.")); })) << heard.text();
  EXPECT_EQ(split.footerNotice(), QString());
  for (const auto& [text, pick] : heard.said) {
    if (text.endsWith(QStringLiteral(" after all."))) {
      EXPECT_EQ(text, QStringLiteral("Switched to ") + QString::fromStdString(pick) + QStringLiteral(" after all."));
    }
  }
  EXPECT_EQ(contexts().active(), std::optional<std::string>("release-notes"));
}

// Typing to talvo as the phone picks release-notes: the keyboard follows the
// view into release-notes' composer, the half typed before stays talvo's
// draft, and the move says so.
TEST_F(SessionPickTest, KeysTypedAsThePhonePicksAllLandAndTheDraftLeftIsSaid) {
  MainSplitView& split = show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  clickWhereShown(split.composer()->editor());
  typeAcross(split, [&] { reportActive("release-notes"); },
             QStringLiteral("Switched to release-notes. Your draft stays in talvo."));
}

// The same across a pick lost in a stall and carried out late: typing to
// talvo after the failure, the view moves "after all" under the keys.
TEST_F(SessionPickTest, KeysTypedAsALatePickIsCarriedOutAllLandAndTheDraftLeftIsSaid) {
  MainSplitView& split = show();
  loseASwitch(split, "release-notes");
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  clickWhereShown(split.composer()->editor());
  typeAcross(split, [&] {
    // The session's next read of the list shows the switch made.
    backend.answer("GET", contextsPath, testing::jsonAnswer(testing::fiveContextsWithActive("release-notes")));
    clock->advance(Session::refreshInterval);
  }, QStringLiteral("Switched to release-notes after all. Your draft stays in talvo."));
}

// Wherever the keyboard is as the phone moves the view, it stays on a control
// on screen: in the detail it goes to the new pick's counterpart (the
// composer's field, its newest message), elsewhere it stays where it was.
TEST_F(SessionPickTest, TheKeyboardNeverFallsToNowhereAsThePhoneMovesTheView) {
  platform::Json page = platform::Json::array();
  for (const char* name : {"talvo", "release-notes"}) {
    page.push_back(testing::ledgerEntry(std::string("turn-") + name, "user_turn", testing::timeAfter(0),
                                        {{"text", std::string("hello ") + name}, {"context_at_record", name}}));
  }
  backend.answer("GET", "/api/v1/ledger", testing::jsonAnswer(platform::dumpJson(page)));
  MainSplitView& split = show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

  const auto messageOf = [&](const std::string& pick) -> MessageRow* {
    for (auto* row : split.conversationView()->findChildren<MessageRow*>()) {
      if (row->isVisible() && row->event().id() == "turn-" + pick) return row;
    }
    return nullptr;
  };
  struct Case {
    const char* where;
    /// Puts the keyboard there, on the pick shown.
    std::function<void(const std::string& pick)> place;
    /// Where it is to be after the move to `pick`.
    std::function<QWidget*(const std::string& pick)> after;
  };
  const auto editor = [&](const std::string&) -> QWidget* { return split.composer()->editor(); };
  const std::vector<Case> cases = {
      {"the composer", [&](const std::string&) { clickWhereShown(split.composer()->editor()); }, editor},
      {"the send button",
       [&](const std::string&) {
         clickWhereShown(split.composer()->editor());
         type(QStringLiteral("x"));
         QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
         ASSERT_EQ(QApplication::focusWidget(), split.composer()->sendButton()) << focusName();
       },
       // The new pick has nothing to send.
       editor},
      {"a message",
       [&](const std::string& pick) {
         ASSERT_TRUE(waitUntil([&] { return messageOf(pick) != nullptr; }));
         clickWhereShown(messageOf(pick));
       },
       [&](const std::string& pick) -> QWidget* { return messageOf(pick); }},
      {"the Contexts list", [&](const std::string&) { keyboardOnList(split); },
       [&](const std::string&) -> QWidget* { return split.list(); }},
      {"Hold messages", [&](const std::string&) { split.voiceControls()->holdButton()->setFocus(Qt::TabFocusReason); },
       [&](const std::string&) -> QWidget* { return split.voiceControls()->holdButton(); }},
  };
  std::string shown = "talvo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    c.place(shown);
    QWidget* before = QApplication::focusWidget();
    ASSERT_NE(before, nullptr);
    shown = shown == "talvo" ? "release-notes" : "talvo";
    reportActive(shown);
    ASSERT_TRUE(waitUntil([&] { return split.selectedRow() == std::optional<std::string>(shown); }));
    EXPECT_EQ(split.composer()->context(), shown);
    QWidget* wanted = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (wanted = c.after(shown)) != nullptr; }));
    EXPECT_EQ(QApplication::focusWidget(), wanted) << focusName();
  }
}

}  // namespace
}  // namespace talvo::mac
