/*
 * Drives RuntimeSupervisor::tick pass by pass against a fake host, a fake HTTP sender and a manual
 * clock. The fixture's members hold both the script (contexts, local health, report, forced
 * statuses) and the record of what the pass did (events, requests, read counts). A new supervisor
 * is built for each pass, so what one pass knows of an earlier one travels through
 * supervisor-state.json in the account directory. Tests arrange the script, call tick or passes
 * with explicit times, then compare the last pass's calls and the saved memo.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "SupervisionTestSupport.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeLock.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisor.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorState.h"
#include "TalvoPlatform/Log.h"

namespace talvo::runtime {

// Readable failure messages.
[[maybe_unused]] static void PrintTo(const RuntimeSupervisorMemo& memo, std::ostream* out) {
  *out << platform::dumpJson(memo.toJson());
}

namespace {

using platform::Json;
using platform::TimePoint;
using testing::TempDirectory;
using namespace std::chrono_literals;

// Expected wherever a backend status of 500 or 503 surfaces, be it from reading health, reporting
// a give-up or announcing a restart.
constexpr const char* unavailable = "Supervisor backend is unavailable; leaving sessions alone.";

// A restart needs desiredRunning, and so does a true result from tick. The host kind matters to
// the nudge tests, since a headless context gets none.
RuntimeContext context(const std::string& name, bool desiredRunning = true,
                       RuntimeHostKind host = RuntimeHostKind::tmux) {
  RuntimeContext context(name, 40000, "", "", "", host);
  context.desiredRunning = desiredRunning;
  return context;
}

// Gives the supervisor no local problem to act on, unlike a default RuntimeLocalHealth, which
// reads as "gone". Any problem recorded with this health comes from the backend's report.
RuntimeLocalHealth idleHealth() {
  RuntimeLocalHealth local;
  local.present = true;
  local.knownIdle = true;
  return local;
}

// Leaves out the optional claim time and escalation ids; a test that needs them adds the keys
// itself.
Json entry(const std::string& name, const std::string& state, int claimed = 0) {
  return {{"name", name}, {"state", state}, {"claimed", claimed}, {"poll_stale", false}};
}

// With the defaults a gone context is restarted after 5 minutes, at most 3 times an hour. An
// offlineMinutes of 0 removes the grace, so a restart can happen in the first pass that sees the
// problem.
Json settingsJson(bool enabled = true, double offlineMinutes = 5, double backoffMinutes = 2, int maxRestarts = 3) {
  return {{"enabled", enabled},
          {"offline_restart_minutes", offlineMinutes},
          {"stuck_restart_minutes", 10},
          {"restart_backoff_minutes", backoffMinutes},
          {"max_restarts_per_hour", maxRestarts}};
}

class RuntimeSupervisorTest : public ::testing::Test {
 public:
  RuntimeSupervisorTest()
      : connection("https://talvo.example/", "user-1", {{"Authorization", "Bearer t"}, {"content-type", "text/plain"}},
                   "/opt/talvo/runtime", directory.file("state"), "/usr/bin/claude", RuntimePermission::automatic,
                   directory.file("home")),
        clock(std::make_shared<platform::ManualClock>(t0)) {
    // A pass ends at once without the account directory, so it has to exist before the first tick.
    RuntimeFiles::directory(connection.accountDirectory());
    // Before a restart the connection is read back from this file and compared with the one in
    // use, so both must start out equal.
    RuntimeFiles::write(connection, connection.file());
    contexts = {context("alpha")};
    local["alpha"] = RuntimeLocalHealth{};  // gone
    report = {{"contexts", Json::array({entry("alpha", "offline")})}, {"settings", settingsJson()}};
  }

  // The callbacks capture the fixture by pointer, so a test can change the script between passes,
  // and even from inside a callback, without rebuilding anything.
  RuntimeSupervisor supervisor() {
    RuntimeSupervisorHost host;
    host.contexts = [this] {
      // Counted before the call, so listContexts sees 1 for the pass's own listing and a higher
      // number for the recheck before a restart.
      ++contextReads;
      return listContexts ? listContexts(contextReads) : contexts;
    };
    host.localHealth = [this](const RuntimeContext& c) {
      // Counted per context and also from 1, which lets healthOverride change its answer partway
      // through a pass.
      ++healthReads[c.name];
      if (healthOverride) return healthOverride(c, healthReads[c.name]);
      // Throws for a context that has no scripted health, so a test that adds a context must fill
      // local too unless healthOverride answers for it.
      return local.at(c.name);
    };
    host.reconcileAuth = [this](const RuntimeContext& c, const RuntimeLocalHealth&, TimePoint now) {
      events.push_back("reconcile " + c.name);
      reconciledAt.push_back(now);
    };
    host.nudge = [this](const std::string& text, const std::string& name, const std::string& sessionID) {
      // Recorded before the scripted error is thrown, so a failed attempt still shows up in events
      // and nudgeTexts.
      events.push_back("nudge " + name + " " + sessionID);
      nudgeTexts.push_back(text);
      if (nudgeError) throw RuntimeFailure(*nudgeError);
    };
    host.restart = [this](const std::string& name, const RuntimeRecoveryPermission& allowed, std::stop_token) {
      events.push_back("restart " + name);
      // Asks for permission at the moment of the restart, as a host would, and keeps the answer
      // for the tests. An empty list therefore means that restart was never called.
      permissionSeen.push_back(allowed());
      if (restartError) throw RuntimeFailure(*restartError);
      return restartText;
    };
    HTTPSend send = [this](const HTTPRequest& request) {
      // The expected paths begin with a slash, so this relies on backendURL no longer having the
      // trailing slash passed to the constructor.
      const std::string path = request.url.substr(connection.backendURL.size());
      events.push_back(request.method + " " + path);
      requests.push_back(request);
      // A forced status applies to GET and POST alike, and the request is already recorded by
      // then, so posted() also returns bodies that the backend refused.
      if (auto it = statuses.find(path); it != statuses.end()) return HTTPResponse{it->second, {}, "{}"};
      if (path == RuntimeSupervisor::healthPath) return HTTPResponse{200, {}, report.dump()};
      return HTTPResponse{200, {}, "{}"};
    };
    return RuntimeSupervisor(connection, host, send, clock);
  }

  // Clears the per-pass records first, so assertions see the latest pass alone. The pass time is
  // the argument and not the clock, which leaves the clock free to measure the wait for the lock.
  // An empty isEnabled counts as permission granted.
  bool tick(TimePoint now, RuntimeRecoveryPermission isEnabled = {}, std::stop_token stop = {},
            std::optional<bool>* accountRecovery = nullptr) {
    events.clear();
    requests.clear();
    contextReads = 0;
    healthReads.clear();
    return supervisor().tick(now, std::move(isEnabled), std::move(stop), accountRecovery);
  }

  /// Passes a minute apart from `from` to `to`, both included.
  void passes(TimePoint from, TimePoint to) {
    // The one-minute step stays well under the gap of more than three minutes that makes the
    // supervisor forget badSince. Only the final pass's events remain afterwards.
    for (TimePoint t = from; t <= to; t += 60s) tick(t);
  }

  std::string statePath() const { return connection.accountDirectory() + "/supervisor-state.json"; }
  RuntimeSupervisorState state() const { return RuntimeSupervisorState::load(statePath()); }
  // Throws if the context has no memo, so a test that expects none must look at state().contexts
  // instead.
  RuntimeSupervisorMemo memo(const std::string& name = "alpha") const { return state().contexts.at(name); }

  /// The bodies posted to a path during the last pass.
  std::vector<Json> posted(const std::string& path) const {
    std::vector<Json> bodies;
    for (const auto& r : requests) {
      // Compares the whole URL, and parses the body so that key order does not matter to the
      // assertions.
      if (r.method == "POST" && r.url == connection.backendURL + path) bodies.push_back(Json::parse(r.body));
    }
    return bodies;
  }

  // Leaves out the reconcile events, which come with the contexts of ordinary passes and would
  // clutter each expected list. The order of the remaining calls is kept.
  std::vector<std::string> backendCalls() const {
    std::vector<std::string> calls;
    for (const auto& e : events) {
      if (e.rfind("GET ", 0) == 0 || e.rfind("POST ", 0) == 0 || e.rfind("restart", 0) == 0 ||
          e.rfind("nudge", 0) == 0)
        calls.push_back(e);
    }
    return calls;
  }

  // Members are initialised in declaration order: connection needs directory for its paths, and
  // clock needs t0. Moving either below its user would read an unconstructed member.
  const TimePoint t0 = platform::fromSecondsSinceReferenceDate(800'000'000.0);
  TempDirectory directory;
  RuntimeConnection connection;
  std::shared_ptr<platform::ManualClock> clock;

  std::vector<RuntimeContext> contexts;
  std::function<std::vector<RuntimeContext>(int)> listContexts;
  std::map<std::string, RuntimeLocalHealth> local;
  std::function<RuntimeLocalHealth(const RuntimeContext&, int)> healthOverride;
  Json report;
  std::map<std::string, int> statuses;
  std::optional<std::string> nudgeError;
  std::optional<std::string> restartError;
  std::string restartText = "Restarted alpha.";

  int contextReads = 0;
  std::map<std::string, int> healthReads;
  std::vector<std::string> events;
  std::vector<HTTPRequest> requests;
  std::vector<TimePoint> reconciledAt;
  std::vector<std::string> nudgeTexts;
  std::vector<bool> permissionSeen;
};

// -- gates ----------------------------------------------------------------------

TEST_F(RuntimeSupervisorTest, MissingAccountDirectoryEndsWithoutLockFile) {
  // The pass must not create the directory again, for instance by opening its lock file there.
  std::filesystem::remove_all(connection.accountDirectory());
  EXPECT_FALSE(tick(t0));
  EXPECT_FALSE(std::filesystem::exists(connection.accountDirectory()));
  EXPECT_TRUE(events.empty());
}

TEST_F(RuntimeSupervisorTest, DisabledBeforeTheLockTouchesNothing) {
  EXPECT_FALSE(tick(t0, [] { return false; }));
  EXPECT_FALSE(std::filesystem::exists(connection.accountDirectory() + "/supervisor.lock"));
  EXPECT_EQ(contextReads, 0);
}

TEST_F(RuntimeSupervisorTest, DisabledAfterTheLockEndsBeforeReadingContexts) {
  int asked = 0;
  // True for the first question only, so the permission is withdrawn between the check before the
  // lock and the one after it.
  EXPECT_FALSE(tick(t0, [&] { return ++asked == 1; }));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(contextReads, 0);
}

TEST_F(RuntimeSupervisorTest, BusyLockIsLoggedAndThrown) {
  // Held by the test itself for the whole pass, so the supervisor's attempts to take it keep
  // failing until its wait runs out.
  RuntimeLock held(connection.accountDirectory() + "/supervisor.lock");
  platform::LogCapture capture;
  const auto before = clock->monotonicNow();
  try {
    tick(t0);
    FAIL() << "expected a failure";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), "A context command is already in progress. Wait for it to finish.");
  }
  // The wait shows on the manual clock: at least two seconds of it must pass before the supervisor
  // gives up on the lock.
  EXPECT_GE(clock->monotonicNow() - before, 2s);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (platform::LogRecord{"io.talvo.mac", "supervisor", platform::LogLevel::error,
                                              "Skipping supervisor pass: A context command is already in progress. "
                                              "Wait for it to finish."}));
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  EXPECT_EQ(contextReads, 0);
}

TEST_F(RuntimeSupervisorTest, NoContextsWritesNoState) {
  contexts.clear();
  EXPECT_FALSE(tick(t0));
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  // Without contexts and without a caller asking for the switch, even the health request is
  // skipped.
  EXPECT_TRUE(requests.empty());
}

// The app shows the account's switch before any context exists (a fresh
// profile, a new link): it is read, and nothing else happens.
TEST_F(RuntimeSupervisorTest, NoContextsStillReadTheAccountsSwitchForACallerThatAsks) {
  contexts.clear();
  for (const bool enabled : {false, true}) {
    report["settings"] = settingsJson(enabled);
    std::optional<bool> accountRecovery;
    EXPECT_FALSE(tick(t0, {}, {}, &accountRecovery));
    // Handed over although tick returns false, so a caller must not take a false result to mean
    // that the switch was not read.
    EXPECT_EQ(accountRecovery, enabled);
    EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health"}));
    EXPECT_FALSE(std::filesystem::exists(statePath()));
  }

  // Unreadable: the pass fails as any other, and marks no sickness to wait out.
  statuses[RuntimeSupervisor::healthPath] = 503;
  std::optional<bool> accountRecovery;
  try {
    tick(t0 + 60s, {}, {}, &accountRecovery);
    FAIL() << "expected a failure";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), unavailable);
  }
  // Stays unset, which lets the caller tell an unknown switch from one that is off.
  EXPECT_FALSE(accountRecovery);
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

TEST_F(RuntimeSupervisorTest, UnreadableStateIsReplaced) {
  // A null restarts list makes the whole file undecodable, so the pass starts from an empty state
  // and its save overwrites the file.
  testing::writeFile(statePath(), "{\"contexts\":{\"alpha\":{\"restarts\":null}}}");
  local["alpha"] = idleHealth();
  report["contexts"] = Json::array({entry("alpha", "healthy")});
  EXPECT_TRUE(tick(t0));
  EXPECT_EQ(state().lastRun, t0);
  EXPECT_EQ(memo(), RuntimeSupervisorMemo{});
}

TEST_F(RuntimeSupervisorTest, FirstLoopReconcilesEveryContextWithThePassTime) {
  contexts = {context("alpha"), context("beta", false)};
  local["beta"] = idleHealth();
  report["contexts"] = Json::array();
  EXPECT_TRUE(tick(t0));
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health"}));
  // Reconciling comes ahead of the backend request and includes beta, which is not desired to run.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            (std::vector<std::string>{"reconcile alpha", "reconcile beta"}));
  EXPECT_EQ(reconciledAt, (std::vector<TimePoint>{t0, t0}));
  // Listed by no report entry: no memo, yet desired running.
  EXPECT_TRUE(state().contexts.empty());
}

TEST_F(RuntimeSupervisorTest, ResultNeedsADesiredContext) {
  // The context is gone, yet nobody wants it running, so the pass has nothing to watch and returns
  // false.
  contexts = {context("alpha", false)};
  EXPECT_FALSE(tick(t0));
  contexts = {context("alpha", true)};
  local["alpha"] = idleHealth();
  EXPECT_TRUE(tick(t0 + 60s));
}

TEST_F(RuntimeSupervisorTest, RequestsCarryTheConnectionHeaders) {
  // Ends on the pass that restarts alpha, so the recorded requests include both the GET and the
  // POSTs.
  passes(t0, t0 + 300s);
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request.timeout, 10s);
    EXPECT_EQ(request.url.rfind("https://talvo.example/api/v1/", 0), 0u) << request.url;
    // A GET passes the connection's headers through unchanged. A POST drops the connection's own
    // content type, whatever its letter case, and appends the JSON one, so the header is never
    // sent twice.
    HTTPHeaders expected{{"Authorization", "Bearer t"}};
    if (request.method == "GET") {
      expected.emplace_back("content-type", "text/plain");
      EXPECT_TRUE(request.body.empty());
    } else {
      expected.emplace_back("Content-Type", "application/json");
    }
    EXPECT_EQ(request.headers, expected) << request.method << " " << request.url;
  }
}

// -- restarts -------------------------------------------------------------------

TEST_F(RuntimeSupervisorTest, GoneContextRestartsAfterItsGraceWithItsEventsInOrder) {
  // At 240 seconds the problem is one minute short of the five-minute grace: badSince is
  // remembered, but nothing is done yet.
  passes(t0, t0 + 240s);
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health"}));
  EXPECT_EQ(memo().badSince, t0);

  EXPECT_TRUE(tick(t0 + 300s));
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health", "restart alpha",
                                                      "POST /api/v1/events", "POST /api/v1/context_supervisor/actions",
                                                      "POST /api/v1/announce"}));
  const auto start = posted("/api/v1/events").at(0);
  EXPECT_EQ(start["event_type"], "mac_context_start");
  // Success sends the error key with an explicit null rather than leaving it out.
  EXPECT_EQ(start["payload"], (Json{{"context", "alpha"}, {"outcome", "started"}, {"error", nullptr}}));
  EXPECT_EQ(posted("/api/v1/context_supervisor/actions").at(0),
            (Json{{"action", "restart"}, {"context", "alpha"}, {"provider", "claude"}, {"problem", "gone"},
                  {"reason", "Bundled Mac runtime: gone"}, {"outcome", "completed"}, {"detail", "Restarted alpha."}}));
  EXPECT_EQ(posted("/api/v1/announce").at(0),
            (Json{{"text", "alpha had stopped responding. I've restarted it."}, {"voice", "auto"}}));
  EXPECT_EQ(permissionSeen, (std::vector<bool>{true}));

  const auto after = memo();
  EXPECT_EQ(after.restarts, (std::vector<TimePoint>{t0 + 300s}));
  // Clearing badSince gives the restarted context a fresh grace; the problem itself stays in the
  // memo until a later judgement replaces it.
  EXPECT_FALSE(after.badSince);
  EXPECT_EQ(after.problem, "gone");
}

TEST_F(RuntimeSupervisorTest, FailedRestartIsReportedButNotAnnounced) {
  restartError = "Session state is unknown; recovery was cancelled.";
  passes(t0, t0 + 300s);
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health", "restart alpha",
                                                      "POST /api/v1/events", "POST /api/v1/context_supervisor/actions"}));
  EXPECT_EQ(posted("/api/v1/events").at(0)["payload"],
            (Json{{"context", "alpha"}, {"outcome", "failed"}, {"error", *restartError}}));
  const auto action = posted("/api/v1/context_supervisor/actions").at(0);
  EXPECT_EQ(action["outcome"], "failed");
  EXPECT_EQ(action["detail"], *restartError);
  // The attempt still counts against the budget.
  EXPECT_EQ(memo().restarts.size(), 1u);
}

TEST_F(RuntimeSupervisorTest, FailedReportOfADoneRestartNeverClaimsItFailed) {
  statuses["/api/v1/announce"] = 500;
  platform::LogCapture capture;
  // The failed announcement must not escape from the pass, since passes would let it through and
  // fail the test. It is logged instead, and no second event follows that would call the restart
  // failed.
  passes(t0, t0 + 300s);
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health", "restart alpha",
                                                      "POST /api/v1/events", "POST /api/v1/context_supervisor/actions",
                                                      "POST /api/v1/announce"}));
  EXPECT_EQ(posted("/api/v1/events").size(), 1u);
  EXPECT_EQ(posted("/api/v1/context_supervisor/actions").size(), 1u);
  EXPECT_EQ(capture.messages("supervisor"),
            (std::vector<std::string>{std::string("Cannot report the restart of alpha: ") + unavailable}));
}

TEST_F(RuntimeSupervisorTest, LongDetailIsCut) {
  restartText = std::string(600, 'x');
  // The 600 characters returned by the restart are cut to 500 before they are posted.
  passes(t0, t0 + 300s);
  EXPECT_EQ(posted("/api/v1/context_supervisor/actions").at(0)["detail"], std::string(500, 'x'));
}

TEST_F(RuntimeSupervisorTest, BackOffDoublesBetweenRestarts) {
  report["settings"] = settingsJson(true, 0, 10, 3);
  passes(t0, t0 + 1800s);
  // With no grace and a 10-minute back-off, the second restart waits 600 seconds and the third
  // twice that: 600 + 1200 = 1800.
  EXPECT_EQ(memo().restarts, (std::vector<TimePoint>{t0, t0 + 600s, t0 + 1800s}));
}

TEST_F(RuntimeSupervisorTest, SpentBudgetGivesUpOnceAnHour) {
  // No grace, a one-minute back-off and two restarts an hour: t0 and t0 + 60s spend the budget, so
  // the pass at t0 + 120s gives up.
  report["settings"] = settingsJson(true, 0, 1, 2);
  passes(t0, t0 + 120s);
  EXPECT_EQ(memo().restarts, (std::vector<TimePoint>{t0, t0 + 60s}));
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health",
                                                      "POST /api/v1/context_supervisor/actions",
                                                      "POST /api/v1/announce"}));
  EXPECT_EQ(posted("/api/v1/context_supervisor/actions").at(0),
            (Json{{"action", "gave_up"}, {"context", "alpha"}, {"provider", "claude"}, {"problem", "gone"},
                  {"reason", "Bundled Mac runtime: gone"}, {"outcome", "gave_up"},
                  {"detail", "Restart limit reached; stopped retrying for now."}}));
  EXPECT_EQ(posted("/api/v1/announce").at(0)["text"], "alpha keeps failing, so I've stopped restarting it for now.");
  EXPECT_EQ(memo().gaveUpAt, t0 + 120s);

  // At t0 + 3600s the restart made at t0 no longer counts, which leaves one of the two in the
  // window and allows another. gaveUpAt keeps its first value, so no second give-up was reported
  // in between.
  passes(t0 + 180s, t0 + 3600s);
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health", "restart alpha",
                                                      "POST /api/v1/events", "POST /api/v1/context_supervisor/actions",
                                                      "POST /api/v1/announce"}))
      << "the budget frees up as the first restart ages out";
  EXPECT_EQ(memo().gaveUpAt, t0 + 120s);
}

TEST_F(RuntimeSupervisorTest, UnreportedGiveUpIsReportedByTheNextPass) {
  // A limit of zero restarts means the budget is spent from the start, so the first pass goes
  // straight to giving up.
  report["settings"] = settingsJson(true, 0, 1, 0);
  statuses["/api/v1/context_supervisor/actions"] = 503;
  // EXPECT_THROW checks only the type, so the inner handler compares the message and then
  // rethrows.
  EXPECT_THROW(
      {
        try {
          tick(t0);
        } catch (const RuntimeFailure& failure) {
          EXPECT_EQ(failure.message(), unavailable);
          throw;
        }
      },
      RuntimeFailure);
  // gaveUpAt is set only once the report has gone through. Setting it earlier would silence the
  // retry that the next pass makes.
  EXPECT_FALSE(memo().gaveUpAt);
  statuses.clear();
  tick(t0 + 60s);
  EXPECT_EQ(posted("/api/v1/context_supervisor/actions").at(0)["action"], "gave_up");
  EXPECT_EQ(memo().gaveUpAt, t0 + 60s);
}

TEST_F(RuntimeSupervisorTest, RestartIsDroppedWhenTheRecheckDisagrees) {
  struct Case {
    const char* name;
    std::function<void(RuntimeSupervisorTest&)> arrange;
  };
  // Each arrangement leaves the start of the fifth-minute pass unchanged, so a restart is due, and
  // alters just what the final check before it sees.
  const Case cases[] = {
      {"connection changed",
       [](RuntimeSupervisorTest& t) {
         RuntimeConnection changed = t.connection;
         changed.headers["Authorization"] = "Bearer new";
         RuntimeFiles::write(changed, t.connection.file());
       }},
      {"context removed",
       [](RuntimeSupervisorTest& t) {
         t.listContexts = [&t](int read) { return read == 1 ? t.contexts : std::vector<RuntimeContext>{}; };
       }},
      {"no longer desired",
       [](RuntimeSupervisorTest& t) {
         t.listContexts = [&t](int read) {
           return read == 1 ? t.contexts : std::vector<RuntimeContext>{context("alpha", false)};
         };
       }},
      {"problem gone",
       [](RuntimeSupervisorTest& t) {
         // The first two reads in the pass still find the context gone; the third belongs to the
         // check before the restart.
         t.healthOverride = [](const RuntimeContext&, int read) { return read < 3 ? RuntimeLocalHealth{} : idleHealth(); };
       }},
      {"another problem",
       [](RuntimeSupervisorTest& t) {
         // Swaps one problem for another at the third read. The context is still unwell, but the
         // restart was due for "gone", so it must not go ahead for a different reason.
         t.healthOverride = [](const RuntimeContext&, int read) {
           auto dead = idleHealth();
           dead.dead = read >= 3;
           dead.present = true;
           return read < 3 ? RuntimeLocalHealth{} : dead;
         };
       }},
      {"recovery switched off", [](RuntimeSupervisorTest&) {}},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case left behind: a changed connection file, a saved state with
    // later times, and overrides that would otherwise leak into the warm-up passes.
    RuntimeFiles::write(connection, connection.file());
    std::filesystem::remove(statePath());
    listContexts = nullptr;
    healthOverride = nullptr;
    passes(t0, t0 + 240s);
    c.arrange(*this);
    int asked = 0;
    const bool offAtRestart = std::string(c.name) == "recovery switched off";
    // Asked before and after the lock, then once per context in each loop: the fifth is the restart's.
    tick(t0 + 300s, [&] { return !(offAtRestart && ++asked >= 5); });
    EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health"})) << c.name;
    // A dropped restart uses no budget and keeps badSince, so a later pass can act without waiting
    // through the grace again.
    EXPECT_EQ(memo(), (RuntimeSupervisorMemo{"gone", t0, {}, std::nullopt, std::nullopt})) << c.name;
  }
}

TEST_F(RuntimeSupervisorTest, ReadErrorsBeforeARestartEndThePassAndSave) {
  passes(t0, t0 + 240s);
  // The connection file is read only when a restart is due, so the earlier passes succeed and this
  // one fails at the recheck.
  std::filesystem::remove(connection.file());
  EXPECT_ANY_THROW(tick(t0 + 300s));
  // lastRun is saved even though the pass threw; otherwise repeated failures would look like a gap
  // in the runs.
  EXPECT_EQ(state().lastRun, t0 + 300s);
  EXPECT_TRUE(permissionSeen.empty());
}

TEST_F(RuntimeSupervisorTest, LocalHealthFailureEndsThePassAndSaves) {
  healthOverride = [](const RuntimeContext&, int) -> RuntimeLocalHealth {
    throw RuntimeFailure("Cannot inspect the context pane.");
  };
  EXPECT_THROW(tick(t0), RuntimeFailure);
  EXPECT_EQ(state().lastRun, t0);
  // Local health is inspected before the backend is asked, so a failure there ends the pass
  // without any request.
  EXPECT_TRUE(requests.empty());
}

TEST_F(RuntimeSupervisorTest, TheFirstOfTwoEntriesCounts) {
  report["contexts"] = Json::array({entry("alpha", "healthy"), entry("alpha", "offline")});
  local["alpha"] = idleHealth();
  // Runs well beyond the five-minute grace, so the offline entry would have left its mark if it
  // were considered.
  passes(t0, t0 + 600s);
  EXPECT_FALSE(memo().problem);
}

TEST_F(RuntimeSupervisorTest, UnlistedContextKeepsItsMemo) {
  RuntimeSupervisorState stored;
  stored.contexts["alpha"] = RuntimeSupervisorMemo{"gone", t0 - 60s, {t0 - 600s}, std::nullopt, std::nullopt};
  // One minute before the pass, so the run gap rule does not clear badSince. The problem is ten
  // minutes old by then and past its grace, yet a context that the report leaves out is neither
  // judged nor restarted.
  stored.lastRun = t0 + 480s;
  stored.save(statePath());
  report["contexts"] = Json::array({entry("beta", "offline")});
  EXPECT_TRUE(tick(t0 + 540s));
  EXPECT_EQ(memo(), stored.contexts["alpha"]);
}

// -- gaps, backend failures and disabled supervision ---------------------------------

TEST_F(RuntimeSupervisorTest, RunGapForgetsBadSince) {
  tick(t0);
  // Exactly 180 seconds since the last run still counts as continuous. The next pass comes 181
  // seconds later, so the time in between is unwatched and the grace starts over.
  tick(t0 + 180s);
  EXPECT_EQ(memo().badSince, t0);
  tick(t0 + 361s);
  EXPECT_EQ(memo().badSince, t0 + 361s);
  EXPECT_EQ(state().lastRun, t0 + 361s);
}

TEST_F(RuntimeSupervisorTest, UnavailableBackendLeavesSessionsAlone) {
  tick(t0);
  statuses[RuntimeSupervisor::healthPath] = 503;
  try {
    tick(t0 + 60s);
    FAIL() << "expected a failure";
  } catch (const RuntimeFailure& failure) {
    EXPECT_EQ(failure.message(), unavailable);
  }
  EXPECT_EQ(state().backendSickAt, t0 + 60s);
  // Time during an outage must not count towards the grace, or sessions would be restarted as soon
  // as the backend returned.
  EXPECT_FALSE(memo().badSince);

  statuses.clear();
  // The quiet period lasts 300 seconds from the failure at t0 + 60s. At 359 the report is readable
  // again but only 299 have passed; at 360 judging resumes with a new badSince.
  EXPECT_FALSE(tick(t0 + 359s));
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health"}));
  EXPECT_FALSE(memo().badSince);
  EXPECT_TRUE(tick(t0 + 360s));
  EXPECT_EQ(memo().badSince, t0 + 360s);
}

TEST_F(RuntimeSupervisorTest, UndecodableReportCountsAsUnavailable) {
  report = {{"contexts", Json::array({{{"name", "alpha"}}})}, {"settings", settingsJson()}};
  // The decoding error leaves the pass with its own type, unlike a bad status, but starts the same
  // quiet period.
  EXPECT_THROW(tick(t0), platform::JsonError);
  EXPECT_EQ(state().backendSickAt, t0);
}

TEST_F(RuntimeSupervisorTest, FutureSicknessKeepsPassesIdle) {
  RuntimeSupervisorState stored;
  // A time ahead of the pass, as after the system clock was set back, is honoured rather than
  // discarded: 1000 + 300 gives the first active pass at t0 + 1300s.
  stored.backendSickAt = t0 + 1000s;
  stored.save(statePath());
  EXPECT_FALSE(tick(t0));
  EXPECT_FALSE(tick(t0 + 1299s));
  EXPECT_TRUE(tick(t0 + 1300s));
}

TEST_F(RuntimeSupervisorTest, DisabledSupervisionClearsBadSince) {
  tick(t0);
  report["settings"] = settingsJson(false);
  // The caller hears the switch (the app says recovery is off).
  std::optional<bool> accountRecovery;
  EXPECT_FALSE(tick(t0 + 60s, {}, {}, &accountRecovery));
  EXPECT_EQ(accountRecovery, false);
  // Only badSince is dropped, so switching supervision on again begins a new grace instead of
  // restarting at once.
  EXPECT_EQ(memo(), (RuntimeSupervisorMemo{"gone", std::nullopt, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health"}));
}

TEST_F(RuntimeSupervisorTest, CancellationIsCheckedBetweenContexts) {
  std::stop_source source;
  contexts = {context("alpha"), context("beta")};
  local["beta"] = idleHealth();
  healthOverride = [&](const RuntimeContext& c, int) {
    // The stop arrives while alpha is being inspected. That inspection finishes, beta's never
    // starts, and the state is still saved.
    source.request_stop();
    return local.at(c.name);
  };
  EXPECT_THROW(tick(t0, {}, source.get_token()), RuntimeCancellation);
  EXPECT_EQ(healthReads, (std::map<std::string, int>{{"alpha", 1}}));
  EXPECT_EQ(state().lastRun, t0);
}

// -- nudges -----------------------------------------------------------------------

class RuntimeSupervisorNudgeTest : public RuntimeSupervisorTest {
 protected:
  RuntimeSupervisorNudgeTest() {
    auto limited = idleHealth();
    limited.limit = RuntimeLimit{"usage_limit", reset, "You've hit your limit"};
    limited.sessionID = "session-1";
    local["alpha"] = limited;
    // Three turns are claimed but only two ids are listed: the reported reason uses the count,
    // while the nudge text names the ids.
    auto owing = entry("alpha", "offline", 3);
    owing["claimed_escalation_ids"] = {"e1", "e2"};
    report["contexts"] = Json::array({owing});
  }
  // Initialised before the constructor body that uses it, and after the base class has set t0. It
  // lies exactly the 60-second margin before t0, so a pass at t0 is the earliest that may nudge.
  const TimePoint reset = t0 - 60s;
};

TEST_F(RuntimeSupervisorNudgeTest, NudgesOnceAfterTheReset) {
  EXPECT_TRUE(tick(t0));
  EXPECT_EQ(backendCalls(), (std::vector<std::string>{"GET /api/v1/contexts/health", "nudge alpha session-1",
                                                      "POST /api/v1/context_supervisor/actions"}));
  const std::string text =
      "[talvo] your usage limit has reset. these turns are still waiting on you: e1, e2. answer those, oldest first, "
      "and ignore any others.";
  EXPECT_EQ(nudgeTexts, (std::vector<std::string>{text}));
  EXPECT_EQ(posted("/api/v1/context_supervisor/actions").at(0),
            (Json{{"action", "limit_nudge"}, {"context", "alpha"}, {"provider", "claude"}, {"problem", "limit_reset"},
                  {"reason", "Bundled Mac runtime: usage limit reset with 3 claimed turns unanswered"},
                  {"outcome", "completed"}, {"detail", text}}));
  // Nudged instead of judged: no problem recorded in this pass.
  EXPECT_EQ(memo(), (RuntimeSupervisorMemo{std::nullopt, std::nullopt, {}, std::nullopt, local["alpha"].limit}));

  // The limit equals the stored nudgedLimit, so no second nudge follows and the context is judged
  // by the report instead.
  tick(t0 + 60s);
  EXPECT_EQ(nudgeTexts.size(), 1u);
  EXPECT_EQ(memo().problem, "offline");

  // The whole limit is compared, so a new message alone makes it a different limit and earns
  // another nudge.
  local["alpha"].limit->message = "another limit";
  tick(t0 + 120s);
  EXPECT_EQ(nudgeTexts.size(), 2u);
}

TEST_F(RuntimeSupervisorNudgeTest, FailedNudgeIsReportedAndNotRetried) {
  nudgeError = "A context command is already in progress. Wait for it to finish.";
  statuses["/api/v1/context_supervisor/actions"] = 500;
  // Neither the failed nudge nor the failed report of it ends the pass. The limit is recorded all
  // the same, so a broken session is not prompted every minute.
  EXPECT_TRUE(tick(t0));
  EXPECT_EQ(posted("/api/v1/context_supervisor/actions").at(0)["outcome"], "failed");
  EXPECT_EQ(memo().nudgedLimit, local["alpha"].limit);
  tick(t0 + 60s);
  EXPECT_EQ(nudgeTexts.size(), 1u);
}

TEST_F(RuntimeSupervisorNudgeTest, NoNudgeBeforeTheMarginForHeadlessOrWithoutSession) {
  // One second short of the margin after the reset.
  tick(reset + 59s);
  EXPECT_TRUE(nudgeTexts.empty());

  contexts = {context("alpha", true, RuntimeHostKind::headless)};
  tick(t0);
  EXPECT_TRUE(nudgeTexts.empty());
  // A context that cannot be nudged goes on to the ordinary judgement in the same pass.
  EXPECT_EQ(memo().problem, "offline");

  contexts = {context("alpha")};
  // A nudge is addressed to a particular session, so without an id there is nothing to send it to.
  local["alpha"].sessionID.reset();
  tick(t0 + 60s);
  EXPECT_TRUE(nudgeTexts.empty());
}

}  // namespace
}  // namespace talvo::runtime
