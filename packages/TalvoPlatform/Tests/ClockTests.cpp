/*
 * Tests two clocks with the same sleeping interface: a manual one, where sleeping just moves the
 * time forward, and the system one, which really waits. Both report a wall time and a monotonic
 * time, and a sleep returns true when it completes and false when a stop token ends it. The system
 * clock tests use real time, so their upper bounds are generous.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TalvoPlatform/Clock.h"

namespace talvo::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepingAdvancesBothClocksAtOnce) {
  ManualClock clock(fromSecondsSinceReferenceDate(1000.0));
  const MonotonicPoint startMonotonic = clock.monotonicNow();
  const auto startReal = std::chrono::steady_clock::now();

  EXPECT_TRUE(clock.sleepFor(600s));
  EXPECT_EQ(clock.now(), fromSecondsSinceReferenceDate(1600.0));
  EXPECT_EQ(clock.monotonicNow() - startMonotonic, 600s);
  // Real time must hardly move: a sleep that truly waited would take 600 s and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - startReal, 5s);

  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), fromSecondsSinceReferenceDate(1601.5));
  EXPECT_EQ(clock.monotonicNow() - startMonotonic, 601500ms);
}

TEST(ManualClockTest, NegativeDurationsDoNothing) {
  ManualClock clock;
  const TimePoint start = clock.now();
  const MonotonicPoint startMonotonic = clock.monotonicNow();
  EXPECT_TRUE(clock.sleepFor(-5s));
  clock.advance(-5s);
  // A deadline already in the past counts as reached, so the sleep returns true without moving
  // time backwards.
  EXPECT_TRUE(clock.sleepUntil(startMonotonic - 1s));
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(clock.monotonicNow(), startMonotonic);
}

TEST(ManualClockTest, SleepUntilReachesTheDeadline) {
  ManualClock clock;
  const MonotonicPoint deadline = clock.monotonicNow() + 180s;
  EXPECT_TRUE(clock.sleepUntil(deadline));
  EXPECT_EQ(clock.monotonicNow(), deadline);
}

TEST(ManualClockTest, StoppedSleepReturnsFalseWithoutTimePassing) {
  ManualClock clock;
  std::stop_source source;
  // The stop is requested before the sleep begins, so the full 60 s must be skipped, not just cut
  // short.
  source.request_stop();
  const MonotonicPoint start = clock.monotonicNow();
  EXPECT_FALSE(clock.sleepFor(60s, source.get_token()));
  EXPECT_EQ(clock.monotonicNow(), start);
}

TEST(ManualClockTest, SetMovesOnlyTheWallClock) {
  ManualClock clock;
  const MonotonicPoint start = clock.monotonicNow();
  clock.set(fromSecondsSinceReferenceDate(5.0));
  EXPECT_EQ(clock.now(), fromSecondsSinceReferenceDate(5.0));
  // Setting the wall clock must not disturb deadlines measured on the monotonic one.
  EXPECT_EQ(clock.monotonicNow(), start);
}

TEST(SystemClockTest, ShortSleepCompletes) {
  SystemClock clock;
  const MonotonicPoint start = clock.monotonicNow();
  EXPECT_TRUE(clock.sleepFor(5ms));
  EXPECT_GE(clock.monotonicNow() - start, 5ms);
}

TEST(SystemClockTest, StopTokenWakesALongSleep) {
  SystemClock clock;
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // The longest possible duration: simply adding it to a current time point would overflow, so
  // this also covers how the deadline is formed.
  EXPECT_FALSE(clock.sleepFor(std::chrono::nanoseconds::max(), source.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The checks above are EXPECT, not ASSERT, so this join is still reached when they fail;
  // destroying a joinable thread would terminate the program.
  stopper.join();
}

TEST(SystemClockTest, SharedIsOneInstance) {
  EXPECT_EQ(SystemClock::shared(), SystemClock::shared());
  EXPECT_NE(SystemClock::shared(), nullptr);
}

}  // namespace
}  // namespace talvo::platform
