// The queue of progress events waiting for their post, and its poster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/HTTPSession.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Supervision/RuntimeHookSpool.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoPlatform/Clock.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using testing::RecordingSend;
using testing::TempDirectory;
using namespace std::chrono_literals;

// Gives a test its own state directory, manual clock and recording backend. Events are told apart
// by tool_name alone, so the order queued and the order posted can both be compared as plain lists
// of tool names. The poster's view of time comes from the clock passed to it, which is why elapsed
// time can be checked exactly.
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
  // Keeps a request even when the scripted answer throws, so failed tries count in postedTools as
  // well. The list grows across drains until a test clears it.
  RecordingSend backend;

  // An entry stores the path of a connection file, and the poster needs that file when it posts.
  // Without this write the events from append would be given up instead of sent.
  void SetUp() override {
    RuntimeFiles::directory(context.directory(connection));
    RuntimeFiles::write(connection, connection.file());
  }

  std::string directory() const { return context.directory(connection); }
  std::string queueFile() const { return directory() + "/" + RuntimeProgressQueue::fileName; }
  // Waits, if it has to, on the fixture's clock and not on a test's ActingClock, so calling it
  // from inside an onSleep callback does not run that callback again.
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
    // Lengths run from 0 to one byte short of the whole, so the empty file is covered and the
    // complete queue, which would read as two events, is not.
    testing::writeFile(queueFile(), whole.substr(0, length));
    EXPECT_TRUE(RuntimeProgressQueue::entries(directory()).empty()) << length;
  }
  const Json good = {{"id", 1}, {"connection", connection.file()}, {"event", Json::object()}};
  // Builds the text of a queue holding one entry that differs from good in a single key, so a
  // refusal can be put down to that key.
  const auto withEntry = [&](const std::string& key, const Json& value) {
    Json entry = good;
    entry[key] = value;
    return Json{{"events", {entry}}}.dump();
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The id of 2^53, 9007199254740992, is where a double stops telling an integer from its
  // successor. In the last case the leading spaces are legal JSON and the entry is valid, so size
  // alone makes the queue read empty.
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
  // Opening a pipe for reading normally blocks until someone opens it for writing, so a reader
  // that lost this protection would hang here instead of failing an expectation.
  ASSERT_EQ(::mkfifo(queueFile().c_str(), 0600), 0);
  EXPECT_TRUE(RuntimeProgressQueue::entries(directory()).empty());

  // The pipe is still in place, so the append must put a new regular file there and not write into
  // what it finds.
  append("Bash");
  const auto entries = RuntimeProgressQueue::entries(directory());
  ASSERT_EQ(entries.size(), 1u);
  // Numbering starts again at 1, because an unreadable queue counts as empty and leaves no last id
  // to continue from.
  EXPECT_EQ(entries[0].id, 1);
  EXPECT_EQ(entries[0].connectionFile, connection.file());
  struct stat status {};
  ASSERT_EQ(::stat(queueFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // Only the owner may read or write the new file, whatever stood at that path before.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(RuntimeProgressQueueTest, PastItsBoundsTheOldestEventsGoAndTheNewestStays) {
  Json full = Json::array();
  for (std::size_t index = 0; index < RuntimeProgressQueue::capacity; ++index)
    full.push_back({{"id", index + 1}, {"connection", connection.file()}, {"event", {{"tool_name", std::to_string(index)}}}});
  // One write fills the queue to the brim with ids 1 to capacity and tools "0" to capacity - 1, so
  // the very next append is already past the bound.
  RuntimeFiles::writeJson({{"events", full}}, queueFile());
  for (std::size_t index = RuntimeProgressQueue::capacity; index < RuntimeProgressQueue::capacity + 5; ++index)
    append(std::to_string(index));
  auto tools = queuedTools();
  ASSERT_EQ(tools.size(), RuntimeProgressQueue::capacity);
  // Five appends push out the five oldest, "0" to "4". The last one appended carries the number
  // capacity + 4.
  EXPECT_EQ(tools.front(), "5");
  EXPECT_EQ(tools.back(), std::to_string(RuntimeProgressQueue::capacity + 4));

  // Two such events fit in the byte limit. Three do not: their descriptions alone come within two
  // bytes of it, and the keys and ids around them go past it. So "c" pushes out "a", and the small
  // events from before have gone too.
  const std::string large(RuntimeProgressQueue::byteLimit / 3, 'x');
  for (const char* tool : {"a", "b", "c"})
    RuntimeProgressQueue::append(directory(), Json{{"tool_name", tool}, {"description", large}}, connection.file(),
                                 clock);
  EXPECT_EQ(queuedTools(), (std::vector<std::string>{"b", "c"}));
  // One event past the bound on its own is still posted.
  RuntimeProgressQueue::append(directory(),
                               Json{{"tool_name", "huge"}, {"description", large + large + large + large}},
                               connection.file(), clock);
  // The description alone is about four thirds of the byte limit, so everything older is dropped
  // and the newest is still kept. It is read back here, so the size limit for reading a state file
  // has to leave room for such an event.
  EXPECT_EQ(queuedTools(), std::vector<std::string>{"huge"});
}

TEST_F(RuntimeProgressQueueTest, APosterPostsEachEventOnceInOrderAndGivesUpOnesThatCanNeverBePosted) {
  append("Read");
  append("Broken");
  // Queuing does not check that the connection file exists. That comes out when the poster needs
  // it.
  RuntimeProgressQueue::append(directory(), Json{{"tool_name", "Lost"}}, dir.file("missing.json"), clock);
  append("Unsendable");
  append("Bash");
  // A 500 is an answer, while RuntimeRequestError means no request could be formed. Neither is
  // retried, unlike the transport and reply errors in the tests below.
  backend.answer = [](const HTTPRequest& request) {
    const std::string tool = platform::parseJson(request.body)["tool_name"];
    if (tool == "Unsendable") throw RuntimeRequestError("The request has an invalid header.");
    return HTTPResponse{tool == "Broken" ? 500 : 200, {}, "{}"};
  };
  const auto start = clock.monotonicNow();
  // Taking the poster also takes its lock, and an empty result means another poster holds it. The
  // second take fails although it comes from the same process.
  auto poster = RuntimeProgressPoster::take(directory());
  ASSERT_TRUE(poster);
  // One poster at a time.
  EXPECT_FALSE(RuntimeProgressPoster::take(directory()));
  poster->drain(backend.send(), clock);

  // An answer of any status is the end of its event. The event whose
  // connection file is gone, and the one whose request cannot be formed, can
  // never be posted: they are given up, and nothing waited for them.
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Broken", "Unsendable", "Bash"}));
  // The clock has not moved, so no back-off was spent on the 500, on the missing file or on the
  // request that could not be formed.
  EXPECT_EQ(clock.monotonicNow(), start);
  // The queued event holds only the path of the connection file, so these headers were read from
  // that file when posting.
  const auto& headers = backend.requests.front().headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"X-Talvo-Auth-Token", "secret"}),
            headers.end());
  // A drained queue leaves no file behind, not even one with an empty list.
  EXPECT_FALSE(std::filesystem::exists(queueFile()));
  // The first poster object is still in scope, so it is drain that lets go of the lock and not the
  // destructor.
  EXPECT_TRUE(RuntimeProgressPoster::take(directory())) << "the poster kept its lock";
}

