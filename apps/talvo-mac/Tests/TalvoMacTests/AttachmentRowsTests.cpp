// The copyable value and link rows: what they show, their buttons' states and
// names, and what their clicks and menus do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include "AccessibleTestSupport.h"
#include "AppTest.h"
#include "KitTestSupport.h"
#include "MenuTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/CopyableAttachmentRow.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Conversation/LinkAttachmentRow.h"
#include "TalvoMac/Shell/ContextMenuKey.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {
namespace {

using namespace std::chrono;
using kit::LedgerEvent;

class AttachmentRowsTest : public testing::AppTest {
 protected:
  CopyableAttachmentRow* copyable(std::optional<std::string> label, std::string text, bool sensitive) {
    auto* row = new CopyableAttachmentRow(LedgerEvent::CopyableAttachment{std::move(label), std::move(text), sensitive},
                                          actions, clock, &window);
    row->resize(360, row->heightForWidth(360));
    return row;
  }
  static ElidedTextLabel* value(QWidget* row) {
    return row->findChild<ElidedTextLabel*>(QStringLiteral("CopyableValue"));
  }
  static SymbolButton* button(QWidget* row, const char* name) {
    return row->findChild<SymbolButton*>(QString::fromLatin1(name));
  }
  static QString toolTipText(const QWidget& widget) {
    return QTextDocumentFragment::fromHtml(widget.toolTip()).toPlainText();
  }

  QWidget window;
  FakeClipboard clipboard;
  FakeOpener opener;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  AttachmentActions actions{clipboard, opener, clock, [](const QUrl&, std::function<void(bool)> answer) { answer(true); },
                            QString::fromStdString(profile.home().string())};
};

TEST(CopyableAttachmentRowLength, LongMeansMoreThan240CharactersOrMoreThanThreeLines) {
  struct Case {
    QString text;
    bool isLong;
  };
  const QString combiningE = QStringLiteral("e\u0301");
  const std::vector<Case> cases = {
      {QString(240, QLatin1Char('a')), false},
      {QString(241, QLatin1Char('a')), true},
      {combiningE.repeated(240), false},  // 480 code units, 240 characters
      {QStringLiteral("a\nb\nc\n"), true},
      {QStringLiteral("a\nb\n"), false},
      {QStringLiteral("\n\n\n"), true},
      {QStringLiteral("a\r\nb\r\nc\r\nd\r\ne"), false},
      {QStringLiteral("ab\r\n").repeated(81), true},  // 243 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.left(20).toStdString());
    EXPECT_EQ(CopyableAttachmentRow::isLong(c.text), c.isLong);
  }
}

TEST_F(AttachmentRowsTest, AHiddenSecretShowsTenBulletsOnOneLineAndCopiesTheRealValue) {
  const std::string secret = std::string(300, 'k');
  CopyableAttachmentRow* row = copyable("API key", secret, true);
  window.show();

  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("CopyableLabel"))->text(), QStringLiteral("API key"));
  EXPECT_EQ(value(row)->shownText(), QString(10, QChar(0x2022)));
  EXPECT_EQ(value(row)->maxLines(), 1);
  EXPECT_TRUE(button(row, "RevealButton")->isVisible());
  EXPECT_EQ(button(row, "RevealButton")->symbol(), QStringLiteral("eye"));
  EXPECT_EQ(button(row, "RevealButton")->toolTip(), QStringLiteral("Show"));
  EXPECT_FALSE(button(row, "ExpandButton")->isVisible());

  button(row, "CopyButton")->click();
  EXPECT_EQ(clipboard.text.toStdString(), secret);
  EXPECT_TRUE(clipboard.concealed);

  button(row, "RevealButton")->click();
  EXPECT_EQ(button(row, "RevealButton")->symbol(), QStringLiteral("eye.slash"));
  EXPECT_EQ(button(row, "RevealButton")->accessibleName(), QStringLiteral("Hide value"));
  EXPECT_EQ(value(row)->maxLines(), CopyableAttachmentRow::maxCollapsedLines);
  EXPECT_EQ(value(row)->elideMode(), Qt::ElideRight);
  EXPECT_TRUE(value(row)->shownText().startsWith(QStringLiteral("kkkk")));
  EXPECT_TRUE(value(row)->shownText().endsWith(QStringLiteral("…")));
  ASSERT_TRUE(button(row, "ExpandButton")->isVisible());

  // Hiding keeps the expansion for the next reveal.
  button(row, "ExpandButton")->click();
  button(row, "RevealButton")->click();
  EXPECT_FALSE(button(row, "ExpandButton")->isVisible());
  button(row, "RevealButton")->click();
  EXPECT_TRUE(row->isExpanded());
  EXPECT_EQ(value(row)->maxLines(), 0);
  EXPECT_EQ(value(row)->shownText().toStdString(), secret);
}

