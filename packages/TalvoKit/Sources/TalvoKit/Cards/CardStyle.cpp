/*
 * Derives fonts, tones and rounded boxes from a font or palette the caller already has. Font sizes
 * are ratios to a 13-point body applied to the base font, so a larger base enlarges every style
 * with it. Tones are the palette's Text colour with its alpha multiplied. Colours returned here
 * are computed once per call, while secondary() leaves an object on the widget that follows later
 * palette changes.
 */
#include "TalvoKit/Cards/CardStyle.h"

#include <QEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace talvo::kit::CardStyle {

namespace {

constexpr double kBodySize = 13.0;
constexpr double kSecondaryStrength = 0.55;

QColor faded(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

/// Derives a widget's foreground from its inherited text colour whenever its palette changes.
class SecondaryTone final : public QObject {
 public:
  explicit SecondaryTone(QWidget* widget) : QObject(widget) {
    // The widget is also the QObject parent, so the filter lives exactly as long as what it
    // watches; it is installed on nothing else, which the cast in eventFilter relies on.
    widget->installEventFilter(this);
    apply(widget);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::PaletteChange) apply(static_cast<QWidget*>(watched));
    return false;
  }

 private:
  // Reads the Text role and writes WindowText, so repeated passes start from the unfaded colour
  // and never fade it twice.
  static void apply(QWidget* widget) {
    QPalette palette = widget->palette();
    bool changed = false;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      const QColor wanted = faded(palette.color(group, QPalette::Text), kSecondaryStrength);
      if (palette.color(group, QPalette::WindowText) == wanted) continue;
      palette.setColor(group, QPalette::WindowText, wanted);
      changed = true;
    }
    // Setting the palette sends another PaletteChange; the second pass finds nothing to change.
    if (changed) widget->setPalette(palette);
  }
};

double sizeOf(Text style) {
  switch (style) {
    case Text::body:
    case Text::headline:
      return 13.0;
    case Text::subheadline:
      return 11.0;
    case Text::caption:
      return 10.0;
  }
  return kBodySize;
}

// Qt reports -1 for whichever of point and pixel size is unset, so the unit of `base` is kept. A
// 26-pixel base gives a caption of 26 * 10 / 13 = 20 pixels.
void scale(QFont& font, Text style, const QFont& base) {
  const double ratio = sizeOf(style) / kBodySize;
  if (base.pointSizeF() > 0) {
    font.setPointSizeF(base.pointSizeF() * ratio);
  } else if (base.pixelSize() > 0) {
    font.setPixelSize(std::max(1, qRound(base.pixelSize() * ratio)));
  }
}

}  // namespace

QFont font(Text style, const QFont& base, std::optional<QFont::Weight> weight) {
  QFont result = base;
  scale(result, style, base);
  if (weight) {
    result.setWeight(*weight);
  } else if (style == Text::headline) {
    result.setWeight(QFont::DemiBold);
  }
  return result;
}

QFont monospaced(Text style, const QFont& base) {
  QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  scale(result, style, base);
  return result;
}

// Scales the widget's current font, so a second call compounds: caption turns 13 points into 10,
// then into about 7.7.
void apply(QWidget* widget, Text style, std::optional<QFont::Weight> weight) {
  widget->setFont(font(style, widget->font(), weight));
}

void secondary(QWidget* widget) { new SecondaryTone(widget); }

QColor primary(const QPalette& palette, double opacity) { return faded(palette.color(QPalette::Text), opacity); }

QColor secondaryColor(const QPalette& palette, double opacity) {
  return faded(palette.color(QPalette::Text), kSecondaryStrength * opacity);
}

void paintRoundedBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, const QColor& outline) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // A 1-wide pen is centred on its path; half a unit of inset keeps the whole stroke within
  // `rect`.
  const QRectF inside = outline.isValid() ? rect.adjusted(0.5, 0.5, -0.5, -0.5) : rect;
  QPainterPath shape;
  shape.addRoundedRect(inside, radius, radius);
  painter.fillPath(shape, fill);
  if (outline.isValid()) {
    painter.setPen(QPen(outline, 1));
    painter.drawPath(shape);
  }
  painter.restore();
}

}  // namespace talvo::kit::CardStyle