TEST_F(RuntimeProgressQueueTest, AnEventWhosePostGotNoAnswerIsPostedAgainUntilItIsAnswered) {
  struct Case {
    std::string name;
    std::function<void()> fail;
  };
  // The last case means delivery is at least once: the server had begun to reply, so it may have
  // taken the event, and the event is posted again all the same.
  const Case cases[] = {
      {"no connection", [] { throw RuntimeTransportError("Cannot connect to talvo.example port 443: refused."); }},
      {"no answer in time", [] { throw RuntimeTransportError("The request to talvo.example timed out.", true); }},
      {"an answer cut short", [] { throw RuntimeReplyError("The server's reply was cut short."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.requests.clear();
    append("Read");
    append("Edit");
    // The test before the decrement sees 2, then 1, then 0, so two posts fail and the third is
    // answered. That gives Read three times, then Edit once.
    int failures = 2;
    backend.answer = [&](const HTTPRequest&) {
      if (failures-- > 0) c.fail();
      return HTTPResponse{200, {}, "{}"};
    };
    const auto start = clock.monotonicNow();
    RuntimeProgressPoster::take(directory())->drain(backend.send(), clock);

    EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Read", "Read", "Edit"}));
    EXPECT_TRUE(queuedTools().empty());
    // Backed off 250 ms, then 500 ms.
    EXPECT_EQ(clock.monotonicNow() - start, 750ms);
  }
}

TEST_F(RuntimeProgressQueueTest, APosterKeepsTryingABackendThatIsAwayAndPostsTheStopSoonAfterItReturns) {
  append("Read");
  append("Stop");
  // Frozen for a minute, far longer than five tries: each post waits out its
  // time-out. Then the backend answers again.
  const auto back = clock.monotonicNow() + 60s;
  // Stays empty unless a Stop is answered, so a Stop that was lost cannot pass for one that was on
  // time.
  std::optional<std::chrono::nanoseconds> stopLate;
  backend.answer = [&](const HTTPRequest& request) -> HTTPResponse {
    if (clock.monotonicNow() < back) {
      // Moves the clock as a real post would that blocks until its time-out. Without this only the
      // back-offs would use up the minute.
      clock.advance(RuntimeProgress::postTimeout);
      throw RuntimeTransportError("The request to talvo.example timed out.", true);
    }
    if (platform::parseJson(request.body)["tool_name"] == "Stop") stopLate = clock.monotonicNow() - back;
    return HTTPResponse{200, {}, "{}"};
  };
  RuntimeProgressPoster::take(directory())->drain(backend.send(), clock);

  std::vector<std::string> posted = postedTools();
  ASSERT_GE(posted.size(), 2u);
  // How often Read was tried depends on the time-out and the back-offs, so only the last two posts
  // are fixed.
  EXPECT_EQ(std::vector<std::string>(posted.end() - 2, posted.end()), (std::vector<std::string>{"Read", "Stop"}));
  // Read stays at the head while the backend is away, so Stop is not tried until Read has been
  // answered.
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "Stop"), 1);
  ASSERT_TRUE(stopLate);
  // The delay is made up of what was left of the post or back-off under way when the backend came
  // back, with any back-off that followed, so this bound limits how long those may grow.
  EXPECT_LE(*stopLate, 4s) << "the Stop waited long after the backend came back";
  EXPECT_TRUE(queuedTools().empty());
}

TEST_F(RuntimeProgressQueueTest, APosterFacingADeadBackendLeavesTheQueueForTheNextOneAfterItsTries) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> window;
    /// How long the poster tried, at least and at most.
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  // The poster stops when its next back-off would end past the limit. That back-off is at most
  // longestBackOff, so at least retryLimit less longestBackOff has gone by. In the 1 s window, 250
  // + 500 = 750 ms are used, and a third back-off longer than 250 ms would end too late.
  const Case cases[] = {
      {"on its own", std::nullopt, RuntimeProgressPoster::retryLimit - RuntimeProgressPoster::longestBackOff,
       RuntimeProgressPoster::retryLimit},
      // No back-off that would end past the window: 250 ms, then 500 ms.
      {"within a window of 1 s", 1000ms, 750ms, 750ms},
  };
  backend.answer = [](const HTTPRequest&) -> HTTPResponse {
    throw RuntimeTransportError("Cannot connect to talvo.example port 443: refused.");
  };
  append("Read");
  append("Edit");
  // Both cases run on the same two events, which works because a poster that gives up removes
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.requests.clear();
    const auto start = clock.monotonicNow();
    RuntimeProgressPoster::take(directory())->drain(backend.send(), clock, c.window);
    const std::vector<std::string> posted = postedTools();
    EXPECT_FALSE(posted.empty());
    // The list is compared with as many copies of "Read" as there were posts: the count is free,
    // but Edit must not overtake the event that failed.
    EXPECT_EQ(posted, std::vector<std::string>(posted.size(), "Read"));
    EXPECT_GE(clock.monotonicNow() - start, c.least);
    EXPECT_LE(clock.monotonicNow() - start, c.most);
    EXPECT_EQ(queuedTools(), (std::vector<std::string>{"Read", "Edit"}));
    EXPECT_TRUE(RuntimeProgressPoster::take(directory())) << "the poster kept its lock";
  }
  // Once the backend answers, the next poster posts them all.
  backend.requests.clear();
  backend.answer = [](const HTTPRequest&) { return HTTPResponse{200, {}, "{}"}; };
  RuntimeProgressPoster::take(directory())->drain(backend.send(), clock);
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_TRUE(queuedTools().empty());
}

