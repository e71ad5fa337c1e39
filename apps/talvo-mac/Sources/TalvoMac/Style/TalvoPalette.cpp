/*
 * Turns colour constants into QColor values and picks the light or dark one on request. The role
 * and accent tables are each converted once, on first use, in a function-local static; later
 * lookups only index them, with column 0 for light and 1 for dark. The overloads without a `dark`
 * argument ask for the current appearance at each call.
 */
#include "TalvoMac/Style/TalvoPalette.h"

#include <array>

#include "TalvoKit/Backend/ContextAccentPalette.h"
#include "TalvoKit/Voice/RecordingColor.h"
#include "TalvoMac/Platform/Appearance.h"

namespace talvo::mac::TalvoPalette {

namespace {

struct Pair {
  std::uint32_t light;
  std::uint32_t dark;
};

// The order must match the Role enumerators, because color() uses the role's number as the index.
// Role::glow is 4, so its dark value is 0x9676FF from the fifth row.
constexpr std::array<Pair, 9> pairs = {{
    {0xFAFAFC, 0x0A090E},  // canvas
    {0xF3F3F8, 0x15151F},  // surface
    {0xE8E8F7, 0x24213A},  // agentBubble
    {0xD6D6E3, 0x3C3A4D},  // hairline
    {0x6931E6, 0x9676FF},  // glow
    {0x1A1827, 0xF5F4F9},  // text
    {0x59586C, 0xB6B5C8},  // text2
    {0x706F81, 0x7F7E90},  // text3
    {0xA8671B, 0xFAB346},  // amber
}};

using Resolved = std::array<std::array<QColor, 2>, pairs.size()>;

const Resolved& resolved() {
  static const Resolved colors = [] {
    Resolved result;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      result[i] = {kit::Color::fromDisplayP3(pairs[i].light), kit::Color::fromDisplayP3(pairs[i].dark)};
    }
    return result;
  }();
  return colors;
}

using Accents = std::array<std::array<QColor, 2>, kit::ContextAccentPalette::swatches.size()>;

const Accents& accents() {
  static const Accents colors = [] {
    Accents result;
    for (std::size_t i = 0; i < result.size(); ++i) {
      const auto& swatch = kit::ContextAccentPalette::swatches[i];
      result[i] = {kit::Color::fromDisplayP3(swatch.light), kit::Color::fromDisplayP3(swatch.dark)};
    }
    return result;
  }();
  return colors;
}

}  // namespace

QColor color(Role role, bool dark) { return resolved()[static_cast<std::size_t>(role)][dark ? 1 : 0]; }

QColor color(Role role) { return color(role, Appearance::current().isDark()); }

const QColor& violet() {
  static const QColor value = kit::Color::fromDisplayP3(0x683CE7);
  return value;
}

const QColor& onUser() {
  static const QColor value = kit::Color::fromDisplayP3(0xF5F4F9);
  return value;
}

const QColor& recRed() { return kit::Color::talvoRecording(); }

QLinearGradient userBubbleFill(const QRectF& rect) {
  static const QColor first = kit::Color::fromDisplayP3(0x7944DB);
  static const QColor second = kit::Color::fromDisplayP3(0x4E28E8);
  // The end points are fixed to this rect, so a bubble that moves or resizes in the painter's
  // coordinates needs a new gradient.
  QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
  gradient.setColorAt(0.0, first);
  gradient.setColorAt(1.0, second);
  return gradient;
}

QColor accent(std::string_view contextName, bool dark) {
  // The index is used unchecked and has to lie within the swatches.
  return accents()[kit::ContextAccentPalette::index(contextName)][dark ? 1 : 0];
}

QColor accent(std::string_view contextName) { return accent(contextName, Appearance::current().isDark()); }

}  // namespace talvo::mac::TalvoPalette
