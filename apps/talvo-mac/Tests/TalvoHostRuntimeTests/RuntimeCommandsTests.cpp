// Context-command polls against the fake backend over the live transport,
// with a recording stand-in for the context actions.
#include "TalvoHostRuntime/Commands/RuntimeCommands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoPlatform/Iso8601.h"
#include "testing/FakeBackend.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using platform::TimePoint;
using talvo::testing::FakeBackend;
using talvo::testing::RecordedRequest;
using talvo::testing::ScriptedAnswer;
using testsupport::readFile;

// Fetches go to this path, and it is also the prefix of each result path.
constexpr const char* fetchPath = "/api/v1/contexts/commands";

ScriptedAnswer reply(int status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// The identifier is inserted as it stands, so this helper suits identifiers that need no
// percent-encoding.
std::string resultPath(const std::string& id) { return std::string(fetchPath) + "/" + id + "/result"; }

/// Sets a file's modification time.
void setModified(const std::string& path, TimePoint t) {
  // Rounding down keeps the nanosecond part between 0 and 999,999,999 even for times before 1970,
  // as `utimensat` requires.
  const auto since = t.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  // The first entry is the access time and the second the modification time. Both get the same
  // value.
  const timespec times[2] = {
      {seconds.count(), static_cast<long>(std::chrono::nanoseconds(since - seconds).count())},
      {seconds.count(), static_cast<long>(std::chrono::nanoseconds(since - seconds).count())}};
  // A fatal assertion leaves only this helper. The test that called it carries on, with the
  // failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Performed {
  std::string action;
  std::string context;
  bool operator==(const Performed&) const = default;
};

// Fixture for polls against a local fake backend. Each `poll` builds a new `RuntimeCommands`, so
// what one poll passes to the next goes through the journal file, much as between two processes.
// The members are public because the case tables reach them through a plain
// `RuntimeCommandsTest&`, which protected access would not allow from a derived test class.
class RuntimeCommandsTest : public ::testing::Test {
 public:
  RuntimeCommandsTest() {
    connection = fixture.connection();
    connection.backendURL = backend.url();
    // Results for c1 and c2 are accepted by default. A test that expects another identifier to be
    // acknowledged scripts its own answer.
    backend.answer("POST", resultPath("c1"), reply(200, "{}"));
    backend.answer("POST", resultPath("c2"), reply(200, "{}"));
  }

  /// Stores a context of the account, as a start would leave it.
  RuntimeContext addContext(const std::string& name, bool desiredRunning = true) {
    RuntimeContext context(name, 4100);
    // Wanting to run counts as activity, so the default of true gets a poll past the activity
    // check. Tests of that check pass false.
    context.desiredRunning = desiredRunning;
    RuntimeFiles::directory(context.directory(connection));
    RuntimeFiles::write(context, context.contextFile(connection));
    return context;
  }

  Json command(const std::string& id, const std::string& action = "clear", std::optional<TimePoint> at = {},
               const std::string& context = "notes", bool skipWrapUp = false) const {
    // By default the request is 30 s old, well inside the 600 s limit, and "host_id" is left out
    // so that no host filter applies.
    return {{"command_id", id},
            {"context", context},
            {"action", action},
            {"skip_wrap_up", skipWrapUp},
            {"requested_at", platform::formatIso8601(at.value_or(now - 30s))}};
  }

  void queue(const Json& commands) {
    // The answer stands until it is replaced, so later fetches list the same commands again. The
    // tests against running a command twice depend on this.
    backend.answer("GET", fetchPath, reply(200, Json{{"commands", commands}}.dump()));
  }

  RuntimeCommands commands() {
    // `connection` and `send` are read when this is called, so a test has to change them before it
    // polls.
    return RuntimeCommands(BundledRuntime(connection), send,
                           [this](const std::string& action, const std::string& context, std::stop_token) {
                             // Recorded before the answer is produced, so an action that throws
                             // still counts as having been run.
                             performed.push_back({action, context});
                             if (performAnswer) return performAnswer(action);
                             return std::string("Cleared notes.");
                           });
  }

  void poll(TimePoint at, const std::function<bool()>& isEnabled = {}, RuntimeMode mode = RuntimeMode::bundled) {
    commands().poll(mode, at, isEnabled);
  }

  std::string journalFile() const { return connection.accountDirectory() + "/context-commands.json"; }
  // A missing file loads as an empty journal, so checks for an empty list also hold when nothing
  // was written. Use the file's existence to tell the two apart.
  RuntimeCommandsState journal() const { return RuntimeCommandsState::load(journalFile()); }

  std::vector<Json> postedResults() const {
    std::vector<Json> bodies;
    // Collects the body of every POST in the order received, whatever its path.
    for (const RecordedRequest& r : backend.requests()) {
      if (r.method == "POST") bodies.push_back(Json::parse(r.body));
    }
    return bodies;
  }
  std::size_t fetches() const { return backend.requests("GET", fetchPath).size(); }

  testsupport::ConnectionFixture fixture;
  FakeBackend backend;
  RuntimeConnection connection;
  // Whole seconds, so that a time formatted without a fraction parses back to exactly the same
  // value and can be compared with the journal.
  TimePoint now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<Performed> performed;
  // While empty, each action succeeds with the text "Cleared notes.", whatever its name.
  std::function<std::string(const std::string&)> performAnswer;
  HTTPSend send = liveHTTPSend();
};

// -- Handling fetched commands ---------------------------------------------------

TEST_F(RuntimeCommandsTest, RunsEachCommandItMayAndSkipsTheRest) {
  struct Case {
    const char* label;
    std::function<void(Json&, RuntimeConnection&, TimePoint)> change;
    std::optional<std::string> runs;
  };
  // The age limit is half open: 0 s and 599 s run, 600 s and one second in the future do not. The
  // host filter applies only when both the machine and the command name a host. A clear that skips
  // the wrap-up reaches the action as "clear-now".
  const std::vector<Case> cases = {
      {"clear with wrap-up", [](Json&, RuntimeConnection&, TimePoint) {}, "clear"},
      {"clear without wrap-up", [](Json& c, RuntimeConnection&, TimePoint) { c["skip_wrap_up"] = true; },
       "clear-now"},
      {"stop", [](Json& c, RuntimeConnection&, TimePoint) { c["action"] = "stop"; }, "stop"},
      {"delete runs as stop", [](Json& c, RuntimeConnection&, TimePoint) { c["action"] = "delete"; }, "stop"},
      {"restart is left alone", [](Json& c, RuntimeConnection&, TimePoint) { c["action"] = "restart"; }, {}},
      {"start is left alone", [](Json& c, RuntimeConnection&, TimePoint) { c["action"] = "start"; }, {}},
      {"context not hosted here", [](Json& c, RuntimeConnection&, TimePoint) { c["context"] = "other"; }, {}},
      {"context name differs in case", [](Json& c, RuntimeConnection&, TimePoint) { c["context"] = "Notes"; }, {}},
      {"requested 599 s ago",
       [](Json& c, RuntimeConnection&, TimePoint n) { c["requested_at"] = platform::formatIso8601(n - 599s); },
       "clear"},
      {"requested 600 s ago",
       [](Json& c, RuntimeConnection&, TimePoint n) { c["requested_at"] = platform::formatIso8601(n - 600s); },
       {}},
      {"requested at the poll's start",
       [](Json& c, RuntimeConnection&, TimePoint n) { c["requested_at"] = platform::formatIso8601(n); }, "clear"},
      {"requested 1 s in the future",
       [](Json& c, RuntimeConnection&, TimePoint n) { c["requested_at"] = platform::formatIso8601(n + 1s); }, {}},
      {"fractional seconds",
       [](Json& c, RuntimeConnection&, TimePoint n) { c["requested_at"] = platform::formatIso8601(n - 5s, true); },
       "clear"},
      {"no time zone", [](Json& c, RuntimeConnection&, TimePoint) { c["requested_at"] = "2026-03-01T12:00:00"; },
       {}},
      {"not a time", [](Json& c, RuntimeConnection&, TimePoint) { c["requested_at"] = "soon"; }, {}},
      {"another machine's command",
       [](Json& c, RuntimeConnection& k, TimePoint) {
         k.hostID = "host-a";
         c["host_id"] = "host-b";
       },
       {}},
      {"this machine's command",
       [](Json& c, RuntimeConnection& k, TimePoint) {
         k.hostID = "host-a";
         c["host_id"] = "host-a";
       },
       "clear"},
      {"command without a host",
       [](Json& c, RuntimeConnection& k, TimePoint) {
         k.hostID = "host-a";
         c["host_id"] = nullptr;
       },
       "clear"},
      {"machine without a host ID", [](Json& c, RuntimeConnection&, TimePoint) { c["host_id"] = "host-b"; },
       "clear"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    // Removes the previous case's journal. Otherwise c1 would already be handled, and the last
    // poll at the same `now` would hold back the fetch.
    std::filesystem::remove_all(connection.accountDirectory());
    backend.clearRequests();
    performed.clear();
    // Some cases set a host ID on the shared connection, which would otherwise filter commands in
    // the cases after them.
    connection.hostID.reset();
    addContext("notes");
    Json c = command("c1");
    // Must come before `queue`, which turns the command into text at once.
    test.change(c, connection, now);
    queue(Json::array({c}));

    poll(now);

    // Skipped commands are fetched too: whether one may run is decided after the answer arrives.
    ASSERT_EQ(fetches(), 1u);
    const auto results = postedResults();
    if (test.runs) {
      EXPECT_EQ(performed, (std::vector<Performed>{{*test.runs, "notes"}}));
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0], (Json{{"ok", true}, {"message", "cleared notes."}}));
      EXPECT_EQ(journal().handled.size(), 1u);
    } else {
      EXPECT_TRUE(performed.empty());
      EXPECT_TRUE(results.empty()) << "a skipped command gets no result";
      // A skipped command is not claimed, so it leaves no receipt behind.
      EXPECT_TRUE(journal().handled.empty());
    }
    // Holds on both branches: a skipped command was not claimed, and one that ran was acknowledged
    // with 200, which removes its entry.
    EXPECT_TRUE(journal().pending.empty());
  }
}

