#pragma once
// Text styles and tones of the kit's cards and sections, from the widget's own
// font and palette so the app's style and dark mode carry through.
#include <optional>

#include <QColor>
#include <QFont>
#include <QPalette>

class QPainter;
class QRectF;
class QWidget;

namespace talvo::kit::CardStyle {

/// The desktop text styles, sized relative to the body text (13 pt on the
/// reference desktop): headline 13 semibold, subheadline 11, caption 10.
enum class Text { body, headline, subheadline, caption };

/// `base` scaled to the style; `weight` overrides the style's own weight.
QFont font(Text style, const QFont& base, std::optional<QFont::Weight> weight = std::nullopt);
/// A fixed-pitch font the size of the style.
QFont monospaced(Text style, const QFont& base);

/// Sets the widget's font to the style.
void apply(QWidget* widget, Text style, std::optional<QFont::Weight> weight = std::nullopt);
/// Secondary text: the palette's text colour at about half strength, kept in
/// step when the palette changes (dark mode).
void secondary(QWidget* widget);

/// The primary text colour at the given opacity, for fills and outlines.
QColor primary(const QPalette& palette, double opacity);
/// Secondary style: primary text at about half strength.
QColor secondaryColor(const QPalette& palette, double opacity = 1.0);

/// A rounded box filled with `fill` and, when `outline` is valid, a 1-point
/// outline drawn inside its edge.
void paintRoundedBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                     const QColor& outline = QColor());

}  // namespace talvo::kit::CardStyle
