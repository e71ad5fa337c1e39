#pragma once
// Contrast as a reader meets it: WCAG 2 relative luminance and contrast ratio
// of sRGB colours, read off rendered pixels.
#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QPushButton>
#include <QRect>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QStringList>
#include <QWidget>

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

/// The pixels of `area` where `focused` stands out from `plain` (the same
/// picture without the focus) by at least `ratio`: how much a focus ring shows.
inline int pixelsStandingOut(const QImage& plain, const QImage& focused, const QRect& area, double ratio = 3) {
  int count = 0;
  const QRect inside = area.intersected(plain.rect()).intersected(focused.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb before = plain.pixel(x, y);
      const QRgb after = focused.pixel(x, y);
      if (before != after && contrastRatio(QColor::fromRgb(before), QColor::fromRgb(after)) >= ratio) ++count;
    }
  }
  return count;
}

/// `area` of `widget` (its own coordinates) where it shows in a grab of `root`.
inline QRect areaInGrab(const QWidget& root, const QWidget& widget, const QRect& area) {
  return QRect(widget.mapTo(&root, area.topLeft()), area.size());
}

/// A button's text against the background at its corner, read off `shot`,
/// a grab of `root` (the corner is padding: no text, no ring unless focused).
inline double textContrast(const QImage& shot, const QWidget& root, const QWidget& button) {
  const QRect shown = areaInGrab(root, button, button.rect());
  return strongestContrast(shot, shown, shot.pixelColor(shown.topLeft()));
}

/// The shown link buttons (the flat ones) of `root` whose text reads below
/// 4.5:1 on `shot`, each with its figure ("Rescan tools 3.03").
inline QStringList faintLinks(const QImage& shot, const QWidget& root) {
  QStringList faint;
  for (const QPushButton* link : root.findChildren<QPushButton*>()) {
    if (!link->isFlat() || !link->isVisibleTo(&root) || !link->isEnabled()) continue;
    const double ratio = textContrast(shot, root, *link);
    if (ratio < 4.5) faint << link->text() + QLatin1Char(' ') + QString::number(ratio, 'f', 2);
  }
  return faint;
}

/// A check box's outline against the row just left of it, read off `shot`.
inline double checkBoxContrast(const QImage& shot, const QWidget& root, const QCheckBox& box) {
  QStyleOptionButton option;
  option.initFrom(&box);
  const QRect indicator = areaInGrab(root, box, box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box));
  return strongestContrast(shot, indicator, shot.pixelColor(indicator.left() - 3, indicator.center().y()));
}

/// A vertical scroll bar's handle against its groove beside the handle, read off `shot`.
inline double handleContrast(const QImage& shot, const QWidget& root, const QScrollBar& bar) {
  QStyleOptionSlider option;
  option.initFrom(&bar);
  option.orientation = bar.orientation();
  option.minimum = bar.minimum();
  option.maximum = bar.maximum();
  option.sliderPosition = bar.sliderPosition();
  option.sliderValue = bar.value();
  option.pageStep = bar.pageStep();
  option.singleStep = bar.singleStep();
  option.upsideDown = bar.invertedAppearance();
  const QRect groove = areaInGrab(
      root, bar, bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, &bar));
  const QRect handle = areaInGrab(
      root, bar, bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar));
  // The groove's middle, past whichever end of it the handle leaves free.
  const int y = handle.top() - groove.top() > groove.bottom() - handle.bottom() ? (groove.top() + handle.top()) / 2
                                                                                 : (handle.bottom() + groove.bottom()) / 2;
  return strongestContrast(shot, handle, shot.pixelColor(groove.center().x(), y));
}

}  // namespace talvo::mac::testing