TEST_F(RuntimeCommandsTest, PostsTheFailureOfAnActionAndNeverRunsItAgain) {
  addContext("notes");
  queue(Json::array({command("c1", "stop")}));
  performAnswer = [](const std::string&) -> std::string {
    // The failure does not leave the poll. Its message becomes the text of a result with `ok`
    // false.
    throw RuntimeFailure("A context command is already in progress. Wait for it to finish.");
  };

  poll(now);
  // 20 s is just enough for another fetch, which lists c1 again. Its receipt is already handled,
  // so there is neither a second run nor a second result.
  poll(now + 20s);

  EXPECT_EQ(performed.size(), 1u);
  EXPECT_EQ(fetches(), 2u);
  ASSERT_EQ(postedResults().size(), 1u);
  EXPECT_EQ(postedResults()[0],
            (Json{{"ok", false}, {"message", "a context command is already in progress. Wait for it to finish."}}));
}

TEST_F(RuntimeCommandsTest, TheSameIdentifierTwiceInOneAnswerRunsOnce) {
  addContext("notes");
  // The second entry differs in action and time, which shows that the identifier alone marks it as
  // a repeat. The first in the list wins.
  queue(Json::array({command("c1"), command("c1", "stop", now - 10s)}));
  poll(now);
  EXPECT_EQ(performed, (std::vector<Performed>{{"clear", "notes"}}));
  EXPECT_EQ(postedResults().size(), 1u);
}

