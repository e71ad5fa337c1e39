/*
 * Checks how a plain set of setup facts becomes the state of the setup steps: the Claude sign-in,
 * the agent, the hosted contexts, the step to do next and whether launch needs attention. Most
 * tests fill a SetupFacts, build a SetupState from it and compare what was derived; the tables
 * hold one situation per row and name it on failure. Two rules are tested apart from that: how
 * service states combine into the keep-running setting, and which ledger event counts as the first
 * reply. The hosted contexts link the two halves, since the derived set has the same form as the
 * one the first-reply check takes. Times are offsets from one fixed instant, so results do not
 * depend on the real clock.
 */
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QtPrinting.h"
#include "TalvoMac/Setup/SetupState.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::SlowAgentContext;
using Hosted = std::optional<std::set<std::string>>;

// Fixed so that the boundary cases, one second or one millisecond to either side, come out the
// same on every run.
const platform::TimePoint now = platform::fromSecondsSinceReferenceDate(800'000'000.0);

// Without `expiry` the status has no known end, which the cases below treat as neither expired nor
// expiring soon.
ClaudeAuthStatus signedIn(std::optional<std::string> subscription, std::optional<platform::TimePoint> expiry = {}) {
  ClaudeAuthStatus status;
  status.loggedIn = true;
  status.subscriptionType = std::move(subscription);
  status.loginExpiresAt = expiry;
  return status;
}

// An empty `state` stands for a row that reports none; then the live flag decides.
SlowAgentContext row(std::string name, bool live, std::optional<std::string> state) {
  SlowAgentContext context;
  context.name = std::move(name);
  context.live = live;
  context.state = std::move(state);
  return context;
}

