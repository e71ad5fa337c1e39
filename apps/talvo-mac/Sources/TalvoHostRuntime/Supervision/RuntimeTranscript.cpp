#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/Supervision/CodingAgentBehaviour.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::runtime {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` at position 1 of a sequence (the narrower
// ranges rule out overlong forms, surrogates and code points past U+10FFFF).
bool validSecond(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return byte >= 0x80 && byte <= 0xBF;
  }
}

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string repairUtf8(const std::string& bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(bytes[i]);
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(lead);
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const bool ok = valid == 1 ? validSecond(lead, next) : (next >= 0x80 && next <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes, i, length);
      i += length;
    } else {
      text.append(replacement);
      i += valid == 0 ? 1 : valid;
    }
  }
  return text;
}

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

  const std::string text = repairUtf8(bytes);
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
  return (directory / CodingAgentBehaviour::Transcript::subagentDirectory).string();
}

}  // namespace talvo::runtime
