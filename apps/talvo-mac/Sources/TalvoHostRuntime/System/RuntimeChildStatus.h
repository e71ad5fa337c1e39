#pragma once
// Collecting a spawned child: whoever spawned it through RuntimeProcess::spawn
// reaps it with these.
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

#include "TalvoHostRuntime/System/RuntimeDescriptor.h"

namespace talvo::runtime {

/// The exit status, or the number of the signal that ended the child.
inline std::int32_t terminationStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return waitStatus;
}

/// Non-blocking reap; true once the child has exited (status stored).
inline bool reaped(pid_t pid, int& waitStatus) {
  for (;;) {
    const pid_t result = ::waitpid(pid, &waitStatus, WNOHANG);
    if (result == pid) return true;
    if (result == 0) return false;
    if (errno != EINTR) throwSystemError("waitpid");
  }
}

}  // namespace talvo::runtime
