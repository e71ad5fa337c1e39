#pragma once
// A thin determinate bar: a rounded track in the text colour at low opacity
// and the used part in a tint. Drawn from the current palette, so the track
// stays visible in dark mode.
#include <QColor>
#include <QProgressBar>

namespace talvo::kit {

class UsageBar : public QProgressBar {
  Q_OBJECT

 public:
  static constexpr int barHeight = 6;

  /// `maximum`: the value of a full bar. An invalid `tint` follows the
  /// palette's accent (highlight) colour.
  explicit UsageBar(int maximum, QColor tint = QColor(), QWidget* parent = nullptr);

  /// Sets the bar, pinned to its range (QProgressBar ignores values outside it).
  void setPinnedValue(long long value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor tint_;
};

}  // namespace talvo::kit
