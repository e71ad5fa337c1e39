/*
 * Paints the translucent or opaque backgrounds behind panels and capsules. Both public paint
 * functions end in paintShape, which fills a rounded path and strokes any border just inside it.
 * The two widgets ask isOpaqueGlass at each paint and pass the answer down, so neither stores the
 * mode.
 */
#include "TalvoMac/Style/TalvoGlass.h"

#include <QPainter>
#include <QPainterPath>

#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

namespace {

QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

QPainterPath roundedPath(const QRectF& rect, qreal radius) {
  QPainterPath path;
  // Caps the radius at half the shorter side so that corners cannot overlap: a 100 by 20 rect
  // asked for radius 30 gets 10.
  const qreal r = qMin(radius, qMin(rect.width(), rect.height()) / 2);
  path.addRoundedRect(rect, r, r);
  return path;
}

// A border stroked inside the shape, so it stays within the bounds.
void strokeInside(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color, qreal width) {
  // A pen is centred on its path, so the path moves in by half the width and the radius shrinks
  // with it to stay parallel to the edge: width 1 and radius 12 give an inset of 0.5 and radius
  // 11.5.
  const qreal half = width / 2;
  painter.setPen(QPen(color, width));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(roundedPath(rect.adjusted(half, half, -half, -half), qMax<qreal>(0, radius - half)));
}

void paintShape(QPainter& painter, const QRectF& rect, qreal radius, const std::optional<QColor>& tint, bool opaque) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QPainterPath shape = roundedPath(rect, radius);
  if (opaque) {
    painter.fillPath(shape, tint.value_or(TalvoPalette::surface()));
    if (!tint) strokeInside(painter, rect, radius, TalvoPalette::hairline(), 1.0);
  } else {
    // A tint keeps its own alpha; only the default surface is set to 0.8.
    painter.fillPath(shape, tint.value_or(withAlpha(TalvoPalette::surface(), 0.8)));
    // The faint light catching the top edge.
    QLinearGradient highlight(rect.topLeft(), QPointF(rect.left(), rect.top() + qMin<qreal>(12, rect.height() / 2)));
    // The fade ends after 12 px or half the height, whichever is less: 8 px for a shape 16 px
    // tall. Past the last stop the gradient stays transparent.
    highlight.setColorAt(0.0, QColor(255, 255, 255, Appearance::current().isDark() ? 22 : 90));
    highlight.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.fillPath(shape, highlight);
    strokeInside(painter, rect, radius, withAlpha(TalvoPalette::hairline(), 0.6), 0.5);
  }
  painter.restore();
}

}  // namespace

// A null widget is allowed: the loop does not run, and only high contrast makes the answer true.
bool isOpaqueGlass(const QWidget* widget) {
  if (Appearance::current().highContrast()) return true;
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->property("talvoOpaquePreview").toBool()) return true;
  }
  return false;
}

void paintGlass(QPainter& painter, const QRectF& rect, qreal radius, bool opaque) {
  paintShape(painter, rect, radius, std::nullopt, opaque);
}

void paintGlassCapsule(QPainter& painter, const QRectF& rect, const std::optional<QColor>& tint, bool opaque) {
  paintShape(painter, rect, qMin(rect.width(), rect.height()) / 2, tint, opaque);
}

GlassPanel::GlassPanel(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void GlassPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintGlass(painter, QRectF(rect()), radius_, isOpaqueGlass(this));
}

GlassCapsule::GlassCapsule(std::optional<QColor> tint, QWidget* parent) : QWidget(parent), tint_(std::move(tint)) {}

void GlassCapsule::setTint(std::optional<QColor> tint) {
  tint_ = std::move(tint);
  update();
}

void GlassCapsule::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintGlassCapsule(painter, QRectF(rect()), tint_, isOpaqueGlass(this));
}

}  // namespace talvo::mac