TEST_F(RuntimeCommandsTest, AContextCreatedByAnEarlierCommandIsSeen) {
  addContext("notes");
  // "later" does not exist when the answer arrives; the first action creates it. If the contexts
  // were read once per poll, c2 would be skipped as not hosted here.
  queue(Json::array({command("c1", "clear"), command("c2", "stop", {}, "later")}));
  performAnswer = [this](const std::string& action) {
    if (action == "clear") addContext("later");
    return std::string("Done.");
  };
  poll(now);
  EXPECT_EQ(performed, (std::vector<Performed>{{"clear", "notes"}, {"stop", "later"}}));
}

TEST_F(RuntimeCommandsTest, CommandsBehindDiscardedThroughCountAsHandled) {
  addContext("notes");
  RuntimeCommandsState state;
  // The time matches the one the commands below carry, so the identifier decides: "a" is covered
  // by the boundary and "z" is not.
  state.discardedThrough = RuntimeCommandReceipt("m", now - 60s);
  state.save(journalFile());
  // "a" sorts before "m" at the same time; "z" after it.
  queue(Json::array({command("a", "clear", now - 60s), command("z", "stop", now - 60s)}));
  backend.answer("POST", resultPath("z"), reply(200, "{}"));
  poll(now);
  EXPECT_EQ(performed, (std::vector<Performed>{{"stop", "notes"}}));
}

