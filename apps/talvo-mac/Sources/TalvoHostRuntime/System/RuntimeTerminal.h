#pragma once
// The terminal a program was started in (a context's tmux pane): running a
// program as its job, and ending only once it has read all it was sent.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace talvo::runtime::RuntimeTerminal {

/// Runs argv[0] with the arguments and exactly the environment, as the
/// foreground job of the terminal on standard input when this process is its
/// foreground (as a shell runs a job), otherwise in this process's group, and
/// waits for it to end. While it runs, the signals that would end this
/// process, and SIGCONT, are passed on to it; afterwards this process has the
/// terminal's foreground back. Returns its wait status; throws
/// std::system_error when it cannot be started.
int runJob(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);

/// Waits until the terminal of standard error has read everything written to
/// it so far: asks it for its status and reads the answer on standard input,
/// which neither shows. Returns at once, false, when standard input is not that
/// terminal or this process is not its foreground, or when the terminal has
/// hung up; false too when no answer came within `wait`.
bool awaitRead(std::chrono::milliseconds wait);

/// Ends this process as a child with that wait status ended: by the same
/// signal (without a core dump of this process's own), or by returning its
/// exit status for the caller to exit with.
int endAs(int waitStatus);

}  // namespace talvo::runtime::RuntimeTerminal