/// A session that records each exchange's requests and answers as scripted.
class RecordingSession final : public HTTPSession {
 public:
  /// How many of an exchange's requests are answered before it fails; all by default.
  std::function<std::size_t(const std::vector<HTTPRequest>&)> answered = [](const auto& requests) {
    return requests.size();
  };
  // One inner list per exchange, with the tools in the order sent, including requests that then
  // got no answer.
  std::vector<std::vector<std::string>> exchanges;

  // Returns the answers that did come together with the failure instead of throwing, so the caller
  // can tell which events are done. The requests are recorded before answered runs, and that
  // callback may queue further events.
  HTTPExchange exchange(const std::vector<HTTPRequest>& requests) override {
    std::vector<std::string>& tools = exchanges.emplace_back();
    for (const auto& request : requests) tools.push_back(platform::parseJson(request.body).value("tool_name", ""));
    HTTPExchange exchange;
    const std::size_t count = answered(requests);
    exchange.answers.resize(count, HTTPResponse{200, {}, "{}"});
    if (count < requests.size())
      exchange.failure = std::make_exception_ptr(RuntimeReplyError("The server's reply was cut short."));
    return exchange;
  }
};

TEST_F(RuntimeProgressQueueTest, EventsThatWaitGoTogetherAndEveryOneAfterAMissingAnswerGoesAgainInOrder) {
  for (const char* tool : {"Read", "Edit", "Bash", "Grep"}) append(tool);
  RecordingSession session;
  bool broken = false;
  session.answered = [&](const std::vector<HTTPRequest>& requests) -> std::size_t {
    // The first call finds false, sets the flag and goes on to break the exchange. Later calls
    // find true and answer everything.
    if (std::exchange(broken, true)) return requests.size();
    // A hook queues an event while the first exchange runs; the connection
    // breaks after the first answer.
    append("Late");
    // Only Read is answered, so it leaves the queue. Edit, Bash and Grep stay and go again with
    // Late behind them. Late could be queued during the exchange only because the poster does not
    // hold the queue's lock while it posts.
    return 1;
  };
  const auto start = clock.monotonicNow();
  RuntimeProgressPoster::take(directory())->drain(session, clock);
  EXPECT_EQ(session.exchanges, (std::vector<std::vector<std::string>>{{"Read", "Edit", "Bash", "Grep"},
                                                                       {"Edit", "Bash", "Grep", "Late"}}));
  // An answer came: the broken connection is opened again without a back-off.
  EXPECT_EQ(clock.monotonicNow(), start);
  EXPECT_TRUE(queuedTools().empty());

  // Events queued with another connection file go in a round of their own.
  const std::string other = dir.file("other-connection.json");
  RuntimeFiles::write(connection, other);
  append("Read");
  RuntimeProgressQueue::append(directory(), Json{{"tool_name", "Other"}}, other, clock);
  append("Edit");
  session.exchanges.clear();
  RuntimeProgressPoster::take(directory())->drain(session, clock);
  // Read and Edit share a connection file but are not joined, since Other stands between them and
  // would lose its place in the order.
  EXPECT_EQ(session.exchanges, (std::vector<std::vector<std::string>>{{"Read"}, {"Other"}, {"Edit"}}));
}

