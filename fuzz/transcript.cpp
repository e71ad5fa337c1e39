// A transcript tail as Claude Code leaves it on disk: read its entries, ask the
// wrap-up readiness check and the usage-limit detection about it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = [] {
    std::string directory = "/tmp/talvo-fuzz-transcript-XXXXXX";
    if (!::mkdtemp(directory.data())) abort();
    return directory + "/session.jsonl";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::runtime;
  const std::string& path = scratchFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  (void)RuntimeClear::entries(path);

  RuntimeProgress progress;
  progress.sessionID = "s1";
  progress.transcript = path;
  progress.state = "idle";
  const auto since = talvo::platform::fromSecondsSinceReferenceDate(790'000'000.0);
  (void)RuntimeClear::check(progress, since, "2F1C0A44-8E0B-4C61-9D5A-0E4A7B3C2D11");

  const talvo::platform::Json payload = {{"hook_event_name", "StopFailure"},
                                         {"error", "rate_limit"},
                                         {"transcript_path", path},
                                         // Whole: the cut to 200 characters is the detection's own.
                                         {"last_assistant_message", std::string(reinterpret_cast<const char*>(data), size)}};
  (void)RuntimeProgress::detectLimit(payload, since + std::chrono::seconds(30));
  return 0;
}
