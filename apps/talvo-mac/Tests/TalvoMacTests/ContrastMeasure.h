#pragma once
// Contrast as a reader meets it: WCAG 2 relative luminance and contrast ratio
// of sRGB colours, read off rendered pixels.
#include <algorithm>
#include <cmath>

#include <QColor>
#include <QImage>
#include <QRect>

namespace talvo::mac::testing {

inline double relativeLuminance(const QColor& color) {
  const auto channel = [](double value) {
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  const QColor rgb = color.toRgb();
  return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

inline double contrastRatio(const QColor& first, const QColor& second) {
  const double a = relativeLuminance(first);
  const double b = relativeLuminance(second);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

/// The strongest contrast of any pixel in `box` of `image` against `base`.
inline double strongestContrast(const QImage& image, const QRect& box, const QColor& base) {
  double best = 1;
  const QRect inside = box.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      best = std::max(best, contrastRatio(image.pixelColor(x, y), base));
    }
  }
  return best;
}

}  // namespace talvo::mac::testing
