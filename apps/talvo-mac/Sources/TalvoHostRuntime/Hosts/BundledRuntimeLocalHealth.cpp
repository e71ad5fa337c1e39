// Local health of a context: its tmux pane, progress record and transcripts,
// or its headless host.
#include "TalvoHostRuntime/Supervision/RuntimeLocalHealth.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/System/HTTPSession.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {

namespace {

namespace fs = std::filesystem;
namespace Agent = CodingAgentProgram;

/// How long a settled record's post may hold local health: the wait for a
/// poster at work, then the time in which posts of the queue may start.
constexpr std::chrono::seconds settledPostWait{1};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// Whether the box, from the start of one of its lines to its end, is the
/// prompt: all of it; or, where the box's window hides lines above it and
/// none below, the prompt's last lines, with no more above them in sight
/// than the rest of the prompt's line before those (a long line that wraps
/// may begin out of sight).
bool endsWithPrompt(const TmuxInputBox& box, const RuntimeProgress& progress) {
  const bool windowed = box.above > 0 && box.below == 0;
  const auto& tails = progress.promptTails;
  std::vector<std::string> bare;
  for (const auto& line : box.lines) bare.push_back(RuntimeProgress::bareText(line));
  std::string tail;
  // The highest line from which the box holds the prompt's last lines, and
  // which of its tails they are.
  std::optional<std::pair<std::size_t, std::size_t>> highest;
  for (std::size_t line = bare.size(); line-- > 0;) {
    if (bare[line].empty()) continue;
    tail.insert(0, bare[line]);
    if (platform::sha256Hex(tail) == progress.promptDigest) return true;
    if (!windowed) continue;
    const RuntimeProgress::PromptTail seen{RuntimeProgress::tailDigestOf(tail), tail.size()};
    if (const auto found = std::ranges::find(tails, seen); found != tails.end())
      highest = {line, static_cast<std::size_t>(found - tails.begin())};
  }
  if (!highest) return false;
  const auto [line, index] = *highest;
  std::size_t above = 0;
  for (std::size_t before = 0; before < line; ++before) above += bare[before].size();
  return index + 1 == tails.size() || above < tails[index + 1].size - tails[index].size;
}

/// The transcript, then the .jsonl files of its sub-agent folder (one level,
/// in listing order). A folder that exists but cannot be listed throws.
std::vector<std::string> transcriptFiles(const std::string& transcript) {
  std::vector<std::string> files{transcript};
  const fs::path subagents = RuntimeClear::subagentDirectory(transcript);
  std::error_code missing;
  if (!fs::exists(subagents, missing)) return files;
  for (const auto& entry : fs::directory_iterator(subagents))
    if (entry.path().extension() == "." + std::string(CodingAgentProgram::Transcript::extension))
      files.push_back(entry.path().string());
  return files;
}

std::optional<platform::TimePoint> latestActivity(const std::string& transcript) {
  std::optional<platform::TimePoint> latest;
  for (const auto& file : transcriptFiles(transcript)) {
    for (const auto& entry : RuntimeClear::entries(file)) {
      const auto text = platform::lenient::string(entry, CodingAgentProgram::Transcript::timestamp);
      if (!text) continue;
      const auto time = RuntimeClear::timestamp(*text);
      if (time && (!latest || *time > *latest)) latest = time;
    }
  }
  return latest;
}

/// Whether the record's "busy" is a withdrawn prompt, given the transcript's
/// latest activity.
using WithdrawnTest = std::function<bool(const RuntimeProgress&, std::optional<platform::TimePoint>)>;

/// Steps 3 on of the tmux path: the screen, the progress record and the transcripts.
RuntimeLocalHealth withScreen(RuntimeLocalHealth health, const std::string& screen, const RuntimeContext& context,
                              const RuntimeConnection& connection, const WithdrawnTest& withdrawn) {
  std::optional<RuntimeProgress> progress;
  try {
    progress = RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection));
  } catch (const std::exception&) {
    // No record yet (or one being replaced): the screen alone decides.
  }

  const std::string lower = platform::toLower(screen);
  health.busy = (progress && (progress->state == "busy" || !progress->activeAgents.empty())) ||
                contains(lower, Agent::busyMarker);
  health.waiting = (progress && progress->state == "waiting") || contains(lower, Agent::waitingMarker) ||
                   contains(screen, Agent::proceedPrompt);
  health.knownIdle = progress && progress->state == "idle";
  health.signInRequired = progress && progress->state == ChannelProgram::stateAuthRequired;
  health.resumesByItself = contains(screen, Agent::autoResumeMarker);
  if (!progress) return health;

  health.limit = progress->limit;
  health.sessionID = progress->sessionID;
  health.lastActivity = latestActivity(progress->transcript);
  if (withdrawn(*progress, health.lastActivity)) {
    health.promptWithdrawn = true;
    health.busy = false;
    health.knownIdle = true;
  }
  return health;
}

}  // namespace

