/*
 * Draws a ring of fading spokes whose dark one moves on with each timer tick. The timer runs only
 * between the show and hide events, so a hidden spinner causes no wake-ups or repaints.
 */
#include "TalvoKit/Cards/ActivityIndicator.h"

#include <QPainter>

#include "TalvoKit/Cards/CardStyle.h"

namespace talvo::kit {

namespace {
constexpr int kSpokes = 8;
}

ActivityIndicator::ActivityIndicator(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  setAccessibleName(QStringLiteral("In progress"));
  // Eight steps of 100 ms make one turn in 0.8 seconds.
  turn_.setInterval(100);
  connect(&turn_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % kSpokes;
    update();
  });
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double edge = std::min(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  QPen pen;
  pen.setWidthF(std::max(1.5, edge / 9.0));
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < kSpokes; ++i) {
    // The leading spoke is darkest; the ones behind it fade.
    const int age = (step_ - i + kSpokes) % kSpokes;
    // Opacity falls from 0.85 at age 0 to 0.15 at age 7. Adding kSpokes above keeps the age from
    // going negative: step 0 and spoke 7 give 1.
    pen.setColor(CardStyle::primary(palette(), 0.85 - 0.1 * age));
    painter.setPen(pen);
    painter.save();
    painter.rotate(360.0 * i / kSpokes);
    painter.drawLine(QPointF(0, -edge * 0.22), QPointF(0, -edge * 0.42));
    painter.restore();
  }
}

void ActivityIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  turn_.start();
}

void ActivityIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  turn_.stop();
}

}  // namespace talvo::kit
