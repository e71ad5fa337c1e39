#pragma once
// Short-lived child processes (tmux calls, the agent's sign-in query).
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
  bool operator==(const RuntimeCommand&) const = default;
};

struct RuntimeResult {
  std::int32_t status = 0;
  /// Standard output and error in one stream, UTF-8 repaired and trimmed.
  std::string output;
  bool operator==(const RuntimeResult&) const = default;
};

/// The runner seam: BundledRuntime and others take one of these.
using RuntimeRunner = std::function<RuntimeResult(const RuntimeCommand&, std::chrono::duration<double> timeout)>;

namespace RuntimeProcess {
inline constexpr std::chrono::duration<double> defaultTimeout{15.0};
/// Runs the command with its exact environment, standard input from
/// /dev/null and output captured; past the time-out the child gets SIGTERM,
/// 0.2 s later SIGKILL, and the run fails. A non-zero status is not a failure.
RuntimeResult run(const RuntimeCommand& command, std::chrono::duration<double> timeout = defaultTimeout);
/// The same, also ending the child (as its time-out does) once `stop` is
/// requested; the run then fails with RuntimeCancellation.
RuntimeResult run(const RuntimeCommand& command, std::chrono::duration<double> timeout, std::stop_token stop);
/// `run` as a function value.
RuntimeRunner liveRunner();
}  // namespace RuntimeProcess

}  // namespace talvo::runtime
