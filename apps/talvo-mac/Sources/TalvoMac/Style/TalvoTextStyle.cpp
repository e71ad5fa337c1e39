/*
 * Scales a base font by the ratio of a style's design size to body's 13, keeping the unit the base
 * was set in. On a 13 point base, title2 comes out at 17 points.
 */
#include "TalvoMac/Style/TalvoTextStyle.h"

#include <QApplication>

namespace talvo::mac {

namespace {

// Sizes of the design's styles, with body = 13.
double designSize(TextStyle style) {
  switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title1: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::subheadline: return 11;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
  }
  return 13;
}

}  // namespace

QFont textFont(TextStyle style, QFont::Weight weight) { return textFont(style, weight, QApplication::font()); }

QFont textFont(TextStyle style, QFont::Weight weight, const QFont& base) {
  QFont font = base;
  const double ratio = designSize(style) / 13.0;
  // A font set in pixels has a point size of -1, which must not be scaled. The floor of 1 keeps a
  // tiny base from rounding to an invalid pixel size of 0.
  if (base.pixelSize() > 0) {
    font.setPixelSize(qMax(1, qRound(base.pixelSize() * ratio)));
  } else {
    font.setPointSizeF(base.pointSizeF() * ratio);
  }
  // Headline has body's size, so weight alone sets it apart; another explicit weight wins.
  font.setWeight(style == TextStyle::headline && weight == QFont::Normal ? QFont::DemiBold : weight);
  return font;
}

}  // namespace talvo::mac