bool BundledRuntime::mayBeWithdrawnPrompt(const RuntimeProgress& progress, platform::TimePoint now) {
  return progress.state == "busy" && progress.lastEvent == Agent::HookEvent::userPromptSubmit &&
         progress.activeAgents.empty() && progress.promptDigest && now - progress.updatedAt >= withdrawnPromptAge;
}

bool BundledRuntime::promptWithdrawn(const RuntimeProgress& progress, const TmuxInputBox::Pane& pane,
                                     std::optional<platform::TimePoint> lastActivity, platform::TimePoint now) {
  if (!mayBeWithdrawnPrompt(progress, now)) return false;
  const std::string_view screen = pane.screen();
  const std::string lower = platform::toLower(screen);
  if (contains(lower, Agent::busyMarker) || contains(lower, Agent::waitingMarker) ||
      contains(screen, Agent::proceedPrompt))
    return false;
  // The prompt's own text, alone or on the box's last lines: the agent puts
  // it back under whatever was typed meanwhile. Typed text alone is no prompt
  // taken back (the agent hides its marker as soon as the user types, also
  // while the prompt's hooks still run). A tall prompt comes back into the
  // box's window or past the pane, its first lines out of sight or in the
  // pane's history.
  const auto box = TmuxInputBox::read(pane);
  if (!box || !endsWithPrompt(*box, progress)) return false;
  return !lastActivity || *lastActivity <= progress.updatedAt;
}

bool BundledRuntime::promptWithdrawn(const RuntimeContext& context, const RuntimeProgress& progress,
                                     std::optional<platform::TimePoint> lastActivity) const {
  const auto now = clock().now();
  if (!mayBeWithdrawnPrompt(progress, now)) return false;
  const auto pane = inputBoxPane(context);
  return pane && promptWithdrawn(progress, *pane, lastActivity, now);
}

RuntimeProgress BundledRuntime::settledProgress(const RuntimeContext& context, RuntimeProgress progress) const {
  // Only a record that may be a withdrawn prompt costs a look at the
  // transcript and the pane.
  if (!mayBeWithdrawnPrompt(progress, clock().now()) ||
      !promptWithdrawn(context, progress, latestActivity(progress.transcript)))
    return progress;
  const auto settled = RuntimeProgress::settleIdle(progress, connection_, context, clock());
  if (!settled) return RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection_));
  // Its event was queued behind the hooks' events: post them here, unless a
  // poster at work lets go only after it posted them.
  try {
    if (auto poster = RuntimeProgressPoster::await(context.directory(connection_), settledPostWait, clock()))
      poster->drain(send_, clock(), settledPostWait);
  } catch (const std::exception&) {
  }
  return *settled;
}

void BundledRuntime::settleWithdrawnPrompt(const RuntimeContext& context) const {
  if (context.host != RuntimeHostKind::tmux) return;
  settledProgress(context, RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection_)));
}

