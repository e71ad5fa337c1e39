#pragma once
// Glass backgrounds. Qt Widgets cannot blur what lies behind a widget, so one
// translucent look stands for the system's glass and material: `surface` at
// 80 % over the window, a faint top highlight and a 0.5 px hairline at 60 %.
// Opaque mode draws `surface` with a 1 px hairline; it applies under high
// contrast and wherever the widget or an ancestor has the dynamic property
// "talvoOpaquePreview" set to true.
#include <optional>

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace talvo::mac {

/// Whether glass behind `widget` is drawn opaque.
bool isOpaqueGlass(const QWidget* widget);

/// A rounded rectangle of glass filling `rect`.
void paintGlass(QPainter& painter, const QRectF& rect, qreal radius, bool opaque);
/// A capsule of glass filling `rect`, optionally tinted (a tinted opaque capsule has no border).
void paintGlassCapsule(QPainter& painter, const QRectF& rect, const std::optional<QColor>& tint, bool opaque);

/// A container whose background is a glass rounded rectangle.
class GlassPanel : public QWidget {
  Q_OBJECT
 public:
  explicit GlassPanel(qreal radius, QWidget* parent = nullptr);
  qreal radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal radius_;
};

/// A container whose background is a glass capsule (floating buttons).
class GlassCapsule : public QWidget {
  Q_OBJECT
 public:
  explicit GlassCapsule(std::optional<QColor> tint = std::nullopt, QWidget* parent = nullptr);
  void setTint(std::optional<QColor> tint);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QColor> tint_;
};

}  // namespace talvo::mac
