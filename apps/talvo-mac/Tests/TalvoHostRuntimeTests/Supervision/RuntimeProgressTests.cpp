/*
 * Feeds hook payloads through RuntimeProgress::report and checks both results of each event: the
 * record left in the context's state file and the requests captured by a fake backend. The fixture
 * supplies the connection, context and a virtual clock, so lock waits and limit settling take no
 * real time and can be measured exactly. Within a report the order matters: identity is checked,
 * the lock is taken, the record is written, and the post comes last. A failure at one step
 * therefore leaves the later ones undone but keeps what was already stored. The last two tests
 * check the JSON form of the record by itself.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Clock.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using testing::iso;
using testing::RecordingSend;
using testing::TempDirectory;
using namespace std::chrono_literals;

// Expected times are offsets from this instant. It is a whole number of seconds, so offsets such
// as start + 5h carry no fraction into the transcript or the posted text.
const platform::TimePoint start = platform::fromSecondsSinceReferenceDate(790'000'000.0);

/// Virtual time that can act when the code under test sleeps.
class ScriptedClock final : public platform::Clock {
 public:
  // Holds the actual time. Both readings come from it, so a sleep moves the wall clock and the
  // monotonic clock through the same object.
  platform::ManualClock manual{start};
  // Runs during a sleep, before time advances, which lets a test change the transcript while the
  // code is waiting.
  std::function<void()> onSleep;
  int sleeps = 0;
  platform::TimePoint now() const override { return manual.now(); }
  platform::MonotonicPoint monotonicNow() const override { return manual.monotonicNow(); }
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override {
    // Counted before the callback runs, so the callback sees the number of the current sleep:
    // during the second wait sleeps is already 2.
    ++sleeps;
    if (onSleep) onSleep();
    return manual.sleepFor(duration, std::move(stop));
  }
};

// Gives each test its own directory, clock and backend, so no record or request carries over from
// one test to the next.
class RuntimeProgressHook : public ::testing::Test {
 protected:
  // Must stay the first member: connection and transcript build their paths from it while they are
  // initialized, and members are initialized in order of declaration.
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
  ScriptedClock clock;
  RecordingSend backend;
  const std::string transcript = dir.file("session-1.jsonl");

  // The context directory has to exist before an event is reported, because the lock file is
  // opened inside it and reporting does not create it.
  void SetUp() override { RuntimeFiles::directory(context.directory(connection)); }

  std::string progressFile() const { return context.stateFile(connection); }
  RuntimeProgress stored() const { return RuntimeFiles::read<RuntimeProgress>(progressFile()); }
  // Writes a record straight to the state file, bypassing the event rules, to set up a starting
  // point that hooks alone would not produce.
  void store(const RuntimeProgress& progress) const { RuntimeFiles::write(progress, progressFile()); }

  // Builds a payload with valid identity. Keys in extra are merged last and so can replace the
  // defaults. An extra given as {} may arrive as a null value instead of an empty object, which
  // update would reject, hence the type check.
  Json hook(const std::string& event, Json extra = Json::object(), const std::string& session = "s1") const {
    Json payload = {{"session_id", session}, {"transcript_path", transcript}, {"hook_event_name", event}};
    if (extra.is_object()) payload.update(extra);
    return payload;
  }

  void report(const Json& payload) { RuntimeProgress::report(payload, connection, context, backend.send(), clock); }

  // Picks out the progress posts by their address, so a plan lookup recorded by the same backend
  // is not counted as one. The order of sending is kept.
  std::vector<Json> posted() const {
    std::vector<Json> bodies;
    for (const auto& request : backend.requests) {
      if (request.url.ends_with("/slow_agent_progress")) bodies.push_back(platform::parseJson(request.body));
    }
    return bodies;
  }

  // Turns the exception into its message. If nothing is thrown the result is empty, so a
  // comparison with an expected message fails instead of passing unnoticed.
  std::string failureOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
};

// Its reset time is already an hour in the past at start. Rows that expect it back therefore also
// show that an expired limit is not dropped merely because its time has gone by.
const RuntimeLimit earlierLimit{"usage_limit", start - 1h, "You've hit your limit"};

// Each row starts from state "unknown" with earlierLimit stored. An expected "unknown" thus means
// the event leaves the state alone, and an expected earlierLimit means it leaves the limit alone.
TEST_F(RuntimeProgressHook, EventTable) {
  // Combines two sources: the message comes from the hook payload, and the reset time from the
  // transcript entry written for each row.
  const RuntimeLimit fresh{"usage_limit", start + 5h, "You've hit your weekly limit"};
  struct Case {
    const char* name;
    Json extra;
    std::string state;          // after the event, from "unknown"
    std::optional<RuntimeLimit> limit;
    // A null value differs from a missing key. UserPromptSubmit and Stop remove the stored limit
    // and post null, while events that do not touch the limit leave the key out.
    std::optional<Json> postedLimit;  // nullopt: no "limit" key
  };
  const Json rateLimitStop = {{"error", "rate_limit"}, {"last_assistant_message", "You've hit your weekly limit"}};
  const Case cases[] = {
      {"SessionStart", {}, "idle", earlierLimit, std::nullopt},
      {"UserPromptSubmit", {}, "busy", std::nullopt, Json(nullptr)},
      {"PreToolUse", {}, "busy", earlierLimit, std::nullopt},
      {"PostToolUse", {}, "unknown", earlierLimit, std::nullopt},
      {"SubagentStart", {}, "busy", earlierLimit, std::nullopt},
      {"SubagentStop", {}, "unknown", earlierLimit, std::nullopt},
      {"Stop", {}, "idle", std::nullopt, Json(nullptr)},
      {"StopFailure", {{"error", "server_error"}}, "idle", earlierLimit, std::nullopt},
      // A refused sign-in: the turn is over, and the agent waits for a new sign-in.
      {"StopFailure", {{"error", "authentication_failed"}, {"last_assistant_message", "Login expired \u00B7 Please run /login"}},
       "auth_required", earlierLimit, std::nullopt},
      {"Interrupt", {{"source", "user"}, {"reason", "stop"}, {"via", "terminal"}}, "idle", earlierLimit, std::nullopt},
      {"StopFailure", rateLimitStop, "idle", fresh,
       Json{{"provider", "claude"},
            {"kind", "usage_limit"},
            {"message", "You've hit your weekly limit"},
            {"resets_at", platform::formatIso8601(start + 5h)}}},
      {"Notification", {{"notification_type", "permission_prompt"}}, "waiting", earlierLimit, std::nullopt},
      {"Notification", {{"notification_type", "idle_prompt"}}, "unknown", earlierLimit, std::nullopt},
      {"PermissionRequest", {}, "waiting", earlierLimit, std::nullopt},
      {"PreCompact", {}, "busy", earlierLimit, std::nullopt},
      {"PostCompact", {}, "unknown", earlierLimit, std::nullopt},
      {"stop", {}, "unknown", earlierLimit, std::nullopt},  // names compare case-sensitively
      {"TaskCompleted", {}, "unknown", earlierLimit, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.extra.dump());
    // Requests pile up in the shared backend, so they are cleared for each row to keep the check
    // for exactly one post meaningful.
    backend.requests.clear();
    RuntimeProgress before;
    before.sessionID = "s1";
    before.transcript = transcript;
    before.state = "unknown";
    // Older than the clock, so the later check on updatedAt can pass only if this event rewrote
    // the record.
    before.updatedAt = start - 1min;
    before.lastEvent = "SessionStart";
    before.limit = earlierLimit;
    store(before);
    // Each row gets a transcript that contains a rate limit with a reset time, including rows that
    // must not use it. Only the rate_limit StopFailure may turn it into a stored limit. The reset
    // is given in seconds since the epoch, not as text.
    testing::writeTranscript(transcript, {Json{{"type", "assistant"},
                                               {"timestamp", iso(clock.now() - 2s)},
                                               {"apiError", "rate_limit"},
                                               {"quotaLimits", {{"resetsAt", platform::Seconds(
                                                   (start + 5h).time_since_epoch()).count()}}}}});

    report(hook(c.name, c.extra));

    const RuntimeProgress after = stored();
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.limit, c.limit);
    EXPECT_EQ(after.lastEvent, c.name);
    EXPECT_EQ(after.updatedAt, clock.now());
    const auto bodies = posted();
    // Events that change neither state nor limit are still posted, once each.
    ASSERT_EQ(bodies.size(), 1u);
    // The phase follows from the resulting state, not from the event name. Stop ends in "idle" and
    // posts "post"; an idle_prompt notification leaves "unknown" and so posts "pre".
    EXPECT_EQ(bodies[0]["phase"], c.state == "idle" || c.state == "auth_required" ? "post" : "pre");
    EXPECT_EQ(bodies[0]["context"], "work");
    if (c.postedLimit) {
      EXPECT_EQ(bodies[0]["limit"], *c.postedLimit);
    } else {
      EXPECT_FALSE(bodies[0].contains("limit"));
    }
  }
  EXPECT_EQ(clock.sleeps, 0) << "a limit with its reset time needs no settling";
}

// With no state file yet, PostToolUse is a good probe: it sets no state of its own, so the
// "unknown" seen here is the starting value of a new record.
TEST_F(RuntimeProgressHook, FirstEventStartsAFreshRecord) {
  report(hook("PostToolUse"));
  const RuntimeProgress after = stored();
  EXPECT_EQ(after.sessionID, "s1");
  EXPECT_EQ(after.transcript, transcript);
  EXPECT_EQ(after.state, "unknown");
  EXPECT_EQ(after.lastEvent, "PostToolUse");
  EXPECT_TRUE(after.activeAgents.empty());
  EXPECT_FALSE(after.limit);
  EXPECT_EQ(posted().at(0)["phase"], "pre");
  // Owner read and write only. The comparison is for equality, so a permission bit for the group
  // or for others would fail it too.
  EXPECT_EQ(std::filesystem::status(progressFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(RuntimeProgressHook, CorruptOrForeignFileIsReplaced) {
  // The first text is cut off before its closing brace. The second is valid JSON but lacks
  // required keys such as sessionID. Both count as having no record, so a damaged file does not
  // block later events.
  for (const std::string content : {"{\"state\":\"busy\"", "{\"state\":\"limited\",\"activeAgents\":[]}"}) {
    testing::writeFile(progressFile(), content);
    report(hook("PreToolUse"));
    EXPECT_EQ(stored().state, "busy");
    EXPECT_EQ(stored().sessionID, "s1");
  }
}

TEST_F(RuntimeProgressHook, EventWithoutNameKeepsStateAndDropsLastEvent) {
  report(hook("PreToolUse"));
  Json payload = hook("PreToolUse");
  // The earlier event left state "busy" and a lastEvent. Without a name there is no rule to apply,
  // so the state stays, but lastEvent is cleared so that it does not name an older event.
  payload.erase("hook_event_name");
  report(payload);
  EXPECT_EQ(stored().state, "busy");
  EXPECT_FALSE(stored().lastEvent);
  EXPECT_EQ(posted().size(), 2u);
}

TEST_F(RuntimeProgressHook, SubagentsAreListedOnceInOrderOfStart) {
  report(hook("SubagentStart", {{"agent_id", "a1"}}));
  report(hook("SubagentStart", {{"agent_id", "a2"}}));
  // Starting a1 again neither adds a second entry nor moves it behind a2.
  report(hook("SubagentStart", {{"agent_id", "a1"}}));
  // An agent_id that is not a string is left out of the list, yet the event itself is still
  // accepted.
  report(hook("SubagentStart", {{"agent_id", 5}}));
  EXPECT_EQ(stored().activeAgents, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(stored().state, "busy");

  // Moves the state to "idle" first, so that the following SubagentStop would be noticed if it set
  // a state. Stop leaves the agent list as it is.
  report(hook("Stop"));
  report(hook("SubagentStop", {{"agent_id", "a1"}}));
  EXPECT_EQ(stored().activeAgents, (std::vector<std::string>{"a2"}));
  EXPECT_EQ(stored().state, "idle") << "SubagentStop keeps the state";
  report(hook("PreToolUse", {{"agent_id", "a2"}}));
  EXPECT_EQ(stored().activeAgents, (std::vector<std::string>{"a2"})) << "only start and stop change the list";
}

TEST_F(RuntimeProgressHook, NewSessionEmptiesActiveAgentsFirst) {
  report(hook("SubagentStart", {{"agent_id", "a1"}}));
  const RuntimeLimit limit{"usage_limit", std::nullopt, "You've hit your limit"};
  // The limit is written into the file directly, so the session change is tested with a stored
  // limit without going through a StopFailure.
  RuntimeProgress withLimit = stored();
  withLimit.limit = limit;
  store(withLimit);

  // The list must be emptied before the event is applied. In the opposite order b1 would be added
  // and then wiped out; with no emptying, a1 from the old session would remain.
  Json payload = hook("SubagentStart", {{"agent_id", "b1"}}, "s2");
  payload["transcript_path"] = dir.file("session-2.jsonl");
  report(payload);
  const RuntimeProgress after = stored();
  EXPECT_EQ(after.sessionID, "s2");
  EXPECT_EQ(after.transcript, dir.file("session-2.jsonl"));
  EXPECT_EQ(after.activeAgents, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(after.limit, limit) << "state and limit carry over into the new session";

  // PostToolUse sets no state and adds no agent, so "busy" can only come from the previous session
  // and the empty list only from the change of session.
  report(hook("PostToolUse", {}, "s3"));
  EXPECT_TRUE(stored().activeAgents.empty());
  EXPECT_EQ(stored().state, "busy");
}

// The stored state is "busy" and the rejected payloads all say Stop, which would make it "idle".
// Equal file contents therefore show that nothing was written.
TEST_F(RuntimeProgressHook, MissingSessionIdentityTouchesNothing) {
  report(hook("PreToolUse"));
  const std::string before = testing::readFile(progressFile());
  backend.requests.clear();
  // A missing key, a number and a null are rejected alike: both identity fields must be present as
  // strings.
  for (const Json& payload : {Json{{"transcript_path", transcript}, {"hook_event_name", "Stop"}},
                              Json{{"session_id", "s1"}, {"hook_event_name", "Stop"}},
                              Json{{"session_id", 1}, {"transcript_path", transcript}, {"hook_event_name", "Stop"}},
                              Json{{"session_id", "s1"}, {"transcript_path", nullptr}, {"hook_event_name", "Stop"}}}) {
    EXPECT_EQ(failureOf([&] { report(payload); }), "Hook did not supply session identity.") << payload;
  }
  EXPECT_EQ(testing::readFile(progressFile()), before);
  EXPECT_TRUE(backend.requests.empty());
}

TEST_F(RuntimeProgressHook, HeldLockIsAwaitedForOneSecondThenFails) {
  // Held until the end of the test, so the report cannot get the lock however often it tries.
  const RuntimeLock other((std::filesystem::path(context.directory(connection)) / "progress.lock").string());
  const auto before = clock.monotonicNow();
  EXPECT_EQ(failureOf([&] { report(hook("SubagentStop", {{"agent_id", "a1"}})); }),
            "A context command is already in progress. Wait for it to finish.");
  // The wait must last the full second but may overrun by less than 100 ms, which leaves room for
  // the last retry step. Time is virtual, so the bounds do not depend on how busy the machine is.
  EXPECT_GE(clock.monotonicNow() - before, 1s);
  EXPECT_LT(clock.monotonicNow() - before, 1100ms);
  // The lock comes before both the write and the post, so a timed-out event leaves no trace in
  // either place.
  EXPECT_FALSE(std::filesystem::exists(progressFile()));
  EXPECT_TRUE(backend.requests.empty());
}

TEST_F(RuntimeProgressHook, MissingContextDirectoryFailsOnTheLock) {
  // Undoes SetUp. A missing directory fails at once with its own message, different from that of a
  // lock held by someone else.
  std::filesystem::remove_all(context.directory(connection));
  EXPECT_EQ(failureOf([&] { report(hook("Stop")); }), "Cannot open the context lock.");
  EXPECT_TRUE(backend.requests.empty());
}

TEST_F(RuntimeProgressHook, FailedPostKeepsTheRecordedUpdate) {
  // The record is written before the post is attempted, so a 503 reaches the caller as an error
  // while the state "waiting" stays on disk.
  backend.answer = [](const HTTPRequest&) { return HTTPResponse{503, {}, ""}; };
  EXPECT_EQ(failureOf([&] { report(hook("PermissionRequest")); }), "Progress backend is unavailable.");
  EXPECT_EQ(stored().state, "waiting");
}

TEST_F(RuntimeProgressHook, PostCarriesTheConnectionAndTheTimeOut) {
  report(hook("PreToolUse", {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/w/a.txt"}}}}));
  ASSERT_EQ(backend.requests.size(), 1u);
  const auto& request = backend.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://talvo.example/api/v1/events/slow_agent_progress");
  EXPECT_EQ(request.timeout, 2s);
  EXPECT_EQ(request.headers, (HTTPHeaders{{"X-Talvo-Auth-Token", "secret"},
                                          {"X-Talvo-User-Id", "user-1"},
                                          {"Content-Type", "application/json"}}));
  // Compares the whole body, so an extra key such as "limit" would fail. The summary is taken from
  // file_path in the tool input, and the description is sent as an empty string when the payload
  // has none.
  EXPECT_EQ(platform::parseJson(request.body), (Json{{"context", "work"},
                                                     {"tool_name", "Read"},
                                                     {"phase", "pre"},
                                                     {"ts", platform::formatIso8601(clock.now())},
                                                     {"description", ""},
                                                     {"tool_input_summary", "/w/a.txt"}}));
}

TEST_F(RuntimeProgressHook, UsageLimitWithoutResetSettlesThenAsksThePlan) {
  const auto planReset = start + 4h;
  // The usage address answers with a reset time, and other requests get a plain success. No
  // transcript is written, so the plan is the only source of a reset.
  backend.answer = [&](const HTTPRequest& request) {
    if (request.url.ends_with("/api/v1/usage")) {
      return HTTPResponse{200, {}, platform::dumpJson({{"usage", Json::array({{{"provider", "claude"},
                                                                                {"used_percent", 100},
                                                                                {"resets_at", iso(planReset)}}})}})};
    }
    return HTTPResponse{200, {}, ""};
  };
  const auto before = clock.monotonicNow();
  report(hook("StopFailure", {{"error", "rate_limit"}, {"error_details", "You've hit your session limit"}}));

  // Settling gives up after three waits totalling 900 ms. Only then is the plan asked, so the
  // network is used just when the transcript has stayed silent.
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_EQ(clock.monotonicNow() - before, 900ms);
  // The lookup has to come before the progress post, because the post carries the reset time that
  // the lookup found.
  ASSERT_EQ(backend.requests.size(), 2u);
  EXPECT_TRUE(backend.requests[0].url.ends_with("/api/v1/usage"));
  // The message comes from error_details here, since the payload has no last_assistant_message.
  const RuntimeLimit expected{"usage_limit", planReset, "You've hit your session limit"};
  EXPECT_EQ(stored().limit, expected);
  EXPECT_EQ(posted().at(0)["limit"]["resets_at"], platform::formatIso8601(planReset));
}

TEST_F(RuntimeProgressHook, UsageLimitWithNoResetAnywherePostsNull) {
  backend.answer = [](const HTTPRequest& request) {
    // A failed lookup is not an error for the hook: the limit is still stored with its message,
    // just without a reset time, and the progress post still goes out.
    if (request.url.ends_with("/api/v1/usage")) throw RuntimeTransportError("timed out");
    return HTTPResponse{200, {}, ""};
  };
  report(hook("StopFailure", {{"error", "rate_limit"}, {"last_assistant_message", "You've hit your limit"}}));
  EXPECT_EQ(stored().limit, (RuntimeLimit{"usage_limit", std::nullopt, "You've hit your limit"}));
  EXPECT_TRUE(posted().at(0)["limit"]["resets_at"].is_null());
}

TEST_F(RuntimeProgressHook, SettlingPicksUpALateTranscriptEntry) {
  const double resetsAt = platform::Seconds((start + 2h).time_since_epoch()).count();
  clock.onSleep = [&] {
    // The entry appears during the second wait, so the transcript must be read again after each
    // one. It also uses a different shape from the table test, with the reset nested under
    // apiErrorParams and rate_limit_info.
    if (clock.sleeps == 2) {
      testing::writeTranscript(transcript, {Json{{"timestamp", iso(clock.now())},
                                                 {"apiError", "usage_limit_reached"},
                                                 {"apiErrorParams", {{"rate_limit_info", {{"resetsAt", resetsAt}}}}}}});
    }
  };
  report(hook("StopFailure", {{"error", "rate_limit"}, {"last_assistant_message", "API Error"}}));
  EXPECT_EQ(clock.sleeps, 2) << "no more waits once the reset time is known";
  EXPECT_EQ(stored().limit, (RuntimeLimit{"usage_limit", start + 2h, "API Error"}));
  EXPECT_EQ(backend.requests.size(), 1u) << "no plan lookup";
}

TEST_F(RuntimeProgressHook, OtherStopFailuresNeitherWaitNorAsk) {
  // The wording speaks of a limit but the error is server_error. The error field decides, so there
  // is no settling, no lookup and no stored limit.
  report(hook("StopFailure", {{"error", "server_error"}, {"last_assistant_message", "You've hit your limit"}}));
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(backend.requests.size(), 1u);
  EXPECT_FALSE(stored().limit);
}

TEST_F(RuntimeProgressHook, RecordStoresAGivenLimitOnlyOnStopFailure) {
  const RuntimeLimit limit{"usage_limit", std::nullopt, "m"};
  // Calls record directly, without the post. The order of the three calls matters: PreToolUse
  // ignores the limit passed in, StopFailure stores it, and a later StopFailure without one keeps
  // what the second call stored.
  EXPECT_FALSE(RuntimeProgress::record(hook("PreToolUse"), connection, context, limit, clock).limit);
  EXPECT_EQ(RuntimeProgress::record(hook("StopFailure"), connection, context, limit, clock).limit, limit);
  EXPECT_EQ(RuntimeProgress::record(hook("StopFailure"), connection, context, std::nullopt, clock).limit, limit);
}

TEST(RuntimeProgressCoding, RoundTripAndStrictReading) {
  RuntimeProgress progress;
  progress.sessionID = "s1";
  progress.transcript = "/t.jsonl";
  progress.state = "busy";
  // A quarter of a second is exact in binary, so the time survives the trip through a JSON number
  // and can be compared for equality.
  progress.updatedAt = platform::fromSecondsSinceReferenceDate(790'000'000.25);
  progress.activeAgents = {"a1", "a2"};
  progress.lastEvent = "SubagentStart";
  progress.limit = RuntimeLimit{"usage_limit", std::nullopt, "m"};
  const Json json = progress.toJson();
  // The file keeps updatedAt as a number of seconds since the reference date, while posts use ISO
  // text. A limit without a reset time has no key for it.
  EXPECT_EQ(json, (Json{{"sessionID", "s1"},
                        {"transcript", "/t.jsonl"},
                        {"state", "busy"},
                        {"updatedAt", 790'000'000.25},
                        {"activeAgents", {"a1", "a2"}},
                        {"lastEvent", "SubagentStart"},
                        {"limit", {{"kind", "usage_limit"}, {"message", "m"}}}}));
  EXPECT_EQ(RuntimeProgress::fromJson(json), progress);

  // Empty optional fields are left out of the file instead of being written as null.
  RuntimeProgress bare = progress;
  bare.lastEvent.reset();
  bare.limit.reset();
  EXPECT_FALSE(bare.toJson().contains("lastEvent"));
  EXPECT_FALSE(bare.toJson().contains("limit"));

  for (const char* key : {"sessionID", "transcript", "state", "updatedAt", "activeAgents"}) {
    Json missing = json;
    missing.erase(key);
    EXPECT_THROW(RuntimeProgress::fromJson(missing), std::exception) << key;
  }
  Json badAgents = json;
  // One entry of the wrong type rejects the whole record; the valid "a1" is not kept by itself.
  badAgents["activeAgents"] = {"a1", 2};
  EXPECT_THROW(RuntimeProgress::fromJson(badAgents), std::exception);
  Json badLimit = json;
  // A limit may lack its reset time but not its message.
  badLimit["limit"] = {{"kind", "usage_limit"}};
  EXPECT_THROW(RuntimeProgress::fromJson(badLimit), std::exception);
}

TEST(RuntimeProgressCoding, EveryTruncationIsWholeOrAnError) {
  TempDirectory dir;
  RuntimeProgress progress;
  progress.sessionID = "s1";
  progress.transcript = "/t.jsonl";
  progress.state = "idle";
  progress.updatedAt = start;
  progress.activeAgents = {"a1"};
  progress.limit = RuntimeLimit{"usage_limit", start + 1h, "m"};
  const std::string bytes = platform::dumpJson(progress.toJson());
  // The text is one JSON object, complete only with its last brace, so each shorter prefix must
  // throw, starting with the empty file at length 0. A half-written record thus cannot pass for an
  // older or smaller one.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    testing::writeFile(dir.file("p.json"), bytes.substr(0, length));
    EXPECT_THROW(RuntimeFiles::read<RuntimeProgress>(dir.file("p.json")), std::exception) << length;
  }
  testing::writeFile(dir.file("p.json"), bytes);
  EXPECT_EQ(RuntimeFiles::read<RuntimeProgress>(dir.file("p.json")), progress);
}

}  // namespace
}  // namespace talvo::runtime