// Covers the order in which the checks win: not installed, then signed out, then expired, then
// unpaid, and ready only when none of these holds.
TEST(SetupStateTest, ClaudeStepAndExpiry) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<ClaudeAuthStatus> auth;
    ClaudeSetup claude;
    bool expiresSoon;
  };
  // Keeps the paid subscription, so the cleared flag alone must lead to signedOut.
  ClaudeAuthStatus loggedOut = signedIn("pro");
  loggedOut.loggedIn = false;
  // The warning limit is 259,200 seconds, which is three days, and is exclusive: one second less
  // warns, exactly three days does not. An expiry equal to now already counts as expired. The
  // warning belongs to a ready account, so the unpaid one with 10 seconds left gets none.
  const Case cases[] = {
      {"stale status while not installed", false, signedIn("pro"), ClaudeSetup::notInstalled, false},
      {"no status", true, std::nullopt, ClaudeSetup::signedOut, false},
      {"logged out", true, loggedOut, ClaudeSetup::signedOut, false},
      {"expiry equal to now", true, signedIn("pro", now), ClaudeSetup::expired, false},
      {"expired beats free", true, signedIn("free", now - 1s), ClaudeSetup::expired, false},
      {"FREE in capitals", true, signedIn("FREE"), ClaudeSetup::unpaid, false},
      {"no subscription", true, signedIn(std::nullopt), ClaudeSetup::unpaid, false},
      {"unpaid near its expiry", true, signedIn("Free", now + 10s), ClaudeSetup::unpaid, false},
      {"paid without expiry", true, signedIn("max"), ClaudeSetup::ready, false},
      {"expires in 259,199 s", true, signedIn("pro", now + 259'199s), ClaudeSetup::ready, true},
      {"expires in 259,200 s", true, signedIn("pro", now + 259'200s), ClaudeSetup::ready, false},
  };
  for (const Case& c : cases) {
    SetupFacts facts;
    facts.now = now;
    facts.claudeInstalled = c.installed;
    facts.claudeAuth = c.auth;
    const SetupState state(facts);
    EXPECT_EQ(state.claude, c.claude) << c.name;
    EXPECT_EQ(state.claudeExpiresSoon, c.expiresSoon) << c.name;
    // An expiry that is near does not undo the step: the 259,199-second case is both expiring soon
    // and done.
    EXPECT_EQ(state.isDone(SetupStep::claude), c.claude == ClaudeSetup::ready) << c.name;
  }
}

// The agent step and the hosted set are derived side by side and can disagree, so each case states
// both.
TEST(SetupStateTest, AgentStepAndHostedContexts) {
  struct Case {
    const char* name;
    bool developer;
    bool pending;
    std::vector<std::string> local;
    std::vector<SlowAgentContext> health;
    AgentSetup agent;
    // An absent set and an empty one differ: absent means the hosts are not known, as in developer
    // mode, while empty means that nothing is hosted.
    Hosted hosted;
  };
  // A pending start holds the step at notStarted even with talvo running locally, yet talvo stays
  // in the hosted set. In health rows, "offline" loses whatever the flag says, "busy" wins without
  // it, and a missing or unknown state falls back to it. The hosted set joins both sources: local
  // "work" plus a live "talvo" row gives both names. "Talvo" is hosted under its own spelling but
  // does not satisfy the agent step.
  const Case cases[] = {
      {"developer mode without contexts", true, false, {}, {}, AgentSetup::alreadyRunning, std::nullopt},
      {"start pending while running here", false, true, {"talvo"}, {}, AgentSetup::notStarted,
       std::set<std::string>{"talvo"}},
      {"running here", false, false, {"work", "talvo"}, {}, AgentSetup::runningHere,
       std::set<std::string>{"talvo", "work"}},
      {"offline row passed over for a busy one",
       false,
       false,
       {},
       {row("talvo", true, "offline"), row("talvo", false, "busy")},
       AgentSetup::alreadyRunning,
       std::set<std::string>{"talvo"}},
      {"offline state beats the live flag", false, false, {}, {row("talvo", true, "offline")}, AgentSetup::notStarted,
       std::set<std::string>{}},
      {"no state, live flag", false, false, {"work"}, {row("talvo", true, std::nullopt)}, AgentSetup::alreadyRunning,
       std::set<std::string>{"talvo", "work"}},
      {"unknown state, not live", false, false, {}, {row("talvo", false, "sleeping")}, AgentSetup::notStarted,
       std::set<std::string>{}},
      {"unknown state, live", false, false, {}, {row("talvo", true, "sleeping")}, AgentSetup::alreadyRunning,
       std::set<std::string>{"talvo"}},
      {"names compare with case", false, false, {"Talvo"}, {row("Talvo", true, "live")}, AgentSetup::notStarted,
       std::set<std::string>{"Talvo"}},
  };
  for (const Case& c : cases) {
    SetupFacts facts;
    facts.developerMode = c.developer;
    facts.agentStartPending = c.pending;
    facts.localContexts = c.local;
    facts.health = c.health;
    const SetupState state(facts);
    EXPECT_EQ(state.agent, c.agent) << c.name;
    EXPECT_EQ(state.hostedContexts, c.hosted) << c.name;
    // An agent running elsewhere finishes the step just as one running here does.
    EXPECT_EQ(state.isDone(SetupStep::agent), c.agent != AgentSetup::notStarted) << c.name;
  }
}

// The baseline with each step finished. Tests copy it and reopen single steps, so a new condition
// for a step has to be met here too.
SetupFacts allDone() {
  SetupFacts facts;
  facts.now = now;
  facts.hasSession = true;
  facts.claudeInstalled = true;
  facts.claudeAuth = signedIn("pro");
  facts.localContexts = {"talvo"};
  facts.keepRunning = KeepRunningSetup::on;
  facts.firstReplySeen = true;
  return facts;
}

TEST(SetupStateTest, CurrentStepStatusAndLaunch) {
  const SetupState done(allDone());
  EXPECT_EQ(done.current(), std::nullopt);
  for (SetupStep step : allSetupSteps) EXPECT_EQ(done.status(step), SetupStepStatus::done);
  EXPECT_FALSE(done.needsAttentionAtLaunch());

  // Finishes the last step alone, showing that steps can be done out of order: the current step is
  // the first open one, link, while tryIt already reads done.
  SetupFacts onlyTryIt;
  onlyTryIt.firstReplySeen = true;
  const SetupState early(onlyTryIt);
  EXPECT_EQ(early.current(), SetupStep::link);
  EXPECT_EQ(early.status(SetupStep::link), SetupStepStatus::current);
  EXPECT_EQ(early.status(SetupStep::agent), SetupStepStatus::todo);
  EXPECT_EQ(early.status(SetupStep::tryIt), SetupStepStatus::done);
  EXPECT_TRUE(early.needsAttentionAtLaunch());
  // `done` has an entry for each of the five steps, open ones included, so its size says nothing
  // about progress.
  EXPECT_EQ(early.done.size(), 5u);

  SetupFacts lastTwoOpen = allDone();
  lastTwoOpen.keepRunning = KeepRunningSetup::off;
  lastTwoOpen.firstReplySeen = false;
  const SetupState late(lastTwoOpen);
  EXPECT_EQ(late.current(), SetupStep::keepRunning);
  EXPECT_EQ(late.status(SetupStep::tryIt), SetupStepStatus::todo);
  EXPECT_FALSE(late.needsAttentionAtLaunch());

  // Claude is still installed, so the missing status reads as signed out. Unlike the two last
  // steps, this one does call for attention.
  SetupFacts signedOut = allDone();
  signedOut.claudeAuth.reset();
  EXPECT_TRUE(SetupState(signedOut).needsAttentionAtLaunch());
  EXPECT_EQ(SetupState(signedOut).current(), SetupStep::claude);
}

// Equality compares what was derived, not the facts that went in.
TEST(SetupStateTest, EqualityCoversHostedContextsAndExpiry) {
  SetupFacts facts = allDone();
  SetupFacts other = facts;
  // The agent step is runningHere either way; only the hosted set grows.
  other.localContexts = {"talvo", "work"};
  EXPECT_NE(SetupState(facts), SetupState(other));
  other = facts;
  // One hour is inside the three-day limit, so the account stays ready and only the warning flag
  // changes.
  other.claudeAuth = signedIn("pro", now + 1h);
  EXPECT_NE(SetupState(facts), SetupState(other));
  other = facts;
  // Holds because the baseline login has no expiry; with one, a later time could change the
  // warning or the step.
  other.now = now + 1h;  // nothing derived changes
  EXPECT_EQ(SetupState(facts), SetupState(other));
}

TEST(SetupStateTest, KeepRunningFromServiceStates) {
  using S = ServiceStatus;
  struct Case {
    // Empty when there is no agent service to consider; the login item then decides alone.
    std::optional<S> agent;
    S loginItem;
    KeepRunningSetup expected;
  };
  // A service awaiting approval wins over whatever the other reports. Failing that, each service
  // present must be enabled: notFound with enabled gives off, while no agent with enabled gives
  // on.
  const Case cases[] = {
      {S::requiresApproval, S::enabled, KeepRunningSetup::needsApproval},
      {S::enabled, S::requiresApproval, KeepRunningSetup::needsApproval},
      {std::nullopt, S::requiresApproval, KeepRunningSetup::needsApproval},
      {S::notFound, S::enabled, KeepRunningSetup::off},
      {S::notRegistered, S::enabled, KeepRunningSetup::off},
      {std::nullopt, S::enabled, KeepRunningSetup::on},
      {S::enabled, S::enabled, KeepRunningSetup::on},
      {S::enabled, S::notRegistered, KeepRunningSetup::off},
      {std::nullopt, S::notFound, KeepRunningSetup::off},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keepRunningSetup(c.agent, c.loginItem), c.expected)
        << (c.agent ? toString(*c.agent) : QStringLiteral("none")).toStdString() << " / "
        << toString(c.loginItem).toStdString();
  }
}

// The raw values run from 0 to 4, so -1 and 5 are the nearest ones outside and must give nothing
// rather than a step.
TEST(SetupStateTest, StepRawValuesAndCaseNames) {
  EXPECT_EQ(setupStepFromRaw(-1), std::nullopt);
  EXPECT_EQ(setupStepFromRaw(5), std::nullopt);
  EXPECT_EQ(setupStepFromRaw(3), SetupStep::keepRunning);
  EXPECT_EQ(toString(SetupStep::keepRunning), QStringLiteral("keepRunning"));
  EXPECT_EQ(toString(SetupStep::tryIt), QStringLiteral("tryIt"));
  EXPECT_EQ(toString(AgentSetup::alreadyRunning), QStringLiteral("alreadyRunning"));
  EXPECT_EQ(toString(ClaudeSetup::notInstalled), QStringLiteral("notInstalled"));
  EXPECT_EQ(toString(KeepRunningSetup::needsApproval), QStringLiteral("needsApproval"));
}

// The payload is raw JSON text, which lets a case pass something other than an object. The fixed
// id is harmless, as each event is checked alone.
kit::LedgerEvent event(std::string type, std::optional<std::string> source, platform::TimePoint createdAt,
                       std::string payload) {
  return kit::LedgerEvent("e1", std::move(type), std::move(source), createdAt, std::move(payload), false,
                          std::nullopt, true);
}

// Most rejected cases change one thing in an accepted reply, so a failure points at a single
// condition.
TEST(SetupStateTest, FirstReply) {
  const platform::TimePoint since = now;
  // Has what a counting reply needs: a message, the slow agent and a non-empty escalation id in
  // text form.
  const std::string reply = R"({"message":"Hi, I'm here.","agent":"slow","escalation_id":"esc-1"})";
  struct Case {
    const char* name;
    kit::LedgerEvent event;
    // The context the event is checked for; it comes separately because the event itself does not
    // name one here.
    std::string context;
    Hosted hosted;
    bool counts;
  };
  const Hosted talvoOnly = std::set<std::string>{"talvo"};
  // The time limit is inclusive: a reply made at `since` counts, one made 1 ms earlier does not.
  // Types matter unevenly: escalation id 7 is refused because it is not text, while action 1
  // passes because only "ack" is turned away. A message of two spaces counts as silent. An absent
  // hosted set admits "work", but an empty set refuses even "talvo".
  const Case cases[] = {
      {"a reply created exactly at since", event("agent_response", "slow_agent", since, reply), "talvo", talvoOnly,
       true},
      {"any context when hosted is absent", event("agent_response", "slow_agent", since + 1s, reply), "work",
       std::nullopt, true},
      {"agent_type in place of agent",
       event("agent_response", "slow_agent", since,
             R"({"message":"Hi","agent_type":"slow","escalation_id":"e","action":"reply"})"),
       "talvo", talvoOnly, true},
      {"a numeric action passes",
       event("agent_response", "slow_agent", since, R"({"message":"Hi","agent":"slow","escalation_id":"e","action":1})"),
       "talvo", talvoOnly, true},
      {"not an agent response", event("user_turn", "slow_agent", since, reply), "talvo", talvoOnly, false},
      {"no source", event("agent_response", std::nullopt, since, reply), "talvo", talvoOnly, false},
      {"source case differs", event("agent_response", "Slow_agent", since, reply), "talvo", talvoOnly, false},
      {"fast agent",
       event("agent_response", "slow_agent", since, R"({"message":"Hi","agent":"fast","escalation_id":"e"})"), "talvo",
       talvoOnly, false},
      {"no agent type", event("agent_response", "slow_agent", since, R"({"message":"Hi","escalation_id":"e"})"),
       "talvo", talvoOnly, false},
      {"silent", event("agent_response", "slow_agent", since, R"({"message":"  ","agent":"slow","escalation_id":"e"})"),
       "talvo", talvoOnly, false},
      {"payload not an object", event("agent_response", "slow_agent", since, R"(["slow"])"), "talvo", talvoOnly, false},
      {"no escalation", event("agent_response", "slow_agent", since, R"({"message":"Hi","agent":"slow"})"), "talvo",
       talvoOnly, false},
      {"empty escalation",
       event("agent_response", "slow_agent", since, R"({"message":"Hi","agent":"slow","escalation_id":""})"), "talvo",
       talvoOnly, false},
      {"numeric escalation",
       event("agent_response", "slow_agent", since, R"({"message":"Hi","agent":"slow","escalation_id":7})"), "talvo",
       talvoOnly, false},
      {"an acknowledgement",
       event("agent_response", "slow_agent", since,
             R"({"message":"On it.","agent":"slow","escalation_id":"e","action":"ack"})"),
       "talvo", talvoOnly, false},
      {"created before since", event("agent_response", "slow_agent", since - 1ms, reply), "talvo", talvoOnly, false},
      {"another context", event("agent_response", "slow_agent", since, reply), "work", talvoOnly, false},
      {"empty hosted set", event("agent_response", "slow_agent", since, reply), "talvo", std::set<std::string>{},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetupState::isFirstReply(c.event, c.context, c.hosted, since), c.counts) << c.name;
  }
}

}  // namespace
}  // namespace talvo::mac
