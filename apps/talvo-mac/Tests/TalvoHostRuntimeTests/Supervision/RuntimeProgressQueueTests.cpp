// The queue of progress events waiting for their post, and its poster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoPlatform/Clock.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using testing::RecordingSend;
using testing::TempDirectory;
using namespace std::chrono_literals;

class RuntimeProgressQueueTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  RuntimeConnection connection{"https://talvo.example",
                               "user-1",
                               {{"X-Talvo-User-Id", "user-1"}, {"X-Talvo-Auth-Token", "secret"}},
                               "/opt/talvo/runtime",
                               dir.file("state"),
                               "/usr/bin/claude",
                               RuntimePermission::automatic,
                               dir.path().string()};
  RuntimeContext context{"work", 4100};
  platform::ManualClock clock;
  RecordingSend backend;

  void SetUp() override {
    RuntimeFiles::directory(context.directory(connection));
    RuntimeFiles::write(connection, connection.file());
  }

  std::string directory() const { return context.directory(connection); }
  std::string queueFile() const { return directory() + "/" + RuntimeProgressQueue::fileName; }
  void append(const std::string& tool) {
    RuntimeProgressQueue::append(directory(), Json{{"tool_name", tool}}, connection.file(), clock);
  }
  std::vector<std::string> queuedTools() const {
    std::vector<std::string> tools;
    for (const auto& entry : RuntimeProgressQueue::entries(directory())) tools.push_back(entry.event.value("tool_name", ""));
    return tools;
  }
  std::vector<std::string> postedTools() const {
    std::vector<std::string> tools;
    for (const auto& request : backend.requests) tools.push_back(platform::parseJson(request.body).value("tool_name", ""));
    return tools;
  }
};