// -- Crash safety and results ---------------------------------------------------------

/// Not a std::exception: stands for the process ending in the middle of an action.
struct ProcessEnded {};

TEST_F(RuntimeCommandsTest, ACommandClaimedBeforeACrashIsAnsweredAndNotRunAgain) {
  addContext("notes");
  queue(Json::array({command("c1")}));
  // This type passes through the poll uncaught, so the journal stays as it was when the action
  // began.
  performAnswer = [](const std::string&) -> std::string { throw ProcessEnded{}; };
  EXPECT_THROW(poll(now), ProcessEnded);

  const RuntimeCommandsState claimed = journal();
  // The claim was on disk before the action ran, without a result. If it were saved afterwards, a
  // crash in between would leave no trace and the command would run again.
  ASSERT_EQ(claimed.pending.size(), 1u);
  EXPECT_FALSE(claimed.pending[0].result);
  EXPECT_TRUE(postedResults().empty());

  // The restarted process: the backend still lists the command.
  performAnswer = {};
  // The entry without a result is answered with a fixed failure text in place of a rerun. Its
  // receipt stays in `handled`, so the listing in the following fetch is ignored.
  poll(now + 20s);

  EXPECT_EQ(performed.size(), 1u) << "the claimed action must not run a second time";
  ASSERT_EQ(postedResults().size(), 1u);
  EXPECT_EQ(postedResults()[0],
            (Json{{"ok", false},
                  {"message", "command was interrupted before its result was saved; it will not run again."}}));
  EXPECT_TRUE(journal().pending.empty());
  EXPECT_EQ(journal().handled.size(), 1u);
}

TEST_F(RuntimeCommandsTest, AnUnacknowledgedResultIsSentAgainBeforeTheNextFetch) {
  addContext("notes");
  queue(Json::array({command("c1", "clear", now - 10s)}));
  // One-time answers are used up in order, before the standing one: the posts meet 503, then 500,
  // then the 200 set in the constructor.
  backend.answerOnce("POST", resultPath("c1"), reply(503, "{}"));
  backend.answerOnce("POST", resultPath("c1"), reply(500, "{}"));

  poll(now);
  ASSERT_EQ(journal().pending.size(), 1u);
  // The result is saved with the entry when the backend refuses it, so a later poll can send it
  // without running the action again.
  EXPECT_EQ(journal().pending[0].result, RuntimeContextCommandResult(true, "Cleared notes."));

  backend.clearRequests();
  poll(now + 10s);  // inside the spacing: nothing is sent
  EXPECT_TRUE(backend.requests().empty());

  poll(now + 20s);  // sent again, refused again
  poll(now + 40s);  // acknowledged
  const auto requests = backend.requests();
  // The poll at 20 s posts (500) and fetches, and the one at 40 s posts (200) and fetches. A
  // refused result therefore does not hold up the fetch.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST") << "the owed result goes out before the fetch";
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[3].method, "GET");
  for (const auto& body : postedResults()) EXPECT_EQ(body, (Json{{"ok", true}, {"message", "cleared notes."}}));
  EXPECT_EQ(performed.size(), 1u);
  EXPECT_TRUE(journal().pending.empty());
}

