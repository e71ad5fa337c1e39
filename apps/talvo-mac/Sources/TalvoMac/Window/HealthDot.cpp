/*
 * Draws a health symbol and fades it in and out while busy. New values, a changed appearance and
 * showing the widget all go through updatePulse, which starts or stops the looping animation. Each
 * animation step only asks for a repaint, and paintEvent reads the opacity from the animation.
 */
#include "TalvoMac/Window/HealthDot.h"

#include <QPainter>

#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Window/ContextHealth.h"

namespace talvo::mac {

namespace {
constexpr int kSymbolSize = 12;
}

HealthDot::HealthDot(Health health, const QString& label, bool idle, QWidget* parent)
    : QWidget(parent), health_(health), idle_(idle) {
  setFixedSize(sizeHint());
  pulse_.setStartValue(1.0);
  // The opacity falls to 0.3 after 600 ms and is back at 1.0 after 1200 ms; equal ends let the
  // loop repeat without a jump.
  pulse_.setKeyValueAt(0.5, 0.3);
  pulse_.setEndValue(1.0);
  pulse_.setDuration(1200);
  pulse_.setLoopCount(-1);
  connect(&pulse_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  Appearance::whenChanged(this, [this] {
    updatePulse();
    update();
  });
  set(health, label, idle);
}

void HealthDot::set(Health health, const QString& label, bool idle) {
  health_ = health;
  idle_ = idle;
  setToolTip(label);
  kit::setAccessibleNameIfChanged(this, label);
  updatePulse();
  update();
}

QString HealthDot::symbol() const { return ContextHealth::symbol(health_, idle_); }

bool HealthDot::pulsing() const { return pulse_.state() == QAbstractAnimation::Running; }

void HealthDot::updatePulse() {
  // Busy pulses whatever the idle symbol says; reduced motion stills it at once.
  // A hidden dot (closed window, menu not open) keeps no animation timer awake.
  const bool wanted = isVisible() && health_ == Health::busy && !Appearance::current().reduceMotion();
  // Acts only on a change, so setting busy again leaves a running pulse in its phase.
  if (wanted && !pulsing()) {
    pulse_.start();
  } else if (!wanted && pulsing()) {
    pulse_.stop();
  }
}

void HealthDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updatePulse();
}

void HealthDot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  pulse_.stop();
}

void HealthDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A stopped animation is not asked for its value, so a pulse that ends at 0.3 leaves the symbol
  // at full opacity.
  if (pulsing()) painter.setOpacity(pulse_.currentValue().toDouble());
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  const QPixmap symbol =
      Icons::pixmap(this->symbol(), TalvoPalette::text2(), QSize(kSymbolSize, kSymbolSize), devicePixelRatioF(), mode);
  painter.drawPixmap((width() - kSymbolSize) / 2, (height() - kSymbolSize) / 2, symbol);
}

}  // namespace talvo::mac
