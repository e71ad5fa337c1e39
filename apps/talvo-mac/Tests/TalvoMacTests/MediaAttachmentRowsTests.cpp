// Image and video rows: their box sizes, loading through the store's loaders,
// failures and retries, and what clicks and menus hand to the desktop.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "MenuTestSupport.h"
#include "QtPrinting.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/AttachmentCard.h"
#include "TalvoMac/Conversation/ImageAttachmentRow.h"
#include "TalvoMac/Conversation/VideoAttachmentRow.h"
#include "TalvoMac/Shell/ContextMenuKey.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {
namespace {

using namespace std::chrono;
using kit::LedgerEvent;
using kit::testing::waitUntil;

// Sixty-four characters, the length of a SHA-256 digest in hex. The rows need the digests only to
// differ, so no picture has to match them.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kPoster(64, 'c');

LedgerEvent::ImageAttachment image(std::string sha, std::optional<std::int64_t> width,
                                   std::optional<std::int64_t> height, std::optional<std::string> label = {}) {
  return {std::move(sha), std::string("image/png"), std::move(label), width, height};
}

/// A video attachment as the ledger delivers it.
LedgerEvent::VideoAttachment video(const std::string& fields) {
  // The fields are spliced in right after the digest, so a non-empty argument must begin with a
  // comma, as in ,"width":1080. Going through a LedgerEvent puts the real parsing under test too.
  const std::string payload = R"({"attachments":[{"kind":"video","blob_sha256":")" + std::string(64, 'd') + "\"" +
                              fields + "}]}";
  const LedgerEvent event("e1", "agent_response", std::nullopt, platform::TimePoint{}, payload, false, std::nullopt,
                          true);
  // at() throws if the payload did not parse into a video, which stops a test from going on with a
  // bad attachment.
  return event.videoAttachments().at(0);
}

/// A loader that answers after `delay` on the test's clock (or at once).
QCoro::Task<std::optional<QString>> answer(std::shared_ptr<kit::ManualAsyncClock> clock, milliseconds delay,
                                           std::optional<QString> file) {
  // The clock and the file name are taken by value, so the coroutine keeps its own copies while it
  // sleeps, even if the loader or the row is gone by then.
  if (delay > 0ms) co_await clock->sleep(delay, nullptr);
  co_return file;
}

class MediaAttachmentRowsTest : public testing::AppTest {
 protected:
  // Writes a real picture file that can be decoded, in a format chosen by the name's suffix.
  QString writePicture(const QString& name, QSize size) {
    const QString path = QString::fromStdString((profile.cacheHome() / name.toStdString()).string());
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor(0x3b, 0x82, 0xf6));
    EXPECT_TRUE(picture.save(path));
    return path;
  }
  // Writes a file that exists but does not decode, whatever its suffix says.
  QString writeText(const QString& name) {
    const QString path = QString::fromStdString((profile.cacheHome() / name.toStdString()).string());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    return path;
  }
  // The request is recorded when the loader is called, before any delay, so tests can count loads
  // that have not answered yet.
  ImageFileLoader imageLoader(std::optional<QString> file, milliseconds delay = 0ms) {
    return [this, file, delay](LedgerEvent::ImageAttachment asked, std::optional<kit::Generation::Ticket>) {
      imageRequests.push_back(asked);
      return answer(clock, delay, file);
    };
  }
  VideoFileLoader videoLoader(std::optional<QString> file, milliseconds delay = 0ms) {
    return [this, file, delay](LedgerEvent::VideoAttachment, std::optional<kit::Generation::Ticket>) {
      ++videoRequests;
      return answer(clock, delay, file);
    };
  }
  // Several rounds, because handling one event may post another. Used where there is no condition
  // to wait for, such as checking that nothing more happens.
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  FakeClipboard clipboard;
  FakeOpener opener;
  // Shared with the loaders' delays and the actions; it moves only when a test advances it.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  // Uses the clipboard, opener and clock, so it has to be declared after them. The callback that
  // takes a URL answers true at once, so no test is left waiting for an answer.
  AttachmentActions actions{clipboard, opener, clock, [](const QUrl&, std::function<void(bool)> answer) { answer(true); },
                            QString::fromStdString(profile.home().string())};
  std::vector<LedgerEvent::ImageAttachment> imageRequests;
  int videoRequests = 0;
};

