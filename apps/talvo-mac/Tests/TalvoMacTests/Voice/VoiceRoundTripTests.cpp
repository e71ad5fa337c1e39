// The microphone and the reply player against a real sound server of the
// test's own: what one plays, the other hears.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoKit/Voice/PrerenderedAckAudio.h"
#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/MacMicrophone.h"
#include "TalvoMac/Voice/MacReplyPlayer.h"
#include "TalvoPlatform/Time.h"
#include "Voice/PrivateSoundServer.h"
#include "Voice/VoiceTestSupport.h"
#include "Voice/WaveFile.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::spinEventLoop;
using testing::AppTest;
using testing::PrivateSoundServer;
using testing::waitFor;
using testing::WaveFile;


/// A null output makes no sound while nothing plays, so what such a
/// recording holds is beside the point.
void stopQuietly(MacMicrophone& microphone) {
  try {
    microphone.stop();
  } catch (const std::exception&) {
  }
}

// Starts at 0, so a history without bars reads as silence and falls short of the 0.3 the tests ask
// for.
float loudestBar(kit::RecordingLevels& levels) {
  float loudest = 0;
  const double now = platform::secondsSinceReferenceDate(std::chrono::system_clock::now());
  levels.visitBars(now, 256, [&](int, double, float level, bool) { loudest = std::max(loudest, level); });
  return loudest;
}

class VoiceRoundTripTest : public AppTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a sound server that didn't start
  // is reported once, with its own message.
  void SetUp() override { ASSERT_EQ(server.failure(), ""); }

  /// What the recordings in progress hold so far, in bytes.
  std::uintmax_t recorded() const {
    // The error code overload turns a missing directory into an empty walk, so before the first
    // recording the sum is 0.
    std::uintmax_t bytes = 0;
    const fs::path directory = profile.runtimeDir() / "talvo";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) bytes += entry.file_size(error);
    return bytes;
  }

  /// Waits until the microphone has taken in `span` more of sound than it
  /// holds now: the sound server's time, which a loaded machine doesn't shorten.
  void recordFurther(std::chrono::milliseconds span) {
    // Counts on from the size at entry, in bytes of 16 kHz mono with 2 bytes a sample: 200 ms is
    // 200 * 16000 * 2 / 1000 = 6400 more bytes. Multiplying first keeps the integer division
    // exact. A recording must be in progress, or the wait runs into its limit and fails.
    const std::uintmax_t from = recorded();
    const auto more = static_cast<std::uintmax_t>(span.count()) * 16000 * 2 / 1000;
    ASSERT_TRUE(waitFor([&] { return recorded() >= from + more; })) << "the microphone stopped taking in sound";
  }

  // A directory that was never made and an empty one both count as no recordings left.
  bool recordingsLeft() const {
    const fs::path directory = profile.runtimeDir() / "talvo";
    return fs::exists(directory) && !fs::is_empty(directory);
  }

  /// Plays a clip to its end; the completion's flag, none when it never came.
  std::optional<bool> playToTheEnd(MacReplyPlayer& player, const QByteArray& clip) {
    // The result of waitFor isn't needed: after a timeout the optional is still empty, which
    // equals neither true nor false, so a caller's EXPECT_EQ fails whichever flag it wanted.
    std::optional<bool> finished;
    runTask(player.play(clip, [&finished](bool success) { finished = success; }));
    waitFor([&] { return finished.has_value(); });
    return finished;
  }

  // Built from the inherited profile, which exists before this member and outlives it, so the
  // server's directory lies inside the test's own root.
  PrivateSoundServer server{profile.root() / "pulse", {{"talvo_speakers", {}}}, true};
};

TEST_F(VoiceRoundTripTest, recordsASpokenPhraseAndPlaysTheRecordingBack) {
  const fs::path phrase = testing::spokenPhrase(profile.root());
  ASSERT_FALSE(phrase.empty()) << "espeak-ng could not speak";
  MacMicrophone microphone;
  int failures = 0;
  microphone.setOnFailure([&failures] { ++failures; });

  // The microphone has to be running before the phrase starts, or the opening words would be lost.
  runTask(microphone.start());
  ASSERT_EQ(server.play(phrase, "talvo_speakers"), "");
  recordFurther(200ms);  // the phrase's tail
  const QByteArray recording = microphone.stop();

  const WaveFile wave = WaveFile::parse(recording);
  ASSERT_TRUE(wave.valid) << wave.problem;
  EXPECT_EQ(wave.format, 1);
  EXPECT_EQ(wave.channels, 1);
  EXPECT_EQ(wave.sampleRate, 16000u);
  EXPECT_EQ(wave.bitsPerSample, 16);
  // With one channel, samples divided by 16000 are seconds.
  EXPECT_GT(wave.samples.size(), 16000u) << "less than a second of a phrase that takes more";
  EXPECT_GT(wave.rms(), 0.01) << "the recording is silent";
  // The levels are read after stop(), so this also checks that ending a recording keeps its
  // history.
  EXPECT_GT(loudestBar(*microphone.levels()), 0.3f);
  // Every level carries segment 0: dropping segments from 1 on keeps them all.
  microphone.levels()->dropSegments(1);
  EXPECT_GT(loudestBar(*microphone.levels()), 0.3f);
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(recordingsLeft());

  MacReplyPlayer player;
  // The recorded bytes go to the player unchanged, which shows that it accepts the very format the
  // microphone writes.
  EXPECT_EQ(playToTheEnd(player, recording), true);
}

