// The conversation pane and the composer as a user sees them, in both
// appearances. Look at the PNGs in build/<preset>/snapshots/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include "AppTest.h"
#include "ContrastMeasure.h"
#include "ConversationTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ComposerTextView.h"
#include "TalvoMac/Conversation/ComposerView.h"
#include "TalvoMac/Conversation/ConversationListView.h"
#include "TalvoMac/Conversation/ConversationView.h"
#include "TalvoMac/Conversation/ImageAttachmentRow.h"
#include "TalvoMac/Conversation/MessageRow.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
using platform::Json;
using testing::ledgerEntry;
using testing::ViewSnapshot;
using ::testing::IsEmpty;

// Sixty-four characters, the length of a SHA-256 in hex. The same string is the attachment's blob
// hash and the name of the cached file, which is how the row finds the picture.
const std::string kChart = std::string(64, 'c');

// Each test runs once per appearance; a true parameter means dark.
class ConversationSnapshotTest : public ::testing::TestWithParam<bool> {
 protected:
  // The suffix keeps the dark run from overwriting the pictures of the light one.
  QString name(const char* view) const {
    return QString::fromLatin1(view) + (GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light"));
  }
  // Runs while f is being initialised, so the chart is already on disk when the store gets the
  // folder. Its 900 by 500 pixels match the size given in the attachment.
  QString cacheFolder() const {
    const auto folder = profile.cacheHome() / "agent-images";
    std::filesystem::create_directories(folder);
    // A chart the image row finds in the cache.
    QImage image(QSize(900, 500), QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient fill(0, 0, 900, 500);
    fill.setColorAt(0, QColor(0x1d, 0x4e, 0xd8));
    fill.setColorAt(1, QColor(0x9d, 0x27, 0xb0));
    painter.fillRect(image.rect(), fill);
    painter.setPen(QPen(Qt::white, 8));
    // Six bars, each 50 pixels taller than the one before: the first stands at x = 80 and is 40
    // pixels high (420 to 380), the last at x = 730 and 290 high (420 to 130).
    for (int i = 0; i < 6; ++i) painter.drawLine(80 + i * 130, 420, 80 + i * 130, 380 - i * 50);
    // The painter has to finish with the image before it is saved.
    painter.end();
    image.save(QString::fromStdString((folder / (kChart + ".png")).string()));
    return QString::fromStdString(folder.string());
  }

  // The order of these members matters, since they are initialised as declared. The initialiser of
  // f calls cacheFolder(), which needs profile, and actions is built from clipboard, opener and
  // now.
  testing::TempProfile profile;
  testing::ScopedAppearance appearance{GetParam()};
  testing::StoreFixture f{cacheFolder()};
  // The time stands still at two minutes before the prompt below expires, so its card is still
  // open in the picture and the times shown are the same in every run.
  std::shared_ptr<kit::ManualAsyncClock> now =
      std::make_shared<kit::ManualAsyncClock>(*platform::parseIso8601("2026-03-10T10:00:00Z"));
  FakeClipboard clipboard;
  FakeOpener opener;
  // The callback answers true at once, so no question about a link waits for a user.
  AttachmentActions actions{clipboard, opener, now, [](const QUrl&, std::function<void(bool)> answer) { answer(true); }, QStringLiteral("/nowhere")};
};

TEST_P(ConversationSnapshotTest, ConversationWithDividersAttachmentsAndACard) {
  // The same object goes into the ledger entry and into the answer to the card's own fetch, so the
  // card does not change when that answer arrives.
  const Json prompt{{"pending_id", "5b0d6c1e-8d7f-4a0e-9a3c-0f1e2d3c4b5a"},
                    {"context", "beta"},
                    {"tool_name", "Bash"},
                    {"description", "Run the release checks"},
                    {"input_preview", "scripts/release --check --all"},
                    {"expires_at", "2026-03-10T10:02:00Z"},
                    {"status", "pending"}};
  f.backend.answer("GET", "/api/v1/permission_prompt/5b0d6c1e-8d7f-4a0e-9a3c-0f1e2d3c4b5a",
                   testing::pageOf(prompt));
  // Newest first. The last two entries are from the evening before the others, which gives the
  // thread a second day to divide.
  f.load(Json::array({
      ledgerEntry("a4", "agent_response", "2026-03-10T09:41:00Z",
                  {{"message", "I need to run the release checks."}, {"permission_prompt", prompt}}),
      ledgerEntry("a3", "agent_response", "2026-03-10T09:40:00Z",
                  {{"message", "Here is this week's chart and the staging token."},
                   {"attachments", Json::array({
                                       {{"kind", "image"}, {"blob_sha256", kChart}, {"width", 900}, {"height", 500}},
                                       {{"kind", "copyable"}, {"label", "Staging token"}, {"text", "stg-4f9a-77c2"},
                                        {"sensitive", true}},
                                       {{"kind", "link"}, {"url", "https://status.example.com/releases/42"},
                                        {"label", "Release 42"}},
                                   })}}),
      ledgerEntry("u2", "user_turn", "2026-03-10T09:39:00Z",
                  {{"text", "Show me the chart for this week"}, {"audio_blob_sha256", std::string(64, 'a')}}),
      ledgerEntry("a1", "agent_response", "2026-03-09T21:15:00Z",
                  {{"message",
                    "The build finished. Three tests were flaky; I reran them and they passed. The full report is at "
                    "https://ci.example.com/builds/1842 and the summary is in the channel."},
                   {"action", "announce"}}),
      ledgerEntry("u1", "user_turn", "2026-03-09T21:02:00Z",
                  {{"text", "Can you check why the nightly build failed? Logs: https://ci.example.com/builds/1841"}}),
  }));
  ConversationView::Options options;
  // Clock, time zone and locale are all fixed, so dates and times read the same on any machine.
  options.clock = now;
  options.zone = QTimeZone::utc();
  options.locale = QLocale(QLocale::English, QLocale::UnitedStates);
  // Held by pointer so that the test can destroy the view itself, while the store and the clock
  // are still alive.
  auto owned = std::make_unique<ConversationView>("auto", QStringLiteral("routing to beta"), &f.store, actions, options);
  ConversationView& view = *owned;
  view.resize(860, 1400);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.list()->row("a4") != nullptr; }));
  // The picture and the card's first fetch.
  ASSERT_TRUE(waitUntil([&] {
    // A failed picture ends the wait as well, so the test goes on to a snapshot that shows the
    // failure instead of timing out.
    const auto* picture = view.findChild<ImageAttachmentRow*>();
    return picture && (picture->hasThumbnail() || picture->failed());
  }));
  ASSERT_TRUE(kit::testing::answersTakenIn(*f.session));
  view.list()->scrollToEvent("u1", false);
  // Puts the list at its very top, so the picture starts with the oldest entry.
  view.list()->verticalScrollBar()->setValue(0);
  // Lets pending layout and paint events run before the picture is taken.
  kit::testing::flushEvents();

  const ViewSnapshot shot = ViewSnapshot::take(view, name("ConversationView-thread"), QSize(860, 1400));
  EXPECT_THAT(shot.problems, IsEmpty());
  for (const char* id : {"u1", "a1", "u2", "a3", "a4"}) {
    const MessageRow* row = view.list()->row(id);
    ASSERT_NE(row, nullptr) << id;
    const QWidget* column = row->findChild<QWidget*>(QStringLiteral("MessageColumn"));
    EXPECT_LE(column->width(), MessageRow::maxColumnWidth) << id;
    // A row may be at most as wide as the list's maximum less the padding on both sides, however
    // wide the window is.
    EXPECT_LE(row->width(), ConversationListView::maxWidth - 2 * ConversationListView::sidePadding) << id;
  }
  // Shorter, the list scrolls: its handle stands out from the groove.
  const ViewSnapshot scrolled = ViewSnapshot::take(view, name("ConversationView-scrolled"), QSize(860, 600));
  const QScrollBar* bar = view.list()->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  // The saved picture is read back from its file. The view must still have the size it was taken
  // at, because handleContrast maps the bar's present position onto the picture.
  EXPECT_GE(testing::handleContrast(QImage(scrolled.path), view, *bar), 3);
  // The card's loops wait on the test clock: let them end with the view.
  owned.reset();
  // Takes in what was still on its way when the view went, before the fixture is torn down.
  EXPECT_TRUE(kit::testing::answersTakenIn(*f.session));
}