TEST_F(RuntimeCommandsTest, AResultTheBackendTookIsNotSentAgainWhenOnlyTheRestOfItsReplyIsUnreadable) {
  addContext("notes");
  queue(Json::array({command("c1", "clear", now - 10s)}));
  // The backend takes the result and answers 200, in a coding the runtime cannot read.
  send = [](const HTTPRequest& request) {
    // The request really goes out first, so the backend records the result before the exception
    // replaces its reply.
    HTTPResponse response = sendHTTP(request);
    if (request.method == "POST")
      throw RuntimeReplyError("The server's reply uses a transfer coding the runtime cannot read.", false,
                              response.status);
    return response;
  };
  poll(now);
  // The error carries the status 200, and that is enough to count as acknowledged. Keeping the
  // entry would send the result a second time.
  EXPECT_TRUE(journal().pending.empty());
  poll(now + 20s);
  EXPECT_EQ(postedResults().size(), 1u);
  EXPECT_EQ(performed.size(), 1u);
}

TEST_F(RuntimeCommandsTest, AResultIsDroppedUnsentOnceItsCommandIs600SecondsOld) {
  addContext("notes");
  queue(Json::array({command("c1", "clear", now - 10s)}));
  // Replaces the standing 200, so the result stays owed after the first poll.
  backend.answer("POST", resultPath("c1"), reply(500, "{}"));
  poll(now);
  ASSERT_EQ(journal().pending.size(), 1u);

  backend.clearRequests();
  queue(Json::array());
  // The request was 10 s old at the first poll, so 590 s later it is 600 s old and reaches the
  // limit.
  poll(now + 590s);
  EXPECT_EQ(postedResults().size(), 0u);
  EXPECT_TRUE(journal().pending.empty());
  // Dropping the result leaves the receipt in place, so the command still counts as handled.
  EXPECT_EQ(journal().handled.size(), 1u);
}

TEST_F(RuntimeCommandsTest, ABackendIdentifierCannotLeaveTheResultPath) {
  addContext("notes");
  // The identifier contains characters that would change the structure of a URL: slashes, a
  // question mark, an equals sign and a hash.
  queue(Json::array({command("../../../evil?x=1#", "stop")}));
  backend.answerWith("POST", "/evil", [](const RecordedRequest&) { return reply(200, "{}"); });
  poll(now);
  const auto posts = postedResults();
  ASSERT_EQ(posts.size(), 1u);
  const RecordedRequest post = backend.requests().back();
  // Slashes become %2F, and the other three become %3F, %3D and %23, so the whole identifier stays
  // one path segment between "commands/" and "/result".
  EXPECT_EQ(post.target, "/api/v1/contexts/commands/..%2F..%2F..%2Fevil%3Fx%3D1%23/result");
}

TEST_F(RuntimeCommandsTest, RequestsCarryTheAccountHeadersAndTheHostID) {
  // The space and the ampersand need encoding: a bare "&" would end the value after "host a" and
  // begin another parameter.
  connection.hostID = "host a&b";
  addContext("notes");
  queue(Json::array({command("c1")}));
  poll(now);
  const auto requests = backend.requests();
  // One fetch and one result. Both must carry the account headers, while the content type is
  // checked on the POST, which has a body.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/contexts/commands?host_id=host%20a%26b");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("X-Talvo-User-Id"), "user-42");
    EXPECT_EQ(r.header("X-Talvo-Auth-Token"), "token-1");
  }
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

