/*
 * Reads the JSON objects from the end of a line-based transcript, parses its timestamps, and
 * derives the directory that holds the transcripts of its subagents.
 */
#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {

std::vector<platform::Json> RuntimeClear::entries(const std::string& path) {
  std::string bytes;
  try {
    bytes = RuntimeFiles::readTail(path, static_cast<std::size_t>(tailBytes));
  } catch (const std::system_error& error) {
    // A transcript that does not exist yet counts as empty; other system errors reach the caller.
    if (error.code() == std::errc::no_such_file_or_directory) return {};
    throw;
  }
  const std::string text = platform::repairUtf8(bytes);
  std::vector<platform::Json> objects;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    // The last line needs no newline to be read.
    if (lineEnd == std::string::npos) lineEnd = text.size();
    if (lineEnd > lineStart) {
      auto parsed = platform::tryParseJson(std::string_view(text).substr(lineStart, lineEnd - lineStart));
      // Drops a line that does not parse or is not an object, so a line cut off at either end
      // costs only itself.
      if (parsed && parsed->is_object()) objects.push_back(std::move(*parsed));
    }
    lineStart = lineEnd + 1;
  }
  return objects;
}

std::optional<platform::TimePoint> RuntimeClear::timestamp(std::string_view text) {
  return platform::parseIso8601(text);
}

std::string RuntimeClear::subagentDirectory(const std::string& transcript) {
  std::filesystem::path directory(transcript);
  // Removes the extension: /a/session.jsonl gives /a/session, to which the subagent directory is
  // added.
  directory.replace_extension();
  return (directory / CodingAgentProgram::Transcript::subagentDirectory).string();
}

}  // namespace talvo::runtime
