// The runtime's side of a headless context: start (spawn or adopt) and wait,
// stop, clear through the host, the recovery guard and the small readers.
#include <signal.h>

#include <filesystem>

#include "TalvoHostRuntime/Hosts/BundledRuntime.h"
#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/Hosts/HeadlessHost.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/Supervision/RuntimeSupervisorPolicy.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

// Bounds only the polling loop of a start: the sign-in check and the stop of a stale host run
// before this time begins.
constexpr auto startWait = 60s;
constexpr auto startPollInterval = 250ms;
constexpr auto stopPollInterval = 100ms;
// With killCheckPause this gives a killed host about one second to go: 20 checks of 50 ms.
constexpr int killChecks = 20;
constexpr auto killCheckPause = 50ms;
constexpr int logTailLines = 20;

void removeIgnoringFailure(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A missing heartbeat counts as stale, and so does an age exactly at the limit. A start then
// replaces a host that is not ready, and the recovery guard lets recovery go ahead.
bool stale(std::optional<double> heartbeatAge) {
  return !heartbeatAge || *heartbeatAge >= std::chrono::duration<double>(RuntimeSupervisorPolicy::heartbeatStaleAfter).count();
}

}  // namespace

// Returns a message for the user once a host is ready, and throws on every other outcome. The
// context is taken by mutable reference because a spawn marks it as desired to run.
std::string BundledRuntime::startHeadless(RuntimeContext& context, std::stop_token stop) const {
  // Comes before the host is looked up, so a failed sign-in check throws without stopping a host
  // that already runs.
  checkClaudeAuth(context);

  std::optional<pid_t> waited = HeadlessHost::pid(context, connection_);
  if (waited) {
    if (HeadlessHost::ready(context, connection_)) return context.name + " is already running.";
    if (stale(HeadlessHost::heartbeatAge(context, connection_, clock_->now()))) {
      // If this wait is cancelled it throws, and no second host is spawned. Otherwise the reset
      // leads into the spawn branch below.
      stopHeadless(context, stop);
      waited.reset();
    }
    // Otherwise the host is still coming up: wait for it rather than start a second one.
  }

  if (!waited) {
    context.desiredRunning = true;
    context.generate(connection_);
    // Records left by an earlier host must go before the spawn, or the loop below could take an
    // old state for the new host's.
    removeIgnoringFailure(context.heartbeatFile(connection_));
    removeIgnoringFailure(context.stateFile(connection_));
    // The launch process builds the headless environment itself.
    waited = HeadlessHost::spawnDetached(connection_.helper(), {"launch", connection_.file(), context.name},
                                         connection_.environment(), context.headlessLog(connection_));
  }

  const auto deadline = clock_->now() + startWait;
  while (clock_->now() < deadline) {
    // One reading decides the pass: read twice, a host that turned to
    // "auth_required" between the two would pass for ready.
    const auto progress = HeadlessProgress::read(context, connection_);
    if (progress && progress->state == ChannelProgram::stateAuthRequired) {
      try {
        authReporter_->enqueue(context, std::string(HeadlessProgress::signInStatus), false, clock_->now());
      } catch (const std::exception&) {
        // The start fails with the sign-in request either way.
      }
      throw RuntimeAuthenticationRequired();
    }
    // Both are needed: the agent has left its starting state and the channel's poll has succeeded.
    // Without a progress record the loop keeps waiting.
    if (progress && progress->state != ChannelProgram::stateStarting &&
        HeadlessHost::pollSucceeded(context, connection_)) {
      return context.name + " is running and connected. Voice and colour are available in its context menu.";
    }
    // Tested after the progress record, so a host that asked for sign-in and then exited is
    // reported as a sign-in request, not as a crash.
    if (!HeadlessHost::running(*waited)) {
      throw RuntimeFailure(context.name + "'s session host exited during startup.\n" +
                           HeadlessHost::logTail(context, connection_, logTailLines));
    }
    // Cancelling ends only the wait. The host is left running, and a later start can adopt it.
    if (!clock_->sleepFor(startPollInterval, stop)) throw RuntimeCancellation();
  }
  // The poll may have succeeded while the record is missing or still says starting; that case gets
  // the first reason.
  const char* reason = HeadlessHost::pollSucceeded(context, connection_) ? "Claude has not finished starting"
                                                                         : "its channel has not connected";
  throw RuntimeFailure(context.name + " started, but " + reason + ". No extra permissions were approved.\n" +
                       HeadlessHost::logTail(context, connection_, logTailLines));
}