TEST_F(RuntimeProgressQueueTest, APosterWithAWindowLeavesWhatItCouldNotStartForTheNext) {
  append("Read");
  // Each answer takes 600 ms, and a hook queues the next event meanwhile.
  std::vector<std::string> next{"Edit", "Bash"};
  backend.answer = [&](const HTTPRequest&) {
    clock.advance(600ms);
    if (!next.empty()) {
      append(next.front());
      next.erase(next.begin());
    }
    return HTTPResponse{200, {}, "{}"};
  };
  // The window limits when a post may start, not when it ends. Read runs from 0 to 600 ms and Edit
  // from 600 to 1200 ms. Bash would start at 1200 ms, past the 1000 ms, and stays queued.
  RuntimeProgressPoster::take(directory())->drain(backend.send(), clock, 1000ms);
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_EQ(queuedTools(), std::vector<std::string>{"Bash"});

  RuntimeProgressPoster::take(directory())->drain(backend.send(), clock);
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Edit", "Bash"}));
}

/// Virtual time whose sleeps let a test act at a given moment.
class ActingClock final : public platform::Clock {
 public:
  // Runs on the sleeper's own thread, in the middle of its wait and with whatever locks it holds,
  // so a test can interleave a second writer without threads.
  std::function<void()> onSleep = [] {};
  platform::TimePoint now() const override { return clock_.now(); }
  platform::MonotonicPoint monotonicNow() const override { return clock_.monotonicNow(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token) override {
    // Time moves before the callback runs, so the callback sees the moment the sleep ends. No real
    // time passes, and the stop token is ignored.
    clock_.advance(duration);
    onSleep();
    return true;
  }

 private:
  platform::ManualClock clock_;
};

TEST_F(RuntimeProgressQueueTest, ALingeringPosterPostsWhatComesMeanwhileAndLetsGoOnceNothingCame) {
  ActingClock acting;
  append("Read");
  auto poster = RuntimeProgressPoster::take(directory());
  const auto start = acting.monotonicNow();
  std::vector<std::chrono::nanoseconds> queuedAt;
  acting.onSleep = [&] {
    // A hook of the same turn finds the poster at work and starts none.
    EXPECT_FALSE(RuntimeProgressPoster::take(directory()));
    // Queues one event, at the end of the first sleep that reaches 400 ms. The list being empty is
    // what keeps later sleeps from adding more.
    if (queuedAt.empty() && acting.monotonicNow() - start >= 400ms) {
      append("Edit");
      queuedAt.push_back(acting.monotonicNow() - start);
    }
  };
  const auto session = HTTPSession::over(backend.send());
  poster->drain(*session, acting, std::nullopt, 1500ms);
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_TRUE(queuedTools().empty());
  // It waited 1.5 s from the last event it posted, then let go.
  ASSERT_EQ(queuedAt.size(), 1u);
  // A new event starts the linger afresh. If a sleep ends right at 400 ms, the poster goes on
  // until at least 1900 ms, not 1500 ms.
  EXPECT_GE(acting.monotonicNow() - start, queuedAt[0] + 1500ms);
  // The two extra polls allow for finding the event one poll late and for noticing the end of the
  // linger one poll late.
  EXPECT_LT(acting.monotonicNow() - start, queuedAt[0] + 1500ms + 2 * RuntimeProgressPoster::lingerPoll);
  EXPECT_TRUE(RuntimeProgressPoster::take(directory()));
}

TEST_F(RuntimeProgressQueueTest, APosterThatCannotTakeTheQueuesLockForAWhileTriesAgainAndPostsEverything) {
  ActingClock acting;
  append("Read");
  auto poster = RuntimeProgressPoster::take(directory());
  // A hook holds the queue's lock past the poster's wait for it, as one
  // writing the queue to a disk that is slow to sync does.
  auto held = std::make_unique<RuntimeLock>(directory() + "/" + std::string(RuntimeLockFile::progressQueue));
  const auto start = acting.monotonicNow();
  // The poster sleeps between its tries for the lock, and the lock is freed from inside one of
  // those sleeps once 2 s have passed. It has to go before the append, which needs the same lock.
  acting.onSleep = [&] {
    if (held && acting.monotonicNow() - start >= 2s) {
      held.reset();
      append("Edit");
    }
  };
  poster->drain(backend.send(), acting);
  // A drain that gave up within the 2 s would leave the lock still held by the test.
  EXPECT_FALSE(held) << "the poster did not wait for the lock";
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_TRUE(queuedTools().empty());
  EXPECT_TRUE(RuntimeProgressPoster::take(directory())) << "the poster kept its lock";
}

TEST_F(RuntimeProgressQueueTest, ASettledRecordQueuesItsEventBehindTheHooksEvents) {
  const Json prompt = {{"session_id", "s1"}, {"transcript_path", dir.file("t.jsonl")},
                       {"hook_event_name", "UserPromptSubmit"}};
  // Records the prompt and queues its event but posts nothing, although it is given the backend.
  // The last expectation of this test checks that.
  RuntimeProgress::recordAndQueue(prompt, connection, connection.file(), context, backend.send(), clock);
  const auto seen = RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection));
  ASSERT_EQ(seen.state, "busy");

  // Settling works from the record as the caller last read it. Here nothing has changed since, so
  // the busy turn is closed and an event with phase "post" joins the queue.
  ASSERT_TRUE(RuntimeProgress::settleIdle(seen, connection, context, clock));
  const auto entries = RuntimeProgressQueue::entries(directory());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].event["phase"], "pre");
  EXPECT_EQ(entries[1].event["phase"], "post");
  EXPECT_EQ(entries[1].event["context"], "work");
  // settleIdle is handed no path, so the connection's own file is what its event is queued with.
  EXPECT_EQ(entries[1].connectionFile, connection.file());
  EXPECT_TRUE(backend.requests.empty());
}

