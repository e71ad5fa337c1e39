#include "TalvoKit/Voice/RecordingColor.h"

#include <QColorSpace>
#include <QColorTransform>

namespace talvo::kit::Color {

QColor fromDisplayP3(std::uint32_t rgb) {
  static const QColorTransform toSrgb =
      QColorSpace(QColorSpace::DisplayP3).transformationToColorSpace(QColorSpace::SRgb);
  const QColor p3 = QColor::fromRgbF(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                                     static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                                     static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f);
  // Colours outside sRGB clamp to the nearest one a plain RGB surface draws.
  return toSrgb.map(p3).toRgb();
}

const QColor& talvoRecording() {
  static const QColor color = fromDisplayP3(0xEF3439);
  return color;
}

}  // namespace talvo::kit::Color
