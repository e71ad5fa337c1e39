#pragma once
// Where a child's output goes while it runs: a file in memory with no name,
// so nothing is left on disk however this process ends (a crash, a signal, a
// quit that leaves a job behind).
#include <cstddef>
#include <string>

#include "TalvoHostRuntime/System/RuntimeDescriptor.h"

namespace talvo::runtime {

class RuntimeOutputFile {
 public:
  /// Throws std::system_error "Cannot create the output file".
  RuntimeOutputFile();

  /// Close-on-exec: hand it to a child as its standard output or error.
  int descriptor() const { return file_.get(); }

  /// Everything written to it so far, at most `limit` bytes. Throws
  /// std::system_error "Cannot read the output file".
  std::string read(std::size_t limit) const;

 private:
  RuntimeDescriptor file_;
};

}  // namespace talvo::runtime