TEST_F(RuntimeCommandsTest, AConnectionWithoutHostIDFetchesWithoutAQuery) {
  addContext("notes");
  queue(Json::array());
  poll(now);
  ASSERT_EQ(fetches(), 1u);
  // Without a host ID the target ends at the path; no empty "host_id" parameter is sent.
  EXPECT_EQ(backend.requests()[0].target, fetchPath);
}

TEST_F(RuntimeCommandsTest, AFailedFetchKeepsTheSpacing) {
  addContext("notes");
  backend.answer("GET", fetchPath, reply(502, "{}"));
  try {
    poll(now);
    FAIL() << "expected the unavailable failure";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "Context command backend is unavailable.");
  }
  // The poll time is saved although the fetch failed, so a backend in trouble is not asked more
  // often than a working one.
  EXPECT_EQ(journal().lastPollAt, now);

  // The command lacks its other required fields, so the whole answer is refused and the decoding
  // error reaches the caller before anything runs.
  backend.answer("GET", fetchPath, reply(200, R"({"commands": [{"command_id": "c1"}]})"));
  EXPECT_THROW(poll(now + 20s), platform::JsonError);
  EXPECT_TRUE(performed.empty());
}

// -- Gates -------------------------------------------------------------------------

TEST_F(RuntimeCommandsTest, GatesOnTheCallerEndWithoutReadingOrWriting) {
  addContext("notes");
  queue(Json::array({command("c1")}));
  // Three separate reasons to end early: the mode, the caller's switch and a stop already
  // requested. None of them may leave a journal, not even to record a poll time.
  poll(now, {}, RuntimeMode::developer);
  poll(now, [] { return false; });
  std::stop_source stopped;
  stopped.request_stop();
  // Calls the object directly because the `poll` helper takes no stop token.
  commands().poll(RuntimeMode::bundled, now, {}, stopped.get_token());
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(journalFile()));
}

TEST_F(RuntimeCommandsTest, AMachineWithoutContextsSendsNothing) {
  // No context was added, so the poll ends before it writes a poll time or contacts the backend.
  poll(now);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(journalFile()));
}

