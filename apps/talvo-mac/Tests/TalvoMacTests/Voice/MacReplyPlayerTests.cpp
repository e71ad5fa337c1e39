/*
 * Tests how reply audio is recognised, decoded and played, and how a sound connection is let go.
 * The decoder tests work on bytes alone: looksLikeAudio judges the first bytes, the constructor
 * opens the clip and fill decodes it step by step. The player tests await play() with no server, a
 * frozen one or a thawed one, and tell apart its two ways of reporting: an exception from the task
 * and the finish callback. A GuiBeat shows in several of them that waiting leaves the event loop
 * running.
 */
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "TalvoKit/Voice/PrerenderedAckAudio.h"
#include "TalvoMac/Voice/MacAudioError.h"
#include "TalvoMac/Voice/MacReplyPlayer.h"
#include "TalvoMac/Voice/PulseConnection.h"
#include "TalvoMac/Voice/ReplyDecoder.h"
#include "Voice/PrivateSoundServer.h"
#include "Voice/VoiceTestSupport.h"

namespace talvo::mac {
namespace {

using kit::testing::runTask;
using kit::testing::waitUntil;
using testing::AppTest;
using testing::brokenInTheMiddle;
using testing::GuiBeat;

// Takes ints so that values above 0x7F, such as 0xFF, can stand in the tables without a cast.
QByteArray bytes(std::initializer_list<int> values) {
  QByteArray result;
  for (int v : values) result.append(static_cast<char>(v));
  return result;
}

TEST(ReplyDecoder, knowsTheFormatsRepliesComeIn) {
  struct Case {
    const char* name;
    QByteArray bytes;
    bool audio;
  };
  // Rows with zero bytes pass their length, since QByteArray would otherwise stop at the first
  // zero: the WAVE row would shrink from 16 bytes to 5. RIFF alone is not enough, as the AVI row
  // shows; the word at offset 8 decides. The MP4 literal is split because the f of ftyp would be
  // read as part of the hex escape.
  const Case cases[] = {
      {"ID3 tag", QByteArray("ID3\x04"), true},
      {"MPEG frame", bytes({0xFF, 0xF3, 0x64, 0xC4}), true},
      {"ADTS frame", bytes({0xFF, 0xF1, 0x50, 0x80}), true},
      {"RIFF WAVE", QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16), true},
      {"RIFF but AVI", QByteArray("RIFF\0\0\0\0AVI LIST", 16), false},
      {"Ogg", QByteArray("OggS\0\x02", 6), true},
      {"MP4", QByteArray("\0\0\0\x20" "ftypM4A ", 12), true},
      {"text", QByteArray("Talvo returned HTTP 500."), false},
      {"JSON", QByteArray("{\"audio_base64\":\"\"}"), false},
      {"too short", QByteArray("ID"), false},
      {"empty", QByteArray(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplyDecoder::looksLikeAudio(c.bytes), c.audio) << c.name;
}

TEST(ReplyDecoder, decodesTheAcknowledgementClipWhole) {
  const auto clip = kit::PrerenderedAckAudio::dataFor(std::string("checking"));
  ASSERT_TRUE(clip);
  ReplyDecoder decoder(*clip);
  EXPECT_EQ(decoder.sampleRate(), 24000);
  EXPECT_EQ(decoder.channels(), 1);
  std::vector<std::uint8_t> pcm;
  // fill takes the total size to reach, not an amount to add, so the target moves 8192 bytes
  // beyond what is already there each time. It returns false at the end of the clip.
  while (decoder.fill(pcm, pcm.size() + 8192)) {
  }
  // The clip is a little under a second of speech.
  EXPECT_GT(pcm.size(), 24000u * 2 / 2);
  // At 24000 samples a second and 2 bytes a sample, a second is 48000 bytes. The bounds are thus
  // half a second, 24000 bytes, and three seconds, 144000 bytes.
  EXPECT_LT(pcm.size(), 24000u * 2 * 3);
  // Asking again after the end must go on returning false.
  EXPECT_FALSE(decoder.fill(pcm, pcm.size() + 1));
}

TEST(ReplyDecoder, aClipBrokenInTheMiddleFailsWhenTheBreakIsReached) {
  const QByteArray broken = brokenInTheMiddle(*kit::PrerenderedAckAudio::dataFor(std::string("checking")));
  // Opening must succeed here although the clip is damaged further on; a throw from the
  // constructor would fail the test.
  ReplyDecoder decoder(broken);
  std::vector<std::uint8_t> pcm;
  // The whole loop stands inside the check because the break may surface in any of its calls. The
  // buffer lives outside, so what was decoded before the throw can still be measured.
  EXPECT_THROW(
      while (decoder.fill(pcm, pcm.size() + 1024)) {}, MacAudioSystemError);
  EXPECT_GT(pcm.size(), 0u) << "what came before the break was not decoded";
}

TEST(ReplyDecoder, aClipThatDoesNotOpenFailsAtOnce) {
  // The header is one that looksLikeAudio accepts, yet the rest is no usable clip. Recognising the
  // start does not replace handling a throw from the constructor.
  EXPECT_THROW(ReplyDecoder(QByteArray("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24)), MacAudioSystemError);
  EXPECT_THROW(ReplyDecoder(QByteArray("ID3")), MacAudioSystemError);
}

class MacReplyPlayerTest : public AppTest {
 protected:
  testing::PulseServerAddress nowhere{"unix:" + (profile.root() / "no-server").string()};
};

TEST_F(MacReplyPlayerTest, bytesOfNoAudioFormatFailAtOnce) {
  MacReplyPlayer player;
  bool called = false;
  try {
    // The refusal must come out of the task alone; the finish callback stays unused for a reply
    // that never began.
    runTask(player.play(QByteArray("<html>Bad gateway</html>"), [&called](bool) { called = true; }));
    FAIL() << "garbage was accepted";
  } catch (const MacAudioSystemError& error) {
    EXPECT_STREQ(error.what(), "The reply’s audio is in a format Talvo can’t play.");
  }
  EXPECT_FALSE(called);
}

TEST_F(MacReplyPlayerTest, noSoundServerMeansThePlayerFailed) {
  const auto clip = kit::PrerenderedAckAudio::dataFor(std::string("on_it"));
  ASSERT_TRUE(clip);
  MacReplyPlayer player;
  try {
    runTask(player.play(*clip, [](bool) {}));
    FAIL() << "played without a sound server";
  } catch (const MacAudioError& error) {
    EXPECT_EQ(error.kind(), MacAudioError::Kind::playerFailed);
    EXPECT_STREQ(error.what(), "The reply could not play.");
  }
}

class MacReplyPlayerStoppedServerTest : public AppTest {
 protected:
  void SetUp() override { ASSERT_EQ(server.failure(), ""); }

  testing::PrivateSoundServer server{profile.root() / "pulse", {{"talvo_speakers", {}}}, false};
};

TEST_F(MacReplyPlayerStoppedServerTest, theReplyFailsWhileTheGuiThreadBeatsOn) {
  const auto clip = kit::PrerenderedAckAudio::dataFor(std::string("on_it"));
  ASSERT_TRUE(clip);
  MacReplyPlayer player;
  server.freeze();
  GuiBeat beat;
  bool called = false;
  QCoro::Task<void> playing = player.play(*clip, [&called](bool) { called = true; });
  // play() has returned without running the event loop, so the beats counted later belong to the
  // wait inside runTask.
  EXPECT_EQ(beat.beats(), 0);
  try {
    runTask(std::move(playing));
    FAIL() << "played on a stopped server";
  } catch (const MacAudioError& error) {
    EXPECT_EQ(error.kind(), MacAudioError::Kind::playerFailed);
    EXPECT_STREQ(error.what(), "The reply could not play.");
  }
  EXPECT_GT(beat.beats(), 0) << "the GUI thread waited for the server";
  EXPECT_FALSE(called);
}

TEST_F(MacReplyPlayerStoppedServerTest, aStopWhileTheServerHangsCancelsTheReply) {
  const auto clip = kit::PrerenderedAckAudio::dataFor(std::string("on_it"));
  ASSERT_TRUE(clip);
  MacReplyPlayer player;
  server.freeze();
  bool called = false;
  QCoro::Task<void> playing = player.play(*clip, [&called](bool) { called = true; });
  // Stops before the task has been awaited; the awaiting side must then get the cancellation and
  // not a player failure.
  player.stop();
  EXPECT_THROW(runTask(std::move(playing)), MacAudioCancelled);
  server.thaw();
  // The player is free for the next reply.
  std::optional<bool> finished;
  runTask(player.play(*clip, [&finished](bool success) { finished = success; }));
  // The callback is waited for separately, because the task may end before it comes. The optional
  // tells "not called yet" from a reported failure.
  EXPECT_TRUE(testing::waitFor([&] { return finished.has_value(); }));
  EXPECT_EQ(finished, true);
  // The cancelled reply's callback stays silent even after the next reply has played through.
  EXPECT_FALSE(called);
}

TEST_F(MacReplyPlayerStoppedServerTest, LettingGoOfAConnectionNeverWaitsForItsLock) {
  std::unique_ptr<PulseConnection> connection = PulseConnection::open("test");
  ASSERT_NE(connection, nullptr);
  // Another thread holds the lock, as the server's thread does in a long callback.
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool letGo = false;
  // Captures the raw pointer, since the unique_ptr is moved away below while this thread still
  // holds the lock.
  std::thread holder([&, raw = connection.get()] {
    PulseConnection::Lock lock(*raw);
    std::unique_lock state(mutex);
    holding = true;
    changed.notify_all();
    // Waiting gives up the state mutex but not the connection's lock, which is held until the
    // lambda returns.
    changed.wait(state, [&] { return letGo; });
  });
  {
    std::unique_lock state(mutex);
    // Goes on only once the other thread has the lock; otherwise the close could get in first and
    // the test would prove nothing.
    changed.wait(state, [&] { return holding; });
  }
  std::atomic<bool> dropped{false};
  GuiBeat beat;
  PulseConnection::closeElsewhere(std::move(connection), [&dropped] { dropped = true; });
  EXPECT_TRUE(waitUntil([&] { return beat.beats() >= 10; })) << "the GUI thread waited for the lock";
  // The connection cannot be dropped while its lock is held, so the callback must not have run.
  EXPECT_FALSE(dropped);
  {
    // The flag is set under the mutex so that the holder cannot miss the wake-up between checking
    // it and going to sleep.
    const std::lock_guard state(mutex);
    letGo = true;
    changed.notify_all();
  }
  holder.join();
  EXPECT_TRUE(waitUntil([&] { return dropped.load(); }));
}

}  // namespace
}  // namespace talvo::mac
