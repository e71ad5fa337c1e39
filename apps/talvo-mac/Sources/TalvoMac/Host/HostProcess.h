#pragma once
// The app's own child processes: the developer script, its tmux preamble and
// the tool probes. Output goes to two files with no name (not pipes), so a
// grandchild that keeps a stream open cannot hold the run up, and nothing is
// left on disk however the app ends.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <QCoro/QCoroTask>

#include "TalvoMac/Host/HostCommand.h"
#include "TalvoMac/Host/HostError.h"

namespace talvo::mac {

/// A child's whole environment.
using HostEnvironment = std::map<std::string, std::string>;

struct HostProcessResult {
  /// The exit status, or the number of the signal that ended the child.
  std::int32_t status = 0;
  /// UTF-8 with invalid sequences replaced, trimmed.
  std::string stdout;
  std::string stderr;

  /// The non-empty ones of stdout and stderr, joined by a line feed.
  std::string output() const;
  bool operator==(const HostProcessResult&) const = default;
};

/// The run passed its time-out; the child's process group was ended.
class HostProcessTimeout : public HostError {
 public:
  using HostError::HostError;
};

namespace HostProcess {
using Duration = std::chrono::duration<double>;

/// Runs the command on the runtime worker with exactly `environment`,
/// standard input from /dev/null, in a session of its own. Without a time-out
/// it lasts as long as the child; past one (or once the worker stops, at
/// quit) the child's process group gets SIGTERM and 0.2 s later SIGKILL, and
/// the run throws HostProcessTimeout (runtime::RuntimeCancellation when
/// stopped). A non-zero status is not a failure; a launch failure is a HostError.
QCoro::Task<HostProcessResult> run(HostCommand command, HostEnvironment environment,
                                   std::optional<Duration> timeout = std::nullopt);
/// The blocking run that `run` hands to the worker.
HostProcessResult runBlocking(const HostCommand& command, const HostEnvironment& environment,
                              std::optional<Duration> timeout, std::stop_token stop);
}  // namespace HostProcess

}  // namespace talvo::mac