TEST(MediaBoxSizes, ImagesFitTheirDeclaredShapeWithinLimits) {
  struct Case {
    std::optional<std::int64_t> width, height;
    QSize box;
  };
  // The longer side becomes 280 and the ratio of width to height is held between 0.45 and 2.5. So
  // 1000x300, a ratio of 3.33, gives 280 / 2.5 = 112 high, and 100x1000 gives 280 * 0.45 = 126
  // wide. A missing or zero side falls back to 4:3, which is 280x210. Sizes are rounded: 200x300
  // gives 186.67, so 187.
  const std::vector<Case> cases = {
      {1000, 500, {280, 140}}, {500, 1000, {140, 280}}, {1000, 300, {280, 112}}, {100, 1000, {126, 280}},
      {0, 500, {280, 210}},    {std::nullopt, 500, {280, 210}}, {200, 300, {187, 280}}, {640, 640, {280, 280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width.value_or(-1) << "x" << c.height.value_or(-1));
    EXPECT_EQ(ImageAttachmentRow::boxSize(image(kDigestA, c.width, c.height)), c.box);
  }
}

TEST(MediaBoxSizes, ANarrowerColumnGetsTheSameShapeSmaller) {
  struct Case {
    std::optional<std::int64_t> width, height;
    int column;
    QSize box;
  };
  // The width shrinks to the column but not below 96, and the height follows the ratio. In a
  // column of 10, 1000x500 becomes 96x48; in one of 60, 100x1000 becomes 96 / 0.45 = 213 high. A
  // box that already fits, such as 126 in 200, is left alone.
  const std::vector<Case> cases = {
      {1000, 500, 400, {280, 140}}, {1000, 500, 280, {280, 140}}, {1000, 500, 200, {200, 100}},
      {500, 1000, 100, {100, 200}}, {640, 640, 150, {150, 150}},  {1000, 500, 10, {96, 48}},
      {100, 1000, 60, {96, 213}},   {100, 1000, 200, {126, 280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width.value_or(-1) << "x" << c.height.value_or(-1) << " in " << c.column);
    EXPECT_EQ(ImageAttachmentRow::boxSize(image(kDigestA, c.width, c.height), c.column), c.box);
  }
}

TEST_F(MediaAttachmentRowsTest, APictureOrVideoFitsAColumnNarrowerThanItsBox) {
  const struct {
    const char* name;
    std::function<QWidget*()> make;
    // Takes the column's width, not the row's, so it has to apply the 280 limit itself.
    std::function<int(int)> height;  // the box's height at a column width
  } cases[] = {
      {"an image",
       [&] { return new ImageAttachmentRow(image(kDigestA, 1000, 500), imageLoader(std::nullopt), actions); },
       [](int width) { return std::min(width, 280) / 2; }},
      {"a video", [&] { return new VideoAttachmentRow(video(""), ImageFileLoader(), videoLoader(std::nullopt), actions); },
       [](int width) { return VideoAttachmentRow::boxSize(video(""), width).height(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Laid out as a message lays out its items: each on a line of its own, hugging one side.
    QWidget column;
    auto* items = new QVBoxLayout(&column);
    items->setContentsMargins(0, 0, 0, 0);
    auto* line = new QHBoxLayout;
    QWidget* row = c.make();
    line->addWidget(row);
    line->addStretch(1);
    // Adding the line to the column's layout makes the row a child of column, which then deletes
    // it.
    items->addLayout(line);
    column.show();
    // The same row is resized from wide to narrow, so it must follow a later change of width and
    // not only its first layout.
    for (const int width : {400, 240, 180}) {
      SCOPED_TRACE(width);
      // heightForWidth() gives no positive height when the layout does not depend on width; 400
      // then leaves room enough for the row.
      column.resize(width, column.heightForWidth(width) > 0 ? column.heightForWidth(width) : 400);
      settle();
      EXPECT_EQ(row->width(), std::min(width, 280));
      EXPECT_EQ(row->height(), c.height(width)) << "the shape is kept";
      EXPECT_LE(row->geometry().right(), column.rect().right());
    }
  }
}

TEST(MediaBoxSizes, AVideoInANarrowerColumnKeepsItsShape) {
  struct Case {
    std::string fields;
    int column;
    QSize box;
  };
  // Without a declared size the shape is 16:9, so 280 wide gives 157.5, rounded to 158, and 200
  // gives 112.5, rounded to 113. The ratio limit of 2.5 makes 3000x100 in 140 come out 56 high,
  // and 96 is again the least width.
  const std::vector<Case> cases = {
      {"", 400, {280, 158}},
      {"", 200, {200, 113}},
      {R"(,"width":1080,"height":1920)", 180, {180, 320}},
      {R"(,"width":3000,"height":100)", 140, {140, 56}},
      {"", 10, {96, 54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields + " in " + std::to_string(c.column));
    EXPECT_EQ(VideoAttachmentRow::boxSize(video(c.fields), c.column), c.box);
  }
}

TEST(MediaBoxSizes, VideosAreAlways280WideAndNotRounded) {
  struct Case {
    std::string fields;
    double height;
  };
  // Without a column the width stays at 280 and the height keeps its fraction. A portrait
  // 1080x1920 has a ratio of 0.5625 and is about 497.8 high, so unlike an image it is not held to
  // 280. Ratios are still limited to 0.45 and 2.5, and a zero side counts as no size.
  const std::vector<Case> cases = {
      {"", 157.5},
      {R"(,"width":1080,"height":1920)", 280 / 0.5625},
      {R"(,"width":100,"height":1000)", 280 / 0.45},
      {R"(,"width":3000,"height":100)", 112},
      {R"(,"width":0,"height":1080)", 157.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const QSizeF box = VideoAttachmentRow::boxSize(video(c.fields));
    EXPECT_DOUBLE_EQ(box.width(), 280);
    EXPECT_NEAR(box.height(), c.height, 1e-9);
  }
}

TEST_F(MediaAttachmentRowsTest, APictureShowsAndAClickOpensTheCachedFile) {
  const QString file = writePicture(QStringLiteral("a.png"), QSize(1000, 500));
  ImageAttachmentRow row(image(kDigestA, 1000, 500, "Chart <b>Q3</b>"), imageLoader(file), actions);
  row.show();
  // Loading and decoding finish through the event loop, so the thumbnail cannot be expected right
  // after show().
  ASSERT_TRUE(waitUntil([&] { return row.hasThumbnail(); }));
  EXPECT_FALSE(row.failed());
  EXPECT_TRUE(row.isEnabled());
  EXPECT_EQ(row.size(), QSize(280, 140));
  EXPECT_EQ(row.accessibleName(), QStringLiteral("Chart <b>Q3</b>"));
  // Labels are plain text. A tooltip may be read as rich text, so the label is escaped there,
  // while the accessible name keeps it as written.
  EXPECT_EQ(row.toolTip(), QStringLiteral("<qt>Chart &lt;b&gt;Q3&lt;/b&gt;</qt>"));
  ASSERT_EQ(imageRequests.size(), 1U);
  EXPECT_EQ(imageRequests[0].sha256, kDigestA);

  QTest::mouseClick(&row, Qt::LeftButton);
  EXPECT_THAT(opener.openedFiles, ::testing::ElementsAre(std::filesystem::path(file.toStdString())));
}

TEST_F(MediaAttachmentRowsTest, ALoaderGivingNothingFailsAndTriesAgainWhenShownAnew) {
  ImageAttachmentRow row(image(kDigestA, std::nullopt, std::nullopt), imageLoader(std::nullopt), actions);
  EXPECT_EQ(row.toolTip(), QStringLiteral("Open in the image viewer"));
  EXPECT_EQ(row.accessibleName(), QStringLiteral("Image"));
  row.show();
  // The loader gave no file at all, so there is nothing to open, reveal or copy. That is why the
  // row is disabled and has no menu, unlike a row whose file exists but does not decode.
  ASSERT_TRUE(waitUntil([&] { return row.failed(); }));
  EXPECT_EQ(row.symbol(), QStringLiteral("photo.badge.exclamationmark"));
  EXPECT_FALSE(row.isEnabled());
  EXPECT_EQ(row.makeContextMenu(), nullptr);
  QTest::mouseClick(&row, Qt::LeftButton);
  EXPECT_TRUE(opener.openedFiles.empty());

  row.hide();
  // Showing the row again is what starts a second load after a failure.
  row.show();
  ASSERT_TRUE(waitUntil([&] { return imageRequests.size() == 2; }));
}

TEST_F(MediaAttachmentRowsTest, AFileThatIsNoPictureFailsButStillOpensRevealsAndCopiesNothing) {
  const QString file = writeText(QStringLiteral("b.png"));
  ImageAttachmentRow row(image(kDigestA, 800, 600), imageLoader(file), actions);
  row.show();
  ASSERT_TRUE(waitUntil([&] { return row.failed(); }));
  // The file is known although it is not a picture, and another program may still handle it, so
  // the row stays usable.
  EXPECT_TRUE(row.isEnabled());
  // The caller owns the menu that makeContextMenu() returns, or gets null when there is no file to
  // act on.
  std::unique_ptr<QMenu> menu(row.makeContextMenu());
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Open in the image viewer"));
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Show in Files"));
  EXPECT_EQ(menu->actions()[2]->text(), QStringLiteral("Copy Image"));
  menu->actions()[0]->trigger();
  menu->actions()[1]->trigger();
  // Gives the clipboard known contents, so that a failed copy which cleared it would be noticed.
  clipboard.copyElsewhere(QStringLiteral("earlier"));
  menu->actions()[2]->trigger();
  EXPECT_THAT(opener.openedFiles, ::testing::ElementsAre(std::filesystem::path(file.toStdString())));
  EXPECT_THAT(opener.revealedFiles, ::testing::ElementsAre(std::filesystem::path(file.toStdString())));
  // The decode runs off the GUI thread; its failure leaves the clipboard as it was.
  QThreadPool::globalInstance()->waitForDone();
  kit::testing::flushEvents();  // its outcome, posted back
  EXPECT_EQ(clipboard.text, QStringLiteral("earlier"));
  EXPECT_TRUE(clipboard.image.isNull());
}

// From the keyboard: Shift+F10 opens the picture's menu at it once its file is known; before, none.
TEST_F(MediaAttachmentRowsTest, ShiftF10OpensTheImageRowsMenuOnceItsFileIsKnown) {
  ContextMenuKey keys;
  const QString file = writePicture(QStringLiteral("k.png"), QSize(64, 32));
  // The delay keeps the file unknown long enough to press the key before it arrives.
  ImageAttachmentRow row(image(kDigestA, 64, 32), imageLoader(file, 100ms), actions);
  row.move(20, 20);
  row.show();
  row.setFocus(Qt::TabFocusReason);
  // The load has to be under way before the clock moves, as a sleep started later would not have
  // been ended by that advance.
  ASSERT_TRUE(waitUntil([&] { return imageRequests.size() == 1; }));
  EXPECT_FALSE(testing::menuOpenedBy(&row, Qt::Key_F10, Qt::ShiftModifier).has_value());
  clock->advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return row.hasThumbnail(); }));
  const auto menu = testing::menuOpenedBy(&row, Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->items, (QStringList{QStringLiteral("Open in the image viewer"), QStringLiteral("Show in Files"),
                                      QStringLiteral("Copy Image")}));
  EXPECT_EQ(menu->active, QStringLiteral("Open in the image viewer"));
  EXPECT_TRUE(testing::opensOn(&row, menu->at));
}

TEST_F(MediaAttachmentRowsTest, CopyImagePutsThePictureOnTheClipboard) {
  const QString file = writePicture(QStringLiteral("c.png"), QSize(64, 32));
  ImageAttachmentRow row(image(kDigestA, 64, 32), imageLoader(file), actions);
  row.show();
  ASSERT_TRUE(waitUntil([&] { return row.hasThumbnail(); }));
  std::unique_ptr<QMenu> menu(row.makeContextMenu());
  menu->actions()[2]->trigger();
  // The picture is decoded off the GUI thread, so it reaches the clipboard some time after the
  // action is triggered.
  ASSERT_TRUE(waitUntil([&] { return !clipboard.image.isNull(); }));
  // The copy has the file's own size, not the 280x140 of the box it is shown in.
  EXPECT_EQ(clipboard.image.size(), QSize(64, 32));
}

TEST_F(MediaAttachmentRowsTest, WithoutALoaderTheRowWaitsDisabled) {
  ImageAttachmentRow row(image(kDigestA, 1000, 500), ImageFileLoader(), actions);
  row.show();
  settle();
  // Having no loader is not a failure: the row keeps the ordinary symbol and reports no error, but
  // cannot be clicked.
  EXPECT_FALSE(row.isEnabled());
  EXPECT_FALSE(row.failed());
  EXPECT_EQ(row.symbol(), QStringLiteral("photo"));
}

TEST_F(MediaAttachmentRowsTest, ANewDigestDropsTheLoadItSupersedes) {
  const QString first = writePicture(QStringLiteral("first.png"), QSize(40, 30));
  const QString second = writePicture(QStringLiteral("second.png"), QSize(40, 30));
  // Both loads are under way together. The second digest answers after one second and the first
  // after two, so the outdated answer comes last and would win if the row simply took the latest
  // one.
  ImageFileLoader loader = [this, first, second](LedgerEvent::ImageAttachment asked, std::optional<kit::Generation::Ticket>) {
    imageRequests.push_back(asked);
    // The first answers late, after the second.
    return asked.sha256 == kDigestA ? answer(clock, 2s, first) : answer(clock, 1s, second);
  };
  ImageAttachmentRow row(image(kDigestA, 40, 30), loader, actions);
  row.show();
  // Lets the first request go out before the digest changes; otherwise there might be no load to
  // supersede.
  settle();
  row.setImage(image(kDigestB, 40, 30));
  settle();
  ASSERT_EQ(imageRequests.size(), 2U);
  clock->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return row.hasThumbnail(); }));
  // Two seconds have now passed, so the first load answers as well, and its file must not replace
  // the second.
  clock->advance(1s);
  settle();
  EXPECT_EQ(row.file(), second);
}

TEST_F(MediaAttachmentRowsTest, ARowDeletedWhileLoadingIsSafe) {
  auto* row = new ImageAttachmentRow(image(kDigestA, 40, 30), imageLoader(std::nullopt, 1s), actions);
  row->show();
  settle();
  ASSERT_EQ(imageRequests.size(), 1U);
  delete row;
  // Ends the sleep after the row is gone, so the load finishes with no row to report to. There is
  // no expectation after this, as touching the deleted row would show up as a crash.
  clock->advance(1s);
  settle();
}

TEST_F(MediaAttachmentRowsTest, ThePosterIsAskedForAsAJpegOfTheVideosSize) {
  const QString poster = writePicture(QStringLiteral("poster.jpg"), QSize(108, 192));
  VideoAttachmentRow row(video(R"(,"width":1080,"height":1920,"poster_sha":")" + kPoster + "\""), imageLoader(poster),
                         videoLoader(std::nullopt), actions);
  row.show();
  ASSERT_TRUE(waitUntil([&] { return row.hasPoster(); }));
  ASSERT_EQ(imageRequests.size(), 1U);
  // The poster is fetched through the image loader under its own digest, with the video's width
  // and height and a JPEG type that the video's fields do not mention.
  EXPECT_EQ(imageRequests[0], LedgerEvent::ImageAttachment(kPoster, std::string("image/jpeg"), std::nullopt, 1080, 1920));
  // 280 / 0.5625 is 497.8, which the widget rounds to 498.
  EXPECT_EQ(row.size(), QSize(280, 498));

  VideoAttachmentRow bare(video(""), imageLoader(poster), videoLoader(std::nullopt), actions);
  bare.show();
  settle();
  // The count is still the one from the first row: a video without a poster digest asks for no
  // image.
  EXPECT_EQ(imageRequests.size(), 1U);
  EXPECT_FALSE(bare.hasPoster());
}

