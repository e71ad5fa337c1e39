#pragma once
// The setup guide's rules: from a snapshot of facts, the state of each of its
// five steps, which one is current and whether the guide opens by itself; and
// which ledger event is the agent's first reply. Pure: no clock, no I/O.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoMac/Host/ClaudeAuthStatus.h"
#include "TalvoMac/Platform/ServiceStatus.h"
#include "TalvoPlatform/Time.h"

namespace talvo::mac {

/// The guide's steps, in its order; the raw values are 0 to 4.
enum class SetupStep { link = 0, claude = 1, agent = 2, keepRunning = 3, tryIt = 4 };
enum class SetupStepStatus { done, current, todo };
enum class ClaudeSetup { notInstalled, signedOut, expired, unpaid, ready };
enum class AgentSetup { notStarted, runningHere, alreadyRunning };
enum class KeepRunningSetup { off, needsApproval, on };

inline constexpr std::array<SetupStep, 5> allSetupSteps{SetupStep::link, SetupStep::claude, SetupStep::agent,
                                                         SetupStep::keepRunning, SetupStep::tryIt};
/// Nothing outside 0 to 4.
std::optional<SetupStep> setupStepFromRaw(int raw);

// The case names, as the setup-step report spells them.
QString toString(SetupStep step);
QString toString(SetupStepStatus status);
QString toString(ClaudeSetup claude);
QString toString(AgentSetup agent);
QString toString(KeepRunningSetup keepRunning);

/// Keep running from the background agent's state (nothing when the agent
/// does not count, as in the developer mode) and the app's login item.
KeepRunningSetup keepRunningSetup(std::optional<ServiceStatus> agent, ServiceStatus loginItem);

/// What the setup model gathered at one refresh.
struct SetupFacts {
  bool hasSession = false;
  bool claudeInstalled = false;
  std::optional<ClaudeAuthStatus> claudeAuth;
  bool developerMode = false;
  /// This computer's contexts that want to run.
  std::vector<std::string> localContexts;
  std::vector<kit::SlowAgentContext> health;
  KeepRunningSetup keepRunning = KeepRunningSetup::off;
  /// No user service manager answers: the background agent cannot be registered.
  bool backgroundUnavailable = false;
  bool firstReplySeen = false;
  /// A start from the guide is in flight, or the last one failed.
  bool agentStartPending = false;
  platform::TimePoint now{};

  bool operator==(const SetupFacts&) const = default;
};

struct SetupState {
  /// A sign-in that ends sooner than this "expires soon".
  static constexpr std::chrono::seconds expiresSoonWindow{259'200};

  ClaudeSetup claude = ClaudeSetup::notInstalled;
  AgentSetup agent = AgentSetup::notStarted;
  KeepRunningSetup keepRunning = KeepRunningSetup::off;
  bool claudeExpiresSoon = false;
  /// The contexts whose replies count for the try-it step; nothing means any.
  std::optional<std::set<std::string>> hostedContexts;
  /// One entry per step.
  std::map<SetupStep, bool> done;

  SetupState() = default;
  explicit SetupState(const SetupFacts& facts);

  bool operator==(const SetupState&) const = default;

  bool isDone(SetupStep step) const;
  /// The first step not done, in the guide's order; nothing when all are.
  std::optional<SetupStep> current() const;
  SetupStepStatus status(SetupStep step) const;
  /// Only the link, Claude and agent steps open the guide by itself.
  bool needsAttentionAtLaunch() const;

  /// Whether `event` (of `context`) is the agent's first real reply since the
  /// try-it step began.
  static bool isFirstReply(const kit::LedgerEvent& event, const std::string& context,
                           const std::optional<std::set<std::string>>& hosted, platform::TimePoint since);
};

}  // namespace talvo::mac
