#pragma once
// The app's named colours. Most adapt to the light and dark appearance and are
// resolved when read (read them while painting, not once); violet, onUser and
// recRed are the same under both. Values are Display P3, drawn as sRGB.
#include <cstdint>
#include <string_view>

#include <QColor>
#include <QLinearGradient>
#include <QRectF>

namespace talvo::mac::TalvoPalette {

enum class Role { canvas, surface, agentBubble, hairline, glow, text, text2, text3, amber };

/// A role under the given appearance.
QColor color(Role role, bool dark);
/// A role under the current appearance (Appearance::current()).
QColor color(Role role);

inline QColor canvas() { return color(Role::canvas); }
inline QColor surface() { return color(Role::surface); }
inline QColor agentBubble() { return color(Role::agentBubble); }
inline QColor hairline() { return color(Role::hairline); }
inline QColor glow() { return color(Role::glow); }
inline QColor text() { return color(Role::text); }
inline QColor text2() { return color(Role::text2); }
inline QColor text3() { return color(Role::text3); }
inline QColor amber() { return color(Role::amber); }

/// The app's accent.
const QColor& violet();
/// Text on the user's message bubble.
const QColor& onUser();
/// Recording state; the voice kit's colour.
const QColor& recRed();

/// The user's bubble: 0x7944DB to 0x4E28E8, top-left to bottom-right of `rect`.
QLinearGradient userBubbleFill(const QRectF& rect);

/// A context's accent by its name (ContextAccentPalette's swatch).
QColor accent(std::string_view contextName, bool dark);
QColor accent(std::string_view contextName);

}  // namespace talvo::mac::TalvoPalette