TEST_F(RuntimeCommandsTest, ActivityWindow) {
  struct Case {
    const char* label;
    // Receives the fixture as an argument, so the lambdas in the table need no capture.
    std::function<void(RuntimeCommandsTest&, const RuntimeContext&)> arrange;
    bool fetches;
  };
  // Any one sign is enough: a recent heartbeat, recent progress, a recent `lastActiveAt` or an
  // owed result. Ages under 600 s count and 600 s does not. A file time ahead of `now` counts as
  // recent.
  const std::vector<Case> cases = {
      {"nothing happened", [](RuntimeCommandsTest&, const RuntimeContext&) {}, false},
      {"fresh heartbeat",
       [](RuntimeCommandsTest& t, const RuntimeContext& c) {
         testsupport::writeFile(c.heartbeatFile(t.connection), "1");
         setModified(c.heartbeatFile(t.connection), t.now - 599s);
       },
       true},
      {"heartbeat 600 s old",
       [](RuntimeCommandsTest& t, const RuntimeContext& c) {
         testsupport::writeFile(c.heartbeatFile(t.connection), "1");
         setModified(c.heartbeatFile(t.connection), t.now - 600s);
       },
       false},
      {"old heartbeat, fresh progress",
       [](RuntimeCommandsTest& t, const RuntimeContext& c) {
         testsupport::writeFile(c.heartbeatFile(t.connection), "1");
         setModified(c.heartbeatFile(t.connection), t.now - 3600s);
         testsupport::writeFile(c.stateFile(t.connection), "{}");
         setModified(c.stateFile(t.connection), t.now - 60s);
       },
       true},
      {"progress written after now",
       [](RuntimeCommandsTest& t, const RuntimeContext& c) {
         testsupport::writeFile(c.stateFile(t.connection), "{}");
         setModified(c.stateFile(t.connection), t.now + 3600s);
       },
       true},
      {"recently active",
       [](RuntimeCommandsTest& t, const RuntimeContext&) {
         RuntimeCommandsState state;
         state.lastActiveAt = t.now - 599s;
         state.save(t.journalFile());
       },
       true},
      {"active long ago",
       [](RuntimeCommandsTest& t, const RuntimeContext&) {
         RuntimeCommandsState state;
         state.lastActiveAt = t.now - 600s;
         state.save(t.journalFile());
       },
       false},
      {"a result still owed",
       [](RuntimeCommandsTest& t, const RuntimeContext&) {
         RuntimeCommandsState state;
         // At 300 s old the claim is inside the 600 s limit, so its result is still owed and not
         // dropped as too old.
         state.claim(RuntimeCommandReceipt("c2", t.now - 300s));
         state.pending[0].result = RuntimeContextCommandResult(true, "Stopped.");
         state.save(t.journalFile());
       },
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    std::filesystem::remove_all(connection.accountDirectory());
    backend.clearRequests();
    // A context that wants to run would be activity in itself and hide what each case arranges.
    const RuntimeContext context = addContext("notes", false);
    test.arrange(*this, context);
    // Taken after `arrange`, since some cases write a journal of their own that must come through
    // an idle poll byte for byte.
    const bool hadJournal = std::filesystem::exists(journalFile());
    const std::string before = hadJournal ? readFile(journalFile()) : "";
    queue(Json::array());

    poll(now);

    EXPECT_EQ(fetches(), test.fetches ? 1u : 0u);
    if (!test.fetches) {
      EXPECT_TRUE(backend.requests().empty());
      EXPECT_EQ(std::filesystem::exists(journalFile()), hadJournal) << "an idle poll writes no journal";
      if (hadJournal) {
        EXPECT_EQ(readFile(journalFile()), before);
      }
    }
  }
}

TEST_F(RuntimeCommandsTest, AContextWantingToRunKeepsLastActiveAtCurrent) {
  addContext("idle", false);
  // One context that wants to run is enough, even with an idle one beside it.
  addContext("notes", true);
  queue(Json::array());
  poll(now);
  poll(now + 25s);
  EXPECT_EQ(fetches(), 2u);
  // The value moves with each fetching poll, so the 600 s activity window counts from the last
  // poll that saw the context wanting to run.
  EXPECT_EQ(journal().lastActiveAt, now + 25s);
  EXPECT_EQ(journal().lastPollAt, now + 25s);
}

TEST_F(RuntimeCommandsTest, TwoPollersFetchAtMostOnceEvery20Seconds) {
  addContext("notes");
  queue(Json::array());
  // Two independent objects on the same account. They share no memory, so the spacing has to come
  // from `lastPollAt` in the journal.
  RuntimeCommands app = commands();
  RuntimeCommands agent = commands();

  app.poll(RuntimeMode::bundled, now);
  const std::string afterFirst = readFile(journalFile());
  agent.poll(RuntimeMode::bundled, now + 10s);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(readFile(journalFile()), afterFirst) << "a poll inside the spacing writes nothing";
  // The limit is inclusive at 20 s: 19 s after the first poll is too soon, and 20 s is allowed
  // whichever poller asks. The skipped polls did not move the start of the interval.
  app.poll(RuntimeMode::bundled, now + 19s);
  EXPECT_EQ(fetches(), 1u);
  agent.poll(RuntimeMode::bundled, now + 20s);
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(RuntimeCommandsTest, ALastPollFarInTheFutureDoesNotStopPolling) {
  addContext("notes");
  queue(Json::array());
  RuntimeCommandsState state;
  // A last poll up to 20 s ahead still holds back the fetch. From 21 s it is ignored, as otherwise
  // polling would pause until the clock caught up with it.
  state.lastPollAt = now + 20s;
  state.save(journalFile());
  poll(now);
  EXPECT_EQ(fetches(), 0u) << "within the interval it still counts";

  state.lastPollAt = now + 21s;
  state.save(journalFile());
  poll(now);
  EXPECT_EQ(fetches(), 1u);
  // The fetch replaces the future time with the current one, so normal spacing resumes.
  EXPECT_EQ(journal().lastPollAt, now);
}

TEST_F(RuntimeCommandsTest, APollWhileTheOtherHoldsTheLockFailsAndChangesNothing) {
  addContext("notes");
  queue(Json::array({command("c1")}));
  // Held until the end of the test. The poll does not wait for the lock; it fails at once, before
  // it contacts the backend or writes the journal.
  const RuntimeLock held(connection.accountDirectory() + "/supervisor.lock");
  try {
    poll(now);
    FAIL() << "expected the busy failure";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "A context command is already in progress. Wait for it to finish.");
  }
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(journalFile()));
}

