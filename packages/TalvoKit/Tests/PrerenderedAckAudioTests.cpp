/*
 * Checks that acknowledgement clips are found by identifier and can be read, and that the
 * recording colour is a solid red. Lookup goes from identifier to file URL to bytes. The folder
 * test passes its own root, so it does not depend on the shipped clips.
 */
#include <QColor>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "TalvoKit/Voice/PrerenderedAckAudio.h"
#include "TalvoKit/Voice/RecordingColor.h"

namespace talvo::kit {
namespace {

// A failed assertion leaves only this helper, not the calling test. The local file object flushes
// and closes on return, so the clip is complete before any lookup.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST(PrerenderedAckAudio, EveryClipShips) {
  for (const char* id : {"looking_into_that", "one_sec", "checking", "give_me_a_moment", "on_it"}) {
    auto url = PrerenderedAckAudio::url(std::string(id));
    ASSERT_TRUE(url) << id;
    auto bytes = PrerenderedAckAudio::dataFor(std::string(id));
    ASSERT_TRUE(bytes) << id;
    // An MP3 starts with an ID3 tag or a frame sync.
    EXPECT_TRUE(bytes->startsWith("ID3") || static_cast<unsigned char>(bytes->at(0)) == 0xFF) << id;
  }
}

TEST(PrerenderedAckAudio, IdentifierLookup) {
  // Surrounding whitespace is trimmed, but case counts, and the ack_ prefix of the file name is
  // not part of the identifier.
  EXPECT_EQ(PrerenderedAckAudio::url(std::string(" on_it\n")), PrerenderedAckAudio::url(std::string("on_it")));
  for (const char* id : {"On_it", "", "ack_on_it", "nope"}) {
    EXPECT_FALSE(PrerenderedAckAudio::url(std::string(id))) << id;
  }
  EXPECT_FALSE(PrerenderedAckAudio::url(std::nullopt));
  EXPECT_TRUE(PrerenderedAckAudio::dataFrom(platform::Json{{"prerendered_audio_id", "one_sec"}}));
  // An identifier of the wrong type yields no clip instead of an exception.
  EXPECT_FALSE(PrerenderedAckAudio::dataFrom(platform::Json{{"prerendered_audio_id", 3}}));
}

TEST(PrerenderedAckAudio, TopLevelBeforeSubfolder) {
  QTemporaryDir root;
  ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("PreRenderedAcks")));
  writeFile(root.filePath(QStringLiteral("PreRenderedAcks/ack_checking.mp3")), "sub");
  writeFile(root.filePath(QStringLiteral("PreRenderedAcks/ack_on_it.mp3")), "sub");
  writeFile(root.filePath(QStringLiteral("ack_on_it.mp3")), "top");

  auto onlySub = PrerenderedAckAudio::url(std::string("checking"), root.path());
  ASSERT_TRUE(onlySub);
  EXPECT_EQ(PrerenderedAckAudio::read(*onlySub), QByteArray("sub"));
  // Both places hold this clip, and the differing contents tell which one was chosen.
  auto both = PrerenderedAckAudio::url(std::string("on_it"), root.path());
  ASSERT_TRUE(both);
  EXPECT_EQ(PrerenderedAckAudio::read(*both), QByteArray("top"));
  // A clip missing from the given root is not taken from the shipped set.
  EXPECT_FALSE(PrerenderedAckAudio::url(std::string("one_sec"), root.path()));
}

TEST(RecordingColor, IsOpaqueRed) {
  const QColor& red = Color::talvoRecording();
  EXPECT_EQ(red.spec(), QColor::Rgb);
  EXPECT_EQ(red.alphaF(), 1.0f);
  EXPECT_GT(red.redF(), 0.9f);
  EXPECT_LT(red.greenF(), 0.25f);
  EXPECT_LT(red.blueF(), 0.25f);
}

}  // namespace
}  // namespace talvo::kit
