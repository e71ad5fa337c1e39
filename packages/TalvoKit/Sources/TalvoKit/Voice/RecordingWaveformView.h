#pragma once
// The recording level meter: a row of rounded bars that scrolls from right to
// left, or a still row that only changes height when motion is reduced.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QRectF>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include "TalvoKit/Voice/RecordingLevels.h"

class QPainter;

namespace talvo::kit {

/// One bar of a meter frame; `current` bars are drawn in full colour, the
/// others (earlier takes and empty positions) fainter.
struct WaveformBar {
  QRectF rect;
  bool current = false;
  bool operator==(const WaveformBar&) const = default;
};

class RecordingWaveformView : public QWidget {
  Q_OBJECT

 public:
  /// A maximum frame rate caps how often frames are drawn; `live` means the
  /// history is being fed now (the animation pauses otherwise).
  RecordingWaveformView(std::shared_ptr<RecordingLevels> levels, QColor color, double barWidth, double gap,
                        std::optional<double> maxFrameRate, bool live, double earlierSegmentOpacity,
                        QWidget* parent = nullptr);

  void setLive(bool live);
  bool isLive() const { return live_; }
  /// The desktop's reduce-motion setting: draw the still row.
  void setReduceMotion(bool reduce);
  /// The display is dimmed: a live meter ticks once a second.
  void setDimmed(bool dimmed);
  /// Wall time in seconds since 1 January 2001; tests fix it.
  void setTimeSource(std::function<double()> now);
  /// How often the meter redraws now, or none while paused.
  std::optional<std::chrono::milliseconds> tickInterval() const;

  /// The scrolling bars of a frame at wall time `t`: the live bar at the right
  /// edge, stored bars to its left, placeholder dots for empty positions.
  /// Empty when the bar pitch is not positive and finite or the size is unusable.
  static std::vector<WaveformBar> scrollingBars(RecordingLevels& levels, double t, QSizeF size, double barWidth,
                                                double gap);
  /// The still row for an envelope level, centred.
  static std::vector<WaveformBar> stillBars(float level, QSizeF size, double barWidth, double gap);

  /// Draws one frame at wall time `t` into `size`.
  void paintFrame(QPainter& painter, QSizeF size, double t) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void restartTimeline();

  std::shared_ptr<RecordingLevels> levels_;
  QColor color_;
  double barWidth_;
  double gap_;
  std::optional<double> frameInterval_;
  bool live_;
  double earlierSegmentOpacity_;
  bool reduceMotion_ = false;
  bool dimmed_ = false;
  std::function<double()> now_;
  QTimer ticker_;
};

}  // namespace talvo::kit
