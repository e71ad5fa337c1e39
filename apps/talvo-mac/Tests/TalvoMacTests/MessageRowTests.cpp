/*
 * Builds message rows from ledger events and checks what they show, what a screen reader says of
 * them and where their clicks go. The fixture fills one set of services with a manual clock, UTC,
 * US English and the fakes for clipboard and opener; the tests hand it to a row and then look up
 * child widgets by object name or type. Answers travel back into the fixture: the card's button
 * ends in `calls`, an activated link in the fake opener's `openedUrls`. A test that needs other
 * services changes them before it builds the row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include "AppTest.h"
#include "ConversationTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Cards/PermissionPromptCard.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/CopyableAttachmentRow.h"
#include "TalvoMac/Conversation/ImageAttachmentRow.h"
#include "TalvoMac/Conversation/LinkAttachmentRow.h"
#include "TalvoMac/Conversation/MessageRow.h"
#include "TalvoMac/Conversation/VideoAttachmentRow.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {
namespace {

using platform::Json;
using testing::ledgerEvent;

// A permission request as the payload carries it; callers vary nothing but the status. Other tests
// repeat its values: the spoken names contain the description, and the approval test compares the
// pending_id, so a change here has to be made there too. The expiry in 2099 lies far beyond the
// 2026 dates of the events.
Json prompt(const std::string& status = "pending") {
  return Json{{"pending_id", "5b0d6c1e-8d7f-4a0e-9a3c-0f1e2d3c4b5a"},
              {"context", "beta"},
              {"tool_name", "Bash"},
              {"description", "Run the test suite"},
              {"input_preview", "npm test"},
              {"expires_at", "2099-01-01T00:00:00Z"},
              {"status", status}};
}

// Rows are built in the test bodies from `services`, which points at `actions` and captures
// `this`, so they must be gone before the fixture is; as locals of the test body they are.
class MessageRowTest : public testing::AppTest {
 protected:
  // Zone and locale are pinned because the tests compare formatted times and dates letter by
  // letter: 15:05Z has to read 3:05 PM on every machine.
  MessageRowTest() {
    services.actions = &actions;
    services.clock = clock;
    services.zone = QTimeZone::utc();
    services.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    // The call is recorded before the task is made, so `calls` already holds the id and the choice
    // when the card receives its answer.
    services.permission = [this](std::string id, std::optional<bool> allow) {
      calls.emplace_back(id, allow);
      return answered();
    };
  }

  // Answers "approved" whatever was chosen, so tests read the choice from `calls` and not from the
  // card. Being static, the coroutine keeps no pointer to the fixture. It awaits nothing, so the
  // task is already complete when it is returned.
  static QCoro::Task<kit::PermissionPrompt> answered() {
    co_return kit::PermissionPrompt::fromJson(prompt("approved"));
  }

  // Searches all descendants of the row, not just its direct children. The result is empty when no
  // label has the name.
  std::vector<std::string> texts(const MessageRow& row, const char* name) const {
    std::vector<std::string> found;
    for (const QLabel* label : row.findChildren<QLabel*>(QString::fromLatin1(name))) {
      found.push_back(label->text().toStdString());
    }
    return found;
  }
  // None means that the row has no sender label at all, which is how the tests tell a user's turn
  // from a reply. A sender label that exists must contain a SymbolView, since the symbol is read
  // from it directly.
  std::optional<QString> senderSymbol(const MessageRow& row) const {
    const QWidget* sender = row.findChild<QWidget*>(QStringLiteral("SenderLabel"));
    if (sender == nullptr) return std::nullopt;
    return sender->findChild<SymbolView*>()->symbol();
  }

  // The two fakes and the clock stand before `actions` because it is built from them: members are
  // initialised in the order they are declared and destroyed in reverse.
  FakeClipboard clipboard;
  FakeOpener opener;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // The callback says yes to any URL at once, so the link test can look at the opener straight
  // after the click without waiting for an answer.
  AttachmentActions actions{clipboard, opener, clock, [](const QUrl&, std::function<void(bool)> answer) { answer(true); }, QStringLiteral("/nowhere")};
  MessageRowServices services;
  // The pending_id and the choice of each answer, in the order they were given.
  std::vector<std::pair<std::string, std::optional<bool>>> calls;
};

// Two rules meet in the table. The action is looked at before the agent: the first case is an
// announcement although its agent is "fast". A context name replaces the default label, "Update"
// or "Talvo", but leaves the symbol alone, which follows the kind. An action that is not text,
// such as 3, counts as no action.
TEST_F(MessageRowTest, SenderLabelFollowsKindAndContext) {
  struct Case {
    const char* name;
    Json payload;
    std::optional<std::string> contextName;
    AgentKind kind;
    std::string label;
    const char* symbol;
  };
  const Case cases[] = {
      {"announce", {{"message", "Build done"}, {"action", "announce"}, {"agent", "fast"}}, {}, AgentKind::announce,
       "Update", "bell"},
      {"announce in the combined thread", {{"message", "x"}, {"action", "announce"}}, "beta", AgentKind::announce,
       "beta", "bell"},
      {"fast", {{"message", "x"}, {"agent", "fast"}}, {}, AgentKind::fast, "Talvo", "waveform"},
      {"fast by agent_type", {{"message", "x"}, {"agent_type", "fast"}}, {}, AgentKind::fast, "Talvo", "waveform"},
      {"other agent", {{"message", "x"}, {"agent", "slow"}}, {}, AgentKind::slow, "Talvo", "waveform"},
      {"no agent, labelled", {{"message", "x"}}, "research", AgentKind::slow, "research", "waveform"},
      {"action not text", {{"message", "x"}, {"action", 3}}, {}, AgentKind::slow, "Talvo", "waveform"},
  };
  for (const Case& c : cases) {
    const auto event = ledgerEvent("a", "agent_response", "2026-03-01T10:00:00Z", c.payload);
    EXPECT_EQ(MessageRow::kind(event), c.kind) << c.name;
    MessageRow row(event, c.contextName, services);
    // The first caption found in the row is taken to be the sender's.
    EXPECT_THAT(texts(row, "RowCaption").front(), c.label) << c.name;
    EXPECT_EQ(senderSymbol(row), QString::fromLatin1(c.symbol)) << c.name;
  }
  // The user's own turns have no label, whatever the context.
  MessageRow user(ledgerEvent("u", "user_turn", "2026-03-01T10:00:00Z", {{"text", "hi"}}), "beta", services);
  EXPECT_EQ(senderSymbol(user), std::nullopt);
}

// The payloads differ in the audio hash: a user's turn that has one counts as spoken, and one
// without it as typed.
TEST_F(MessageRowTest, FooterTellsSpokenFromTyped) {
  struct Case {
    Json payload;
    const char* symbol;
    const char* name;
  };
  const Case cases[] = {
      {{{"text", "typed"}}, "keyboard", "Typed"},
      {{{"text", "spoken"}, {"audio_blob_sha256", std::string(64, 'a')}}, "waveform", "Spoken"},
  };
  for (const Case& c : cases) {
    MessageRow row(ledgerEvent("u", "user_turn", "2026-03-01T15:05:00Z", c.payload), std::nullopt, services);
    const QWidget* footer = row.findChild<QWidget*>(QStringLiteral("Footer"));
    ASSERT_NE(footer, nullptr);
    const auto* symbol = footer->findChild<SymbolView*>();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol(), QString::fromLatin1(c.symbol));
    EXPECT_EQ(symbol->accessibleName(), QString::fromLatin1(c.name));
    // The character before PM is U+202F, the narrow no-break space of the US English time format;
    // an ordinary space would not compare equal.
    EXPECT_EQ(footer->findChild<QLabel*>()->text(), QStringLiteral("3:05\u202FPM"));
  }
  // Replies show the time alone.
  MessageRow reply(ledgerEvent("a", "agent_response", "2026-03-01T15:05:00Z", {{"message", "ok"}}), std::nullopt,
                   services);
  EXPECT_EQ(reply.findChild<QWidget*>(QStringLiteral("Footer"))->findChild<SymbolView*>(), nullptr);
}

TEST_F(MessageRowTest, APromptShowsTheCardInPlaceOfTheText) {
  const auto event = ledgerEvent("a", "agent_response", "2026-03-01T10:00:00Z",
                                 {{"message", "May I run the tests?"}, {"permission_prompt", prompt()}});
  MessageRow row(event, std::nullopt, services);
  // The message is not empty here, so it is the prompt that keeps the bubble away.
  EXPECT_EQ(row.bubbleLabel(), nullptr);
  ASSERT_NE(row.permissionCard(), nullptr);
  EXPECT_EQ(row.permissionCard()->shownPrompt().toolName, "Bash");

  // Without the answering function: neither text nor card.
  MessageRowServices bare = services;
  // Changes a copy, so the fixture's own services can still answer for the row built further down.
  bare.permission = nullptr;
  MessageRow plain(event, std::nullopt, bare);
  EXPECT_EQ(plain.bubbleLabel(), nullptr);
  EXPECT_EQ(plain.permissionCard(), nullptr);

  // Empty text with an image: label, image and footer, no bubble.
  const auto image = ledgerEvent(
      "b", "agent_response", "2026-03-01T10:00:00Z",
      {{"message", ""}, {"attachments", Json::array({{{"kind", "image"}, {"blob_sha256", std::string(64, 'c')}}})}});
  MessageRow pictureOnly(image, std::nullopt, services);
  EXPECT_EQ(pictureOnly.bubbleLabel(), nullptr);
  EXPECT_EQ(pictureOnly.findChildren<ImageAttachmentRow*>().size(), 1);
}

// What a screen reader says of a row: the agent's words beside a permission
// request, and the day of a message from another day.
TEST_F(MessageRowTest, TheRowIsReadWithTheAgentsWordsAndTheDay) {
  // Sets now to 10:00 on March 10, 2026, before any row is built. An event of the 10th is then
  // read with its time alone, one of the 9th with "Yesterday", and one of the 1st with weekday and
  // full date. Only `services` gets the new clock; `actions` keeps the one it was built with.
  services.clock = std::make_shared<kit::ManualAsyncClock>(*platform::parseIso8601("2026-03-10T10:00:00Z"));
  Json withPrompt = prompt();
  struct Case {
    const char* name;
    const char* type;
    const char* createdAt;
    Json payload;
    QString spoken;
  };
  // The expected names join their parts with commas: sender, words, request or way of entry, day,
  // time. A sentence equal to the request's description is read once, as part of the request.
  const Case cases[] = {
      {"typed today", "user_turn", "2026-03-10T09:05:00Z", {{"text", "hi"}}, QStringLiteral("You, hi, Typed, 9:05\u202FAM")},
      {"typed yesterday", "user_turn", "2026-03-09T15:05:00Z", {{"text", "hi"}},
       QStringLiteral("You, hi, Typed, Yesterday, 3:05\u202FPM")},
      {"a reply a week before", "agent_response", "2026-03-01T15:05:00Z", {{"message", "Done"}},
       QStringLiteral("Talvo, Done, Sunday, March 1, 2026, 3:05\u202FPM")},
      {"a request with the agent's sentence", "agent_response", "2026-03-10T09:30:00Z",
       {{"message", "May I run the tests?"}, {"permission_prompt", withPrompt}},
       QStringLiteral("Talvo, May I run the tests?, Permission request: Run the test suite, 9:30\u202FAM")},
      {"a request alone", "agent_response", "2026-03-10T09:30:00Z", {{"permission_prompt", withPrompt}},
       QStringLiteral("Talvo, Permission request: Run the test suite, 9:30\u202FAM")},
      {"a request whose sentence is its description", "agent_response", "2026-03-10T09:30:00Z",
       {{"message", "Run the test suite"}, {"permission_prompt", withPrompt}},
       QStringLiteral("Talvo, Permission request: Run the test suite, 9:30\u202FAM")},
  };
  for (const Case& c : cases) {
    MessageRow row(ledgerEvent("e", c.type, c.createdAt, c.payload), std::nullopt, services);
    EXPECT_EQ(row.accessibleName(), c.spoken) << c.name;
  }
}

// An address or a hash longer than the bubble is wide wraps inside it rather
// than running past its edge.
TEST_F(MessageRowTest, AWordLongerThanTheBubbleWrapsAnywhere) {
  const std::string word(300, 'x');
  MessageRow row(ledgerEvent("a", "agent_response", "2026-03-01T10:00:00Z", {{"message", "See " + word}}), std::nullopt,
                 services);
  QLabel* label = row.bubbleLabel();
  ASSERT_NE(label, nullptr);
  const int line = label->fontMetrics().lineSpacing();
  const int width = 200;
  // Guards the next check: a word wider than 4 * 200 = 800 pixels needs more than four lines of
  // 200. If it could not break, the text would take about two lines, "See" and the word, and the
  // height would stay below the limit.
  ASSERT_GT(label->fontMetrics().horizontalAdvance(QString::fromStdString(word)), 4 * width);
  EXPECT_GT(label->heightForWidth(width), 4 * line);

  // Shown in a row: the text's lines stay within the label.
  row.resize(MessageRow::maxColumnWidth + MessageRow::sideGap, 400);
  // The first resize settles the width; the height then comes from what the row asks for at that
  // width.
  row.resize(row.width(), row.heightForWidth(row.width()));
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  QTextDocument* document = label->findChild<QTextDocument*>();
  ASSERT_NE(document, nullptr);
  // Lays the text out at the label's inner width. The ideal width is what the lines really take
  // up, so a word that cannot break would push it beyond that limit.
  document->setTextWidth(label->contentsRect().width());
  EXPECT_LE(document->idealWidth(), label->contentsRect().width());
  // The label must be as tall as its wrapped text needs, or the last lines would be cut off.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

TEST_F(MessageRowTest, TheCardAnswersThroughTheRowsFunction) {
  const auto event = ledgerEvent("a", "agent_response", "2026-03-01T10:00:00Z", {{"permission_prompt", prompt()}});
  MessageRow row(event, std::nullopt, services);
  auto* approve = row.permissionCard()->findChild<QPushButton*>(QStringLiteral("PermissionApprove"));
  ASSERT_NE(approve, nullptr);
  approve->click();
  // Lets the event loop run until the answer arrives, and stops the test if it does not, because
  // `calls.front()` needs an entry.
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(calls.front(), std::make_pair(std::string("5b0d6c1e-8d7f-4a0e-9a3c-0f1e2d3c4b5a"),
                                          std::optional<bool>(true)));
}

// The payload mixes the kinds on purpose, link first and an image last. The row has to group them
// by kind: images, video, copyables, link, then the card and the footer.
TEST_F(MessageRowTest, AttachmentsComeInAFixedOrderWhateverThePayloadSays) {
  const Json attachments = Json::array({
      {{"kind", "link"}, {"url", "https://example.com/report"}, {"label", "Report"}},
      {{"kind", "copyable"}, {"text", "TOKEN-1"}, {"label", "Token"}},
      {{"kind", "video"}, {"blob_sha256", std::string(64, 'd')}},
      {{"kind", "image"}, {"blob_sha256", std::string(64, 'c')}},
      {{"kind", "copyable"}, {"text", "TOKEN-2"}},
      {{"kind", "image"}, {"blob_sha256", std::string(64, 'e')}},
  });
  const auto event = ledgerEvent("a", "agent_response", "2026-03-01T10:00:00Z",
                                 {{"message", "Here you go"}, {"attachments", attachments}, {"permission_prompt", prompt()}});
  MessageRow row(event, std::nullopt, services);

  // Column order of the parts below the label.
  std::vector<std::string> order;
  const QWidget* column = row.findChild<QWidget*>(QStringLiteral("MessageColumn"));
  ASSERT_NE(column, nullptr);
  // Every entry of the column is itself a layout that holds the part. Entries of that inner layout
  // without a widget, such as stretches, are skipped.
  for (int i = 0; i < column->layout()->count(); ++i) {
    QLayout* line = column->layout()->itemAt(i)->layout();
    ASSERT_NE(line, nullptr);
    for (int j = 0; j < line->count(); ++j) {
      QWidget* widget = line->itemAt(j)->widget();
      if (widget == nullptr) continue;
      // Attachments and the card are told apart by type, everything else by object name. A text
      // bubble would therefore appear in the list as well and fail the comparison.
      if (qobject_cast<ImageAttachmentRow*>(widget)) order.push_back("image");
      else if (qobject_cast<VideoAttachmentRow*>(widget)) order.push_back("video");
      else if (qobject_cast<CopyableAttachmentRow*>(widget)) order.push_back("copyable");
      else if (qobject_cast<LinkAttachmentRow*>(widget)) order.push_back("link");
      else if (qobject_cast<kit::PermissionPromptCard*>(widget)) order.push_back("card");
      else order.push_back(widget->objectName().toStdString());
    }
  }
  EXPECT_THAT(order, ::testing::ElementsAre("SenderLabel", "image", "image", "video", "copyable", "copyable", "link",
                                            "card", "Footer"));
}

TEST_F(MessageRowTest, OnlyWebLinksBecomeAnchorsAndTheRestIsPlain) {
  const QString html = MessageRow::linkedText(
      QStringLiteral("See https://a.example/x?y=1&z=2 and <b>bold</b>\nthen http://b.example."), QColor(Qt::red));
  EXPECT_EQ(html.count(QStringLiteral("<a href")), 2);
  // The ampersand of the address must be escaped inside the attribute too, so z=2 follows `&amp;`.
  EXPECT_TRUE(html.contains(QStringLiteral("<a href=\"https://a.example/x?y=1&amp;z=2\"")));
  EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")));
  EXPECT_FALSE(html.contains(QStringLiteral("<b>")));
  EXPECT_TRUE(html.contains(QStringLiteral("text-decoration:underline")));
  // The full stop after the second link stays outside it.
  EXPECT_TRUE(html.contains(QStringLiteral(">http://b.example</a>.")));

  // A link click goes through the opener's rule.
  MessageRow row(ledgerEvent("a", "agent_response", "2026-03-01T10:00:00Z",
                             {{"message", "Open https://a.example/x please"}}),
                 std::nullopt, services);
  ASSERT_NE(row.bubbleLabel(), nullptr);
  // Emits the signal QLabel sends when a link is clicked, which spares the test from finding the
  // link's place on the screen.
  Q_EMIT row.bubbleLabel()->linkActivated(QStringLiteral("https://a.example/x"));
  ASSERT_EQ(opener.openedUrls.size(), 1u);
  EXPECT_EQ(opener.openedUrls.front(), QUrl(QStringLiteral("https://a.example/x")));
}

}  // namespace
}  // namespace talvo::mac
