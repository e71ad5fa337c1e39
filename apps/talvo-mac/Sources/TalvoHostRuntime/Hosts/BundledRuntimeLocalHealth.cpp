// Local health of a context: its tmux pane, progress record and transcripts,
// or its headless host.
#include "TalvoHostRuntime/Supervision/RuntimeLocalHealth.h"

#include <filesystem>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {

namespace {

namespace fs = std::filesystem;
namespace Agent = CodingAgentProgram;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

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

}  // namespace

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

  std::optional<RuntimeProgress> progress;
  try {
    progress = RuntimeFiles::read<RuntimeProgress>(context.stateFile(connection_));
  } catch (const std::exception&) {
    // No record yet (or one being replaced): the screen alone decides.
  }

  const std::string lower = platform::toLower(screen.output);
  health.busy = (progress && (progress->state == "busy" || !progress->activeAgents.empty())) ||
                contains(lower, Agent::busyMarker);
  health.waiting = (progress && progress->state == "waiting") || contains(lower, Agent::waitingMarker) ||
                   contains(screen.output, Agent::proceedPrompt);
  health.knownIdle = progress && progress->state == "idle";
  if (!progress) return health;

  health.limit = progress->limit;
  health.sessionID = progress->sessionID;
  health.lastActivity = latestActivity(progress->transcript);
  return health;
}

}  // namespace talvo::runtime