TEST_F(RuntimeCommandsTest, AnUndecodableJournalFailsEveryPollAndStaysUntouched) {
  addContext("notes");
  // The required "pending" list is missing, so the journal does not decode.
  testsupport::writeFile(journalFile(), R"({"handled": []})");
  EXPECT_THROW(poll(now), platform::JsonError);
  // 60 s is well past the spacing, so the second failure comes from the journal again and not from
  // a poll that ended early.
  EXPECT_THROW(poll(now + 60s), platform::JsonError);
  // Starting over with an empty journal would forget which commands were handled, so the file is
  // left as it is.
  EXPECT_EQ(readFile(journalFile()), R"({"handled": []})");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(RuntimeCommandsTest, TurningDisabledStopsAtTheNextCheckPoint) {
  addContext("notes");
  queue(Json::array({command("c1"), command("c2", "stop")}));
  bool enabled = true;
  performAnswer = [&](const std::string&) {
    // Switches off while the first action is running. The switch is asked again before the second
    // command, which therefore does not run.
    enabled = false;
    return std::string("Cleared notes.");
  };
  poll(now, [&] { return enabled; });
  EXPECT_EQ(performed, (std::vector<Performed>{{"clear", "notes"}}));
  EXPECT_EQ(postedResults().size(), 1u) << "the first command's result is still sent";

  // A disabled re-send stops before the fetch.
  RuntimeCommandsState state = journal();
  // A claim without a result gives the next poll an interrupted command to answer.
  state.claim(RuntimeCommandReceipt("c9", now));
  state.save(journalFile());
  backend.clearRequests();
  int asked = 0;
  // The first question lets the poll begin and the second gets false before the owed result goes
  // out, so neither a POST nor a GET is sent.
  poll(now + 20s, [&] { return ++asked == 1; });
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(RuntimeCommandsTest, LaterCommandsAreJudgedAgainstThePollsStart) {
  addContext("notes");
  // Time moves only when the test advances it, so a slow action can be simulated without waiting.
  auto clock = std::make_shared<platform::ManualClock>(now);
  queue(Json::array({command("c1", "clear", now - 500s), command("c2", "stop", now - 500s)}));
  RuntimeCommands slow(BundledRuntime(connection, nullptr, RuntimeProcess::liveRunner(), liveHTTPSend(), clock),
                       liveHTTPSend(), [&](const std::string& action, const std::string& context, std::stop_token) {
                         performed.push_back({action, context});
                         // After the first action the clock shows c2 as 700 s old, past the limit.
                         // Measured from the start of the poll it is 500 s old, so it still runs.
                         clock->advance(200s);  // a safe clear that waits for the agent
                         return std::string("Done.");
                       });
  // Called without a time, the poll takes its start from the manual clock.
  slow.poll();
  EXPECT_EQ(performed.size(), 2u);
  // The saved time is the start of the poll, not the 400 s later at which the two actions ended.
  EXPECT_EQ(journal().lastPollAt, now);
}

}  // namespace
}  // namespace talvo::runtime