TEST_F(VoiceRoundTripTest, anAcknowledgementClipReachesTheOutput) {
  const auto clip = kit::PrerenderedAckAudio::dataFor(std::string("on_it"));
  ASSERT_TRUE(clip);
  MacMicrophone microphone;
  // Recording starts before the player exists, so the whole clip falls inside it.
  runTask(microphone.start());
  MacReplyPlayer player;
  EXPECT_EQ(playToTheEnd(player, *clip), true);
  recordFurther(200ms);  // the clip's tail
  const WaveFile heard = WaveFile::parse(microphone.stop());
  ASSERT_TRUE(heard.valid) << heard.problem;
  // On a full scale of 1, 0.01 is about 328 of 32768: well below speech, but above digital
  // silence.
  EXPECT_GT(heard.rms(), 0.01) << "the clip never reached the output";
}

TEST_F(VoiceRoundTripTest, aNewReplyOrAStopDropsTheOldCompletion) {
  const auto first = kit::PrerenderedAckAudio::dataFor(std::string("give_me_a_moment"));
  const auto second = kit::PrerenderedAckAudio::dataFor(std::string("on_it"));
  ASSERT_TRUE(first && second);
  MacReplyPlayer player;
  int firstCalls = 0;
  std::optional<bool> secondFinished;
  // A QCoro task runs as soon as it is made, up to its first suspension. Keeping it unawaited
  // leaves the first start outstanding when the second play() arrives.
  QCoro::Task<void> firstStart = player.play(*first, [&firstCalls](bool) { ++firstCalls; });
  runTask(player.play(*second, [&secondFinished](bool success) { secondFinished = success; }));
  // The replaced start reports through its own task, by throwing, while its completion stays
  // uncalled.
  EXPECT_THROW(runTask(std::move(firstStart)), MacAudioCancelled);
  ASSERT_TRUE(waitFor([&] { return secondFinished.has_value(); }));
  EXPECT_EQ(secondFinished, true);
  // A witness of the same clip, started later on a player of its own, ends
  // after the dropped one would have.
  MacReplyPlayer witness;
  EXPECT_EQ(playToTheEnd(witness, *first), true);
  EXPECT_EQ(firstCalls, 0);

  int stoppedCalls = 0;
  // Here the start has finished before stop(), unlike above, where the first clip was replaced
  // while still starting. The witness is free again, as its earlier playback has ended.
  runTask(player.play(*first, [&stoppedCalls](bool) { ++stoppedCalls; }));
  player.stop();
  EXPECT_EQ(playToTheEnd(witness, *first), true);
  EXPECT_EQ(stoppedCalls, 0);
}

TEST_F(VoiceRoundTripTest, aClipBrokenInTheMiddleEndsWithFalse) {
  const auto clip = kit::PrerenderedAckAudio::dataFor(std::string("checking"));
  ASSERT_TRUE(clip);
  MacReplyPlayer player;
  // Expecting false, not an empty optional, demands that the completion is called even though the
  // clip can't be played through.
  EXPECT_EQ(playToTheEnd(player, testing::brokenInTheMiddle(*clip)), false);
}

TEST_F(VoiceRoundTripTest, aReplyTheOutputStopsTakingEndsWithFalse) {
  const auto clip = kit::PrerenderedAckAudio::dataFor(std::string("give_me_a_moment"));
  ASSERT_TRUE(clip);
  // The other tests construct the player without an argument; this one passes 3 s, far below the
  // two minutes waitFor allows.
  MacReplyPlayer player(3s);
  std::optional<bool> finished;
  runTask(player.play(*clip, [&finished](bool success) { finished = success; }));
  // Suspending comes after the start has succeeded, so what fails is a running playback and not
  // its opening. The argument 1 suspends the sink; 0 would resume it.
  ASSERT_EQ(server.pactl({QStringLiteral("suspend-sink"), QStringLiteral("talvo_speakers"), QStringLiteral("1")}), "");
  EXPECT_TRUE(waitFor([&] { return finished.has_value(); }));
  EXPECT_EQ(finished, false);
}

TEST_F(VoiceRoundTripTest, aNewDefaultInputEndsTheRecordingThroughOnFailure) {
  MacMicrophone microphone;
  int failures = 0;
  microphone.setOnFailure([&failures] { ++failures; });
  runTask(microphone.start());
  // The new source must exist before it can be named the default, so loading and switching are two
  // steps.
  ASSERT_EQ(server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                          QStringLiteral("source_name=talvo_headset")}),
            "");
  ASSERT_EQ(server.pactl({QStringLiteral("set-default-source"), QStringLiteral("talvo_headset")}), "");
  EXPECT_TRUE(waitFor([&] { return failures > 0; }));
  // Keeps the event loop turning after the first report, so that a second one would be counted and
  // break the check for exactly one.
  spinEventLoop(300ms);
  EXPECT_EQ(failures, 1);
  // The failure has already ended the recording, so stop() may throw here; what matters is that no
  // file remains afterwards.
  stopQuietly(microphone);
  EXPECT_FALSE(recordingsLeft());
}

TEST_F(VoiceRoundTripTest, aVanishedInputEndsTheRecordingThroughOnFailure) {
  MacMicrophone microphone;
  int failures = 0;
  microphone.setOnFailure([&failures] { ++failures; });
  runTask(microphone.start());
  // Unloading by name removes each instance of that module, so no index has to be looked up first.
  ASSERT_EQ(server.pactl({QStringLiteral("unload-module"), QStringLiteral("module-remap-source")}), "");
  EXPECT_TRUE(waitFor([&] { return failures > 0; }));
  spinEventLoop(300ms);
  EXPECT_EQ(failures, 1);
  stopQuietly(microphone);
  EXPECT_FALSE(recordingsLeft());
}

}  // namespace
}  // namespace talvo::mac