void BundledRuntime::settleWithdrawnPrompts() const {
  for (const auto& context : contexts()) {
    if (context.host != RuntimeHostKind::tmux) continue;
    try {
      settleWithdrawnPrompt(context);
    } catch (const std::exception&) {
      // No record yet, or the session went: nothing to settle now.
    }
  }
}

void BundledRuntime::postQueuedProgress(std::chrono::milliseconds window) const {
  const auto deadline = clock().monotonicNow() + window;
  // One connection for every context's posts.
  const auto session = HTTPSession::of(send_);
  for (const auto& context : contexts()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock().monotonicNow());
    if (left <= std::chrono::milliseconds::zero()) return;
    const std::string directory = context.directory(connection_);
    if (RuntimeProgressQueue::entries(directory).empty()) continue;
    try {
      // Without waiting: a poster at work posts everything before it lets go.
      if (auto poster = RuntimeProgressPoster::take(directory)) poster->drain(*session, clock(), left);
    } catch (const std::exception&) {
      // Left queued for the next call.
    }
  }
}

const std::vector<std::string>& RuntimeTmuxPanes::listArguments() {
  static const std::vector<std::string> arguments{
      "list-panes", "-a", "-F", "#{session_name}\t#{window_active}#{pane_active}\t#{pane_dead}"};
  return arguments;
}

RuntimeTmuxPanes RuntimeTmuxPanes::parse(std::string_view listing) {
  RuntimeTmuxPanes panes;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    const auto first = line.find('\t');
    const auto second = line.rfind('\t');
    if (first == std::string_view::npos || second == first) continue;
    // A session target names the active pane of the session's current window.
    if (line.substr(first + 1, second - first - 1) != "11") continue;
    panes.deadBySession[std::string(line.substr(0, first))] = line.substr(second + 1) == "1";
  }
  return panes;
}

std::vector<std::string> RuntimeTmuxPanes::captureArguments(const std::vector<std::string>& targets,
                                                           const std::string& separator) {
  std::vector<std::string> arguments;
  for (const auto& target : targets) {
    if (!arguments.empty()) arguments.emplace_back(";");
    arguments.insert(arguments.end(), {"capture-pane", "-p", "-t", target, ";", "display-message", "-p", separator});
  }
  return arguments;
}

std::optional<std::vector<std::string>> RuntimeTmuxPanes::splitScreens(std::string_view output,
                                                                      const std::string& separator,
                                                                      std::size_t count) {
  std::vector<std::string> screens;
  std::size_t start = 0;
  while (screens.size() < count) {
    // The separator stands on a line of its own (the first screen may be empty).
    std::size_t at = output.find(separator, start);
    while (at != std::string_view::npos &&
           !((at == 0 || output[at - 1] == '\n') &&
             (at + separator.size() == output.size() || output[at + separator.size()] == '\n'))) {
      at = output.find(separator, at + 1);
    }
    if (at == std::string_view::npos) return std::nullopt;
    screens.push_back(platform::trimWhitespace(output.substr(start, at - start)));
    start = at + separator.size();
  }
  if (!platform::trimWhitespace(output.substr(std::min(start, output.size()))).empty()) return std::nullopt;
  return screens;
}

std::optional<RuntimeTmuxPanes> BundledRuntime::tmuxPaneStates() const {
  const RuntimeResult listing = tmux(RuntimeTmuxPanes::listArguments());
  if (listing.status != 0) {
    // No server (no socket, or nothing listening on it) means no sessions, as
    // has-session would say of each; anything else is left to the per-context queries.
    if (listing.output.find("no server running") != std::string::npos ||
        listing.output.find("error connecting to") != std::string::npos) {
      return RuntimeTmuxPanes{};
    }
    return std::nullopt;
  }
  return RuntimeTmuxPanes::parse(listing.output);
}