/// A hook event of session s1 told apart by its tool.
Json hookOf(const std::string& event, const std::string& tool, const std::string& transcript) {
  return {{"session_id", "s1"}, {"transcript_path", transcript}, {"hook_event_name", event}, {"tool_name", tool}};
}

TEST_F(RuntimeProgressQueueTest, AnEventAHookLeftIsRecordedBeforeTheNextWritersOwn) {
  const std::string transcript = dir.file("t.jsonl");
  struct Case {
    std::string writer;
    std::function<void(const RuntimeProgress& seen)> write;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {"the next hook",
       [&](const RuntimeProgress&) {
         EXPECT_TRUE(RuntimeProgress::recordAndQueue(hookOf("PreToolUse", "Bash", transcript), connection,
                                                     connection.file(), context, backend.send(), clock)
                         .queued);
       },
       {"Prompt", "Left", "Bash"}},
      {"a sign-in report",
       [&](const RuntimeProgress&) {
         RuntimeProgress::queue(Json{{"tool_name", "Sign-in"}}, connection, context, clock);
       },
       {"Prompt", "Left", "Sign-in"}},
      // The left event ended the turn: nothing is left to settle.
      {"a settled record",
       [&](const RuntimeProgress& seen) { EXPECT_FALSE(RuntimeProgress::settleIdle(seen, connection, context, clock)); },
       {"Prompt", "Left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    // Clears the record, the queue and any event left waiting by the case before, so the expected
    // lists start from nothing.
    std::filesystem::remove_all(directory());
    RuntimeFiles::directory(directory());
    ASSERT_TRUE(RuntimeProgress::recordAndQueue(hookOf("UserPromptSubmit", "Prompt", transcript), connection,
                                                connection.file(), context, backend.send(), clock)
                    .queued);
    // Read while the turn is still busy and before the Stop is taken in, so the settling case
    // works from a record that is out of date by then.
    const auto seen = RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection));
    {
      // Another writer holds the record past the hook's wait.
      const RuntimeLock busy(directory() + "/" + std::string(RuntimeLockFile::progress));
      // The deadline is the present moment, so the hook does not wait for the lock. It leaves its
      // event in a file of its own and returns the path in waitingIn.
      const auto left = RuntimeProgress::recordAndQueue(hookOf("Stop", "Left", transcript), connection,
                                                        connection.file(), context, backend.send(), clock,
                                                        std::chrono::steady_clock::now())
                            .waitingIn;
      ASSERT_TRUE(left);
      EXPECT_TRUE(std::filesystem::exists(*left));
      // The event left behind is not in the queue yet. Only a writer that gets the record's lock
      // moves it there.
      EXPECT_EQ(queuedTools(), (std::vector<std::string>{"Prompt"}));
    }
    // The lock was released at the end of the block above. The writer first takes in "Left" and
    // then adds its own event, which keeps the order in which they happened.
    c.write(seen);
    EXPECT_EQ(queuedTools(), c.queued);
    EXPECT_FALSE(RuntimeHookSpool::anyWaiting(directory()));
    // Queuing a sign-in report adds an event without changing the record, so Stop from "Left"
    // stays the last event there. Only the next hook replaces it.
    EXPECT_EQ(RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection)).lastEvent,
              c.queued.back() == "Bash" ? "PreToolUse" : "Stop");
  }
  EXPECT_TRUE(backend.requests.empty());
}

