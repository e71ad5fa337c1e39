// Suites of every kind the per-suite registration meets, with known outcomes.
#include <cstdlib>

#include <gtest/gtest.h>

TEST(AllPass, First) { SUCCEED(); }
TEST(AllPass, Second) { SUCCEED(); }

TEST(AllSkipped, First) { GTEST_SKIP() << "no display here"; }
TEST(AllSkipped, Second) { GTEST_SKIP() << "no display here"; }

// One case skipped must not hide the others.
TEST(SomeSkipped, Skips) { GTEST_SKIP(); }
TEST(SomeSkipped, Passes) { SUCCEED(); }

// A failure after a skip is a failure, not a skipped suite.
TEST(SkipThenFail, Skips) { GTEST_SKIP(); }
TEST(SkipThenFail, BreaksTheSum) { EXPECT_EQ(1 + 1, 3); }

TEST(OneFails, Passes) { SUCCEED(); }
TEST(OneFails, ComparesWrongly) { EXPECT_EQ(2 * 2, 5); }
TEST(OneFails, DISABLED_NeverRuns) { FAIL(); }

TEST(Environment, ReachesTheSuite) { EXPECT_STREQ(std::getenv("TALVO_SAMPLE"), "1"); }

TEST(DISABLED_Parked, WouldFail) { FAIL(); }

class Parity : public ::testing::TestWithParam<int> {};
TEST_P(Parity, IsEven) { EXPECT_EQ(GetParam() % 2, 0); }
INSTANTIATE_TEST_SUITE_P(Evens, Parity, ::testing::Values(0, 2, 4));

template <typename T>
class Width : public ::testing::Test {};
using Widths = ::testing::Types<int, long>;
TYPED_TEST_SUITE(Width, Widths);
TYPED_TEST(Width, AtLeastFourBytes) { EXPECT_GE(sizeof(TypeParam), 4U); }

// Registered one ctest test per case.
TEST(EachCase, Passes) { SUCCEED(); }
TEST(EachCase, Fails) { EXPECT_EQ(3 * 3, 10); }
TEST(EachCase, Skips) { GTEST_SKIP(); }
TEST(EachCase, DISABLED_Parked) { FAIL(); }

class Oddity : public ::testing::TestWithParam<int> {};
TEST_P(Oddity, IsOdd) { EXPECT_EQ(GetParam() % 2, 1); }
INSTANTIATE_TEST_SUITE_P(Odds, Oddity, ::testing::Values(1, 3));
