#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

using Descriptor = RuntimeDescriptor;

[[noreturn]] void throwErrno(const std::string& what) { throwSystemError(what); }

}  // namespace

std::vector<platform::Json> RuntimeClear::entries(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return {};
    throwErrno("Cannot open " + path);
  }
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size < 0) throwErrno("Cannot seek in " + path);
  const off_t start = size >= tailBytes ? size - static_cast<off_t>(tailBytes) : 0;
  if (::lseek(file.get(), start, SEEK_SET) < 0) throwErrno("Cannot seek in " + path);

  // Only the bytes present when measured: a line appended meanwhile is read
  // whole by a later call.
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot read " + path);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);

  const std::string text = platform::repairUtf8(bytes);
  std::vector<platform::Json> objects;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    if (lineEnd > lineStart) {
      auto parsed = platform::tryParseJson(std::string_view(text).substr(lineStart, lineEnd - lineStart));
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
  directory.replace_extension();
  return (directory / CodingAgentProgram::Transcript::subagentDirectory).string();
}

}  // namespace talvo::runtime
