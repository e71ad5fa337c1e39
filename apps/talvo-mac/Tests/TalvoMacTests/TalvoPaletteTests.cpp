/*
 * The palette is checked in layers: first each role asked for with an explicit light or dark flag,
 * then the shortcuts and Qt's application palette that follow the current appearance, then the
 * colours and accents outside the roles. Tests of the second layer install a scoped appearance and
 * switch it while running. The explicit lookups do without one, which lets them serve as the
 * expected values.
 */
#include <QApplication>
#include <QPalette>

#include <gtest/gtest.h>

#include "StyleTestSupport.h"
#include "TalvoKit/Backend/ContextAccentPalette.h"
#include "TalvoKit/Voice/RecordingColor.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {
namespace {

using TalvoPalette::Role;

// Within `tolerance` per channel of the nominal 0xRRGGBB: the P3 values of
// these near-neutral colours barely move when drawn as sRGB.
::testing::AssertionResult near(const QColor& color, std::uint32_t rgb, int tolerance = 3) {
  // For 0xFAFAFC the channels are 250, 250 and 252, so at the default tolerance a red of 247 to
  // 253 passes. The colour must also be fully opaque.
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  if (std::abs(color.red() - r) <= tolerance && std::abs(color.green() - g) <= tolerance &&
      std::abs(color.blue() - b) <= tolerance && color.alpha() == 255) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << color.name().toStdString() << " is not near " << std::hex << rgb;
}

TEST(TalvoPalette, ResolvesEachRoleUnderBothAppearances) {
  const struct {
    Role role;
    std::uint32_t light, dark;
  } cases[] = {
      {Role::canvas, 0xFAFAFC, 0x0A090E}, {Role::surface, 0xF3F3F8, 0x15151F},
      {Role::hairline, 0xD6D6E3, 0x3C3A4D}, {Role::text, 0x1A1827, 0xF5F4F9},
      {Role::text2, 0x59586C, 0xB6B5C8}, {Role::text3, 0x706F81, 0x7F7E90},
  };
  for (const auto& c : cases) {
    // A failure prints the role's number in its enum, as the role has no printable name here.
    EXPECT_TRUE(near(TalvoPalette::color(c.role, false), c.light)) << static_cast<int>(c.role);
    EXPECT_TRUE(near(TalvoPalette::color(c.role, true), c.dark)) << static_cast<int>(c.role);
  }
  // Saturated colours move further in the conversion but keep their character.
  EXPECT_GT(TalvoPalette::color(Role::glow, false).blue(), TalvoPalette::color(Role::glow, false).green());
  EXPECT_GT(TalvoPalette::color(Role::amber, true).red(), TalvoPalette::color(Role::amber, true).blue());
}

TEST(TalvoPalette, FollowsTheCurrentAppearance) {
  // Starts dark. The shortcut takes no flag, so it has to look up the current appearance at each
  // call and may not keep an earlier colour.
  testing::ScopedAppearance scoped(true);
  EXPECT_EQ(TalvoPalette::canvas(), TalvoPalette::color(Role::canvas, true));
  scoped.appearance.set(false);
  EXPECT_EQ(TalvoPalette::canvas(), TalvoPalette::color(Role::canvas, false));
  // A high-contrast dark appearance is still dark.
  scoped.appearance.set(true, true);
  EXPECT_EQ(TalvoPalette::text(), TalvoPalette::color(Role::text, true));
}

TEST(TalvoPalette, TheApplicationPaletteFollowsTheAppearance) {
  testing::ScopedAppearance scoped(false);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), TalvoPalette::color(Role::canvas, false));
  // No events are processed between this change and the next check, so the application palette has
  // to be updated within the call, not on a later turn of the event loop.
  scoped.appearance.set(true);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), TalvoPalette::color(Role::canvas, true));
  EXPECT_EQ(QApplication::palette().color(QPalette::WindowText), TalvoPalette::color(Role::text, true));
}

TEST(TalvoPalette, FixedColoursAndAccents) {
  // Exact equality ties the app's recording red to the kit's, so the two cannot drift apart.
  EXPECT_EQ(TalvoPalette::recRed(), kit::Color::talvoRecording());
  EXPECT_TRUE(near(TalvoPalette::onUser(), 0xF5F4F9));
  EXPECT_GT(TalvoPalette::violet().blue(), TalvoPalette::violet().red());
  // Looks the expected colour up by index in the kit's table, so these checks pin which swatch a
  // name gets, not the swatch's values. New values in the table pass; a change in how names are
  // mapped, which would recolour existing contexts, does not.
  const auto swatch = [](std::size_t i, bool dark) {
    const auto& s = kit::ContextAccentPalette::swatches[i];
    return kit::Color::fromDisplayP3(dark ? s.dark : s.light);
  };
  EXPECT_EQ(TalvoPalette::accent("talvo", false), swatch(0, false));
  EXPECT_EQ(TalvoPalette::accent("talvo", true), swatch(0, true));
  EXPECT_EQ(TalvoPalette::accent("", false), swatch(3, false));
  // Makes sure that the two checks for this name above compare different colours, so ignoring the
  // flag cannot pass.
  EXPECT_NE(TalvoPalette::accent("talvo", false), TalvoPalette::accent("talvo", true));
  const QLinearGradient fill = TalvoPalette::userBubbleFill(QRectF(0, 0, 100, 40));
  // The gradient runs along the diagonal, from the top left corner to the bottom right. For a
  // QRectF of 100 by 40 at the origin that is exactly (100, 40), without QRect's one less.
  EXPECT_EQ(fill.start(), QPointF(0, 0));
  EXPECT_EQ(fill.finalStop(), QPointF(100, 40));
}

}  // namespace
}  // namespace talvo::mac
