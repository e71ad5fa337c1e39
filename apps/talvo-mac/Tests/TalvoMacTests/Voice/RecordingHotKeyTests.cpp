#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <xcb/xcb.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoMac/Voice/RecordingHotKey.h"
#include "TalvoMac/Voice/VoiceDevices.h"
#include "Voice/PrivateXServer.h"
#include "Voice/VoiceTestSupport.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::spinEventLoop;
using kit::testing::waitUntil;
using testing::GuiBeat;
using testing::PrivateXServer;
using testing::XClient;

/// Asks again now and then: the server lets go of a closed client's grabs
/// on its own time, and a burst of probe connections would only slow it.
bool eventually(const std::function<bool()>& holds) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (holds()) return true;
    spinEventLoop(50ms);
  }
  return false;
}

constexpr std::uint16_t kControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

TEST(RecordingHotKeyDesktopTest, NoDisplayOrAWaylandSessionIsUnsupported) {
  struct Case {
    const char* name;
    RecordingHotKey::Desktop desktop;
  };
  const Case cases[] = {
      {"no display", {std::nullopt, false}},
      {"wayland", {":0", true}},
      {"nothing listening", {":4711", false}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    int presses = 0;
    RecordingHotKey hotKey([&] { ++presses; }, item.desktop);
    EXPECT_FALSE(runTask(hotKey.start()));
    EXPECT_EQ(hotKey.unavailableReason(), GlobalHotKey::Unavailable::unsupported);
    EXPECT_FALSE(hotKey.isGrabbed());
    hotKey.stop();
  }
}

TEST(RecordingHotKeyDesktopTest, SessionsGetTheDesktopHotKeyUnlessToldOtherwise) {
  LiveVoiceDevices devices;
  EXPECT_NE(dynamic_cast<RecordingHotKey*>(devices.makeHotKey([] {}).get()), nullptr);
}

class RecordingHotKeyTest : public testing::AppTest {
 protected:
  void SetUp() override {
    if (!PrivateXServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    server = std::make_unique<PrivateXServer>();
    ASSERT_TRUE(server->isRunning());
  }

  RecordingHotKey::Desktop desktop() const { return {server->display(), false}; }

  /// Whether the combination is free again in every lock variant.
  bool allFree() const { return XClient(server->display()).grabAllVariants(); }

  bool press(std::initializer_list<const char*> words) {
    QStringList arguments;
    for (const char* word : words) arguments << QString::fromUtf8(word);
    return server->xdotool(arguments);
  }

  std::unique_ptr<PrivateXServer> server;
};

TEST_F(RecordingHotKeyTest, TakenInAnyVariantGrabsNothing) {
  // Another program holds only the Num Lock variant: the rest must be given back.
  for (const std::uint16_t held : {kControlAlt, static_cast<std::uint16_t>(kControlAlt | XCB_MOD_MASK_2)}) {
    SCOPED_TRACE(held);
    auto other = std::make_unique<XClient>(server->display());
    ASSERT_TRUE(other->connected());
    // The last round's probe holds the key until the server has seen it go.
    ASSERT_TRUE(eventually([&] { return other->grabSpace(held); }));
    RecordingHotKey hotKey([] {}, desktop());
    EXPECT_FALSE(runTask(hotKey.start()));
    EXPECT_EQ(hotKey.unavailableReason(), GlobalHotKey::Unavailable::taken);
    EXPECT_FALSE(hotKey.isGrabbed());
    other.reset();
    EXPECT_TRUE(eventually([&] { return allFree(); }));
  }
}

TEST_F(RecordingHotKeyTest, PressesToggleOnceEachWhateverTheLocksUntilStopped) {
  if (!PrivateXServer::haveXdotool()) GTEST_SKIP() << "xdotool is not installed";
  int presses = 0;
  RecordingHotKey hotKey([&] { ++presses; }, desktop());
  ASSERT_TRUE(runTask(hotKey.start()));
  EXPECT_EQ(hotKey.unavailableReason(), std::nullopt);
  EXPECT_FALSE(XClient(server->display()).grabSpace(kControlAlt));

  ASSERT_TRUE(press({"key", "ctrl+alt+space"}));
  ASSERT_TRUE(waitUntil([&] { return presses == 1; }));
  // Space alone, or with Control only, is not the hot key. Events arrive in
  // order, so each step ends on a real press that marks the others as seen.
  ASSERT_TRUE(press({"key", "space", "key", "ctrl+space", "key", "ctrl+alt+space"}));
  ASSERT_TRUE(waitUntil([&] { return presses == 2; }));

  // Held past the auto-repeat delay: still one toggle.
  ASSERT_TRUE(press({"keydown", "ctrl+alt+space", "sleep", "1.2", "keyup", "ctrl+alt+space", "key", "ctrl+alt+space"}));
  ASSERT_TRUE(waitUntil([&] { return presses == 4; }));

  ASSERT_TRUE(press({"key", "Caps_Lock", "key", "ctrl+alt+space", "key", "Caps_Lock"}));
  ASSERT_TRUE(waitUntil([&] { return presses == 5; }));

  hotKey.stop();
  EXPECT_FALSE(hotKey.isGrabbed());
  EXPECT_TRUE(eventually([&] { return allFree(); }));
  // The press after the stop goes to whoever holds the key now.
  int laterPresses = 0;
  RecordingHotKey later([&] { ++laterPresses; }, desktop());
  // The last probe of allFree holds the key until the server has seen it go.
  ASSERT_TRUE(eventually([&] { return runTask(later.start()); }));
  ASSERT_TRUE(press({"key", "ctrl+alt+space"}));
  ASSERT_TRUE(waitUntil([&] { return laterPresses == 1; }));
  EXPECT_EQ(presses, 5);
  later.stop();
}

TEST_F(RecordingHotKeyTest, DestructorReleasesTheGrab) {
  auto hotKey = std::make_unique<RecordingHotKey>([] {}, desktop());
  ASSERT_TRUE(runTask(hotKey->start()));
  EXPECT_FALSE(XClient(server->display()).grabSpace(kControlAlt | XCB_MOD_MASK_LOCK));
  hotKey.reset();
  EXPECT_TRUE(eventually([&] { return allFree(); }));
}

TEST_F(RecordingHotKeyTest, AHungServerNeverHoldsUpTheGuiThread) {
  // Grabbing: the window keeps answering until the server does.
  auto hotKey = std::make_unique<RecordingHotKey>([] {}, desktop());
  server->freeze();
  GuiBeat beat;
  std::optional<bool> grabbed;
  auto grabbing = [&]() -> QCoro::Task<void> { grabbed = co_await hotKey->start(); };
  QCoro::Task<void> task = grabbing();
  ASSERT_TRUE(waitUntil([&] { return beat.beats() >= 10; }));
  EXPECT_FALSE(grabbed.has_value());
  server->thaw();
  ASSERT_TRUE(waitUntil([&] { return grabbed.has_value(); }));
  EXPECT_EQ(grabbed, true);

  // Releasing: the stop and the destructor return while the server hangs; the key
  // is free once it answers.
  server->freeze();
  hotKey->stop();
  EXPECT_FALSE(hotKey->isGrabbed());
  hotKey.reset();
  const int before = beat.beats();
  ASSERT_TRUE(waitUntil([&] { return beat.beats() >= before + 10; }));
  server->thaw();
  EXPECT_TRUE(eventually([&] { return allFree(); }));
}

TEST_F(RecordingHotKeyTest, AStopWhileTheServerAnswersGivesTheGrabBack) {
  RecordingHotKey hotKey([] {}, desktop());
  server->freeze();
  std::optional<bool> grabbed;
  auto grabbing = [&]() -> QCoro::Task<void> { grabbed = co_await hotKey.start(); };
  QCoro::Task<void> task = grabbing();
  hotKey.stop();
  server->thaw();
  ASSERT_TRUE(waitUntil([&] { return grabbed.has_value(); }));
  EXPECT_EQ(grabbed, false);
  EXPECT_FALSE(hotKey.isGrabbed());
  EXPECT_EQ(hotKey.unavailableReason(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return allFree(); }));
}

}  // namespace
}  // namespace talvo::mac
