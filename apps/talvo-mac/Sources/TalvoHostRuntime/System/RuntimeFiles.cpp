/*
 * Reads and replaces files on disk through owned descriptors, turning failed system calls into
 * errors that name the path. Readers share one opening step that admits only regular files, then
 * loop until the end, a limit or the measured size is reached. The JSON writers turn a value into
 * text and hand it to one replacing write: fill a temporary file, flush it, rename it over the
 * target, then flush the directory. That order is what makes a replacement whole and lasting, so
 * the steps cannot be swapped.
 */
#include "TalvoHostRuntime/System/RuntimeFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

using Descriptor = RuntimeDescriptor;

[[noreturn]] void throwErrno(const std::string& what) { throwSystemError(what); }

/// Opens for reading without waiting (a pipe without a writer would block the
/// open for good) and accepts only a regular file.
Descriptor openRegular(const std::string& path, struct stat* status = nullptr) {
  // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) throwErrno("Cannot read " + path);
  struct stat own {};
  if (status == nullptr) status = &own;
  // The check examines the open descriptor and not the path, so the file that was checked is the
  // one that gets read even if the path is replaced in between.
  if (::fstat(fd.get(), status) != 0) throwErrno("Cannot read " + path);
  if (S_ISDIR(status->st_mode)) throwSystemError("Cannot read " + path, EISDIR);
  if (!S_ISREG(status->st_mode)) throwSystemError("Cannot read " + path, EINVAL);
  return fd;
}

/// Makes a change to the directory's entries (a rename, a new entry) survive
/// a power cut: without it a claim saved before an action may vanish after it.
void syncDirectory(const std::filesystem::path& directory, const std::string& what) {
  const Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // When the open fails, fsync is not called, so errno still belongs to the call that failed.
  if (!fd.valid() || ::fsync(fd.get()) != 0) throwErrno(what);
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  // write may take only part of the bytes; the view shrinks by what was taken until nothing is
  // left. Empty input writes nothing.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string RuntimeFiles::readData(const std::string& path, std::size_t limit) {
  const Descriptor fd = openRegular(path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // /proc files report a size of zero: read to the end, but never past the limit.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot read " + path);
    }
    if (n == 0) break;
    // The subtraction cannot wrap, because bytes never grows past the limit. With a limit of 10
    // and 8 bytes held, a read of 2 fits and a read of 3 throws; a file of exactly 10 bytes is
    // accepted.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) throwSystemError("Cannot read " + path, EFBIG);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string RuntimeFiles::readTail(const std::string& path, std::size_t count) {
  struct stat status {};
  const Descriptor fd = openRegular(path, &status);
  const auto size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
  // A 1000-byte file with a count of 300 starts at 700; a 200-byte file starts at 0 and is
  // returned whole.
  const std::size_t start = size > count ? size - count : 0;
  // Only the bytes present when measured: a line appended meanwhile is read
  // whole by a later call.
  std::string bytes(size - start, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + filled, bytes.size() - filled,
                              static_cast<off_t>(start + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot read " + path);
    }
    // The file shrank after it was measured; the resize below drops the zero bytes that were never
    // filled.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Json RuntimeFiles::readJson(const std::string& path) {
  const std::string bytes = readData(path);
  try {
    // Only the parse is inside the try, so a file that cannot be opened keeps its
    // std::system_error.
    return platform::parseJson(bytes);
  } catch (const platform::JsonError& failure) {
    throwUnreadable(path, failure);
  }
}

void RuntimeFiles::throwUnreadable(const std::string& path, const platform::JsonError& failure) {
  throw platform::JsonError("Cannot read " + path + ": " + platform::asSentence(failure.what()));
}

void RuntimeFiles::writeJson(const Json& value, const std::string& path) {
  data(platform::dumpJson(value), path);
}

void RuntimeFiles::json(const Json& value, const std::string& path) {
  data(platform::dumpPrettyJson(value) + "\n", path);
}

void RuntimeFiles::data(std::string_view bytes, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path directory = target.parent_path();
  // A bare file name has no parent path, and both the temporary file and the directory flush need
  // a real directory. Sharing the target's directory keeps the rename within one file system,
  // which it requires.
  if (directory.empty()) directory = ".";
  // The temporary file is owner-only from its first byte, so a secret is never
  // readable by others, even for a moment.
  fs::path temporary = directory / ("." + target.filename().string() + "." + platform::makeUuid() + ".tmp");
  // O_EXCL makes the open fail if the name already exists, so no existing file or link is ever
  // written through.
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throwErrno("Cannot write " + path);
  try {
    writeAll(fd.get(), bytes, path);
    // The content must be on disk before the rename; otherwise a power cut could leave the
    // target's name on an incomplete file.
    if (::fsync(fd.get()) != 0) throwErrno("Cannot write " + path);
    // release() comes first so that the destructor does not close the same number again, by then
    // perhaps another file's. The result is checked because close can report a late write error.
    if (::close(fd.release()) != 0) throwErrno("Cannot write " + path);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throwErrno("Cannot write " + path);
  } catch (...) {
    ::unlink(temporary.c_str());
    // The error took its copy of errno when it was thrown, so the unlink cannot change what is
    // reported.
    throw;
  }
  // The umask may have removed bits at creation; this sets exactly 0600. A failure from here on
  // throws although the new content is already in place.
  if (::chmod(target.c_str(), 0600) != 0) throwErrno("Cannot restrict " + path);
  syncDirectory(directory, "Cannot write " + path);
}

void RuntimeFiles::directory(const std::string& path) {
  namespace fs = std::filesystem;
  // Normalising is purely textual: "a/./b/../c" becomes "a/c", without looking at links on disk.
  fs::path p = fs::path(path).lexically_normal();
  if (p.empty()) return;
  // Create from the top down so every new level gets 0700 regardless of umask.
  fs::path current;
  for (const auto& part : p) {
    current /= part;
    // A trailing slash yields an empty last part, and the root needs no creating.
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      if (::chmod(current.c_str(), 0700) != 0) throwErrno("Cannot create " + current.string());
      // The new entry lives in the parent, so the parent is flushed; a first relative level such
      // as "a" has none and uses ".".
      syncDirectory(current.has_parent_path() ? current.parent_path() : fs::path("."),
                    "Cannot create " + current.string());
      continue;
    }
    if (errno == EEXIST) {
      struct stat st {};
      // stat follows links, so a link to a directory is accepted. An existing directory keeps its
      // mode.
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
    }
    throwErrno("Cannot create " + current.string());
  }
}

std::optional<platform::TimePoint> RuntimeFiles::modificationTime(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  const auto sinceEpoch = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
  return platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(sinceEpoch));
}

std::uint16_t RuntimeFiles::freePort() {
  const RuntimeFailure failure("Cannot allocate a channel port.");
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw failure;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname then reads the choice back. The socket closes on
  // return, so nothing reserves the port for the caller.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw failure;
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) throw failure;
  return ntohs(address.sin_port);
}

}  // namespace talvo::runtime
