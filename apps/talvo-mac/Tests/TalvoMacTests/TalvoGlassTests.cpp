// Glass is checked in pixels: what a user sees at the edge and in the middle.
#include <functional>
#include <utility>
#include <vector>

#include <QBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StyleTestSupport.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Voice/FloatingCapsuleButtonStyle.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using TalvoPalette::Role;

// A glass widget on a canvas-coloured window, rendered to an image.
QImage render(QWidget& glass, bool opaquePreview) {
  // The glass covers x 10 to 109 and y 10 to 69 of the window. The tests' sample points follow
  // from that: (60, 10) is the top edge, (10, 40) the left edge, (60, 40) the middle and (10, 10)
  // the outermost corner pixel. Moving the glass means moving them all.
  QWidget window;
  window.setAutoFillBackground(true);
  window.resize(120, 80);
  // Set on the window and not on the glass, so the glass has to find the property on a widget
  // above it. The sampler below sets it on the panel itself.
  window.setProperty("talvoOpaquePreview", opaquePreview);
  glass.setParent(&window);
  glass.setGeometry(10, 10, 100, 60);
  // The format has no alpha, so a sampled pixel is the colour after everything is blended.
  const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // Callers keep the glass on the stack. Left as a child, it would be deleted by the window at the
  // end of this function and destroyed a second time by the caller.
  glass.setParent(nullptr);
  return image;
}

QColor at(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }

// Pixels are 8 bits per channel; the palette's colours carry more precision.
::testing::AssertionResult same(const QColor& pixel, const QColor& expected) {
  // One step of rounding passes: 127 matches 128 but not 129. Alpha is not compared.
  const auto off = [](int a, int b) { return std::abs(a - b) > 1; };
  if (off(pixel.red(), expected.red()) || off(pixel.green(), expected.green()) || off(pixel.blue(), expected.blue())) {
    return ::testing::AssertionFailure() << pixel.name().toStdString() << " is not " << expected.name().toStdString();
  }
  return ::testing::AssertionSuccess();
}

// Each test runs once per appearance, with true for dark. The appearance is a member, so it is
// current before the test body builds a widget and stays so until the body's widgets are gone.
class GlassTest : public ::testing::TestWithParam<bool> {
 protected:
  bool dark() const { return GetParam(); }
  testing::ScopedAppearance appearance{GetParam()};
};

TEST_P(GlassTest, OpaqueGlassIsSurfaceInsideAOnePixelHairline) {
  GlassPanel panel(16);
  const QImage image = render(panel, true);
  EXPECT_TRUE(same(at(image, 60, 10), TalvoPalette::color(Role::hairline, dark()))) << "top edge";
  EXPECT_TRUE(same(at(image, 10, 40), TalvoPalette::color(Role::hairline, dark()))) << "left edge";
  EXPECT_TRUE(same(at(image, 60, 11), TalvoPalette::color(Role::surface, dark()))) << "just inside";
  EXPECT_TRUE(same(at(image, 60, 40), TalvoPalette::color(Role::surface, dark()))) << "centre";
  EXPECT_TRUE(same(at(image, 10, 10), TalvoPalette::color(Role::canvas, dark()))) << "rounded corner shows the window";
}

TEST_P(GlassTest, TranslucentGlassLetsTheWindowThrough) {
  GlassPanel panel(16);
  const QImage image = render(panel, false);
  const QColor centre = at(image, 60, 40);
  // surface at 80 % over the window's canvas
  const QColor surface = TalvoPalette::color(Role::surface, dark());
  const QColor canvas = TalvoPalette::color(Role::canvas, dark());
  // With the nominal palette values, light red is 243 * 0.8 + 250 * 0.2 = 244.4, and dark red is
  // 21 * 0.8 + 10 * 0.2 = 18.8.
  const QColor blend = QColor::fromRgbF(surface.redF() * 0.8f + canvas.redF() * 0.2f,
                                        surface.greenF() * 0.8f + canvas.greenF() * 0.2f,
                                        surface.blueF() * 0.8f + canvas.blueF() * 0.2f);
  EXPECT_TRUE(same(centre, blend));
  // Compared exactly, because in light the blend lies only about one step from surface (244
  // against 243 in red) and same() would take them for equal. The exact check still tells
  // translucent glass from opaque.
  EXPECT_NE(centre.rgb(), QColor(surface.rgb()).rgb());
  EXPECT_NE(centre.rgb(), QColor(canvas.rgb()).rgb());
  EXPECT_FALSE(same(centre, TalvoPalette::color(Role::hairline, dark())));
  EXPECT_FALSE(same(at(image, 60, 10), TalvoPalette::color(Role::hairline, dark()))) << "the hairline is faint, not solid";
}

TEST_P(GlassTest, HighContrastMakesGlassOpaque) {
  // Contrast is raised before the panel exists, and the render below does not ask for the opaque
  // preview, so the opacity can come from the contrast setting alone.
  appearance.appearance.set(dark(), true);
  GlassPanel panel(16);
  const QImage image = render(panel, false);
  EXPECT_TRUE(same(at(image, 60, 40), TalvoPalette::color(Role::surface, dark())));
  EXPECT_TRUE(same(at(image, 60, 10), TalvoPalette::color(Role::hairline, dark())));
}

TEST_P(GlassTest, ATintedOpaqueCapsuleHasNoBorder) {
  const QColor tint(200, 40, 40);
  GlassCapsule tinted(tint);
  const QImage image = render(tinted, true);
  // The tint is given in whole 8-bit channels, so it has to arrive unchanged and needs no
  // tolerance, unlike the palette's colours.
  EXPECT_EQ(at(image, 60, 10), tint) << "top edge";
  EXPECT_EQ(at(image, 60, 40), tint) << "centre";
  // The control case: without a tint the same capsule does have a hairline, so it is the tint that
  // removes it.
  GlassCapsule plain;
  EXPECT_TRUE(same(at(render(plain, true), 60, 10), TalvoPalette::color(Role::hairline, dark())));
}

