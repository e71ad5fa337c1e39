/*
 * Draws the level history as rounded bars and decides how often to redraw. A timer only requests
 * repaints; each paint reads the time source, advances the shared levels to that moment and lays
 * out either scrolling or still bars. Changes to the live, reduced-motion or dimmed state restart
 * the timer, because its interval depends on all three. The layout functions are static and work
 * from their arguments alone.
 */
#include "TalvoKit/Voice/RecordingWaveformView.h"

#include <chrono>
#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "TalvoPlatform/Time.h"

namespace talvo::kit {

namespace {

// Beyond this many positions a frame is not drawn: the size is not a real one.
constexpr double kMaxPositions = 100000;

// Pushes into the levels must use the same clock and epoch, since the meter subtracts push time
// from paint time.
double wallNow() { return platform::secondsSinceReferenceDate(std::chrono::system_clock::now()); }

/// The number of bar positions for a width, or none when it is not usable.
std::optional<long long> positions(double width, double pitch) {
  // The negated comparison rejects a NaN pitch along with zero and negative ones.
  if (!(pitch > 0) || !std::isfinite(pitch)) return std::nullopt;
  const double count = std::floor(width / pitch);
  if (!std::isfinite(count) || std::abs(count) > kMaxPositions) return std::nullopt;
  return static_cast<long long>(count);
}

}  // namespace

RecordingWaveformView::RecordingWaveformView(std::shared_ptr<RecordingLevels> levels, QColor color, double barWidth,
                                             double gap, std::optional<double> maxFrameRate, bool live,
                                             double earlierSegmentOpacity, QWidget* parent)
    : QWidget(parent),
      levels_(std::move(levels)),
      color_(color),
      barWidth_(barWidth),
      gap_(gap),
      frameInterval_(maxFrameRate && *maxFrameRate > 0 ? std::optional<double>(1.0 / *maxFrameRate) : std::nullopt),
      live_(live),
      earlierSegmentOpacity_(earlierSegmentOpacity),
      now_(wallNow) {
  setAccessibleName(QStringLiteral("Live recording level"));
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  ticker_.setTimerType(Qt::PreciseTimer);
  // The empty qOverload picks the `update()` without arguments among QWidget's overloads.
  connect(&ticker_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  restartTimeline();
}

void RecordingWaveformView::setLive(bool live) {
  if (live_ == live) return;
  live_ = live;
  restartTimeline();
  // When the meter pauses, the timer is already stopped, so this request is what paints the new
  // state.
  update();
}

void RecordingWaveformView::setReduceMotion(bool reduce) {
  if (reduceMotion_ == reduce) return;
  reduceMotion_ = reduce;
  restartTimeline();
  update();
}

void RecordingWaveformView::setDimmed(bool dimmed) {
  if (dimmed_ == dimmed) return;
  dimmed_ = dimmed;
  restartTimeline();
  update();
}

void RecordingWaveformView::setTimeSource(std::function<double()> now) {
  // Calling an empty std::function throws, so an empty argument restores the wall clock.
  now_ = now ? std::move(now) : std::function<double()>(wallNow);
  update();
}

std::optional<std::chrono::milliseconds> RecordingWaveformView::tickInterval() const {
  using std::chrono::milliseconds;
  // Tested before reduced motion and the frame cap, so dimming overrides both while the meter is
  // live.
  if (dimmed_ && live_) return milliseconds(1000);
  if (!live_) return std::nullopt;
  if (reduceMotion_) return milliseconds(100);
  // A cap of 30 frames gives 33 ms. The minimum of 1 matters because a zero interval makes QTimer
  // fire on every pass of the event loop.
  if (frameInterval_) return milliseconds(std::max<long long>(1, std::llround(*frameInterval_ * 1000)));
  // Once per display frame.
  const QScreen* display = screen();
  const double rate = display != nullptr && display->refreshRate() > 0 ? display->refreshRate() : 60.0;
  return milliseconds(std::max<long long>(1, std::llround(1000.0 / rate)));
}

void RecordingWaveformView::restartTimeline() {
  ticker_.stop();
  if (auto interval = tickInterval()) ticker_.start(*interval);
}

std::vector<WaveformBar> RecordingWaveformView::scrollingBars(RecordingLevels& levels, double t, QSizeF size,
                                                              double barWidth, double gap) {
  const double pitch = barWidth + gap;
  const auto fit = positions(size.width(), pitch);
  if (!fit) return {};
  // A width of 100 with pitch 3 fits 33 positions; the two extra bars fill the left edge, where
  // bars are partly cut off as the row slides.
  const long long limit = *fit + 2;
  const double w = size.width();
  const double h = size.height();
  // The visitor runs under the lock the audio thread takes on every push:
  // nothing may allocate in it.
  std::vector<WaveformBar> bars;
  // visitBars calls back at most `limit` times, so push_back stays within this reservation.
  bars.reserve(static_cast<std::size_t>(limit));
  double lastPhase = 0;
  long long visits = 0;
  levels.visitBars(t, static_cast<int>(limit), [&](int k, double phase, float v, bool current) {
    // A silent bar is as high as it is wide, so the rounded corners make it a dot.
    const double height = std::max(barWidth, h * static_cast<double>(v));
    // With width 100, bar width 2, pitch 3 and phase 0.5, bar 1 sits at 98 − 4.5 = 93.5. When a
    // slot ends, the phase drops by one and the index grows by one, so the bar does not jump.
    const double x = w - barWidth - (phase + k) * pitch;
    bars.push_back({QRectF(x, (h - height) / 2, barWidth, height), current});
    lastPhase = phase;
    visits += 1;
  });
  // Placeholders use the phase of the visited bars, so they scroll on the same grid.
  for (long long k = visits; k < limit; ++k) {
    const double x = w - barWidth - (lastPhase + static_cast<double>(k)) * pitch;
    bars.push_back({QRectF(x, (h - barWidth) / 2, barWidth, barWidth), false});
  }
  return bars;
}

std::vector<WaveformBar> RecordingWaveformView::stillBars(float level, QSizeF size, double barWidth, double gap) {
  const double pitch = barWidth + gap;
  // A row of n bars has only n − 1 gaps, hence the extra gap in the width. For width 100, bar 2
  // and gap 1, 101 / 3 gives 33 bars and `x0` is 1, leaving 1 free on each side.
  const auto fit = positions(size.width() + gap, pitch);
  if (!fit) return {};
  const long long n = std::max<long long>(1, *fit);
  const double w = size.width();
  const double h = size.height();
  const double x0 = (gap + (w - pitch * static_cast<double>(n))) / 2;
  std::vector<WaveformBar> bars;
  bars.reserve(static_cast<std::size_t>(n));
  for (long long i = 0; i < n; ++i) {
    // Each index has a fixed factor between 0.45 and 1, so the outline stays put and only its
    // height follows the level.
    const auto shape = static_cast<float>(std::abs(std::sin(1.7 * static_cast<double>(i) + 0.4)) * 0.55 + 0.45);
    const double height = std::max(barWidth, h * static_cast<double>(level * shape));
    bars.push_back({QRectF(x0 + pitch * static_cast<double>(i), (h - height) / 2, barWidth, height), true});
  }
  return bars;
}

void RecordingWaveformView::paintFrame(QPainter& painter, QSizeF size, double t) const {
  if (!levels_) return;
  // Either branch advances the shared history, even though this method is const.
  const std::vector<WaveformBar> bars = reduceMotion_ ? stillBars(levels_->level(t), size, barWidth_, gap_)
                                                      : scrollingBars(*levels_, t, size, barWidth_, gap_);
  QPainterPath earlier;
  QPainterPath current;
  const double radius = barWidth_ / 2;
  for (const WaveformBar& bar : bars) (bar.current ? current : earlier).addRoundedRect(bar.rect, radius, radius);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  // With the default odd-even rule, overlapping bars would leave holes where they cross.
  earlier.setFillRule(Qt::WindingFill);
  current.setFillRule(Qt::WindingFill);
  QColor faint = color_;
  // Scales the colour's own alpha instead of replacing it: 0.5 at opacity 0.4 gives 0.2.
  faint.setAlphaF(static_cast<float>(color_.alphaF() * std::clamp(earlierSegmentOpacity_, 0.0, 1.0)));
  painter.fillPath(earlier, faint);
  painter.fillPath(current, color_);
  painter.restore();
}

void RecordingWaveformView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Time is read here and not at the tick, so a late or merged repaint still shows the right
  // position.
  paintFrame(painter, QSizeF(size()), now_());
}

}  // namespace talvo::kit