TEST_P(ConversationSnapshotTest, EmptyLoadingAndFailed) {
  {
    // Everything loaded, nothing for this pick.
    testing::StoreFixture loaded;
    // A store of its own, loaded with one entry that belongs to gamma. The pick is research, so
    // the list is empty because nothing matches and not because nothing was loaded.
    loaded.load(Json::array({ledgerEntry("g1", "user_turn", "2026-03-10T09:00:00Z",
                                         {{"text", "hi"}, {"context_at_record", "gamma"}})}));
    ConversationView view("research", QString(), &loaded.store, actions);
    const ViewSnapshot empty = ViewSnapshot::take(view, name("ConversationView-empty"), QSize(760, 420));
    EXPECT_THAT(empty.problems, IsEmpty());
    EXPECT_TRUE(view.showsEmptyState());
  }
  talvo::testing::ScriptedAnswer failure;
  failure.status = 502;
  // Long enough for the loading state to be seen and photographed before the 502 arrives.
  failure.delay = 1500ms;
  f.backend.answer("GET", testing::kLedgerPath, failure);
  ConversationView view("research", QString(), &f.store, actions);
  view.resize(760, 420);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.header() == ConversationView::Header::loading; }));
  const ViewSnapshot loading = ViewSnapshot::take(view, name("ConversationView-loading"), QSize(760, 420));
  EXPECT_THAT(loading.problems, IsEmpty());
  ASSERT_TRUE(waitUntil([&] { return view.header() == ConversationView::Header::error; }));
  const ViewSnapshot failed = ViewSnapshot::take(view, name("ConversationView-failed"), QSize(760, 420));
  EXPECT_THAT(failed.problems, IsEmpty());
}