std::vector<std::string> BundledRuntime::tmuxHostsDown() const {
  std::vector<RuntimeContext> wanted;
  for (auto& context : contexts())
    if (context.host == RuntimeHostKind::tmux && context.desiredRunning) wanted.push_back(std::move(context));
  if (wanted.empty()) return {};
  const auto panes = tmuxPaneStates();
  std::vector<std::string> down;
  for (const auto& context : wanted) {
    bool gone = false;
    if (panes) {
      const auto pane = panes->deadBySession.find(context.session(connection_));
      gone = pane == panes->deadBySession.end() || pane->second;
    } else {
      gone = tmux({"has-session", "-t", "=" + context.session(connection_)}).status != 0 ||
             tmux({"display-message", "-p", "-t", context.target(connection_), "#{pane_dead}"}).output == "1";
    }
    if (gone) down.push_back(context.name);
  }
  return down;
}

std::optional<RuntimeTmuxPanes> BundledRuntime::tmuxPanes() const {
  auto listed = tmuxPaneStates();
  if (!listed) return std::nullopt;
  RuntimeTmuxPanes panes = std::move(*listed);

  std::vector<std::string> sessions, targets;
  for (const auto& [session, dead] : panes.deadBySession) {
    if (dead) continue;
    sessions.push_back(session);
    targets.push_back("=" + session + ":");
  }
  if (sessions.empty()) return panes;
  // Unguessable, so no screen can pass for the end of another.
  const std::string separator = "talvo-screen-end-" + platform::makeUuid();
  const RuntimeResult captured = tmux(RuntimeTmuxPanes::captureArguments(targets, separator));
  // A session that ended since the listing stops the whole capture: each
  // context is then captured on its own.
  if (captured.status != 0) return panes;
  if (auto screens = RuntimeTmuxPanes::splitScreens(captured.output, separator, sessions.size())) {
    for (std::size_t i = 0; i < sessions.size(); ++i) panes.screens[sessions[i]] = std::move((*screens)[i]);
  }
  return panes;
}

RuntimeLocalHealth BundledRuntime::localHealth(const RuntimeContext& context, const RuntimeTmuxPanes& panes) const {
  if (context.host == RuntimeHostKind::headless) return headlessHealth(context);

  RuntimeLocalHealth health;
  const auto pane = panes.deadBySession.find(context.session(connection_));
  if (pane == panes.deadBySession.end()) return health;
  health.present = true;
  if (pane->second) {
    health.dead = true;
    return health;
  }
  if (const auto screen = panes.screens.find(pane->first); screen != panes.screens.end()) {
    return healthWithScreen(health, screen->second, context);
  }
  const RuntimeResult screen = tmux({"capture-pane", "-p", "-t", context.target(connection_)});
  // Gone since the listing, or failing: the three queries tell which.
  if (screen.status != 0) return localHealth(context);
  return healthWithScreen(health, screen.output, context);
}

RuntimeLocalHealth BundledRuntime::localHealth(const RuntimeContext& context) const {
  if (context.host == RuntimeHostKind::headless) return headlessHealth(context);

  RuntimeLocalHealth health;
  const std::string target = context.target(connection_);
  health.present = tmux({"has-session", "-t", "=" + context.session(connection_)}).status == 0;
  if (!health.present) return health;

  const RuntimeResult pane = tmux({"display-message", "-p", "-t", target, "#{pane_dead}"});
  if (pane.status != 0) throw RuntimeFailure("Cannot inspect the context pane.");
  if (pane.output == "1") {
    health.dead = true;
    return health;
  }
  const RuntimeResult screen = tmux({"capture-pane", "-p", "-t", target});
  if (screen.status != 0) throw RuntimeFailure("Cannot inspect the context pane.");
  return healthWithScreen(health, screen.output, context);
}

RuntimeLocalHealth BundledRuntime::healthWithScreen(RuntimeLocalHealth health, const std::string& screen,
                                                    const RuntimeContext& context) const {
  return withScreen(std::move(health), screen, context, connection_,
                    [&](const RuntimeProgress& progress, std::optional<platform::TimePoint> lastActivity) {
                      return promptWithdrawn(context, progress, lastActivity);
                    });
}

}  // namespace talvo::runtime
