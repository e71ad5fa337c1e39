/*
 * Turns irregular level pushes into evenly spaced bars. Pushes and reads both convert wall time to
 * meter time and advance the envelope to it, storing a bar at each slot boundary crossed, so the
 * history moves only when someone calls in. The private helpers expect the caller to hold the
 * lock.
 */
#include "TalvoKit/Voice/RecordingLevels.h"

#include <cmath>

namespace talvo::kit {

RecordingLevels::RecordingLevels(double barInterval, double attack, double release, double maxGap,
                                 std::size_t capacity)
    : barInterval_(barInterval),
      attack_(attack),
      release_(release),
      maxGap_(maxGap),
      levels_(capacity, 0.0f),
      segments_(capacity, 0) {}

// With the last push at wall 10, meter time 2 and `maxGap_` 0.25, a read at wall 13 gives 2.25.
// The outer max keeps time from running backwards when the wall clock does.
double RecordingLevels::meterTime(double wall) const {
  if (!pushWall_) return elapsed_;
  return std::max(elapsed_, pushElapsed_ + std::min(maxGap_, std::max(wall - *pushWall_, 0.0)));
}

void RecordingLevels::advance(double to) {
  // Written as a negation so that NaN also returns here.
  if (!(to > elapsed_)) return;
  // Without a positive slot length no slot ever ends.
  const bool slots = barInterval_ > 0 && std::isfinite(barInterval_);
  for (;;) {
    const double tau = envelope_ < target_ ? attack_ : release_;
    // Multiplying the slot number, rather than adding up intervals, keeps rounding errors from
    // accumulating. With 0.1 s slots, going from 0.05 to 0.25 stores bars at 0.1 and 0.2, then
    // moves the live slot to 0.25.
    const double boundary = barInterval_ * static_cast<double>(slot_ + 1);
    if (slots && to >= boundary) {
      const double e = target_ + (envelope_ - target_) * std::exp(-std::max(boundary - elapsed_, 0.0) / tau);
      // The envelope moves in one direction between pushes, so comparing its end value with the
      // peak so far finds the slot's maximum.
      commit(static_cast<float>(std::max(slotPeak_, e)));
      envelope_ = e;
      elapsed_ = boundary;
      slotPeak_ = e;  // the next slot starts from the envelope at its start
      slot_ += 1;
      continue;
    }
    const double e = target_ + (envelope_ - target_) * std::exp(-std::max(to - elapsed_, 0.0) / tau);
    envelope_ = e;
    elapsed_ = to;
    slotPeak_ = std::max(slotPeak_, e);
    return;
  }
}

void RecordingLevels::commit(float value) {
  if (capacity() == 0) return;
  levels_[head_] = value;
  segments_[head_] = segment_;
  // `head_` is the next place to write; once the ring is full, that is the oldest bar.
  head_ = (head_ + 1) % capacity();
  count_ = std::min(count_ + 1, capacity());
}

void RecordingLevels::push(float level, int segment, double wall) {
  std::lock_guard guard(lock_);
  const double t = meterTime(wall);
  // Bars completed up to now still belong to the previous push's segment.
  advance(t);
  pushElapsed_ = t;
  pushWall_ = wall;
  target_ = std::isfinite(level) ? std::clamp(static_cast<double>(level), 0.0, 1.0) : 0.0;
  segment_ = segment;
}

float RecordingLevels::level(double wall) {
  std::lock_guard guard(lock_);
  advance(meterTime(wall));
  return static_cast<float>(envelope_);
}

void RecordingLevels::dropSegments(int segment) {
  std::lock_guard guard(lock_);
  // Stops at the first earlier segment, so it relies on segment numbers not decreasing over time:
  // 1, 1, 2, 2 with `segment` 2 keeps the first two bars.
  while (count_ > 0) {
    const std::size_t newest = (head_ + capacity() - 1) % capacity();
    if (segments_[newest] < segment) break;
    head_ = newest;
    count_ -= 1;
  }
  if (segment_ >= segment) {
    envelope_ = 0;
    target_ = 0;
    slotPeak_ = 0;
  }
}

void RecordingLevels::reset() {
  std::lock_guard guard(lock_);
  head_ = 0;
  count_ = 0;
  elapsed_ = 0;
  pushElapsed_ = 0;
  envelope_ = 0;
  target_ = 0;
  slotPeak_ = 0;
  slot_ = 0;
  segment_ = 0;
  pushWall_.reset();
}

float RecordingLevels::normalized(float rms) {
  // The floor avoids the logarithm of zero. An rms of 0.1 is −20 dB, giving 25 / 40 = 0.625.
  float v = (20.0f * std::log10(std::max(rms, 0.0000001f)) + 45.0f) / 40.0f;
  v = std::isnan(v) ? 1.0f : std::min(v, 1.0f);
  return std::max(v, 0.0f);
}

float RecordingLevels::normalizedPeakDecibels(float decibels) {
  if (!std::isfinite(decibels)) return 0.0f;
  // −29 dB gives 19 / 38 = 0.5, which the power lifts to about 0.57.
  const float v = std::clamp((decibels + 48.0f) / 38.0f, 0.0f, 1.0f);
  return std::pow(v, 0.8f);
}

}  // namespace talvo::kit
