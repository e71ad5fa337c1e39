// The pairing screen's drawing: its QR codes, the countdown, which pieces
// each state shows, and pictures of both layouts in both appearances.
#include <chrono>
#include <memory>
#include <string>

#include <QBoxLayout>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <zbar.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../StyleTestSupport.h"
#include "../ViewSnapshot.h"
#include "KitTestSupport.h"
#include "TalvoMac/Setup/DesktopLinkContent.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::mac {
namespace {

/// What a scanner reads from the image: the payload bytes of each QR symbol, unconverted.
std::vector<std::string> scan(const QImage& picture) {
  // One byte per pixel, the layout that the Y800 format set on the zbar image below stands for.
  const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
  std::string pixels;
  for (int y = 0; y < gray.height(); ++y) {
    // Copied row by row because QImage pads each scan line to a multiple of four bytes, while zbar
    // expects rows packed without gaps. A picture 30 pixels wide has 32-byte lines, and copying it
    // in one piece would slant the symbol.
    pixels.append(reinterpret_cast<const char*>(gray.constScanLine(y)), static_cast<std::size_t>(gray.width()));
  }
  const std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
      zbar::zbar_image_scanner_create(), &zbar::zbar_image_scanner_destroy);
  // ZBAR_NONE addresses every symbology at once, so all are switched off first and QR is switched
  // on after. In the other order this call would turn QR off again.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // Binary mode hands back the raw bytes. Without it zbar guesses an encoding and converts, so a
  // non-ASCII payload could come back changed.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  const std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(zbar::zbar_image_create(),
                                                                                       &zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(gray.width()), static_cast<unsigned>(gray.height()));
  // With a null cleanup handler zbar does not free the buffer, so `pixels` has to outlive the
  // image. It is declared earlier and therefore destroyed later.
  zbar::zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
  std::vector<std::string> found;
  // Zero means no symbol and a negative result means an error. Both give an empty list, which
  // fails the caller's comparison with its payload.
  if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return found;
  for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image.get()); symbol;
       symbol = zbar::zbar_symbol_next(symbol)) {
    // The length is passed along because the payload is bytes, which a zero byte would otherwise
    // cut short.
    found.emplace_back(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
  }
  return found;
}

// Runs each payload through qrImage() and back through scan(), an independent decoder, so an
// encoding mistake cannot cancel itself out.
TEST(DesktopLinkContentQR, ScansBackToThePayloadByteForByte) {
  const std::string payloads[] = {
      "talvo://desktop/pair?code=123456",
      "https://talvo.io/link?code=004217&host=ada-laptop&secret=9f8e7d6c5b4a",
      "Ada’s Mac · Zürich · 東京",  // non-ASCII goes as its UTF-8 bytes
      "7",
  };
  for (const std::string& payload : payloads) {
    const auto image = DesktopLinkContent::qrImage(payload);
    ASSERT_TRUE(image) << payload;
    EXPECT_EQ(image->width(), image->height()) << payload;
    // Holds for any symbol size, since each module is drawn eight pixels wide, quiet zone
    // included.
    EXPECT_EQ(image->width() % 8, 0) << payload;
    // Comparing with a list of one also requires that exactly one symbol is found in the picture.
    EXPECT_EQ(scan(*image), std::vector<std::string>{payload}) << payload;
  }
}

TEST(DesktopLinkContentQR, EightPixelsPerModule) {
  // A version 1 symbol has 21 modules a side; with the quiet zone 25.
  const auto image = DesktopLinkContent::qrImage("123456");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 25 * 8);
  // The top-left finder pattern starts right after the quiet zone, one module of solid black.
  EXPECT_EQ(qGray(image->pixel(0, 0)), 255);
  // Two quiet modules cover pixels 0 to 15, so the finder pattern's first module covers 16 to 23.
  // Its two opposite corners are sampled, which catches a wrong offset as well as a wrong scale.
  EXPECT_EQ(qGray(image->pixel(16, 16)), 0);
  EXPECT_EQ(qGray(image->pixel(23, 23)), 0);
}