TEST_P(ConversationSnapshotTest, ComposerIdleSendingAndFailed) {
  talvo::testing::ScriptedAnswer slow;
  slow.status = 202;
  slow.body = "";
  slow.delay = 400ms;
  talvo::testing::ScriptedAnswer failure;
  failure.status = 503;
  // One-time answers are used in the order given: the first send is accepted after 400 ms, the
  // second fails with 503.
  f.backend.answerOnce("POST", "/api/v1/events/turn", slow);
  f.backend.answerOnce("POST", "/api/v1/events/turn", failure);

  // The long pick shows how the placeholder copes with a name that takes up much of the field.
  ComposerView composer("a-context-with-a-rather-long-name-for-the-field", "beta", &f.store, true);
  composer.resize(760, 120);
  const ViewSnapshot idle = ViewSnapshot::take(composer, name("ComposerView-idle"), QSize(760, 120));
  EXPECT_THAT(idle.problems, IsEmpty());
  EXPECT_EQ(composer.editor()->height(), ComposerView::editorHeight);

  // The draft is set in the store rather than typed, and the composer picks it up from there.
  f.store.setDraft(composer.context(), "Deploy the staging build when the checks pass");
  composer.send();
  // Has to be taken within the 400 ms before the answer, while the composer still shows that it is
  // sending.
  const ViewSnapshot sending = ViewSnapshot::take(composer, name("ComposerView-sending"), QSize(760, 120));
  EXPECT_THAT(sending.problems, IsEmpty());
  // The first turn must be finished before the next draft is set, since its acceptance empties the
  // draft under the same pick.
  ASSERT_TRUE(waitUntil([&] { return f.store.sending().empty(); }));

  f.store.setDraft(composer.context(), "Also post the summary to the channel");
  composer.send();
  ASSERT_TRUE(waitUntil([&] { return !f.store.sendErrors().empty(); }));
  composer.details()->setExpanded(true);
  // Taller than the other two pictures, to leave room for the notice and its opened details.
  const ViewSnapshot failed = ViewSnapshot::take(composer, name("ComposerView-failed"), QSize(760, 260));
  EXPECT_THAT(failed.problems, IsEmpty());
  // The same height as when idle: the notice and details add to the composer and do not squeeze
  // the field.
  EXPECT_EQ(composer.editor()->height(), ComposerView::editorHeight);
}

// The generator names the runs dark and light, where the default would number them.
INSTANTIATE_TEST_SUITE_P(Appearances, ConversationSnapshotTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "dark" : "light"; });

}  // namespace
}  // namespace talvo::mac
