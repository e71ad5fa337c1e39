/*
 * Checks the level history behind the recording meter and the view that draws it. Pushed levels
 * set a target that an envelope follows in meter time; each full 0.1 s slot is committed as a bar
 * holding its peak, and the unfinished slot is the live bar. The view turns those bars into
 * rectangles, either scrolling or as a still row. Wall times are passed in, so the expected
 * numbers can be worked out by hand and no test has to wait.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "TalvoKit/Voice/RecordingLevels.h"
#include "TalvoKit/Voice/RecordingWaveformView.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand, so the signature has to match the one in the sanitizer runtime.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace talvo::kit {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Per thread, so allocations made by other threads during a measurement are not counted.
thread_local bool countingAllocations = false;
thread_local int allocations = 0;

bool installAllocationHook() {
  // The static local registers the hooks once however often this is called; a zero result means
  // that registration failed.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(
      [](const volatile void*, std::size_t) {
        if (countingAllocations) ++allocations;
      },
      [](const volatile void*) {});
  return installed != 0;
}

/// The number of allocations `work` makes on this thread.
template <class Work>
int allocationsOf(Work&& work) {
  // -1 cannot be a real count, so a caller can tell a missing hook from work that allocated
  // nothing.
  if (!installAllocationHook()) return -1;
  allocations = 0;
  // Switched on only around the work, which keeps the test's own allocations out of the count.
  countingAllocations = true;
  work();
  countingAllocations = false;
  return allocations;
}
#endif

// One call of the visitor. Index 0 is the live bar and higher indexes are older; phase is how far
// the live slot has run, from 0 to 1.
struct Visit {
  int index;
  double phase;
  float level;
  bool current;
};

// Copies the visited bars out so they can be checked after the visit. The default limit exceeds
// the 257 bars that the largest history here can show.
std::vector<Visit> visits(RecordingLevels& levels, double wall, int limit = 1000) {
  std::vector<Visit> seen;
  levels.visitBars(wall, limit, [&](int i, double phase, float level, bool current) {
    seen.push_back({i, phase, level, current});
  });
  return seen;
}

/// The app's microphone history.
RecordingLevels appLevels(std::size_t capacity = 256) { return RecordingLevels(0.1, 0.03, 0.18, 0.4, capacity); }

// A start far from zero, so that results must come from differences between wall times, not from
// the times themselves.
constexpr double w = 1000.0;

TEST(RecordingLevels, EmptyHistoryShowsOnlyTheLiveBar) {
  auto levels = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  for (double wall : {0.0, w, 1e9}) {
    EXPECT_EQ(levels->level(wall), 0.0f);
    const auto seen = visits(*levels, wall);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].index, 0);
    EXPECT_EQ(seen[0].phase, 0.0);
    EXPECT_EQ(seen[0].level, 0.0f);
    EXPECT_TRUE(seen[0].current);
  }
  // The first push only sets the target: meter time stays put.
  levels->push(1.0f, 0, w);
  EXPECT_EQ(visits(*levels, w).size(), 1u);
  EXPECT_EQ(levels->level(w), 0.0f);
}

// The level rises with a time constant of 0.03 s and falls with 0.18 s. After the first 0.1 s it
// is 1 - exp(-0.1/0.03) = 0.9643, the oldest bar. The target drops to 0 at 0.25 s, when the level
// is 0.9998, so the third slot keeps that peak. By 0.3 s the level is 0.9998 * exp(-0.05/0.18) =
// 0.7573, the newest bar.
TEST(RecordingLevels, SampleSequenceCommitsTheExpectedBars) {
  auto levels = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  levels->push(1.0f, 0, w);
  levels->push(1.0f, 0, w + 0.15);
  levels->push(0.0f, 0, w + 0.25);
  levels->push(0.0f, 0, w + 0.45);

  const auto seen = visits(*levels, w + 0.45);
  ASSERT_EQ(seen.size(), 5u);
  const float newestFirst[] = {0.7573f, 0.9998f, 0.9987f, 0.9643f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[static_cast<std::size_t>(i + 1)].index, i + 1);
    EXPECT_NEAR(seen[static_cast<std::size_t>(i + 1)].level, newestFirst[i], 1e-4) << i;
  }
  EXPECT_NEAR(seen[0].level, 0.4345f, 1e-4);  // slot peak: the envelope at the slot's start
  EXPECT_NEAR(seen[0].phase, 0.5, 1e-9);
  // The current level is lower than the live bar's peak: 0.2 s of release gives 0.9998 *
  // exp(-0.2/0.18) = 0.3291.
  EXPECT_NEAR(levels->level(w + 0.45), 0.3291f, 1e-4);
}

TEST(RecordingLevels, MeterTimeStopsAfterTheMaximumGap) {
  auto levels = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  levels->push(0.8f, 0, w);
  // Five seconds of wall time move the meter by the maximum gap of 0.4 s only, so a stall does not
  // fill the history.
  levels->push(0.8f, 0, w + 5);
  auto seen = visits(*levels, w + 5);
  EXPECT_EQ(seen.size(), 5u);  // four bars at 0.1, 0.2, 0.3 and 0.4 s
  EXPECT_NEAR(seen[0].phase, 0.0, 1e-9);

  // Coasting, then frozen: a read long after equals a read at exactly maxGap.
  auto other = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  for (auto* history : {levels.get(), other.get()}) history->reset();
  levels->push(0.6f, 0, w);
  levels->push(0.6f, 0, w + 0.05);
  other->push(0.6f, 0, w);
  other->push(0.6f, 0, w + 0.05);
  // The last push was at meter time 0.05 s, so this read stops at 0.05 + 0.4 = 0.45 s, just where
  // the other history is read.
  const float late = levels->level(w + 30);
  const float atGap = other->level(w + 0.45);
  EXPECT_EQ(late, atGap);
  EXPECT_EQ(visits(*levels, w + 60).size(), visits(*other, w + 0.45).size());
}

TEST(RecordingLevels, PushedLevelsAreClamped) {
  auto reached = [](float pushed) {
    RecordingLevels levels(0.1, 0.03, 0.18, 0.4, 8);
    levels.push(pushed, 0, w);
    levels.push(pushed, 0, w + 0.4);
    return levels.level(w + 0.4);
  };
  EXPECT_EQ(reached(1.5f), reached(1.0f));
  EXPECT_GT(reached(1.0f), 0.99f);
  // Infinity counts as silence, not as full level, although the finite 1.5 is clamped to 1.
  for (float zero : {-0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(reached(zero), 0.0f) << zero;
  }
}

TEST(RecordingLevels, VisitLimitsAndRing) {
  auto levels = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  // Commits about 300 slots into a ring of 256, so the oldest bars are overwritten.
  for (int i = 0; i <= 300; ++i) levels->push(0.5f, 0, w + 0.1 * i);
  // The limit includes the live bar: 0 visits nothing and 1 visits the live bar alone.
  EXPECT_EQ(visits(*levels, w + 30, 0).size(), 0u);
  EXPECT_EQ(visits(*levels, w + 30, 1).size(), 1u);
  const auto all = visits(*levels, w + 30, 1000);
  ASSERT_EQ(all.size(), 257u);  // the live bar and the newest 256
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].index, static_cast<int>(i));

  auto few = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  few->push(0.5f, 0, w);
  few->push(0.5f, 0, w + 0.25);
  EXPECT_EQ(visits(*few, w + 0.25, 10).size(), 3u);
}

TEST(RecordingLevels, CapacityZeroRecordsNothing) {
  auto levels = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 0);
  levels->push(1.0f, 0, w);
  // Three slots end here, but with no room for them only the live bar remains, still fed by the
  // envelope.
  levels->push(1.0f, 0, w + 0.35);
  const auto seen = visits(*levels, w + 0.35);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0].level, 0.9f);
  // The current segment is 0, so dropping it clears the envelope as well.
  levels->dropSegments(0);
  EXPECT_EQ(levels->level(w + 0.35), 0.0f);
}

TEST(RecordingLevels, DropSegments) {
  auto tagged = [](std::vector<int> segments) {
    // Each push commits one bar tagged with the previous push's segment.
    auto levels = std::make_unique<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
    levels->push(0.5f, segments[0], w);
    for (std::size_t i = 1; i <= segments.size(); ++i) {
      // A hair past each slot boundary, whatever the rounding of the wall times.
      levels->push(0.5f, i < segments.size() ? segments[i] : segments.back(), w + 0.1001 * static_cast<double>(i));
    }
    return levels;
  };
  // Commits bars tagged 0, 1, 2 and 2, plus the live bar in segment 2. Dropping segment 2 leaves
  // the live bar and the bars of segments 1 and 0.
  auto levels = tagged({0, 1, 2, 2});
  ASSERT_EQ(visits(*levels, w + 0.1001 * 4).size(), 5u);
  levels->dropSegments(2);
  auto left = visits(*levels, w + 0.1001 * 4);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].level, 0.0f);  // the current take's envelope is cleared
  EXPECT_FALSE(left[1].current);   // segment 1 is an earlier take

  // Here the bar of segment 2 lies behind a newer bar of segment 1. Dropping works back from the
  // newest bar and stops at the lower segment, so nothing is removed and the live envelope stays.
  auto older = tagged({2, 1});
  const auto before = visits(*older, w + 0.1001 * 2);
  ASSERT_EQ(before.size(), 3u);
  older->dropSegments(2);
  const auto after = visits(*older, w + 0.1001 * 2);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].level, before[0].level);
}

TEST(RecordingLevels, Normalisation) {
  EXPECT_EQ(RecordingLevels::normalized(0.0f), 0.0f);
  EXPECT_EQ(RecordingLevels::normalized(1.0f), 1.0f);
  // An amplitude of 0.0562 is about -25 dB, and it lands half-way up the scale.
  EXPECT_NEAR(RecordingLevels::normalized(0.0562f), 0.5f, 1e-3);
  EXPECT_EQ(RecordingLevels::normalized(std::numeric_limits<float>::quiet_NaN()), 1.0f);
  EXPECT_EQ(RecordingLevels::normalizedPeakDecibels(-48.0f), 0.0f);
  EXPECT_EQ(RecordingLevels::normalizedPeakDecibels(-10.0f), 1.0f);
  // -29 lies midway between -48 and -10, yet the result is above 0.5: the curve lifts middle
  // levels, and 0.5 to the power 0.8 is 0.574.
  EXPECT_NEAR(RecordingLevels::normalizedPeakDecibels(-29.0f), 0.574f, 1e-3);
  EXPECT_EQ(RecordingLevels::normalizedPeakDecibels(-std::numeric_limits<float>::infinity()), 0.0f);
}

// --- The meter ---------------------------------------------------------------

TEST(RecordingWaveformView, ScrollingLayoutOfAnEmptyHistory) {
  auto levels = appLevels();
  // The pitch is 3 + 2.5 = 5.5, so 100 / 5.5 = 18.2 pitches fit. The layout gives 20 positions,
  // the last at x = 97 - 19 * 5.5 = -7.5, so the row runs past the left edge. An empty bar is a
  // dot as high as it is wide, centred at (20 - 3) / 2 = 8.5.
  const auto bars = RecordingWaveformView::scrollingBars(levels, w, QSizeF(100, 20), 3, 2.5);
  ASSERT_EQ(bars.size(), 20u);
  EXPECT_TRUE(bars[0].current);
  EXPECT_EQ(bars[0].rect, QRectF(97, 8.5, 3, 3));
  for (std::size_t k = 1; k < bars.size(); ++k) {
    EXPECT_FALSE(bars[k].current) << k;
    EXPECT_EQ(bars[k].rect, QRectF(97 - 5.5 * static_cast<double>(k), 8.5, 3, 3)) << k;
  }
}

TEST(RecordingWaveformView, ScrollingBarsFollowLevelAndPhase) {
  auto levels = appLevels();
  levels.push(1.0f, 0, w);
  levels.push(1.0f, 0, w + 0.15);
  const auto bars = RecordingWaveformView::scrollingBars(levels, w + 0.15, QSizeF(100, 20), 3, 2.5);
  ASSERT_EQ(bars.size(), 20u);
  // Half-way through the live slot, everything sits half a pitch further left.
  EXPECT_NEAR(bars[0].rect.x(), 97 - 0.5 * 5.5, 1e-9);
  EXPECT_NEAR(bars[1].rect.height(), 20 * 0.9643, 1e-3);
  EXPECT_TRUE(bars[1].current);
  EXPECT_EQ(bars[2].rect.height(), 3);  // placeholder
}

TEST(RecordingWaveformView, ScrollingLayoutAllocatesOnlyBeforeVisiting) {
#if defined(__SANITIZE_ADDRESS__)
  // The bars are visited under the lock the audio thread takes on every push:
  // the one allocation allowed is the result's, made before visiting.
  auto levels = appLevels();
  for (int i = 0; i < 40; ++i) levels.push(0.5f, 0, w + 0.1 * i);
  // Starts without storage, so the single allowed allocation has to be the one for the 56 results.
  std::vector<WaveformBar> bars;
  const int count = allocationsOf([&] { bars = RecordingWaveformView::scrollingBars(levels, w + 4, QSizeF(300, 20), 3, 2.5); });
  ASSERT_NE(count, -1) << "no allocation hook";
  EXPECT_EQ(bars.size(), 56u);
  EXPECT_EQ(count, 1);
#else
  GTEST_SKIP() << "counts allocations through the address sanitizer";
#endif
}

TEST(RecordingWaveformView, StillRowIsCentred) {
  // Only whole bars are used: 18 of them with 17 gaps take 18 * 3 + 17 * 2.5 = 96.5, which leaves
  // 1.75 on either side.
  const auto bars = RecordingWaveformView::stillBars(0.0f, QSizeF(100, 20), 3, 2.5);
  ASSERT_EQ(bars.size(), 18u);
  EXPECT_DOUBLE_EQ(bars[0].rect.x(), 1.75);
  EXPECT_DOUBLE_EQ(bars[17].rect.right(), 100 - 1.75);
  const auto loud = RecordingWaveformView::stillBars(1.0f, QSizeF(100, 20), 3, 2.5);
  EXPECT_NEAR(loud[0].rect.height(), 20 * (std::abs(std::sin(0.4)) * 0.55 + 0.45), 1e-5);
}

TEST(RecordingWaveformView, UnusablePitchOrSizeDrawsNothing) {
  auto levels = appLevels();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double width, barWidth, gap;
  };
  // Covers a pitch of 0, a negative pitch (2 - 3 = -1), a NaN pitch, a finite width that would
  // need a huge number of bars, and an infinite width. Both layouts must return before they size a
  // list from such values.
  for (const Case& c : {Case{100, 0, 0}, Case{100, 2, -3}, Case{100, nan, 1}, Case{1e300, 3, 2.5},
                        Case{std::numeric_limits<double>::infinity(), 3, 2.5}}) {
    EXPECT_TRUE(RecordingWaveformView::scrollingBars(levels, w, QSizeF(c.width, 20), c.barWidth, c.gap).empty());
    EXPECT_TRUE(RecordingWaveformView::stillBars(0.5f, QSizeF(c.width, 20), c.barWidth, c.gap).empty());
  }
}

// Passing DrawChildren alone leaves out the window background, so pixels the view does not paint
// stay transparent and alpha can be compared.
QImage rendered(RecordingWaveformView& view) {
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

TEST(RecordingWaveformView, DrawsLiveBarInFullColourAndPlaceholdersFaint) {
  auto levels = std::make_shared<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  RecordingWaveformView view(levels, QColor(239, 52, 57), 3, 2.5, std::nullopt, true, 0.45);
  view.resize(100, 20);
  // A fixed clock at the history's start keeps the phase at 0, so the pixel positions below hold.
  view.setTimeSource([] { return w; });
  const QImage image = rendered(view);
  const QColor live = image.pixelColor(98, 9);
  EXPECT_EQ(live.alpha(), 255);
  EXPECT_EQ(live.red(), 239);
  const QColor dot = image.pixelColor(92, 9);  // second position's centre
  EXPECT_NEAR(dot.alpha(), 0.45 * 255, 3);
  EXPECT_EQ(image.pixelColor(95, 9).alpha(), 0);  // the gap between them

  view.setReduceMotion(true);
  const QImage still = rendered(view);
  int runs = 0;
  for (int x = 0, inside = 0; x < 100; ++x) {
    // The threshold lies above the placeholder alpha of about 115, so only bars drawn stronger
    // than a placeholder count. Each change from unlit to lit starts a new bar.
    const bool lit = still.pixelColor(x, 9).alpha() > 128;
    if (lit && !inside) ++runs;
    inside = lit;
  }
  EXPECT_EQ(runs, 18);
}

TEST(RecordingWaveformView, Timeline) {
  using std::chrono::milliseconds;
  auto levels = std::make_shared<RecordingLevels>(0.1, 0.03, 0.18, 0.4, 256);
  RecordingWaveformView view(levels, Qt::red, 3, 2.5, 10.0, true, 0.45);
  // 10 updates a second give 100 ms. Dimming slows this to one second, and a view that is not live
  // has no interval even while dimmed.
  EXPECT_EQ(view.tickInterval(), milliseconds(100));
  view.setDimmed(true);
  EXPECT_EQ(view.tickInterval(), milliseconds(1000));
  view.setLive(false);
  EXPECT_EQ(view.tickInterval(), std::nullopt);
  view.setDimmed(false);
  view.setLive(true);
  view.setReduceMotion(true);
  // Reduced motion changes the drawing but keeps the interval, since the still row also follows
  // the level.
  EXPECT_EQ(view.tickInterval(), milliseconds(100));
  EXPECT_EQ(view.accessibleName(), QStringLiteral("Live recording level"));
}

}  // namespace
}  // namespace talvo::kit