// Both ends of the range give an empty optional instead of a blank or cut-off picture. The view
// relies on this to leave the QR piece out.
TEST(DesktopLinkContentQR, NothingWhenTheTextCannotBeEncoded) {
  EXPECT_FALSE(DesktopLinkContent::qrImage(""));
  // Beyond the largest symbol at level M.
  EXPECT_FALSE(DesktopLinkContent::qrImage(std::string(3000, 'x')));
}

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Time left is cut down to whole seconds, never rounded up: 299,900 ms is 299 s, shown as 4:59.
// Minutes are not padded, seconds are, and an expiry already past stays at 0:00 instead of going
// negative.
TEST(DesktopLinkContentText, Countdown) {
  const platform::TimePoint now = platform::fromUnixSeconds(1'800'000'000.0);
  const struct {
    std::chrono::milliseconds left;
    const char* text;
  } cases[] = {
      {299'900ms, "Expires in 4:59"}, {725s, "Expires in 12:05"}, {60s, "Expires in 1:00"},
      {59'999ms, "Expires in 0:59"},  {0ms, "Expires in 0:00"},   {-90s, "Expires in 0:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopLinkContent::countdownText(now + c.left, now), QString::fromUtf8(c.text)) << c.left.count();
  }
}

// A space between the characters makes a screen reader say digits one by one instead of one large
// number. The emoji takes two UTF-16 units in a QString, so the last case fails if the split goes
// by QChar and tears the pair apart.
TEST(DesktopLinkContentText, TheCodeIsSpokenCharacterByCharacter) {
  EXPECT_EQ(DesktopLinkContent::codeAccessibleName("123456"), QStringLiteral("Pairing code 1 2 3 4 5 6"));
  EXPECT_EQ(DesktopLinkContent::codeAccessibleName("AB-9"), QStringLiteral("Pairing code A B - 9"));
  EXPECT_EQ(DesktopLinkContent::codeAccessibleName("1😀2"), QStringLiteral("Pairing code 1 😀 2"));
}

/// The view's pieces by their names and texts.
struct Pieces {
  // Keeps only a reference, so it must not outlive the view. Lookups run afresh on every call and
  // so follow whatever setValues() has rebuilt.
  explicit Pieces(const QWidget& view) : view(view) {}
  bool has(const char* name) const {
    const auto* found = view.findChild<QWidget*>(QString::fromUtf8(name));
    // isVisibleTo() also notices a hidden parent between the piece and the view, and does not need
    // the view itself to be on screen. A missing piece and a hidden one both count as absent.
    return found && !found->isHidden() && found->isVisibleTo(&view);
  }
  // Null when there is no such label. Unlike has(), it also returns a hidden one.
  QLabel* label(const char* name) const { return view.findChild<QLabel*>(QString::fromUtf8(name)); }
  // Titles come in the order of the widget tree, so comparing the list checks the order of the
  // buttons as well as their presence.
  std::vector<std::string> buttons() const {
    std::vector<std::string> titles;
    for (auto* button : view.findChildren<QPushButton*>()) {
      if (button->isVisibleTo(&view)) titles.push_back(button->text().toStdString());
    }
    return titles;
  }
  // Skips hidden buttons and needs the exact title; null when nothing matches.
  QPushButton* button(const char* title) const {
    for (auto* button : view.findChildren<QPushButton*>()) {
      if (button->isVisibleTo(&view) && button->text() == QString::fromUtf8(title)) return button;
    }
    return nullptr;
  }
  const QWidget& view;
};

class DesktopLinkContentTest : public ::testing::Test {
 protected:
  // The expiry is written as text from the manual clock's present, so it moves along when a test
  // has advanced the clock. The default of 272 s reads as 4:32 on the countdown.
  kit::DesktopPairCode code(std::chrono::milliseconds left = 272s) const {
    return {"482915", "talvo://desktop/pair?code=482915&host=ada-workstation", "poll-secret",
            platform::formatIso8601(clock->now() + left)};
  }
  // The starting point has no pair, no error and no expiry, which the view draws as the requesting
  // state. Tests change only the fields they are about.
  DesktopLinkContent::Values values() const {
    DesktopLinkContent::Values v;
    v.hostname = QStringLiteral("Ada’s Workstation");
    v.hasSavedSession = true;
    return v;
  }
  // The view shares the fixture's clock, so advancing that clock drives its countdown. It is shown
  // because focus needs a window on screen.
  std::unique_ptr<DesktopLinkContent> make(DesktopLinkContent::Values v) {
    auto view = std::make_unique<DesktopLinkContent>(std::move(v), clock);
    view->resize(760, 720);
    view->show();
    return view;
  }
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
};

TEST_F(DesktopLinkContentTest, EachStateShowsItsPieces) {
  const std::string failure = "Talvo returned HTTP 404.";
  struct Case {
    const char* name;
    DesktopLinkContent::Values values;
    bool header, code, expired, progress, notice;
    std::vector<std::string> buttons;
  };
  std::vector<Case> cases;
  // Each case starts from fresh values() and applies its own change, so nothing carries over from
  // the row before. The five flags stand for header, code, expired, progress and notice, in that
  // order.
  auto add = [&](const char* name, auto change, bool header, bool hasCode, bool expired, bool progress, bool notice,
                 std::vector<std::string> buttons) {
    DesktopLinkContent::Values v = values();
    change(v);
    cases.push_back({name, std::move(v), header, hasCode, expired, progress, notice, std::move(buttons)});
  };
  add("requesting", [](auto&) {}, true, false, false, true, false, {"Retry saved session", "Advanced sign-in…"});
  add("waiting", [&](auto& v) { v.pair = code(); }, true, true, false, false, false,
      {"Retry saved session", "Advanced sign-in…"});
  add("error with a code", [&](auto& v) { v.pair = code(); v.error = failure; }, true, true, false, false, true,
      {"Try again", "Retry saved session", "Advanced sign-in…"});
  add("error without a code", [&](auto& v) { v.error = failure; }, true, false, false, false, true,
      {"Try again", "Retry saved session", "Advanced sign-in…"});
  // The pair is still set here, yet the code and its QR image must be gone: expiry wins over a
  // present code.
  add("expired with a code", [&](auto& v) { v.pair = code(); v.expired = true; }, true, false, true, false, false,
      {"Get a new code", "Retry saved session", "Advanced sign-in…"});
  // Same error and code as two rows up, but the received credentials replace "Try again" with the
  // save button, because asking for a new code would not help a save that failed.
  add("received credentials", [&](auto& v) { v.pair = code(); v.error = failure; v.hasReceivedCredentials = true; },
      true, true, false, false, true, {"Save session to keyring", "Retry saved session", "Advanced sign-in…"});
  add("no saved session", [&](auto& v) { v.hasSavedSession = false; }, true, false, false, true, false,
      {"Advanced sign-in…"});
  // The compact layout leaves out the header and the scroll area but keeps the code and the
  // sign-in buttons.
  add("compact", [&](auto& v) { v.pair = code(); v.compact = true; }, false, true, false, false, false,
      {"Retry saved session", "Advanced sign-in…"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = make(c.values);
    const Pieces pieces(*view);
    EXPECT_EQ(pieces.has("desktopLinkHeader"), c.header);
    EXPECT_EQ(pieces.has("desktopLinkHostname"), c.header);
    EXPECT_EQ(pieces.has("desktopLinkCode"), c.code);
    EXPECT_EQ(pieces.has("desktopLinkQR"), c.code);
    EXPECT_EQ(pieces.has("desktopLinkExpired"), c.expired);
    EXPECT_EQ(pieces.has("desktopLinkProgress"), c.progress);
    EXPECT_EQ(pieces.has("desktopLinkNotice"), c.notice);
    EXPECT_EQ(pieces.buttons(), c.buttons);
    // Only the full layout scrolls by itself.
    EXPECT_EQ(pieces.has("desktopLinkScroll"), !c.values.compact);
    if (c.notice) {
      EXPECT_EQ(view->findChild<InlineNotice*>()->text().toStdString(), failure);
    }
  }
}

TEST_F(DesktopLinkContentTest, TheCodeIsLargeSelectableAndSpelledOut) {
  DesktopLinkContent::Values v = values();
  v.pair = code();
  auto view = make(v);
  QLabel* label = Pieces(*view).label("desktopLinkCode");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("482915"));
  // Read with the lines beside it, which the focus passes by.
  EXPECT_TRUE(label->accessibleName().startsWith(QStringLiteral("Pairing code 4 8 2 9 1 5. Expires at ")))
      << label->accessibleName().toStdString();
  EXPECT_TRUE(label->accessibleName().endsWith(
      QStringLiteral(". Say “link my Mac”. Then read these six digits to Talvo on your phone.")))
      << label->accessibleName().toStdString();
  EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Spacing is checked together with its type, since 4 would mean four percent under
  // PercentageSpacing and four pixels under AbsoluteSpacing.
  EXPECT_EQ(label->font().letterSpacing(), 4);
  EXPECT_EQ(label->font().letterSpacingType(), QFont::AbsoluteSpacing);
  // Shown in a monospaced face: every digit, and letters narrow and wide, take
  // the same width (fontconfig's fixed flag is not set for every such face).
  const QFontMetricsF metrics(label->font());
  const qreal digitWidth = metrics.horizontalAdvance(QLatin1Char('0'));
  for (const QChar glyph : QStringLiteral("123456789ilW")) {
    EXPECT_EQ(metrics.horizontalAdvance(glyph), digitWidth)
        << glyph.toLatin1() << " in " << QFontInfo(label->font()).family().toStdString();
  }
  EXPECT_EQ(Pieces(*view).has("desktopLinkQR"), true);
  EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("desktopLinkQR"))->accessibleName(),
            QStringLiteral("Pairing QR code"));
}

// Without a screen a blind user hears the code only as the keyboard reaches
// it: it takes the focus as it appears, and again for each new code.
TEST_F(DesktopLinkContentTest, ANewCodeTakesTheKeyboardFocusWithItsExpiry) {
  DesktopLinkContent::Values v = values();
  v.pair = code();
  auto view = make(v);
  // Qt reports a focus widget only in an active window, so the checks below would see nothing
  // without this.
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  // Empty whenever the focus is anywhere but on the code label, so one comparison tells both where
  // the focus is and which code it holds.
  const auto focusedCode = [] {
    auto* label = qobject_cast<QLabel*>(QApplication::focusWidget());
    return label != nullptr && label->objectName() == QStringLiteral("desktopLinkCode") ? label->text() : QString();
  };
  ASSERT_TRUE(kit::testing::waitUntil([&] { return !focusedCode().isEmpty(); }));
  EXPECT_EQ(focusedCode(), QStringLiteral("482915"));
  auto* label = qobject_cast<QLabel*>(QApplication::focusWidget());
  EXPECT_TRUE(label->focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(label->accessibleName().contains(QStringLiteral(". Expires at "))) << label->accessibleName().toStdString();

  // The focus moved on; the same code drawn again leaves it, a new one takes it.
  label->clearFocus();
  v.error = "Talvo returned HTTP 502.";
  view->setValues(v);
  // Lets queued events run, so that a focus change posted by the redraw would have happened before
  // the check.
  QTest::qWait(0);
  EXPECT_EQ(focusedCode(), QString());
  v.error.reset();
  v.pair->code = "777001";
  view->setValues(v);
  ASSERT_TRUE(kit::testing::waitUntil([&] { return focusedCode() == QStringLiteral("777001"); }));
}

TEST_F(DesktopLinkContentTest, TheCountdownTicksEverySecondOnlyForAnExpiryThatParses) {
  DesktopLinkContent::Values v = values();
  v.pair = code(125s);
  auto view = make(v);
  QLabel* countdown = Pieces(*view).label("desktopLinkCountdown");
  ASSERT_NE(countdown, nullptr);
  EXPECT_EQ(countdown->text(), QStringLiteral("Expires in 2:05"));
  // The new text is checked right after advance() without running the event loop, so the tick has
  // to happen inside that call.
  clock->advance(1s);
  EXPECT_EQ(countdown->text(), QStringLiteral("Expires in 2:04"));
  // 201 of the 125 seconds have now passed, so the countdown must stop at zero.
  clock->advance(200s);
  EXPECT_EQ(countdown->text(), QStringLiteral("Expires in 0:00"));

  // An expiry that cannot be parsed removes the countdown alone. The code remains usable and stays
  // on show.
  v.pair->expiresAt = "soon";
  auto unparsed = make(v);
  EXPECT_EQ(Pieces(*unparsed).label("desktopLinkCountdown"), nullptr);
  EXPECT_TRUE(Pieces(*unparsed).has("desktopLinkCode"));
}

TEST_F(DesktopLinkContentTest, AScreenGoneBeforeItsReplacedCodeIsDeletedTicksNoMore) {
  DesktopLinkContent::Values v = values();
  v.pair = code(125s);
  auto view = make(v);
  ASSERT_NE(Pieces(*view).label("desktopLinkCountdown"), nullptr);
  // A new code replaces the old state, whose delete waits for the event loop.
  v.pair = code(300s);
  v.pair->code = "654321";
  view->setValues(v);
  view.reset();
  clock->advance(1s);  // the old countdown's tick must not reach the deleted screen
  // Nothing in this test spins the event loop, so deletes still queued are run here, before the
  // test ends.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(DesktopLinkContentTest, WithoutAQRImageTheLeftColumnHoldsOnlyItsCaption) {
  DesktopLinkContent::Values v = values();
  v.pair = code();
  // qrImage() gives nothing for an empty payload, so the QR piece is never made, while the code
  // itself stays valid.
  v.pair->qrPayload = "";
  auto view = make(v);
  EXPECT_FALSE(Pieces(*view).has("desktopLinkQR"));
  bool caption = false;
  for (auto* label : view->findChildren<QLabel*>()) caption |= label->text() == QStringLiteral("Or scan with your phone");
  EXPECT_TRUE(caption);
}

TEST_F(DesktopLinkContentTest, ButtonsRunTheirActions) {
  std::vector<std::string> ran;
  DesktopLinkContent::Values v = values();
  // The actions write to `ran` by reference. It is declared before the view and so outlives every
  // copy the view holds.
  v.newCode = [&] { ran.push_back("newCode"); };
  v.saveSession = [&] { ran.push_back("saveSession"); };
  v.retrySession = [&] { ran.push_back("retrySession"); };
  v.showSettings = [&] { ran.push_back("showSettings"); };
  v.error = "Talvo returned HTTP 500.";
  auto failed = make(v);
  Pieces(*failed).button("Try again")->click();
  Pieces(*failed).button("Retry saved session")->click();
  Pieces(*failed).button("Advanced sign-in…")->click();
  v.hasReceivedCredentials = true;
  // The same view gets new values, so the buttons are looked up again after each change instead of
  // being kept.
  failed->setValues(v);
  Pieces(*failed).button("Save session to keyring")->click();
  v.hasReceivedCredentials = false;
  v.error.reset();
  v.expired = true;
  v.pair = code();
  failed->setValues(v);
  Pieces(*failed).button("Get a new code")->click();
  // "Try again" and "Get a new code" both run newCode, hence its two entries. The exact list also
  // shows that no click ran an action twice.
  EXPECT_THAT(ran, ElementsAre("newCode", "retrySession", "showSettings", "saveSession", "newCode"));
}

class DesktopLinkContentSnapshotTest : public DesktopLinkContentTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Being a member, it is in force before the test body builds any view. True stands for dark,
  // matching the suffix in shoot().
  testing::ScopedAppearance appearance{GetParam()};
  void shoot(const char* which, DesktopLinkContent::Values v, QSize size) {
    const QString name = QStringLiteral("DesktopLinkContent-") + QString::fromUtf8(which) +
                         (GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light"));
    DesktopLinkContent view(std::move(v), clock);
    if (view.values().compact) {
      // The setup guide gives the compact layout a pane of its own.
      QWidget pane;
      pane.setAutoFillBackground(true);
      auto* layout = new QVBoxLayout(&pane);
      layout->setContentsMargins(24, 24, 24, 24);
      layout->addWidget(&view);
      // The stretch takes up the spare height, so the view sits at the top of the pane instead of
      // being pulled apart.
      layout->addStretch(1);
      const testing::ViewSnapshot shot = testing::ViewSnapshot::take(pane, name, size);
      EXPECT_THAT(shot.problems, IsEmpty()) << which;
      // The layout made `pane` the parent of a view that lives on the stack. The pane is destroyed
      // first and would delete its children, so the view is taken back before that.
      view.setParent(nullptr);
      return;
    }
    const testing::ViewSnapshot shot = testing::ViewSnapshot::take(view, name, size);
    EXPECT_THAT(shot.problems, IsEmpty()) << which;
  }
};

// One set of values is changed from shot to shot, so a step has to undo what the previous one set,
// as with `expired` before the offline picture. Heights differ because the states need different
// room.
TEST_P(DesktopLinkContentSnapshotTest, FullLayout) {
  DesktopLinkContent::Values v = values();
  v.pair = code(272s);
  shoot("full-waiting", v, QSize(760, 720));
  v.expired = true;
  shoot("full-expired", v, QSize(760, 620));
  v.expired = false;
  v.error = "Waiting for the connection to return…";
  shoot("full-offline", v, QSize(760, 820));
  v.pair.reset();
  v.error = "Talvo returned HTTP 503.";
  v.hasSavedSession = false;
  shoot("full-failed", v, QSize(760, 560));
  v.error.reset();
  shoot("full-requesting", v, QSize(760, 560));
}

TEST_P(DesktopLinkContentSnapshotTest, CompactLayout) {
  DesktopLinkContent::Values v = values();
  v.compact = true;
  // 725 s gives 12:05, so the compact layout is also pictured with two-digit minutes.
  v.pair = code(725s);
  shoot("compact-waiting", v, QSize(640, 420));
  v.expired = true;
  shoot("compact-expired", v, QSize(640, 360));
  v.expired = false;
  v.error = "Could not save to keyring: The keyring is locked.";
  v.hasReceivedCredentials = true;
  shoot("compact-failed", v, QSize(640, 520));
}

// Bool() yields false and true, so every picture is taken once in light and once in dark.
INSTANTIATE_TEST_SUITE_P(Appearances, DesktopLinkContentSnapshotTest, ::testing::Bool());

}  // namespace
}  // namespace talvo::mac