TEST_F(RuntimeProgressQueueTest, WhatAHookLeftWhileAWriterHeldTheLockIsTakenInWhenItLetsGo) {
  ActingClock acting;
  // The sign-in report's writer waits for the queue's lock, which a poster
  // holds, while a hook gives up waiting for the record's.
  auto poster = std::make_unique<RuntimeLock>(directory() + "/" + std::string(RuntimeLockFile::progressQueue));
  std::optional<std::string> left;
  acting.onSleep = [&] {
    // Acts in the first sleep only. After the reset below there is no lock left to free, and the
    // hook must not report its Stop twice.
    if (!poster) return;
    // Passes the fixture's clock, so a sleep in this nested call would not come back into this
    // callback.
    left = RuntimeProgress::recordAndQueue(hookOf("Stop", "Left", dir.file("t.jsonl")), connection, connection.file(),
                                           context, backend.send(), clock, std::chrono::steady_clock::now())
               .waitingIn;
    poster.reset();
  };
  // Holds the record's lock while it waits for the queue's, which is what makes the hook above
  // give up and leave its event.
  RuntimeProgress::queue(Json{{"tool_name", "Sign-in"}}, connection, context, acting);
  ASSERT_TRUE(left) << "the hook had the lock";
  // "Left" comes second because it arrived while the writer was already at work on its own event.
  // The writer takes it in before it is done, so it need not wait for another writer.
  EXPECT_EQ(queuedTools(), (std::vector<std::string>{"Sign-in", "Left"}));
  EXPECT_FALSE(std::filesystem::exists(*left));
  // The Stop was recorded as well as queued, so the turn has ended.
  EXPECT_EQ(RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection)).state, "idle");
}

