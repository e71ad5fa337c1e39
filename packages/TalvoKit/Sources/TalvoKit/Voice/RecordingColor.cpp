#include "TalvoKit/Voice/RecordingColor.h"

#include <QColorSpace>
#include <QColorTransform>

namespace talvo::kit::Color {

const QColor& talvoRecording() {
  static const QColor color = [] {
    const QColor p3 = QColor::fromRgbF(239.0f / 255.0f, 52.0f / 255.0f, 57.0f / 255.0f, 1.0f);
    const QColorTransform toSrgb =
        QColorSpace(QColorSpace::DisplayP3).transformationToColorSpace(QColorSpace::SRgb);
    // The red lies outside sRGB; clamp to the nearest colour a plain RGB surface draws.
    return toSrgb.map(p3).toRgb();
  }();
  return color;
}

}  // namespace talvo::kit::Color