// Asks with SIGTERM, waits up to the grace period, then kills. Cancellation is noted and thrown
// only at the end, so the PID file is removed first.
void BundledRuntime::stopHeadless(const RuntimeContext& context, std::stop_token stop) const {
  bool cancelled = false;
  if (const auto host = HeadlessHost::pid(context, connection_)) {
    // Asks again whether this PID is still the context's host, so a process that merely reused the
    // number is not killed after the grace period.
    const auto stillHost = [&] { return HeadlessHost::isHost(*host, context, connection_); };
    ::kill(*host, SIGTERM);
    const auto deadline = clock_->now() + HeadlessHost::stopGrace;
    while (stillHost() && clock_->now() < deadline) {
      // A cancelled wait also skips the SIGKILL below, so the host may still be finishing when
      // this method throws.
      if (!clock_->sleepFor(stopPollInterval, stop)) {
        cancelled = true;
        break;
      }
    }
    if (!cancelled && stillHost()) {
      // The host leads its own session, so its group holds the agent it started.
      ::kill(-*host, SIGKILL);
      ::kill(*host, SIGKILL);
      // Once the host is gone the remaining passes do not sleep. A host that outlasts them raises
      // no error here.
      for (int check = 0; check < killChecks && !cancelled; ++check) {
        if (stillHost() && !clock_->sleepFor(killCheckPause, stop)) cancelled = true;
      }
    }
  }
  // Also reached when no host was found, which clears a leftover file.
  removeIgnoringFailure(context.headlessPIDFile(connection_));
  if (cancelled) throw RuntimeCancellation();
}

std::string BundledRuntime::clearHeadless(const RuntimeContext& context, bool now) const {
  if (!HeadlessHost::pid(context, connection_)) {
    throw RuntimeFailure(context.name + " is not running. It was not cleared.");
  }
  const auto action = now ? ChannelProgram::controlActionClearNow : ChannelProgram::controlActionClear;
  const auto reply =
      HeadlessHost::control(context, connection_, std::string(action), HeadlessHost::clearTimeout, send_);
  // The host's refusal becomes the exception's text, so the caller sees its reason.
  if (!reply.ok) throw RuntimeFailure(reply.message);
  return reply.message;
}

// Returning means recovery may proceed. No host or a stale heartbeat passes without a look at the
// progress; a live host must prove that it is idle, so a missing record throws.
void BundledRuntime::requireHeadlessIdle(const RuntimeContext& context) const {
  if (!HeadlessHost::pid(context, connection_)) return;
  if (stale(HeadlessHost::heartbeatAge(context, connection_, clock_->now()))) return;
  const auto progress = HeadlessProgress::read(context, connection_);
  if (!progress) throw RuntimeFailure("Session state is unknown; recovery was cancelled.");
  // An idle state is not enough: sub-agents may still be at work.
  if (progress->state != ChannelProgram::stateIdle || !progress->activeAgents.empty()) {
    throw RuntimeFailure(context.name + " is busy or waiting for permission; recovery was cancelled.");
  }
}

bool BundledRuntime::isRunning(const RuntimeContext& context) const {
  if (context.host == RuntimeHostKind::headless) return HeadlessHost::pid(context, connection_).has_value();
  // The "=" makes tmux match the whole session name, not a prefix. A session whose pane is dead
  // still counts as running here.
  return tmux({"has-session", "-t", "=" + context.session(connection_)}).status == 0;
}

RuntimeLocalHealth BundledRuntime::headlessHealth(const RuntimeContext& context) const {
  return RuntimeSupervisorPolicy::headless(HeadlessHost::pid(context, connection_).has_value(),
                                           HeadlessHost::heartbeatAge(context, connection_, clock_->now()),
                                           HeadlessProgress::read(context, connection_));
}

std::optional<RuntimeContext> BundledRuntime::context(const std::string& name) const {
  // The name becomes part of a path below, so it is checked first. Invalid names and unreadable
  // contexts both give no value.
  if (!RuntimeContext::isValidName(name)) return std::nullopt;
  try {
    return RuntimeContext::read((std::filesystem::path(connection_.accountDirectory()) / name).string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<HeadlessProgress> BundledRuntime::headlessProgress(const std::string& name) const {
  const auto stored = context(name);
  if (!stored || stored->host != RuntimeHostKind::headless || !stored->desiredRunning) return std::nullopt;
  auto progress = HeadlessProgress::read(*stored, connection_);
  if (!progress) return std::nullopt;
  // A sign-in request stays visible after the host has gone.
  if (progress->state == ChannelProgram::stateAuthRequired) return progress;
  // Any other state counts only while its host lives; a record left by an ended host is not
  // reported.
  if (!HeadlessHost::pid(*stored, connection_)) return std::nullopt;
  return progress;
}

// True when the context is not meant to run, even if a process is still there, or when a headless
// host is gone for a reason other than sign-in. An unknown context and a tmux context meant to run
// give false.
bool BundledRuntime::hostStopped(const std::string& name) const {
  const auto stored = context(name);
  if (!stored) return false;
  if (!stored->desiredRunning) return true;
  if (stored->host != RuntimeHostKind::headless || HeadlessHost::pid(*stored, connection_)) return false;
  const auto progress = HeadlessProgress::read(*stored, connection_);
  return !progress || progress->state != ChannelProgram::stateAuthRequired;
}

}  // namespace talvo::runtime
