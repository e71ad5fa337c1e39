// The spool where hook events wait for progress.lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Supervision/RuntimeHookSpool.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing::TempDirectory;
using namespace std::chrono_literals;

// Every test starts with an empty context directory of its own, and the spool directory is not
// made here: leave has to create it, and some tests put something else in its place first. The
// members build on one another, context from dir and spool from context, so their order of
// declaration must stay.
class RuntimeHookSpoolTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  std::string context = dir.file("work");
  std::string spool = RuntimeHookSpool::directory(context);

  void SetUp() override { fs::create_directories(context); }

  // Reads through the spool itself, so a call also has waiting's side effect of removing what is
  // no event. An event without a number would show up as -1 instead of being dropped from the
  // list.
  std::vector<int> waitingNumbers() const {
    std::vector<int> numbers;
    for (const auto& item : RuntimeHookSpool::waiting(context)) numbers.push_back(item.content.value("n", -1));
    return numbers;
  }
  // Looks at the directory directly and so also sees temporary files and strangers that waiting
  // would hide or remove. Directory iteration has no fixed order, hence the sort before two
  // listings are compared.
  std::vector<std::string> namesInSpool() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(spool)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RuntimeHookSpoolTest, EventsComeBackInTheOrderTheyWereLeftEachInAnOwnerOnlyFile) {
  std::vector<std::string> files;
  for (int n = 1; n <= 3; ++n) files.push_back(RuntimeHookSpool::leave(context, {{"n", n}}));
  EXPECT_EQ(waitingNumbers(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(RuntimeHookSpool::anyWaiting(context));
  for (const auto& file : files) EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(spool).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(namesInSpool().size(), 3u) << "a write left its temporary file behind";

  RuntimeHookSpool::remove(files[1]);
  // Removing an event twice must be harmless: the second call finds no file, may not throw, and
  // leaves events 1 and 3 waiting.
  RuntimeHookSpool::remove(files[1]);
  EXPECT_EQ(waitingNumbers(), (std::vector<int>{1, 3}));
}

TEST_F(RuntimeHookSpoolTest, WhateverIsNotAWholeEventOfOursIsRemovedAndNeverStopsTheRead) {
  const std::string good = RuntimeHookSpool::leave(context, {{"n", 1}});
  // The bytes of a real event, taken so that the broken copies below differ from a readable one
  // just by their length, their name or their file type.
  const std::string whole = testing::readFile(good);
  // Named as ours, sorting after the good one.
  int count = 0;
  // The counter gives each bad file its own name, and the twenty nines put it behind the good
  // event in name order. The single expected event therefore shows that the good one survives a
  // read that also meets all of these.
  const auto ours = [&] {
    char name[64];
    std::snprintf(name, sizeof name, "99999999999999999999-0000000001-%06d.json", count++);
    return (fs::path(spool) / name).string();
  };
  std::vector<std::string> bad;
  // Covers each proper prefix, from the empty file to the event short of its last byte. The bound
  // leaves out the full length, since that copy would be a valid event.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    bad.push_back(ours());
    testing::writeFile(bad.back(), whole.substr(0, length));
  }
  // Readable JSON of the wrong shape: an array, no event, a boot that is no string, an event that
  // is no object. The last text is blank and one byte over the size limit.
  for (const std::string& text : {std::string("[1]"), std::string(R"({"boot":"x"})"),
                                  std::string(R"({"boot":1,"event":{}})"), std::string(R"({"boot":"x","event":[]})"),
                                  std::string(RuntimeHookSpool::fileLimit + 1, ' ')}) {
    bad.push_back(ours());
    testing::writeFile(bad.back(), text);
  }
  bad.push_back(ours());
  fs::create_directory(bad.back());
  bad.push_back(ours());
  ASSERT_EQ(::mkfifo(bad.back().c_str(), 0600), 0);  // read without waiting for a writer
  bad.push_back(ours());
  // The link leads to a valid event, yet it must go as a link while its target stays, which the
  // last expectation of the test checks.
  fs::create_symlink(good, bad.back());
  // The content is a whole event, so the name alone is what makes this file a stranger.
  bad.push_back((fs::path(spool) / "notes.txt").string());
  testing::writeFile(bad.back(), whole);
  // A write under way stays; one left by a hook that died long ago goes.
  const fs::path writing = fs::path(spool) / ".99999999999999999999-0000000002-000000.json.tmp";
  const fs::path abandoned = fs::path(spool) / ".99999999999999999999-0000000003-000000.json.tmp";
  testing::writeFile(writing, "{");
  testing::writeFile(abandoned, "{");
  // Both temporary files hold the same text; age is the one thing that tells them apart. Two
  // minutes counts as abandoned, just written does not.
  fs::last_write_time(abandoned, fs::file_time_type::clock::now() - 2min);

  EXPECT_EQ(waitingNumbers(), (std::vector<int>{1}));
  // symlink_status looks at the entry itself. Following the link would find the good event and
  // report a removed or remaining link wrongly.
  for (const auto& file : bad) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(good));
}

