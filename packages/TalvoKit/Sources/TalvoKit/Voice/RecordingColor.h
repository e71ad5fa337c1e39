#pragma once
#include <cstdint>

#include <QColor>

namespace talvo::kit::Color {

/// A Display P3 colour (0xRRGGBB) converted to sRGB (clamped) for drawing;
/// every design colour goes through here.
QColor fromDisplayP3(std::uint32_t rgb);

/// The red of everything that shows an active recording: display P3
/// (239, 52, 57) converted once to sRGB (clamped) for drawing.
const QColor& talvoRecording();

}  // namespace talvo::kit::Color
