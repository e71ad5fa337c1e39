#pragma once
// The level history of a recording: the microphone pushes one level per
// captured buffer from its audio thread; the meter reads it while drawing.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace talvo::kit {

/// Smooths pushed levels with an attack/release envelope and keeps one bar
/// per slot of meter time in a fixed ring. Meter time follows the wall clock,
/// but never moves more than `maxGap` past the last push, so the meter stops
/// when pushes stop. Every member takes the lock (not recursive) for its
/// whole run; nothing allocates after construction.
class RecordingLevels {
 public:
  /// Times in seconds; `capacity` bars (0 keeps none).
  RecordingLevels(double barInterval, double attack, double release, double maxGap, std::size_t capacity);
  RecordingLevels(const RecordingLevels&) = delete;
  RecordingLevels& operator=(const RecordingLevels&) = delete;

  double barInterval() const { return barInterval_; }

  /// One level (0 to 1; NaN and infinity count as 0) of `segment` at wall time `wall`.
  void push(float level, int segment, double wall);
  /// The envelope after advancing to `wall`.
  float level(double wall);

  /// Advances to `wall`, then visits the live bar and up to `limit` − 1 stored
  /// bars, newest first, with (index, phase of the live slot, level, whether
  /// the bar belongs to the latest push's segment). The visitor runs under the
  /// lock: it must be quick and must not call back into this history.
  template <class Visitor>
  void visitBars(double wall, int limit, Visitor&& visit) {
    std::lock_guard guard(lock_);
    advance(meterTime(wall));
    if (limit < 1) return;
    const double phase = elapsed_ / barInterval_ - static_cast<double>(slot_);
    visit(0, phase, static_cast<float>(slotPeak_), true);
    const std::size_t stored = std::min(static_cast<std::size_t>(limit - 1), count_);
    for (std::size_t i = 0; i < stored; ++i) {
      const std::size_t index = (head_ + capacity() - 1 - i) % capacity();
      visit(static_cast<int>(i + 1), phase, levels_[index], segments_[index] == segment_);
    }
  }

  /// Removes the newest bars whose segment is `segment` or later.
  void dropSegments(int segment);
  void reset();

  /// −45 dBFS → 0 up to −5 dBFS → 1, linear in decibels.
  static float normalized(float rms);
  /// −48 dB → 0 up to −10 dB → 1, then raised to the power 0.8.
  static float normalizedPeakDecibels(float decibels);

 private:
  std::size_t capacity() const { return levels_.size(); }
  double meterTime(double wall) const;
  void advance(double to);
  void commit(float value);

  const double barInterval_;
  const double attack_;
  const double release_;
  const double maxGap_;

  std::mutex lock_;
  std::vector<float> levels_;
  std::vector<int> segments_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  double elapsed_ = 0;
  double pushElapsed_ = 0;
  std::optional<double> pushWall_;
  double envelope_ = 0;
  double target_ = 0;
  double slotPeak_ = 0;
  long long slot_ = 0;
  int segment_ = 0;
};

}  // namespace talvo::kit
