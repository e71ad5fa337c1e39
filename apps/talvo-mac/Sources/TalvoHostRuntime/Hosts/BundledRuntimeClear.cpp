// The safe clear of a tmux-hosted context: wait for an idle session, ask the
// agent to wrap up, and type "/clear" only after it confirmed with this
// request's token.
#include <optional>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::runtime {

namespace {

using namespace std::chrono_literals;

constexpr auto idleWait = 60s;
constexpr auto wrapUpWait = 180s;
constexpr auto pollPause = 2s;
constexpr auto newSessionPause = 500ms;
constexpr int newSessionTests = 20;

}  // namespace

std::string BundledRuntime::wrapUpRequest(const std::string& request) {
  return "[talvo clear] The user requested a safe clear. Preserve your work and handoff in this workspace. Do not "
         "abandon work, stop sub-agents or start new tasks to satisfy this request. If work is in flight or cannot be "
         "preserved, finish with exactly: defer clear: " +
         request + ". Otherwise finish your completed turn with exactly: ready to clear: " + request + ".";
}

std::string BundledRuntime::clear(const RuntimeContext& context, bool now, std::stop_token cancel) const {
  if (context.host == RuntimeHostKind::headless) return clearHeadless(context, now);

  const std::string progressFile = context.stateFile(connection_);
  std::string sessionID;
  try {
    sessionID = RuntimeFiles::read<RuntimeProgress>(progressFile).sessionID;
  } catch (const std::exception&) {
    throw RuntimeFailure("No Claude session status is available. It was not cleared.");
  }
  // Waiting for a stopped agent to become idle would only hold every other
  // context action back.
  if (tmux({"has-session", "-t", "=" + context.session(connection_)}).status != 0 ||
      tmux({"display-message", "-p", "-t", context.target(connection_), "#{pane_dead}"}).output == "1")
    throw RuntimeFailure(context.name + " is not running. It was not cleared.");

  const auto idleDeadline = clock().now() + idleWait;
  for (;;) {
    try {
      idle(context, sessionID);
      break;
    } catch (const std::exception&) {
      if (clock().now() >= idleDeadline) throw;
    }
    pause(pollPause, cancel);
  }

  const std::string request = platform::makeUuid();
  const auto requestTime = clock().now();

  if (!now) {
    send(wrapUpRequest(request), context);
    const auto wrapUpDeadline = clock().now() + wrapUpWait;
    for (bool ready = false; !ready;) {
      if (clock().now() >= wrapUpDeadline)
        throw RuntimeFailure("Wrap-up timed out. " + context.name + " was not cleared.");
      pause(pollPause, cancel);
      const RuntimeProgress progress = RuntimeFiles::read<RuntimeProgress>(progressFile);
      if (progress.sessionID != sessionID) throw RuntimeFailure("The session changed; it was not cleared.");
      switch (RuntimeClear::check(progress, requestTime, request)) {
        case RuntimeClear::Decision::ready: ready = true; break;
        case RuntimeClear::Decision::deferred:
          throw RuntimeFailure(context.name + " deferred clearing to preserve work.");
        case RuntimeClear::Decision::waiting: break;
      }
    }
  }

  // Two idle tests apart, so a turn that starts right after the answer is seen.
  idle(context, sessionID);
  pause(pollPause, cancel);
  const RuntimeProgress settled = idle(context, sessionID);
  if (!now && RuntimeClear::check(settled, requestTime, request) != RuntimeClear::Decision::ready)
    throw RuntimeFailure("New work arrived after the wrap-up. " + context.name + " was not cleared.");

  send(std::string(CodingAgentProgram::clearCommand), context);
  for (int test = 0; test < newSessionTests; ++test) {
    pause(newSessionPause, cancel);
    try {
      if (RuntimeFiles::read<RuntimeProgress>(progressFile).sessionID != sessionID)
        return "Cleared " + context.name + ". Workspace notes are preserved.";
    } catch (const std::exception&) {
      // The hook may be rewriting the record; the next test reads it again.
    }
  }
  return "Clear was sent to " + context.name + "; Claude has not confirmed the new session yet.";
}

}  // namespace talvo::runtime
