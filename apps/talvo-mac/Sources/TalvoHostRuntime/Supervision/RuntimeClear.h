#pragma once
// Reading Claude Code transcripts, and the safe clear's question whether the
// agent has answered its wrap-up request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

struct RuntimeProgress;

namespace RuntimeClear {

enum class Decision {
  /// No answer yet; ask again later.
  waiting,
  /// The agent ended its turn with the ready line for this token and no
  /// sub-agent has written since.
  ready,
  /// The agent answered with the deferral line for this token.
  deferred,
};

/// At most this many bytes of a transcript's tail are read.
inline constexpr long long tailBytes = 1'000'000;

/// The JSON objects on the lines of the file's last 1,000,000 bytes, in file
/// order; other lines (the one cut at the start, one still being written) are
/// skipped. A file that does not exist has no entries: the agent names a
/// transcript before it writes it. Other read errors, and a path that names
/// anything but a regular file (a pipe would never end), throw
/// std::system_error.
std::vector<platform::Json> entries(const std::string& path);

/// A transcript time stamp: ISO 8601 with fractional seconds, else without.
std::optional<platform::TimePoint> timestamp(std::string_view text);

/// The directory of a transcript's sub-agent transcripts:
/// "<dir>/<id>.jsonl" gives "<dir>/<id>/subagents".
std::string subagentDirectory(const std::string& transcript);

/// Whether the agent answered the wrap-up request `request` typed at `since`.
/// Reads nothing unless the progress is idle with no active sub-agents. Throws
/// when the transcript, the sub-agent directory or one of its files cannot be read.
Decision check(const RuntimeProgress& progress, platform::TimePoint since, const std::string& request);

}  // namespace RuntimeClear
}  // namespace talvo::runtime
