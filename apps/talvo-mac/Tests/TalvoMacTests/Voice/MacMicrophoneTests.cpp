/*
 * Tests how samples become a meter level and how a recording's start and stop fail. The level
 * cases need no server; the others drive a MacMicrophone against an address nobody answers, a
 * private server without a microphone, or a frozen one. A start is a task that runTask drives to
 * its end, so a test can act between creating it and waiting for it. The starts that fail also
 * check that no recording stays behind in the runtime folder.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/MacMicrophone.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/Voice/RecordingFile.h"
#include "Voice/PrivateSoundServer.h"
#include "Voice/VoiceTestSupport.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using kit::testing::runTask;
using testing::AppTest;

// Returns the kind of the error the action threw. When nothing is thrown, the failure is already
// recorded before the fallback kind is returned, so the fallback cannot pass unnoticed; exceptions
// of another type go through to the test.
MacAudioError::Kind thrownKind(const std::function<void()>& action) {
  try {
    action();
  } catch (const MacAudioError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no MacAudioError";
  return MacAudioError::Kind::playerFailed;
}

TEST(MacMicrophoneLevel, followsTheMeterScale) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    float level;
  };
  std::vector<std::int16_t> square(1360);
  std::vector<std::int16_t> quiet(1360);
  for (std::size_t i = 0; i < square.size(); ++i) {
    square[i] = i % 2 ? 32767 : -32768;
    // 328 / 32768 is about 0.01, which is 40 dB below full scale. The table expects 0.125 for it,
    // so the level is not linear in the RMS.
    quiet[i] = i % 2 ? 328 : -328;  // RMS 0.01
  }
  const Case cases[] = {
      {"silence", std::vector<std::int16_t>(1360, 0), 0.0f},
      {"nothing", {}, 0.0f},
      {"full-scale square", square, 1.0f},
      {"RMS 0.01", quiet, 0.125f},
  };
  for (const Case& c : cases) EXPECT_NEAR(MacMicrophone::chunkLevel(c.samples), c.level, 0.001) << c.name;
}

class MacMicrophoneTest : public AppTest {
 protected:
  // Nothing answers here unless a test starts its own server.
  testing::PulseServerAddress nowhere{"unix:" + (profile.root() / "no-server").string()};

  // The folder may never have been created, which counts as nothing left. is_empty throws on a
  // missing path, so exists has to come first.
  bool recordingsLeft() const {
    const fs::path directory = profile.runtimeDir() / "talvo";
    return fs::exists(directory) && !fs::is_empty(directory);
  }
};

TEST_F(MacMicrophoneTest, stopWhenIdleIsAnEmptyRecording) {
  MacMicrophone microphone;
  EXPECT_EQ(thrownKind([&] { microphone.stop(); }), MacAudioError::Kind::emptyRecording);
  // The controller shows the sentence without knowing the error's type.
  std::exception_ptr error;
  try {
    microphone.stop();
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(kit::userSentence(error), "No audio was captured. Please try recording again.");
}

TEST_F(MacMicrophoneTest, aStopWhileStartingCancelsTheStart) {
  MacMicrophone microphone;
  auto starting = microphone.start();
  // The start has not been driven to its end yet. The stop reports an empty recording to its own
  // caller, while whoever awaits the start gets MacAudioCancelled and not an audio error.
  EXPECT_EQ(thrownKind([&] { microphone.stop(); }), MacAudioError::Kind::emptyRecording);
  EXPECT_THROW(runTask(std::move(starting)), MacAudioCancelled);
  EXPECT_FALSE(recordingsLeft());
}

TEST_F(MacMicrophoneTest, noSoundServerMeansNoInput) {
  MacMicrophone microphone;
  EXPECT_EQ(thrownKind([&] { runTask(microphone.start()); }), MacAudioError::Kind::noInput);
  // A failed start must leave the microphone idle, so this stop ends like one without any start.
  EXPECT_EQ(thrownKind([&] { microphone.stop(); }), MacAudioError::Kind::emptyRecording);
  EXPECT_FALSE(recordingsLeft());
}

TEST_F(MacMicrophoneTest, aServerWithoutMicrophoneMeansNoInput) {
  // The server would offer the output's monitor: that is no microphone.
  testing::PrivateSoundServer server(profile.root() / "pulse", {{"talvo_speakers", {}}}, false);
  ASSERT_EQ(server.failure(), "");
  MacMicrophone microphone;
  EXPECT_EQ(thrownKind([&] { runTask(microphone.start()); }), MacAudioError::Kind::noInput);
  EXPECT_FALSE(recordingsLeft());
}

TEST_F(MacMicrophoneTest, aStoppedServerFailsTheStartWhileTheGuiThreadBeatsOn) {
  testing::PrivateSoundServer server(profile.root() / "pulse", {{"talvo_speakers", {}}}, true);
  ASSERT_EQ(server.failure(), "");
  server.freeze();
  MacMicrophone microphone;
  testing::GuiBeat beat;
  EXPECT_EQ(thrownKind([&] { runTask(microphone.start()); }), MacAudioError::Kind::noInput);
  // The beat counts only while the event loop runs, so a start that blocked this thread on the
  // frozen server would leave it at zero.
  EXPECT_GT(beat.beats(), 0) << "the GUI thread waited for the server";
  EXPECT_FALSE(recordingsLeft());
}

}  // namespace
}  // namespace talvo::mac