TEST_F(MediaAttachmentRowsTest, AFailedVideoOffersARetryAndIgnoresClicksWhileLoading) {
  VideoAttachmentRow row(video(R"(,"label":"Demo")"), ImageFileLoader(), videoLoader(std::nullopt, 1s), actions);
  row.show();
  EXPECT_EQ(row.toolTip(), QStringLiteral("<qt>Play Demo</qt>"));
  EXPECT_EQ(row.accessibleName(), QStringLiteral("Play Demo"));
  QTest::mouseClick(&row, Qt::LeftButton);
  // The loading state is set during the click itself, before any event is processed, so a second
  // click cannot slip in ahead of it.
  EXPECT_TRUE(row.isLoading());
  settle();
  QTest::mouseClick(&row, Qt::LeftButton);
  settle();
  // The second click came while the first load was still running and must not start another.
  EXPECT_EQ(videoRequests, 1);
  clock->advance(1s);
  settle();
  EXPECT_FALSE(row.isLoading());
  EXPECT_TRUE(row.failed());
  EXPECT_EQ(row.toolTip(), QStringLiteral("Video unavailable. Click to retry."));
  EXPECT_EQ(row.accessibleName(), QStringLiteral("Play Demo"));

  QTest::mouseClick(&row, Qt::LeftButton);
  // The retry clears the failure at once, without waiting for the new load to end.
  EXPECT_FALSE(row.failed());
  settle();
  EXPECT_EQ(videoRequests, 2);
  clock->advance(1s);
  settle();
  EXPECT_TRUE(row.failed());
  EXPECT_TRUE(opener.openedFiles.empty());
}