TEST_F(AttachmentRowsTest, ButtonNamesWithoutALabelEndInValue) {
  CopyableAttachmentRow* row = copyable(std::nullopt, "line 1\nline 2\nline 3\nline 4", false);
  window.show();
  EXPECT_FALSE(row->findChild<QLabel*>(QStringLiteral("CopyableLabel"))->isVisible());
  EXPECT_FALSE(button(row, "RevealButton")->isVisible());
  EXPECT_EQ(button(row, "CopyButton")->accessibleName(), QStringLiteral("Copy value"));
  EXPECT_EQ(button(row, "ExpandButton")->accessibleName(), QStringLiteral("Show all of value"));
  EXPECT_EQ(button(row, "ExpandButton")->toolTip(), QStringLiteral("Show all"));
  button(row, "ExpandButton")->click();
  EXPECT_EQ(button(row, "ExpandButton")->accessibleName(), QStringLiteral("Collapse value"));
  EXPECT_EQ(button(row, "ExpandButton")->toolTip(), QStringLiteral("Collapse"));
  EXPECT_EQ(button(row, "ExpandButton")->symbol(), QStringLiteral("chevron.up"));
  button(row, "CopyButton")->click();
  EXPECT_EQ(button(row, "CopyButton")->accessibleName(), QStringLiteral("Copied"));
  EXPECT_EQ(button(row, "CopyButton")->symbol(), QStringLiteral("checkmark"));
  EXPECT_FALSE(clipboard.concealed);
}

// A screen reader reads the painted value whole, though three lines show.
TEST_F(AttachmentRowsTest, AShownValueIsReadWholeAndTheButtonsSayWhatTheyActOn) {
  const QString command = QStringLiteral("cd ~/src/talvo\ngit fetch origin\ngit rebase origin/main\nmake test");
  CopyableAttachmentRow* row = copyable("Command", command.toStdString(), false);
  window.show();
  ASSERT_NE(value(row)->shownText(), command);

  QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(value(row));
  EXPECT_EQ(shown->role(), QAccessible::StaticText);
  EXPECT_EQ(shown->text(QAccessible::Name), command);
  for (const char* name : {"CopyButton", "ExpandButton"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button(row, name))->text(QAccessible::Description), command);
  }
}

TEST_F(AttachmentRowsTest, AHiddenSecretIsNeverReadAndARevealedOneIsSpoken) {
  const QString secret = QStringLiteral("hunter2-staging-pw");
  auto* elsewhere = new QLineEdit(&window);
  CopyableAttachmentRow* row = copyable("Staging database password", secret.toStdString(), true);
  row->move(0, 40);
  window.resize(400, 200);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  SymbolButton* reveal = button(row, "RevealButton");

  // Every text assistive tools can read anywhere in the window.
  const auto leaks = [&] {
    QStringList found;
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    widgets << &window;
    for (QWidget* widget : widgets) {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
      for (QAccessible::Text kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help}) {
        if (face != nullptr && face->text(kind).contains(secret)) found << widget->objectName();
      }
    }
    return found.join(QStringLiteral(", ")).toStdString();
  };
  const auto announced = [&](const QString& text) {
    return kit::testing::waitUntil([&] { return testing::announcementIn(&window) == text; });
  };

  EXPECT_EQ(leaks(), "");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(value(row))->text(QAccessible::Name), QStringLiteral("Hidden value"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(button(row, "CopyButton"))->text(QAccessible::Description),
            QStringLiteral("Hidden value"));
  button(row, "CopyButton")->click();
  EXPECT_EQ(leaks(), "");

  // Revealed from the keyboard: spoken, and read where the value is.
  reveal->setFocus();
  reveal->click();
  ASSERT_TRUE(announced(QStringLiteral("Hide value, ") + secret)) << testing::announcementIn(&window).toStdString();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(value(row))->text(QAccessible::Name), secret);

  // Hidden again: gone at once, from what was said too.
  reveal->click();
  EXPECT_EQ(leaks(), "");
  ASSERT_TRUE(announced(QStringLiteral("Show value")));

  // Revealed, then hidden with the focus elsewhere before it was said: never said.
  testing::AnnouncementRecorder recorder(&window);
  reveal->click();
  elsewhere->setFocus();
  reveal->click();
  kit::announce(&window, QStringLiteral("later news"));
  ASSERT_TRUE(announced(QStringLiteral("later news")));
  EXPECT_EQ(recorder.said, QStringList{QStringLiteral("later news")});
  EXPECT_EQ(leaks(), "");

  // A message that goes while its value is revealed leaves nothing behind.
  reveal->setFocus();
  reveal->click();
  ASSERT_TRUE(announced(QStringLiteral("Hide value, ") + secret));
  delete row;
  EXPECT_EQ(leaks(), "");
}

