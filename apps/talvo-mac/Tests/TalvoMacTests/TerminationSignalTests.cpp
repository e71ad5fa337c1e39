// SIGTERM and SIGHUP reach the event loop as a call, and the old handling comes back after.
#include <gtest/gtest.h>

#include <csignal>

#include "KitTestSupport.h"
#include "TalvoMac/Platform/TerminationSignal.h"

namespace talvo::mac {
namespace {

TEST(TerminationSignal, SigtermAndSighupAreHandedToTheEventLoopAndTheOldHandlingReturns) {
  // A logout sends SIGHUP right after SIGTERM.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(signal, nullptr, &before), 0);
    {
      int calls = 0;
      const TerminationSignal terminate([&calls] { ++calls; });
      ASSERT_EQ(std::raise(signal), 0);
      EXPECT_TRUE(kit::testing::waitUntil([&] { return calls == 1; }));
      ASSERT_EQ(std::raise(signal), 0);
      EXPECT_TRUE(kit::testing::waitUntil([&] { return calls == 2; }));
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(signal, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

}  // namespace
}  // namespace talvo::mac