QCoro::Task<std::optional<QString>> refuseAsTooLarge() {
  throw kit::TalvoBlobTooLargeError(std::int64_t{1} << 30);
  // Not reached, but a co_return makes this function a coroutine. The exception is therefore kept
  // in the task and thrown where the row awaits it; in an ordinary function it would escape from
  // the loader call itself.
  co_return std::nullopt;
}

TEST_F(MediaAttachmentRowsTest, ABlobOverTheCapShowsWhyOnTheRow) {
  const QString why = QStringLiteral("Attachments larger than 1 GB are not downloaded.");
  VideoAttachmentRow videoRow(
      video(R"(,"label":"Demo")"), ImageFileLoader(),
      [](LedgerEvent::VideoAttachment, std::optional<kit::Generation::Ticket>) { return refuseAsTooLarge(); }, actions);
  videoRow.show();
  // A video is fetched only on a click, whereas the image row below starts loading as soon as it
  // is shown.
  QTest::mouseClick(&videoRow, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return videoRow.failed(); }));
  EXPECT_EQ(videoRow.failure(), why);
  EXPECT_EQ(videoRow.toolTip(), plainToolTip(why));
  // The reason goes into the accessible description as well as the tooltip, so it can be had
  // without hovering.
  EXPECT_EQ(videoRow.accessibleDescription(), why);
  EXPECT_TRUE(opener.openedFiles.empty());

  ImageAttachmentRow imageRow(image(kDigestA, 800, 600),
                              [](LedgerEvent::ImageAttachment, std::optional<kit::Generation::Ticket>) { return refuseAsTooLarge(); }, actions);
  imageRow.show();
  ASSERT_TRUE(waitUntil([&] { return imageRow.failed(); }));
  EXPECT_EQ(imageRow.failure(), why);
  EXPECT_EQ(imageRow.toolTip(), plainToolTip(why));
  EXPECT_EQ(imageRow.accessibleDescription(), why);
}

TEST_F(MediaAttachmentRowsTest, AVideoClickOpensTheFetchedFileEvenAfterTheRowWentAway) {
  const QString file = writeText(QStringLiteral("clip.mp4"));
  auto* row = new VideoAttachmentRow(video(""), ImageFileLoader(), videoLoader(file, 1s), actions);
  row->show();
  QTest::mouseClick(row, Qt::LeftButton);
  settle();
  // The click asked for the file to be opened, and that request outlives the row. An image load,
  // by contrast, only serves the row that shows it.
  delete row;
  clock->advance(1s);
  settle();
  EXPECT_THAT(opener.openedFiles, ::testing::ElementsAre(std::filesystem::path(file.toStdString())));

  VideoAttachmentRow noLoader(video(""), ImageFileLoader(), VideoFileLoader(), actions);
  // Without a loader a click could fetch nothing, so the row is disabled from the start, even
  // before it is shown.
  EXPECT_FALSE(noLoader.isEnabled());
}

}  // namespace
}  // namespace talvo::mac
