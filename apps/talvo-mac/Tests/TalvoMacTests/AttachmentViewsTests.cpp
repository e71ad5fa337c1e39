// Every attachment row as a message shows them, in both appearances. Look at
// the PNGs in build/<preset>/snapshots/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "AppTest.h"
#include "ContrastMeasure.h"
#include "KitTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/CopyableAttachmentRow.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Conversation/ImageAttachmentRow.h"
#include "TalvoMac/Conversation/LinkAttachmentRow.h"
#include "TalvoMac/Conversation/VideoAttachmentRow.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using kit::LedgerEvent;
using testing::ViewSnapshot;
using ::testing::IsEmpty;

QCoro::Task<std::optional<QString>> fileAt(QString path) { co_return path; }
QCoro::Task<std::optional<QString>> noFile() { co_return std::nullopt; }

class AttachmentViewsTest : public ::testing::TestWithParam<bool> {
 protected:
  QString name(const char* view) const {
    return QString::fromLatin1(view) + (GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light"));
  }
  /// A picture with some structure, so scaling and placement show.
  QString picture(const char* file, QSize size, QColor from, QColor to) const {
    const QString path = QString::fromStdString((profile.cacheHome() / file).string());
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient fill(0, 0, size.width(), size.height());
    fill.setColorAt(0, from);
    fill.setColorAt(1, to);
    painter.fillRect(image.rect(), fill);
    painter.setPen(QPen(Qt::white, size.width() / 80.0));
    painter.drawEllipse(QRectF(size.width() * 0.3, size.height() * 0.3, size.width() * 0.4, size.height() * 0.4));
    painter.end();
    image.save(path);
    return path;
  }

  testing::TempProfile profile;
  testing::ScopedAppearance appearance{GetParam()};
  FakeClipboard clipboard;
  FakeOpener opener;
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  AttachmentActions actions{clipboard, opener, clock, [](const QUrl&, std::function<void(bool)> answer) { answer(true); },
                            QString::fromStdString(profile.home().string())};
};

TEST_P(AttachmentViewsTest, EveryKindOfAttachment) {
  const QString chart = picture("chart.png", QSize(1000, 500), QColor(0x1d, 0x4e, 0xd8), QColor(0x9d, 0x27, 0xb0));
  const QString poster = picture("poster.jpg", QSize(540, 960), QColor(0x0f, 0x76, 0x6e), QColor(0xf5, 0x9e, 0x0b));
  const std::string videoPayload = R"({"attachments":[{"kind":"video","blob_sha256":")" + std::string(64, 'd') +
                                   R"(","width":1080,"height":1920,"label":"Screen recording","poster_sha":")" +
                                   std::string(64, 'e') + R"("}]})";
  const LedgerEvent event("e1", "agent_response", std::nullopt, platform::TimePoint{}, videoPayload, false,
                          std::nullopt, true);

  std::string longValue;
  for (int i = 1; i <= 12; ++i) longValue += "export TALVO_STAGE_" + std::to_string(i) + "=ready-for-review\n";

  QWidget page;
  page.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&page);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  auto* value = new CopyableAttachmentRow({"Environment", longValue, false}, actions, clock);
  auto* secret = new CopyableAttachmentRow({"Deploy token", "ghp_4f9a8c7e2b1d0a9f8e7d6c5b4a3f2e1d0c9b8a7f", true},
                                           actions, clock);
  auto* shortValue = new CopyableAttachmentRow({std::nullopt, "https://grafana.example.com/d/latency", false},
                                               actions, clock);
  auto* web = new LinkAttachmentRow({std::nullopt, QUrl(QStringLiteral("https://docs.example.com/guides/"
                                                                       "deploying-the-staging-cluster-with-rollbacks"))},
                                    actions);
  auto* files = new LinkAttachmentRow({std::nullopt, QUrl(QStringLiteral("shareddocuments:///Users/ana/Library/"
                                                                         "Mobile%20Documents/com~apple~CloudDocs/"
                                                                         "Reports/Q3%20Report.pdf"))},
                                      actions);
  auto* image = new ImageAttachmentRow({std::string(64, 'a'), std::string("image/png"), std::string("Latency chart"),
                                        1000, 500},
                                       [chart](LedgerEvent::ImageAttachment, std::optional<kit::Generation::Ticket>) { return fileAt(chart); }, actions);
  auto* video = new VideoAttachmentRow(event.videoAttachments().at(0),
                                       [poster](LedgerEvent::ImageAttachment, std::optional<kit::Generation::Ticket>) { return fileAt(poster); },
                                       [](LedgerEvent::VideoAttachment, std::optional<kit::Generation::Ticket>) { return noFile(); }, actions);
  for (QWidget* row : std::initializer_list<QWidget*>{value, secret, shortValue, web, files, image, video}) {
    layout->addWidget(row, 0, Qt::AlignLeft);
  }
  layout->addStretch();

  page.resize(420, 1150);
  page.show();
  ASSERT_TRUE(kit::testing::waitUntil([&] { return image->hasThumbnail() && video->hasPoster(); }));
  const ViewSnapshot shot = ViewSnapshot::take(page, name("AttachmentRows"), QSize(420, 1150));
  EXPECT_THAT(shot.problems, IsEmpty());

  for (QWidget* card : std::initializer_list<QWidget*>{value, secret, shortValue, web, files}) {
    EXPECT_EQ(card->width(), AttachmentCard::maxWidth);
  }
  EXPECT_EQ(image->size(), QSize(280, 140));
  EXPECT_EQ(video->size(), QSize(280, 498));
  const auto shown = [](QWidget* row, const char* name) {
    return row->findChild<ElidedTextLabel*>(QString::fromLatin1(name))->shownText();
  };
  EXPECT_TRUE(shown(value, "CopyableValue").startsWith(QStringLiteral("export TALVO_STAGE_1=ready-for-review\n")));
  EXPECT_TRUE(shown(value, "CopyableValue").endsWith(QStringLiteral("…")));
  EXPECT_EQ(shown(secret, "CopyableValue"), QString(10, QChar(0x2022)));
  EXPECT_EQ(shown(shortValue, "CopyableValue"), QStringLiteral("https://grafana.example.com/d/latency"));
  EXPECT_EQ(shown(files, "LinkTitle"), QStringLiteral("Q3 Report.pdf"));
  EXPECT_TRUE(shown(web, "LinkTitle").contains(QStringLiteral("…")));
  EXPECT_TRUE(shown(web, "LinkTitle").startsWith(QStringLiteral("docs.example.com/")));

  // Every stop of the cards shows the keyboard's focus, 3:1 against what it covers.
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  int stops = 0;
  for (QWidget* stop : page.findChildren<QWidget*>()) {
    if (!(stop->focusPolicy() & Qt::TabFocus) || !stop->isVisible()) continue;
    if (stop == image || stop == video) continue;
    ++stops;
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    const QImage plain = page.grab().toImage();
    page.setAttribute(Qt::WA_KeyboardFocusChange);
    stop->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(stop->hasFocus());
    const QRect around = testing::areaInGrab(page, *stop, stop->rect().adjusted(-4, -4, 4, 4));
    EXPECT_GE(testing::pixelsStandingOut(plain, page.grab().toImage(), around), stop->width() + stop->height())
        << stop->metaObject()->className() << " " << stop->accessibleName().toStdString();
  }
  EXPECT_GE(stops, 2);

  // A picture's ring lies on the picture: it stands out 3:1 both from the page
  // around it and from what is just inside it.
  for (QWidget* picture : {static_cast<QWidget*>(image), static_cast<QWidget*>(video)}) {
    picture->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(picture->hasFocus());
    const QImage focused = page.grab().toImage();
    const QPoint edge = picture->mapTo(&page, QPoint(picture->width() / 2, 0));
    const QColor ring = focused.pixelColor(edge + QPoint(0, 1));
    EXPECT_GE(testing::contrastRatio(ring, focused.pixelColor(edge - QPoint(0, 2))), 3)
        << picture->metaObject()->className();
    EXPECT_GE(testing::contrastRatio(ring, focused.pixelColor(edge + QPoint(0, 3))), 3)
        << picture->metaObject()->className();
  }
}

TEST_P(AttachmentViewsTest, ANarrowCardCutsItsValueAndKeepsItsButtons) {
  QWidget page;
  page.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&page);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* row = new CopyableAttachmentRow(
      {"Connection string", "postgres://deploy:s3cr3t@db.internal.example.com:5432/talvo_production?sslmode=require",
       false},
      actions, clock);
  layout->addWidget(row);
  layout->addStretch();
  const ViewSnapshot shot = ViewSnapshot::take(page, name("CopyableAttachmentRow-narrow"), QSize(240, 120));
  EXPECT_THAT(shot.problems, IsEmpty());
  const QString shownText = row->findChild<ElidedTextLabel*>(QStringLiteral("CopyableValue"))->shownText();
  EXPECT_TRUE(shownText.startsWith(QStringLiteral("postgres://"))) << shownText.toStdString();
  EXPECT_TRUE(shownText.endsWith(QStringLiteral("sslmode=require"))) << shownText.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Appearances, AttachmentViewsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "dark" : "light"; });

}  // namespace
}  // namespace talvo::mac
