/*
 * Tests which outputs count as headphones and how a route reports that the default output changed.
 * The rule is checked on plain sink facts; the other tests run a MacOutputRoute against no server
 * or against a private one, switch its default sink with pactl and count the callbacks. The watch
 * connects in the background, so the tests wait for watching(), headphones() or a count before
 * they go on. Once a watch runs, headphones() answers from what it last saw, even while the server
 * is frozen.
 */
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoMac/Voice/MacOutputRoute.h"
#include "Voice/PrivateSoundServer.h"
#include "Voice/VoiceTestSupport.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::spinEventLoop;
using testing::AppTest;
using testing::PrivateSoundServer;
using testing::waitFor;


// Bluetooth counts by its bus or, with the bus missing, by the sink's name. A built-in card needs
// a headphone port type, a headphone port name or a description that says so. The USB row has both
// a headset port and "Headphones" in its description and is still false, so those hints must not
// be applied to every bus.
TEST(MacOutputRouteRule, headphones) {
  struct Case {
    const char* name;
    PulseSinkFacts output;
    bool headphones;
  };
  const Case cases[] = {
      {"Bluetooth by bus", {"bluez_output.00_1B_66_AA_BB_CC.1", "Earbuds", "bluetooth", "headset-output", 0}, true},
      {"Bluetooth by name only", {"bluez_sink.00_1B_66_AA_BB_CC.a2dp_sink", "Earbuds", "", "", 0}, true},
      {"built-in speakers",
       {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", "pci",
        "analog-output-speaker", PA_DEVICE_PORT_TYPE_SPEAKER},
       false},
      {"built-in headphone jack",
       {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", "pci",
        "analog-output-headphones", PA_DEVICE_PORT_TYPE_HEADPHONES},
       true},
      {"built-in jack of an older server, by port name",
       {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", "pci",
        "analog-output-headphones", 0},
       true},
      {"built-in card named for headphones",
       {"alsa_output.platform-sound.HiFi__hw_sofrt5682__sink", "Headphones", "", "", 0}, true},
      {"built-in HDMI",
       {"alsa_output.pci-0000_00_1f.3.hdmi-stereo", "Built-in Audio Digital Stereo (HDMI)", "pci", "hdmi-output-0",
        PA_DEVICE_PORT_TYPE_HDMI},
       false},
      {"USB headset",
       {"alsa_output.usb-Logitech_USB_Headset-00.analog-stereo", "USB Headphones", "usb", "analog-output",
        PA_DEVICE_PORT_TYPE_HEADSET},
       false},
      {"virtual output", {"talvo_speakers", "Null Output", "", "", 0}, false},
      {"no output", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(MacOutputRoute::isHeadphones(c.output), c.headphones) << c.name;
}

class MacOutputRouteTest : public AppTest {};

TEST_F(MacOutputRouteTest, noSoundServerIsNoHeadphonesAndNoTrouble) {
  testing::PulseServerAddress nowhere("unix:" + (profile.root() / "no-server").string());
  MacOutputRoute route;
  EXPECT_FALSE(route.headphones());
  int changes = 0;
  route.start([&changes] { ++changes; });
  // Leaves time for a failed connection to call back by mistake before the count is checked.
  spinEventLoop(100ms);
  route.stop();
  // Stopping a route that is already stopped must do nothing.
  route.stop();
  EXPECT_EQ(changes, 0);
}

class MacOutputRouteServerTest : public AppTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with a server that
  // did not start.
  void SetUp() override { ASSERT_EQ(server.failure(), ""); }

  std::string setDefault(const char* output) {
    return server.pactl({QStringLiteral("set-default-sink"), QString::fromLatin1(output)});
  }

  // Only talvo_earbuds carries the Bluetooth bus, so moving the default between the two sinks
  // flips headphones() each way.
  PrivateSoundServer server{profile.root() / "pulse",
                            {{"talvo_speakers", {}}, {"talvo_earbuds", "device.bus=bluetooth"}},
                            false};
};

TEST_F(MacOutputRouteServerTest, aNewDefaultOutputCallsOnChangeOnce) {
  MacOutputRoute route;
  EXPECT_FALSE(route.headphones());
  int changes = 0;
  route.start([&changes] { ++changes; });
  // The watch must be up before the default moves; otherwise a call caused by starting could not
  // be told from one caused by the switch.
  ASSERT_TRUE(waitFor([&] { return route.watching(); }));
  EXPECT_EQ(changes, 0) << "starting is no change";

  ASSERT_EQ(setDefault("talvo_earbuds"), "");
  EXPECT_TRUE(waitFor([&] { return changes > 0; }));
  EXPECT_TRUE(route.headphones());
  // Other news of the same output (its volume) is no change of route; the
  // server's news arrives in order, so the next real change comes after it.
  ASSERT_EQ(server.pactl({QStringLiteral("set-sink-volume"), QStringLiteral("talvo_earbuds"), QStringLiteral("50%")}),
            "");
  ASSERT_EQ(setDefault("talvo_speakers"), "");
  EXPECT_TRUE(waitFor([&] { return changes > 1; }));
  // One call for each switch. Had the volume news counted, it would have come first and either
  // raised the count to 3 or ended the wait while headphones() was still true.
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(route.headphones());

  // Stopped: news still queued from the watch is dropped.
  route.stop();
  ASSERT_EQ(setDefault("talvo_earbuds"), "");
  // Delivers what is queued for this thread, so that a late callback would show in the count
  // below.
  kit::testing::flushEvents();
  EXPECT_EQ(changes, 2);
  // The earbuds are the default again by now, but a stopped route no longer follows the server.
  EXPECT_FALSE(route.headphones());
}

TEST_F(MacOutputRouteServerTest, aSecondStartReplacesTheCallback) {
  MacOutputRoute route;
  int first = 0;
  int second = 0;
  route.start([&first] { ++first; });
  // Replaces the callback while the first watch may still be connecting, so news from either watch
  // must reach only the second one.
  route.start([&second] { ++second; });
  ASSERT_TRUE(waitFor([&] { return route.watching(); }));
  ASSERT_EQ(setDefault("talvo_earbuds"), "");
  EXPECT_TRUE(waitFor([&] { return second > 0; }));
  // The next change marks the first one as told once only.
  ASSERT_EQ(setDefault("talvo_speakers"), "");
  EXPECT_TRUE(waitFor([&] { return second > 1; }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
}

TEST_F(MacOutputRouteServerTest, aStoppedServerNeitherHoldsTheGuiThreadNorLosesTheRoute) {
  // The default is set before the watch starts, so the headphones belong to the state it finds and
  // not to a later switch.
  ASSERT_EQ(setDefault("talvo_earbuds"), "");
  MacOutputRoute route;
  int changes = 0;
  route.start([&changes] { ++changes; });
  ASSERT_TRUE(waitFor([&] { return route.headphones(); }));
  EXPECT_EQ(changes, 1) << "headphones found at the start are news";

  server.freeze();
  // Answered from what the watch last saw, without asking the stopped server.
  EXPECT_TRUE(route.headphones());
  // A new watch connects on its own thread while the GUI thread beats on.
  route.start([&changes] { ++changes; });
  testing::GuiBeat beat;
  // Five beats while the server is still frozen show that the second start returned and left the
  // event loop running.
  ASSERT_TRUE(waitFor([&] { return beat.beats() >= 5; }));
  server.thaw();
  EXPECT_TRUE(waitFor([&] { return route.headphones(); }));
  route.stop();
}

}  // namespace
}  // namespace talvo::mac