TEST_F(RuntimeHookSpoolTest, EventsLeftBeforeTheMachineLastStartedComeFirst) {
  // Event 2 is left before event 1 is placed, and event 1 has the highest name of the three.
  // Neither the order of writing nor the names alone would give 1, 2, 3: the differing boot value
  // has to move it to the front.
  RuntimeHookSpool::leave(context, {{"n", 2}});
  // An earlier start's clock ran further than this one's has yet.
  testing::writeFile((fs::path(spool) / "99999999999999999999-0000000001-000000.json").string(),
                     platform::dumpJson({{"boot", "an-earlier-start"}, {"event", {{"n", 1}}}}));
  RuntimeHookSpool::leave(context, {{"n", 3}});
  EXPECT_EQ(waitingNumbers(), (std::vector<int>{1, 2, 3}));
}

TEST_F(RuntimeHookSpoolTest, AtItsCapacityItTakesNoMoreAndRemovesNone) {
  const int capacity = static_cast<int>(RuntimeHookSpool::capacity);
  for (int n = 0; n < capacity; ++n) RuntimeHookSpool::leave(context, {{"n", n}});
  // Taken while the spool is exactly full, to be compared name by name after the refused call. A
  // count alone would miss one event being swapped for another.
  const std::vector<std::string> names = namesInSpool();
  try {
    RuntimeHookSpool::leave(context, {{"n", capacity}});
    FAIL() << "a full spool took one more";
  } catch (const RuntimeFailure& failure) {
    // The text spells out 200, so a change of the capacity has to change this expectation too.
    EXPECT_EQ(std::string(failure.what()), spool + " already holds 200 events waiting.");
  }
  EXPECT_EQ(namesInSpool(), names) << "an event told it waits was removed, or one more left";
  const std::vector<int> numbers = waitingNumbers();
  ASSERT_EQ(numbers.size(), RuntimeHookSpool::capacity);
  EXPECT_EQ(numbers.front(), 0);
  EXPECT_EQ(numbers.back(), capacity - 1);
}

TEST_F(RuntimeHookSpoolTest, NoDirectoryButThisUsersOwnIsWrittenIntoOrEmptied) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> place;
  };
  // Each place function puts something at the spool's path that leave must refuse. They run later,
  // inside the loop, after the context and elsewhere have been made afresh.
  std::vector<Case> cases = {
      {"a file", [&] { testing::writeFile(spool, "notes"); }},
      {"a link to a directory of ours", [&] { fs::create_symlink(elsewhere, spool); }},
  };
  // Left by a hook run as root (sudo): only root can make one here.
  if (::geteuid() == 0) {
    cases.push_back({"another user's directory", [&] {
                       fs::create_directory(spool);
                       // Ownership changes after the directory is made, and the file inside
                       // follows the same way. As root the test could still write there, so a
                       // refusal must come from comparing the owner, not from a denied permission.
                       ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
                       testing::writeFile(fs::path(spool) / "notes.txt", "theirs");
                       ASSERT_EQ(::chown((fs::path(spool) / "notes.txt").c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(context);
    fs::remove_all(elsewhere);
    fs::create_directories(context);
    fs::create_directories(elsewhere);
    testing::writeFile(elsewhere / "notes.txt", "ours");
    c.place();
    // Read without following links, so that a link replaced by a real directory would show as a
    // change.
    const auto before = fs::symlink_status(spool).type();
    try {
      RuntimeHookSpool::leave(context, {{"n", 1}});
      FAIL() << "an event was left in it";
    } catch (const RuntimeFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), spool + " is not a directory of this user.");
    }
    // What is no event of ours is removed from a spool: never from one not ours.
    EXPECT_TRUE(RuntimeHookSpool::waiting(context).empty());
    EXPECT_FALSE(RuntimeHookSpool::anyWaiting(context));
    EXPECT_EQ(fs::symlink_status(spool).type(), before);
    EXPECT_TRUE(fs::exists(elsewhere / "notes.txt"));
    // One entry means that notes.txt is still alone: nothing was written through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    // A plain file and a link both fail this condition, so the check applies to the other user's
    // directory, whose notes.txt must outlast the calls to waiting and anyWaiting.
    if (fs::is_directory(fs::symlink_status(spool))) {
      EXPECT_TRUE(fs::exists(fs::path(spool) / "notes.txt"));
    }
  }
}

TEST_F(RuntimeHookSpoolTest, ADeletedContextIsNotMadeAgain) {
  fs::remove_all(context);
  // leave may create the spool directory but not the context above it; otherwise a late hook would
  // bring a deleted context back. Reading the missing spool is no error and gives nothing.
  EXPECT_ANY_THROW(RuntimeHookSpool::leave(context, {{"n", 1}}));
  EXPECT_FALSE(fs::exists(context));
  EXPECT_TRUE(RuntimeHookSpool::waiting(context).empty());
  EXPECT_FALSE(RuntimeHookSpool::anyWaiting(context));
}

}  // namespace
}  // namespace talvo::runtime