// Translucent and opaque glass, a tinted capsule and both button kinds on one
// window, as a sheet would show them: look at the PNGs.
TEST_P(GlassTest, SamplerPicture) {
  QWidget window;
  window.setAutoFillBackground(true);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  for (const bool opaque : {false, true}) {
    auto* panel = new GlassPanel(16);
    // Set on each panel, since one window has to show both kinds side by side.
    panel->setProperty("talvoOpaquePreview", opaque);
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(16, 14, 16, 14);
    rows->addWidget(new QLabel(opaque ? QStringLiteral("Opaque glass: the panel when transparency is reduced.")
                                      : QStringLiteral("Glass: the window shows faintly through the panel.")));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    setButtonAppearance(cancel, false);
    auto* proceed = new QPushButton(QStringLiteral("Continue"));
    setButtonAppearance(proceed, true);
    buttons->addWidget(cancel);
    buttons->addWidget(proceed);
    rows->addLayout(buttons);
    column->addWidget(panel);
  }
  auto* capsule = new GlassCapsule(TalvoPalette::violet());
  auto* capsuleRow = new QHBoxLayout(capsule);
  capsuleRow->setContentsMargins(14, 6, 14, 6);
  auto* capsuleLabel = new QLabel(QStringLiteral("Recording…"));
  // A copy of the label's palette is changed and set back, so the text colour for the tint stays
  // with this label and the ones in the panels keep theirs.
  QPalette onTint = capsuleLabel->palette();
  onTint.setColor(QPalette::WindowText, TalvoPalette::onUser());
  capsuleLabel->setPalette(onTint);
  capsuleRow->addWidget(capsuleLabel);
  column->addWidget(capsule, 0, Qt::AlignLeft);
  column->addStretch();
  // The appearance is part of the name, so the dark and the light run each keep a picture instead
  // of one replacing the other.
  const auto shot = testing::ViewSnapshot::take(
      window, QStringLiteral("Glass-sampler") + (dark() ? QStringLiteral("-dark") : QStringLiteral("-light")),
      QSize(460, 300));
  // Only the problems noted while taking the picture can fail this test; the look itself is left
  // to the eye.
  EXPECT_THAT(shot.problems, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Appearances, GlassTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

TEST(ButtonAppearance, ProminentIsVioletWithLightTextPlainIsBordered) {
  testing::ScopedAppearance appearance;
  QPushButton prominent(QStringLiteral("Continue"));
  setButtonAppearance(&prominent, true);
  prominent.resize(120, 32);
  const QImage image = prominent.grab().toImage();
  // The point is at half the height of 32 and close to the left edge, clear of the centred label,
  // so it shows the button's fill.
  EXPECT_TRUE(same(at(image, 6, 16), TalvoPalette::violet()));
  bool hasLightText = false;
  // Scans the row through the middle of the label. One pixel lighter than 200 of 255 is enough, as
  // the letters' edges are blended with the violet and glyph positions depend on the font.
  for (int x = 0; x < image.width(); ++x) {
    const QColor c(image.pixel(x, 16));
    hasLightText = hasLightText || c.lightness() > 200;
  }
  EXPECT_TRUE(hasLightText);

  QPushButton plain(QStringLiteral("Cancel"));
  setButtonAppearance(&plain, false);
  plain.resize(120, 32);
  EXPECT_FALSE(same(at(plain.grab().toImage(), 6, 16), TalvoPalette::violet()));
}

// A keyboard user sees where the focus is on the flat link-like buttons, on
// the voice controls' capsules and on borderless tool buttons (the toolbar's)
// as on any other control.
TEST(KeyboardFocus, FlatCapsuleAndToolButtonsShowIt) {
  testing::ScopedAppearance appearance;
  // The kinds are functions and not finished buttons, so each round gets a fresh one, which the
  // round's window then owns and deletes.
  const std::vector<std::pair<const char*, std::function<QAbstractButton*()>>> kinds = {
      {"flat",
       [] {
         auto* b = new QPushButton(QStringLiteral("Rescan tools"));
         b->setFlat(true);
         return b;
       }},
      {"capsule",
       [] {
         auto* b = new QPushButton(QStringLiteral("Hold messages"));
         FloatingCapsuleButtonStyle::apply(b);
         return b;
       }},
      {"tool",
       [] {
         auto* b = new QToolButton;
         b->setText(QStringLiteral("Settings"));
         // Auto-raise leaves out the button's frame until the pointer is over it, so the frame
         // cannot stand in for a focus mark.
         b->setAutoRaise(true);
         b->setFocusPolicy(Qt::TabFocus);
         return b;
       }},
  };
  for (const auto& [kind, make] : kinds) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    QAbstractButton* shown = make();
    auto* other = new QPushButton(QStringLiteral("Other"));
    layout->addWidget(shown);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    // A widget has the focus only in an active window, so without this wait the hasFocus check
    // below could fail for reasons that have nothing to do with the button.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The other button takes the focus first, so the first picture shows the tested one without
    // it. It is also the last stop, so Tab wraps round to the tested button.
    other->setFocus(Qt::TabFocusReason);
    const QImage unfocused = shown->grab().toImage();
    QTest::keyClick(other, Qt::Key_Tab);
    ASSERT_TRUE(shown->hasFocus());
    EXPECT_NE(shown->grab().toImage(), unfocused) << kind;
  }
}

}  // namespace
}  // namespace talvo::mac