TEST_F(RuntimeProgressQueueTest, TheLoopsPostWhatNoPosterIsLeftToPostWithinTheirWindow) {
  // Three contexts with a turn's events left behind; alpha's poster is at work.
  for (const char* name : {"alpha", "beta", "gamma"}) {
    const RuntimeContext other(name, 4100);
    RuntimeFiles::directory(other.directory(connection));
    RuntimeFiles::write(other, other.contextFile(connection));
    for (const char* tool : {"Read", "Stop"})
      RuntimeProgressQueue::append(other.directory(connection), Json{{"tool_name", std::string(name) + " " + tool}},
                                   connection.file(), clock);
  }
  const auto directoryOf = [&](const char* name) { return RuntimeContext(name, 4100).directory(connection); };
  // Held in an optional so that the poster, and with it alpha's lock, can be dropped halfway
  // through the test.
  auto atWork = std::make_optional(RuntimeProgressPoster::take(directoryOf("alpha")));
  ASSERT_TRUE(*atWork);
  // The clock is a member of the fixture, so the shared pointer gets a deleter that does nothing.
  // The default one would delete an object that was not allocated on its own.
  const BundledRuntime runtime(connection, nullptr, RuntimeProcess::liveRunner(), backend.send(),
                               std::shared_ptr<platform::Clock>(&clock, [](platform::Clock*) {}));

  // Each answer takes 1.5 s: past the 2-second window the rest waits.
  backend.answer = [this](const HTTPRequest&) {
    clock.advance(1500ms);
    return HTTPResponse{200, {}, "{}"};
  };
  const auto started = clock.monotonicNow();
  // Alpha is passed over because its lock is taken. Beta's posts start at 0 and 1500 ms, both
  // inside the window, and the second ends at 3000 ms, so gamma is not started. The window covers
  // all contexts together, not each one afresh.
  runtime.postQueuedProgress(2000ms);
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"beta Read", "beta Stop"}));
  EXPECT_EQ(clock.monotonicNow() - started, 3000ms) << "it waited for alpha's poster";

  atWork.reset();
  backend.answer = [](const HTTPRequest&) { return HTTPResponse{200, {}, "{}"}; };
  runtime.postQueuedProgress(2000ms);
  // The requests were not cleared, so the first two entries are from the earlier call. The second
  // call adds alpha, now free, and gamma, each with its own events in order.
  EXPECT_EQ(postedTools(), (std::vector<std::string>{"beta Read", "beta Stop", "alpha Read", "alpha Stop",
                                                     "gamma Read", "gamma Stop"}));
  for (const char* name : {"alpha", "beta", "gamma"}) EXPECT_TRUE(RuntimeProgressQueue::entries(directoryOf(name)).empty());
}

}  // namespace
}  // namespace talvo::runtime
