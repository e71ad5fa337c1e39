/*
 * Checks how RuntimeClear reads a JSON Lines transcript and derives times and paths from it. The
 * reading tests write a file into a temporary directory, pass it to entries() and compare the ids
 * that survive, which shows both what was kept and in what order. They cover damaged lines, the
 * limit of one million bytes and files that are absent or unreadable. The last two tests need no
 * files: they check timestamp parsing and the subagent path.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using testing::TempDirectory;
using testing::writeFile;

// An entry without an id shows up as -1, so a line kept by mistake changes the result instead of
// vanishing.
std::vector<int> ids(const std::vector<Json>& entries) {
  std::vector<int> result;
  for (const auto& entry : entries) result.push_back(entry.value("id", -1));
  return result;
}

TEST(RuntimeTranscript, KeepsObjectLinesInOrderAndSkipsEverythingElse) {
  TempDirectory dir;
  const std::string path = dir.file("t.jsonl");
  writeFile(path,
            "{\"id\":1}\n"
            "\n"
            "[1,2]\n"
            "42\n"
            "{\"id\":2,\"text\":\"caf\xC3\xA9\"}\n"
            "{\"id\":\xFF 3}\n"                      // invalid byte outside a string: no JSON
            "{\"id\":4,\"text\":\"bad \xFF byte\"}\n"  // inside a string: repaired, kept
            "not json\n"
            "{\"id\":5}");                           // last line without a line feed
  const auto entries = RuntimeClear::entries(path);
  EXPECT_EQ(ids(entries), (std::vector<int>{1, 2, 4, 5}));
  // Index 2 is the entry with id 4. Its stray byte has become U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(entries[2]["text"], "bad \xEF\xBF\xBD byte");
}

TEST(RuntimeTranscript, ReadsOnlyTheLastMillionBytes) {
  TempDirectory dir;
  const std::string path = dir.file("t.jsonl");
  // Line 1 straddles the cut; line 2 lies wholly inside the tail.
  const std::string first = "{\"id\":1,\"pad\":\"" + std::string(600'000, 'a') + "\"}\n";
  const std::string second = "{\"id\":2,\"pad\":\"" + std::string(600'000, 'b') + "\"}\n";
  writeFile(path, first + second);
  EXPECT_EQ(ids(RuntimeClear::entries(path)), (std::vector<int>{2}));
}

TEST(RuntimeTranscript, FileOfExactlyTheBoundIsReadFromItsStart) {
  TempDirectory dir;
  const std::string path = dir.file("t.jsonl");
  const std::string second = "{\"id\":2}\n";
  std::string first = "{\"id\":1,\"pad\":\"\"}\n";
  // Inserts before the final quote, brace and line feed, so the padding lands inside the empty
  // string. The lines start at 18 and 9 bytes, which makes the padding 999,973.
  first.insert(first.size() - 3, std::string(1'000'000 - first.size() - second.size(), 'x'));
  ASSERT_EQ(first.size() + second.size(), 1'000'000u);
  writeFile(path, first + second);
  EXPECT_EQ(ids(RuntimeClear::entries(path)), (std::vector<int>{1, 2}));

  // One byte more and the first line is cut.
  writeFile(path, first + " " + second);
  EXPECT_EQ(ids(RuntimeClear::entries(path)), (std::vector<int>{2}));
}

TEST(RuntimeTranscript, MissingFileHasNoEntriesButOtherErrorsThrow) {
  TempDirectory dir;
  EXPECT_TRUE(RuntimeClear::entries(dir.file("absent.jsonl")).empty());
  writeFile(dir.file("empty.jsonl"), "");
  EXPECT_TRUE(RuntimeClear::entries(dir.file("empty.jsonl")).empty());
  // The path is a directory: it exists but can't be read as a file, so it must not pass for an
  // empty transcript.
  EXPECT_THROW(RuntimeClear::entries(dir.path().string()), std::system_error);
}

TEST(RuntimeTranscript, Timestamps) {
  const auto noon = platform::parseIso8601WholeSeconds("2026-03-01T12:00:00Z");
  ASSERT_TRUE(noon);
  EXPECT_EQ(RuntimeClear::timestamp("2026-03-01T12:00:00.250Z"), *noon + std::chrono::milliseconds(250));
  // 14:00 at two hours ahead of UTC is 12:00 UTC, the same instant as noon.
  EXPECT_EQ(RuntimeClear::timestamp("2026-03-01T14:00:00+02:00"), *noon);
  // Rejected in turn: no time, no zone, a space in place of the T, and an empty string.
  for (const char* bad : {"2026-03-01", "2026-03-01T12:00:00", "2026-03-01 12:00:00Z", ""}) {
    EXPECT_FALSE(RuntimeClear::timestamp(bad)) << bad;
  }
}

TEST(RuntimeTranscript, SubagentDirectoryDropsTheExtension) {
  EXPECT_EQ(RuntimeClear::subagentDirectory("/p/abc.jsonl"), "/p/abc/subagents");
  EXPECT_EQ(RuntimeClear::subagentDirectory("/p/abc"), "/p/abc/subagents");
}

}  // namespace
}  // namespace talvo::runtime
