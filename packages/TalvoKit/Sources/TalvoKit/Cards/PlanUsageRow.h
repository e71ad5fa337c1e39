#pragma once
// One plan usage window: its name and percentage, a bar, and a detail line
// that keeps its relative times current on a once-a-minute tick.
#include <cstdint>
#include <memory>

#include <QColor>
#include <QTimeZone>
#include <QWidget>

#include "TalvoKit/Cards/PlanUsageWindow.h"
#include "TalvoKit/Support/AsyncClock.h"

class QLabel;
class QProgressBar;

namespace talvo::kit {

class PlanUsageRow : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds detailInterval{60};

  /// `clock` defaults to the live one; the calendar is the system's time
  /// zone and the default locale.
  PlanUsageRow(PlanUsageWindow window, QColor tint, std::shared_ptr<AsyncClock> clock = nullptr,
               QWidget* parent = nullptr);

  const PlanUsageWindow& window() const { return window_; }
  QString detailText() const;
  /// The figures as read when the row was built ("42 percent used. Resets 6:00 PM · As of just now").
  const QString& accessibleValue() const { return value_; }
  /// The bar's position in thousandths (the window's fraction, so never outside 0…1000).
  int barValue() const;

 private:
  void tick();

  PlanUsageWindow window_;
  std::shared_ptr<AsyncClock> clock_;
  QLabel* name_;
  QLabel* percent_;
  QProgressBar* bar_;
  QLabel* detail_;
  QString value_;
};

}  // namespace talvo::kit
