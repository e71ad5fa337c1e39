/*
 * Collects a child's output in an anonymous memory file and reads it back by position, so that
 * reading does not move the offset the child writes at.
 */
#include "TalvoHostRuntime/System/RuntimeOutputFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvo::runtime {

RuntimeOutputFile::RuntimeOutputFile() : file_(::memfd_create("talvo-output", MFD_CLOEXEC)) {
  if (!file_.valid()) throwSystemError("Cannot create the output file");
}

std::string RuntimeOutputFile::read(std::size_t limit) const {
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() < limit) {
    // The last request shrinks to what the limit leaves: with a limit of 100'000, a full first
    // read of 65'536 is followed by one for 34'464.
    const std::size_t wanted = std::min(sizeof buffer, limit - bytes.size());
    // From the start, whatever offset the child's writes left.
    const ssize_t got = ::pread(file_.get(), buffer, wanted, static_cast<off_t>(bytes.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwSystemError("Cannot read the output file");
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace talvo::runtime
