/*
 * Turns one SetupFacts snapshot into the state of the guide's steps. The constructor does the work
 * in order: the Claude account, its expiry warning, the agent together with the contexts that
 * count, and last the done map, which is derived from those results. isDone(), current(), status()
 * and needsAttentionAtLaunch() read only that map, so new facts need a new SetupState.
 * isFirstReply() uses no state and judges a single event from its arguments.
 */
#include "TalvoMac/Setup/SetupState.h"

#include <algorithm>
#include <cctype>

namespace talvo::mac {

namespace {

// The first failed check decides, from the basic to the specific. A sign-in that is both expired
// and without a subscription type is reported as expired, not as unpaid.
ClaudeSetup claudeStep(const SetupFacts& facts) {
  if (!facts.claudeInstalled) return ClaudeSetup::notInstalled;
  if (!facts.claudeAuth || !facts.claudeAuth->loggedIn) return ClaudeSetup::signedOut;
  const ClaudeAuthStatus& auth = *facts.claudeAuth;
  // An expiry equal to now already counts as expired; a missing expiry passes as not expired.
  if (auth.loginExpiresAt && *auth.loginExpiresAt <= facts.now) return ClaudeSetup::expired;
  if (!auth.subscriptionType) return ClaudeSetup::unpaid;
  std::string lowered = *auth.subscriptionType;
  // tolower() is undefined for negative values, hence the unsigned char. Lowering the copy makes
  // "Free" and "FREE" match as well.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "free") return ClaudeSetup::unpaid;
  return ClaudeSetup::ready;
}

}  // namespace

std::optional<SetupStep> setupStepFromRaw(int raw) {
  // The cast itself checks nothing: without this test, 5 would become a SetupStep that matches no
  // case.
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<SetupStep>(raw);
}

QString toString(SetupStep step) {
  switch (step) {
    case SetupStep::link: return QStringLiteral("link");
    case SetupStep::claude: return QStringLiteral("claude");
    case SetupStep::agent: return QStringLiteral("agent");
    case SetupStep::keepRunning: return QStringLiteral("keepRunning");
    case SetupStep::tryIt: return QStringLiteral("tryIt");
  }
  return {};
}

QString toString(SetupStepStatus status) {
  switch (status) {
    case SetupStepStatus::done: return QStringLiteral("done");
    case SetupStepStatus::current: return QStringLiteral("current");
    case SetupStepStatus::todo: return QStringLiteral("todo");
  }
  return {};
}

QString toString(ClaudeSetup claude) {
  switch (claude) {
    case ClaudeSetup::notInstalled: return QStringLiteral("notInstalled");
    case ClaudeSetup::signedOut: return QStringLiteral("signedOut");
    case ClaudeSetup::expired: return QStringLiteral("expired");
    case ClaudeSetup::unpaid: return QStringLiteral("unpaid");
    case ClaudeSetup::ready: return QStringLiteral("ready");
  }
  return {};
}

QString toString(AgentSetup agent) {
  switch (agent) {
    case AgentSetup::notStarted: return QStringLiteral("notStarted");
    case AgentSetup::runningHere: return QStringLiteral("runningHere");
    case AgentSetup::alreadyRunning: return QStringLiteral("alreadyRunning");
  }
  return {};
}

QString toString(KeepRunningSetup keepRunning) {
  switch (keepRunning) {
    case KeepRunningSetup::off: return QStringLiteral("off");
    case KeepRunningSetup::needsApproval: return QStringLiteral("needsApproval");
    case KeepRunningSetup::on: return QStringLiteral("on");
  }
  return {};
}

KeepRunningSetup keepRunningSetup(std::optional<ServiceStatus> agent, ServiceStatus loginItem) {
  // An approval missing on either side wins over everything else. An empty agent compares unequal
  // here and falls through.
  if (agent == ServiceStatus::requiresApproval) return KeepRunningSetup::needsApproval;
  if (loginItem == ServiceStatus::requiresApproval) return KeepRunningSetup::needsApproval;
  // An agent that does not count cannot hold the step back: no agent and an enabled login item
  // give on, while an agent in any other state than enabled gives off.
  if (loginItem == ServiceStatus::enabled && (!agent || *agent == ServiceStatus::enabled)) return KeepRunningSetup::on;
  return KeepRunningSetup::off;
}

SetupState::SetupState(const SetupFacts& facts) : keepRunning(facts.keepRunning) {
  claude = claudeStep(facts);
  if (claude == ClaudeSetup::ready && facts.claudeAuth && facts.claudeAuth->loginExpiresAt) {
    const platform::TimePoint expiry = *facts.claudeAuth->loginExpiresAt;
    // The window is 259,200 seconds, three days, and its end is exclusive: a sign-in with 259,199
    // seconds left expires soon, one with exactly 259,200 does not.
    claudeExpiresSoon = expiry > facts.now && expiry - facts.now < expiresSoonWindow;
  }

  const std::string defaultName(kit::SlowAgentContext::defaultName);
  std::set<std::string> local(facts.localContexts.begin(), facts.localContexts.end());
  // The order of the branches matters. Developer mode leaves hostedContexts empty, so replies from
  // any context count. A pending start is tested before the local contexts, because the default
  // context may already be listed while the start is in flight or has failed, and the step must
  // not be ticked then.
  if (facts.developerMode) {
    agent = AgentSetup::alreadyRunning;
  } else if (facts.agentStartPending) {
    agent = AgentSetup::notStarted;
    hostedContexts = local;
  } else if (local.contains(defaultName)) {
    agent = AgentSetup::runningHere;
    hostedContexts = local;
  } else if (std::any_of(facts.health.begin(), facts.health.end(), [&](const kit::SlowAgentContext& row) {
               return row.name == defaultName && row.health() != kit::SlowAgentContext::Health::offline;
             })) {
    agent = AgentSetup::alreadyRunning;
    // The default agent runs without being in the local list, so its context is added by hand;
    // otherwise its replies would not count for the try-it step.
    local.insert(defaultName);
    hostedContexts = local;
  } else {
    agent = AgentSetup::notStarted;
    hostedContexts = local;
  }

  done[SetupStep::link] = facts.hasSession;
  done[SetupStep::claude] = claude == ClaudeSetup::ready;
  done[SetupStep::agent] = agent != AgentSetup::notStarted;
  done[SetupStep::keepRunning] = keepRunning == KeepRunningSetup::on;
  done[SetupStep::tryIt] = facts.firstReplySeen;
}

bool SetupState::isDone(SetupStep step) const {
  // A default-constructed state has an empty map, so a missing entry reads as not done and
  // current() gives the link step.
  const auto found = done.find(step);
  return found != done.end() && found->second;
}

std::optional<SetupStep> SetupState::current() const {
  // Steps can be done out of order: with link and agent done but claude not, claude is current and
  // agent still shows as done.
  for (SetupStep step : allSetupSteps) {
    if (!isDone(step)) return step;
  }
  return std::nullopt;
}

SetupStepStatus SetupState::status(SetupStep step) const {
  if (isDone(step)) return SetupStepStatus::done;
  if (current() == step) return SetupStepStatus::current;
  return SetupStepStatus::todo;
}

bool SetupState::needsAttentionAtLaunch() const {
  return !(isDone(SetupStep::link) && isDone(SetupStep::claude) && isDone(SetupStep::agent));
}

bool SetupState::isFirstReply(const kit::LedgerEvent& event, const std::string& context,
                              const std::optional<std::set<std::string>>& hosted, platform::TimePoint since) {
  if (event.eventType() != "agent_response") return false;
  if (event.source() != "slow_agent") return false;
  if (event.agentType() != "slow") return false;
  if (event.isSilentAgentResponse()) return false;
  const platform::Json* payload = event.payloadObject();
  if (!payload) return false;
  const auto escalation = payload->find("escalation_id");
  // The type is tested before the reference is taken, so an ID that is a number or null gives
  // false, just like a missing or empty one.
  if (escalation == payload->end() || !escalation->is_string() || escalation->get_ref<const std::string&>().empty()) {
    return false;
  }
  const auto action = payload->find("action");
  // Only the string "ack" disqualifies the event; a missing action or one of another type passes.
  if (action != payload->end() && action->is_string() && action->get_ref<const std::string&>() == "ack") return false;
  // An event created exactly at since still counts.
  if (event.createdAt() < since) return false;
  return !hosted || hosted->contains(context);
}

}  // namespace talvo::mac
