#include <gtest/gtest.h>

#include <thread>

#include "TalvoPlatform/Log.h"

namespace talvo::platform {
namespace {

TEST(LogTest, CaptureRecordsEveryFieldPerCategory) {
  LogCapture capture;
  const Logger supervisor("io.talvo", "supervisor");
  const Logger hooks("io.talvo", "hooks");
  supervisor.info("pass started");
  hooks.error("bad payload");
  supervisor.notice("restarted alpha");
  Logger("io.talvo.mac", "app").log(LogLevel::fault, "broken");

  EXPECT_EQ(capture.messages("supervisor"), (std::vector<std::string>{"pass started", "restarted alpha"}));
  EXPECT_EQ(capture.messages("hooks"), (std::vector<std::string>{"bad payload"}));
  EXPECT_TRUE(capture.messages("other").empty());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1], (LogRecord{"io.talvo", "hooks", LogLevel::error, "bad payload"}));
  EXPECT_EQ(records[3], (LogRecord{"io.talvo.mac", "app", LogLevel::fault, "broken"}));

  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogTest, InnermostCaptureWinsUntilItEnds) {
  const Logger log("io.talvo", "c");
  LogCapture outer;
  log.info("one");
  {
    LogCapture inner;
    log.info("two");
    EXPECT_EQ(inner.messages("c"), std::vector<std::string>{"two"});
  }
  log.info("three");
  EXPECT_EQ(outer.messages("c"), (std::vector<std::string>{"one", "three"}));
}

TEST(LogTest, CapturesEndedOutOfOrderLeaveTheStackSound) {
  const Logger log("io.talvo", "c");
  auto first = std::make_unique<LogCapture>();
  auto second = std::make_unique<LogCapture>();
  auto third = std::make_unique<LogCapture>();
  second.reset();
  log.info("to third");
  third.reset();
  log.info("to first");
  EXPECT_EQ(first->messages("c"), std::vector<std::string>{"to first"});
}

TEST(LogTest, CaptureCollectsFromManyThreads) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const Logger log("io.talvo", "thread" + std::to_string(t));
      for (int i = 0; i < 100; ++i) log.debug(std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.records().size(), 400u);
  const auto messages = capture.messages("thread2");
  ASSERT_EQ(messages.size(), 100u);
  EXPECT_EQ(messages.front(), "0");
  EXPECT_EQ(messages.back(), "99");
}

TEST(LogTest, WithoutCaptureNothingReachesStandardStreams) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Logger log("io.talvo", "tests");
  log.info("journal only");
  log.error(std::string("with\nnewline and \0 byte", 24));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace talvo::platform
