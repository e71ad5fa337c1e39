#pragma once
#include <QColor>

namespace talvo::kit::Color {

/// The red of everything that shows an active recording: display P3
/// (239, 52, 57) converted once to sRGB (clamped) for drawing.
const QColor& talvoRecording();

}  // namespace talvo::kit::Color
