#pragma once
// Child processes: spawning one, and running a short-lived one (tmux calls,
// the agent's sign-in query) to its end.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::runtime {

struct RuntimeCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::string directory;
  /// The child's whole environment; nothing is inherited.
  std::map<std::string, std::string> environment;

  /// Single-quotes a word so a POSIX shell reads it back unchanged.
  static std::string quote(std::string_view text);
  /// The words quoted and joined with single spaces: a line for a shell or tmux.
  static std::string shellLine(const std::vector<std::string>& words);
  bool operator==(const RuntimeCommand&) const = default;
};

struct RuntimeResult {
  std::int32_t status = 0;
  /// Standard output and error in one stream, UTF-8 repaired and trimmed.
  std::string output;
  bool operator==(const RuntimeResult&) const = default;
};

/// Where a spawned child's standard streams go: a descriptor of ours, or
/// /dev/null when none is given (-1).
struct RuntimeStdio {
  int input = -1;
  int output = -1;
  /// -1: the same as output.
  int error = -1;
};

/// How a child is spawned, beyond what every spawn does.
enum class RuntimeSpawnFlags : unsigned {
  none = 0,
  /// A session and process group of its own, so a signal to the group reaches
  /// everything it starts and nothing of ours.
  newSession = 1u << 0,
  /// A process group of its own in this session, for the same reason.
  ownGroup = 1u << 1,
  /// A process group of its own made the foreground of the terminal on its
  /// standard input, as a shell starts a job: the terminal's keys signal it,
  /// and tmux names the pane after it.
  foreground = 1u << 2,
};

/// The runner seam: BundledRuntime and others take one of these.
using RuntimeRunner = std::function<RuntimeResult(const RuntimeCommand&, std::chrono::duration<double> timeout)>;

namespace RuntimeProcess {
inline constexpr std::chrono::duration<double> defaultTimeout{15.0};
/// Starts argv[0] with the arguments, exactly the given environment, default
/// signal handling, an empty signal mask, the given standard streams and no
/// other descriptor of ours, in `directory` when one is given. Throws
/// std::system_error naming argv[0] when the child cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const RuntimeStdio& stdio = {}, RuntimeSpawnFlags flags = RuntimeSpawnFlags::none,
            const std::string& directory = {});
/// Runs the command with its exact environment, standard input from
/// /dev/null and output captured; past the time-out the child's process group
/// gets SIGTERM, up to 0.2 s later SIGKILL, and the run fails. A non-zero status is not a failure.
RuntimeResult run(const RuntimeCommand& command, std::chrono::duration<double> timeout = defaultTimeout);
/// The same, also ending the child (as its time-out does) once `stop` is
/// requested; the run then fails with RuntimeCancellation.
RuntimeResult run(const RuntimeCommand& command, std::chrono::duration<double> timeout, std::stop_token stop);
/// `run` as a function value.
RuntimeRunner liveRunner();
}  // namespace RuntimeProcess

}  // namespace talvo::runtime
