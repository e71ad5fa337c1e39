#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "KitTestSupport.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/LaunchGate.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::flushEvents;
using kit::testing::waitUntil;

TEST(LaunchGateTest, HeldWorkStartsInOrderAfterOpeningAndNeverForAGoneOwner) {
  LaunchGate gate(std::make_shared<kit::ManualAsyncClock>());
  QObject first;
  QObject second;
  auto gone = std::make_unique<QObject>();
  std::vector<int> started;
  gate.whenOpen(&first, [&] { started.push_back(1); });
  gate.whenOpen(gone.get(), [&] { started.push_back(2); });
  gate.whenOpen(&second, [&] { started.push_back(3); });
  gone.reset();
  flushEvents();
  EXPECT_TRUE(started.empty());

  gate.open();
  // Opening only queues the work: it never runs inside the paint that opens the gate.
  EXPECT_TRUE(started.empty());
  flushEvents();
  EXPECT_EQ(started, (std::vector<int>{1, 3}));

  // Once open, work starts on the next turn, as detached work does.
  gate.whenOpen(&first, [&] { started.push_back(4); });
  EXPECT_EQ(started.size(), 2u);
  flushEvents();
  EXPECT_EQ(started, (std::vector<int>{1, 3, 4}));
  gate.open();
  flushEvents();
  EXPECT_EQ(started.size(), 3u);
}

TEST(LaunchGateTest, OpensOnTheWindowsFirstPaintOrAtTheDeadline) {
  auto clock = std::make_shared<kit::ManualAsyncClock>();
  {
    LaunchGate gate(clock);
    QWidget window;
    window.resize(200, 100);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Checking…")));
    QWidget other;
    other.resize(100, 100);
    gate.openAfterFirstPaint(window);
    // Another window painting is not this one.
    other.show();
    // Its paint is a posted update: delivered here.
    flushEvents();
    EXPECT_FALSE(gate.isOpen());
    window.show();
    EXPECT_TRUE(waitUntil([&] { return gate.isOpen(); }));
  }
  {
    // Shown nowhere, it never paints: the work starts anyway.
    LaunchGate gate(clock);
    QWidget window;
    gate.openAfterFirstPaint(window);
    clock->advance(LaunchGate::deadline - 1ms);
    EXPECT_FALSE(gate.isOpen());
    clock->advance(1ms);
    EXPECT_TRUE(gate.isOpen());
  }
}

}  // namespace
}  // namespace talvo::mac
