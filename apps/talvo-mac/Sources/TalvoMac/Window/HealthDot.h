#pragma once
// The symbol of one health value, in the secondary text colour, pulsing while
// busy and shown unless the desktop asks for reduced motion. Its label is its tooltip
// and accessible name.
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include "TalvoKit/Backend/SlowAgentContext.h"

namespace talvo::mac {

class HealthDot : public QWidget {
  Q_OBJECT
 public:
  using Health = kit::SlowAgentContext::Health;

  HealthDot(Health health, const QString& label, bool idle, QWidget* parent = nullptr);

  void set(Health health, const QString& label, bool idle);
  Health health() const { return health_; }
  bool idle() const { return idle_; }
  QString symbol() const;
  QString label() const { return toolTip(); }
  /// Whether the busy pulse runs now; it never runs while the dot is hidden.
  bool pulsing() const;

  QSize sizeHint() const override { return {14, 14}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updatePulse();

  Health health_;
  bool idle_;
  QVariantAnimation pulse_;
};

}  // namespace talvo::mac