TEST_F(AttachmentRowsTest, TheConfirmationEndsOneAndAHalfSecondsAfterTheFirstOfTwoClicks) {
  CopyableAttachmentRow* row = copyable("Token", "abc", false);
  button(row, "CopyButton")->click();
  clock->advance(1s);
  button(row, "CopyButton")->click();
  clock->advance(499ms);
  EXPECT_TRUE(row->didCopy());
  clock->advance(1ms);
  EXPECT_FALSE(row->didCopy());
  EXPECT_EQ(button(row, "CopyButton")->accessibleName(), QStringLiteral("Copy Token"));
}

TEST_F(AttachmentRowsTest, AShortValueThatWrapsPastThreeLinesIsCutInTheMiddle) {
  QStringList words;
  for (int i = 0; i < 22; ++i) words << QStringLiteral("word%1").arg(i);
  const QString text = words.join(QLatin1Char(' '));
  ASSERT_LE(text.size(), 240);
  CopyableAttachmentRow* row = copyable("Words", text.toStdString(), false);
  window.show();
  ElidedTextLabel* label = value(row);
  ASSERT_GT(label->naturalLineCount(label->width()), 3) << label->width();
  const QString shown = label->shownText();
  EXPECT_FALSE(button(row, "ExpandButton")->isVisible());
  EXPECT_TRUE(shown.startsWith(QStringLiteral("word0 "))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QStringLiteral(" word21"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();

  button(row, "CopyButton")->click();
  EXPECT_EQ(clipboard.text, text);
}

TEST_F(AttachmentRowsTest, AValueThatIsOneWebLinkOpensItAndStillCopiesTheText) {
  CopyableAttachmentRow* row = copyable("Dashboard", "  https://grafana.example.com/d/abc  ", false);
  window.show();
  QTest::mouseClick(value(row), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_THAT(opener.openedUrls, ::testing::ElementsAre(QUrl(QStringLiteral("https://grafana.example.com/d/abc"))));
  button(row, "CopyButton")->click();
  EXPECT_EQ(clipboard.text, QStringLiteral("  https://grafana.example.com/d/abc  "));

  // A sensitive value never becomes a link.
  CopyableAttachmentRow* secret = copyable("Link", "https://grafana.example.com/d/abc", true);
  button(secret, "RevealButton")->click();
  QTest::mouseClick(value(secret), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(opener.openedUrls.size(), 1U);
}

TEST_F(AttachmentRowsTest, LinkIconsFollowTheKindOfLink) {
  struct Case {
    const char* url;
    const char* icon;
  };
  const std::vector<Case> cases = {
      {"shareddocuments:///Users/ana/Library/Mobile%20Documents/Reports/q3.pdf", "doc"},
      {"shareddocuments:///Users/ana/Library/Mobile%20Documents/Reports/", "folder"},
      {"shareddocuments:///Users/ana/Library/Mobile%20Documents/Reports", "folder"},
      {"https://example.com/a.pdf", "safari"},
      {"HTTPS://example.com", "safari"},
      {"http://localhost:3000", "safari"},
      {"vscode://file/home/ana/project", "arrow.up.forward.app"},
      {"mailto:ana@example.com", "arrow.up.forward.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LinkAttachmentRow::icon({std::nullopt, QUrl(QString::fromLatin1(c.url))}), QString::fromLatin1(c.icon));
  }
}

TEST_F(AttachmentRowsTest, AWebLinkRowOpensAndCopiesFromItsMenu) {
  LinkAttachmentRow row({std::nullopt, QUrl(QStringLiteral("HTTPS://example.com/docs?q=a&b=<c>"))}, actions);
  row.resize(360, 36);
  row.show();
  EXPECT_EQ(toolTipText(row), QStringLiteral("https://example.com/docs?q=a&b=%3Cc%3E"));

  std::unique_ptr<QMenu> menu(row.makeContextMenu());
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Open"));
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Copy Link"));
  menu->actions()[0]->trigger();
  ASSERT_EQ(opener.openedUrls.size(), 1U);
  menu->actions()[1]->trigger();
  EXPECT_EQ(clipboard.url, QUrl(QStringLiteral("https://example.com/docs?q=a&b=%3Cc%3E")));

  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(100, 18));
  EXPECT_EQ(opener.openedUrls.size(), 2U);
}

// From the keyboard: Shift+F10 opens the row's menu at the row, as the Menu key does, its first item
// highlighted (a screen reader reads it).
TEST_F(AttachmentRowsTest, ShiftF10OpensTheLinkRowsMenuAtTheRow) {
  ContextMenuKey keys;
  LinkAttachmentRow row({std::nullopt, QUrl(QStringLiteral("https://example.com/docs"))}, actions);
  row.setGeometry(20, 20, 360, 36);
  row.show();
  row.setFocus(Qt::TabFocusReason);
  const auto menu = testing::menuOpenedBy(&row, Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->items, (QStringList{QStringLiteral("Open"), QStringLiteral("Copy Link")}));
  EXPECT_EQ(menu->active, QStringLiteral("Open"));
  EXPECT_TRUE(testing::opensOn(&row, menu->at));
}

TEST_F(AttachmentRowsTest, TheLinkCardIsOneButtonWhosePressOpensTheLink) {
  LinkAttachmentRow row({std::nullopt, QUrl(QStringLiteral("https://example.com/docs"))}, actions);
  row.resize(360, 36);
  row.show();
  QAccessibleInterface* card = testing::accessibleNamed(&row, QAccessible::Button, row.accessibleName());
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(row.accessibleName().isEmpty());
  EXPECT_EQ(card->object(), &row);
  EXPECT_EQ(card->childCount(), 0);
  // The address as it is, not the tooltip's markup.
  EXPECT_EQ(card->text(QAccessible::Description), QStringLiteral("https://example.com/docs"));
  ASSERT_TRUE(testing::doAccessibleAction(card, QAccessibleActionInterface::pressAction()));
  ASSERT_EQ(opener.openedUrls.size(), 1U);
  EXPECT_EQ(opener.openedUrls.front(), QUrl(QStringLiteral("https://example.com/docs")));
}

TEST_F(AttachmentRowsTest, AFilesLinkRowOffersToShowItInFiles) {
  LinkAttachmentRow row({std::nullopt, QUrl(QStringLiteral("shareddocuments:///Users/ana/Library/Mobile%20Documents/"
                                                           "com~apple~CloudDocs/Q3%20Report.pdf"))},
                        actions);
  EXPECT_EQ(row.toolTip(), QStringLiteral("Show in Files"));
  std::unique_ptr<QMenu> menu(row.makeContextMenu());
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Show in Files"));
  EXPECT_EQ(row.findChild<ElidedTextLabel*>(QStringLiteral("LinkTitle"))->text(), QStringLiteral("Q3 Report.pdf"));
}

TEST_F(AttachmentRowsTest, ALinkRowReleasedWhileItsQuestionIsOpenLeavesTheAnswerWorking) {
  // The app's own question, as a rebuilt conversation releases the row that asked.
  AttachmentActions asking{clipboard, opener, clock, {}, QString::fromStdString(profile.home().string())};
  const QUrl url(QStringLiteral("vscode://file/home/ana/project"));
  auto* row = new LinkAttachmentRow(LedgerEvent::LinkAttachment{std::nullopt, url}, asking, &window);
  window.show();
  bool answered = false;
  QTimer::singleShot(0, &window, [&] {
    QMessageBox* question = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) question = box;
    }
    ASSERT_NE(question, nullptr);
    EXPECT_THAT(question->text().toStdString(), ::testing::HasSubstr("Open this link in another app?"));
    delete row;
    for (QAbstractButton* button : question->buttons()) {
      if (button->text() == QStringLiteral("Open")) button->click();
    }
    answered = true;
  });
  QTest::keyClick(row, Qt::Key_Return);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return answered; }));
  EXPECT_EQ(opener.openedUrls, (std::vector<QUrl>{url}));
}

}  // namespace
}  // namespace talvo::mac
