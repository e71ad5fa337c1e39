#pragma once
// Operations on a headless session host process ("talvo-channel headless"):
// finding and identifying it, its heartbeat and readiness, spawning a program
// detached, its log tail, and its control endpoint on 127.0.0.1. Everything
// is read afresh from the context's files and /proc on each call.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Hosts/HeadlessControlReply.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime::HeadlessHost {

/// Between SIGTERM and SIGKILL when a host is stopped.
inline constexpr std::chrono::seconds stopGrace{5};
/// Request time-out of a clear sent through the control endpoint.
inline constexpr std::chrono::seconds clearTimeout{250};

/// The process ID in headless.pid when that process is this context's host;
/// otherwise nothing (a stale file whose number now belongs to another
/// program, or to another context's host, gives nothing).
std::optional<pid_t> pid(const RuntimeContext& context, const RuntimeConnection& connection);

/// Whether the process runs the channel program as a headless host: its last
/// argument is "headless" and one argument's last path component is the
/// channel program's name.
bool isHost(pid_t pid, const RuntimeConnection& connection);
/// isHost, and the process serves this context: its TALVO_HEADLESS_DIR names
/// the context's directory. Only when its environment cannot be read does the
/// argument test alone decide.
bool isHost(pid_t pid, const RuntimeContext& context, const RuntimeConnection& connection);

/// The process's arguments; nothing when they cannot be read, empty for a
/// process that has none (a zombie).
std::optional<std::vector<std::string>> arguments(pid_t pid);
/// The process's environment as it was at exec; nothing when it cannot be read.
std::optional<RuntimeEnvironment> environment(pid_t pid);
/// The process exists, may be signalled, its arguments can be read, and it
/// has not exited (a zombie does not run).
bool running(pid_t pid);
/// Whether the process is the parent or a further ancestor of this one.
bool isAncestor(pid_t pid);

/// Seconds since the heartbeat's "ts", else since headless.pid was last
/// modified; nothing without either. Negative when the time lies after now.
std::optional<double> heartbeatAge(const RuntimeContext& context, const RuntimeConnection& connection,
                                   platform::TimePoint now = std::chrono::system_clock::now());
/// The heartbeat holds a string "last_poll_ok".
bool pollSucceeded(const RuntimeContext& context, const RuntimeConnection& connection);
/// progress.json decodes with a state other than "starting", and the channel has polled.
bool ready(const RuntimeContext& context, const RuntimeConnection& connection);
/// How much of the end of headless.log a tail reads at most: every start
/// appends to it and nothing rotates it.
inline constexpr std::size_t logTailBytes = 64 * 1024;
/// The last lines of headless.log, trimmed; empty when it cannot be read.
std::string logTail(const RuntimeContext& context, const RuntimeConnection& connection, int lines = 20);

/// Starts the program in a session of its own with default signals, standard
/// input from /dev/null, standard output and error to the log (0600, appended
/// or truncated) and exactly the given environment; it inherits no other
/// descriptor. A background thread reaps it. Throws RuntimeFailure
/// "Could not start <name>: <reason>".
pid_t spawnDetached(const std::string& executable, const std::vector<std::string>& arguments,
                    const RuntimeEnvironment& environment, const std::string& log, bool append = true);

/// POSTs {"action": action} to http://127.0.0.1:<port>/control with the
/// bearer token of headless.secret and returns the reply whatever its HTTP
/// status. An unreadable secret and transport failures pass through; a reply
/// that does not decode fails with "<name>'s session host did not answer (HTTP <status>)."
HeadlessControlReply control(const RuntimeContext& context, const RuntimeConnection& connection,
                             const std::string& action, std::chrono::duration<double> timeout,
                             const HTTPSend& send = liveHTTPSend());

}  // namespace talvo::runtime::HeadlessHost