TEST_F(RuntimeProgressQueueTest, AFileThatIsNotOneWholeQueueReadsEmptyAndIsReplacedByTheNextEvent) {
  append("Read");
  append("Edit");
  const std::string whole = testing::readFile(queueFile());
  // Cut short anywhere, as by a crash of a writer that wrote in place.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    testing::writeFile(queueFile(), whole.substr(0, length));
    EXPECT_TRUE(RuntimeProgressQueue::entries(directory()).empty()) << length;
  }
  const Json good = {{"id", 1}, {"connection", connection.file()}, {"event", Json::object()}};
  const auto withEntry = [&](const std::string& key, const Json& value) {
    Json entry = good;
    entry[key] = value;
    return Json{{"events", {entry}}}.dump();
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"an array", "[]"},
      {"no events", "{}"},
      {"ids out of order", Json{{"events", {withEntry("id", 2), good}}}.dump()},
      {"the same id twice", Json{{"events", {good, good}}}.dump()},
      {"id zero", withEntry("id", 0)},
      {"id past the exact integers", withEntry("id", std::int64_t{1} << 53)},
      {"id not a number", withEntry("id", "1")},
      {"event not an object", withEntry("event", "PreToolUse")},
      {"no connection", withEntry("connection", nullptr)},
      {"larger than any state file", std::string(RuntimeFiles::stateFileLimit + 1, ' ') + withEntry("id", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(queueFile(), c.bytes);
    EXPECT_TRUE(RuntimeProgressQueue::entries(directory()).empty());
  }
  // A pipe in its place is refused without waiting for a writer.
  std::filesystem::remove(queueFile());
  ASSERT_EQ(::mkfifo(queueFile().c_str(), 0600), 0);
  EXPECT_TRUE(RuntimeProgressQueue::entries(directory()).empty());

  append("Bash");
  const auto entries = RuntimeProgressQueue::entries(directory());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, 1);
  EXPECT_EQ(entries[0].connectionFile, connection.file());
  struct stat status {};
  ASSERT_EQ(::stat(queueFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(RuntimeProgressQueueTest, PastItsBoundsTheOldestEventsGoAndTheNewestStays) {
  Json full = Json::array();
  for (std::size_t index = 0; index < RuntimeProgressQueue::capacity; ++index)
    full.push_back({{"id", index + 1}, {"connection", connection.file()}, {"event", {{"tool_name", std::to_string(index)}}}});
  RuntimeFiles::writeJson({{"events", full}}, queueFile());
  for (std::size_t index = RuntimeProgressQueue::capacity; index < RuntimeProgressQueue::capacity + 5; ++index)
    append(std::to_string(index));
  auto tools = queuedTools();
  ASSERT_EQ(tools.size(), RuntimeProgressQueue::capacity);
  EXPECT_EQ(tools.front(), "5");
  EXPECT_EQ(tools.back(), std::to_string(RuntimeProgressQueue::capacity + 4));

  const std::string large(RuntimeProgressQueue::byteLimit / 3, 'x');
  for (const char* tool : {"a", "b", "c"})
    RuntimeProgressQueue::append(directory(), Json{{"tool_name", tool}, {"description", large}}, connection.file(),
                                 clock);
  EXPECT_EQ(queuedTools(), (std::vector<std::string>{"b", "c"}));
  // One event past the bound on its own is still posted.
  RuntimeProgressQueue::append(directory(),
                               Json{{"tool_name", "huge"}, {"description", large + large + large + large}},
                               connection.file(), clock);
  EXPECT_EQ(queuedTools(), std::vector<std::string>{"huge"});
}

TEST_F(RuntimeProgressQueueTest, APosterPostsEachEventOnceInOrderAndGivesUpOnesThatFail) {
  append("Read");
  append("Broken");
  RuntimeProgressQueue::append(directory(), Json{{"tool_name", "Lost"}}, dir.file("missing.json"), clock);
  append("Bash");
  backend.answer = [](const HTTPRequest& request) {
    const bool broken = platform::parseJson(request.body)["tool_name"] == "Broken";
    return HTTPResponse{broken ? 500 : 200, {}, "{}"};
  };
  auto poster = RuntimeProgressPoster::take(directory());
  ASSERT_TRUE(poster);
  // One poster at a time.
  EXPECT_FALSE(RuntimeProgressPoster::take(directory()));
  poster->drain(backend.send(), clock);

  // The event whose connection file is gone cannot be posted, and is given up too.
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Broken", "Bash"}));
  const auto& headers = backend.requests.front().headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"X-Talvo-Auth-Token", "secret"}),
            headers.end());
  EXPECT_FALSE(std::filesystem::exists(queueFile()));
  EXPECT_TRUE(RuntimeProgressPoster::take(directory())) << "the poster kept its lock";
}

TEST_F(RuntimeProgressQueueTest, APosterWithAWindowLeavesWhatItCouldNotStartForTheNext) {
  for (const char* tool : {"Read", "Edit", "Bash"}) append(tool);
  // Each answer takes 600 ms.
  backend.answer = [this](const HTTPRequest&) {
    clock.advance(600ms);
    return HTTPResponse{200, {}, "{}"};
  };
  RuntimeProgressPoster::take(directory())->drain(backend.send(), clock, 1000ms);
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_EQ(queuedTools(), std::vector<std::string>{"Bash"});

  RuntimeProgressPoster::take(directory())->drain(backend.send(), clock);
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Edit", "Bash"}));
}

TEST_F(RuntimeProgressQueueTest, ASettledRecordQueuesItsEventBehindTheHooksEvents) {
  const Json prompt = {{"session_id", "s1"}, {"transcript_path", dir.file("t.jsonl")},
                       {"hook_event_name", "UserPromptSubmit"}};
  RuntimeProgress::recordAndQueue(prompt, connection, connection.file(), context, backend.send(), clock);
  const auto seen = RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection));
  ASSERT_EQ(seen.state, "busy");

  ASSERT_TRUE(RuntimeProgress::settleIdle(seen, connection, context, clock));
  const auto entries = RuntimeProgressQueue::entries(directory());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].event["phase"], "pre");
  EXPECT_EQ(entries[1].event["phase"], "post");
  EXPECT_EQ(entries[1].event["context"], "work");
  EXPECT_EQ(entries[1].connectionFile, connection.file());
  EXPECT_TRUE(backend.requests.empty());
}

}  // namespace
}  // namespace talvo::runtime
