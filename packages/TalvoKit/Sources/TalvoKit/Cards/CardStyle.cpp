#include "TalvoKit/Cards/CardStyle.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace talvo::kit::CardStyle {

namespace {

constexpr double kBodySize = 13.0;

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

void apply(QWidget* widget, Text style, std::optional<QFont::Weight> weight) {
  widget->setFont(font(style, widget->font(), weight));
}

void secondary(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

QColor primary(const QPalette& palette, double opacity) {
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

QColor secondaryColor(const QPalette& palette, double opacity) {
  QColor color = palette.color(QPalette::PlaceholderText);
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

void paintRoundedBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, const QColor& outline) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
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
