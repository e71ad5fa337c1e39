#include "TalvoHostRuntime/Supervision/RuntimeHookSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "TalvoHostRuntime/System/RuntimeDescriptor.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime::RuntimeHookSpool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view spoolSuffix = ".json";
constexpr std::string_view spoolTemporarySuffix = ".tmp";
/// "<monotonic ns, 20 digits>-<pid, 10 digits>-<sequence, 6 digits>.json"
constexpr std::size_t spoolNameLength = 20 + 1 + 10 + 1 + 6 + spoolSuffix.size();
/// A write older than this was cut off with its hook: no hook lives that long.
constexpr std::chrono::seconds abandonedWriteAge{60};

/// The name of the next file this process leaves. CLOCK_MONOTONIC is one
/// clock for every process of the machine and never goes back; the process
/// and a count of its own break ties.
std::string nextSpoolName() {
  static std::atomic<unsigned> sequence{0};
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  char name[spoolNameLength + 1];
  std::snprintf(name, sizeof name, "%020lld-%010d-%06u.json", static_cast<long long>(stamp),
                static_cast<int>(::getpid()), sequence.fetch_add(1) % 1'000'000u);
  return name;
}

bool isSpoolName(std::string_view name) {
  if (name.size() != spoolNameLength || !name.ends_with(spoolSuffix)) return false;
  for (std::size_t index = 0; index < spoolNameLength - spoolSuffix.size(); ++index) {
    const bool dash = index == 20 || index == 31;
    if (dash ? name[index] != '-' : (name[index] < '0' || name[index] > '9')) return false;
  }
  return true;
}

bool isSpoolTemporary(std::string_view name) {
  return name.starts_with('.') && name.ends_with(spoolTemporarySuffix);
}

/// The machine's start: monotonic stamps of an earlier start sort wrongly
/// against this one's.
const std::string& currentBoot() {
  static const std::string boot = [] {
    try {
      return platform::trimWhitespace(RuntimeFiles::readData("/proc/sys/kernel/random/boot_id", 64));
    } catch (const std::exception&) {
      return std::string();
    }
  }();
  return boot;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

/// Whether the spool is a directory of this user, not a link to one: events
/// are written into it, and whatever is no event of ours is removed from it.
bool isOwnDirectory(const std::string& spool) {
  struct stat status {};
  return ::lstat(spool.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

/// Our file names in the directory, unsorted; nothing when it is missing or not ours.
std::vector<std::string> spoolNames(const std::string& spool) {
  std::vector<std::string> names;
  if (!isOwnDirectory(spool)) return names;
  std::error_code error;
  for (fs::directory_iterator it(spool, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (isSpoolName(name)) names.push_back(std::move(name));
  }
  return names;
}

void writeSpoolFile(const fs::path& path, const std::string& bytes) {
  const RuntimeDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throwSystemError("Cannot write " + path.string());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t count = ::write(fd.get(), rest.data(), rest.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throwSystemError("Cannot write " + path.string());
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
}

void syncPath(const std::string& path, int flags) {
  const RuntimeDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) throwSystemError("Cannot write " + path);
}

}  // namespace

std::string directory(const std::string& contextDirectory) {
  return (fs::path(contextDirectory) / directoryName).string();
}

std::string leave(const std::string& contextDirectory, const platform::Json& content) {
  const std::string spool = directory(contextDirectory);
  // Only the spool itself: a context deleted meanwhile stays deleted.
  if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) throwSystemError("Cannot create " + spool);
  // Left by a hook run as another user (sudo), or planted: never written into.
  if (!isOwnDirectory(spool)) throw RuntimeFailure(spool + " is not a directory of this user.");
  // Never room made by removing one: its hook was told it would be recorded.
  if (spoolNames(spool).size() >= capacity)
    throw RuntimeFailure(spool + " already holds " + std::to_string(capacity) + " events waiting.");

  const std::string bytes = platform::dumpJson({{"boot", currentBoot()}, {"event", content}});
  if (bytes.size() > fileLimit) throwSystemError("Cannot write " + spool, EFBIG);
  const std::string name = nextSpoolName();
  const fs::path file = fs::path(spool) / name;
  const fs::path temporary = fs::path(spool) / ("." + name + std::string(spoolTemporarySuffix));
  try {
    writeSpoolFile(temporary, bytes);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throwSystemError("Cannot write " + file.string());
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
  return file.string();
}

void keep(const std::string& file) {
  syncPath(file, O_RDONLY);
  syncPath(fs::path(file).parent_path().string(), O_RDONLY | O_DIRECTORY);
}

std::vector<Item> waiting(const std::string& contextDirectory) {
  struct Found {
    bool thisBoot;
    std::string boot;
    std::string name;
    Item item;
  };
  std::vector<Found> found;
  const fs::path spool = directory(contextDirectory);
  if (!isOwnDirectory(spool)) return {};
  std::error_code error;
  for (fs::directory_iterator it(spool, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (isSpoolTemporary(name)) {
      // A hook still writing, or one that died writing.
      std::error_code unknown;
      const auto written = fs::last_write_time(path, unknown);
      if (!unknown && fs::file_time_type::clock::now() - written > abandonedWriteAge) removeQuietly(path);
      continue;
    }
    std::error_code unknown;
    if (!isSpoolName(name) || it->is_symlink(unknown)) {
      removeQuietly(path);
      continue;
    }
    std::string bytes;
    try {
      bytes = RuntimeFiles::readData(path.string(), fileLimit);
    } catch (const std::system_error& failure) {
      // Not a regular file, or too large, is no event of ours; one taken in
      // meanwhile is gone, and one that cannot be read now waits.
      const int reason = failure.code().value();
      if (reason == EINVAL || reason == EISDIR || reason == EFBIG) removeQuietly(path);
      continue;
    }
    try {
      const platform::Json json = platform::parseJson(bytes);
      const std::string boot = platform::strict::requiredString(platform::strict::object(json), "boot");
      found.push_back({boot == currentBoot(), boot, name, {path.string(), platform::strict::requiredObject(json, "event")}});
    } catch (const platform::JsonError&) {
      removeQuietly(path);
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.thisBoot, a.boot, a.name) < std::tie(b.thisBoot, b.boot, b.name);
  });
  std::vector<Item> items;
  for (Found& entry : found) items.push_back(std::move(entry.item));
  return items;
}

bool anyWaiting(const std::string& contextDirectory) { return !spoolNames(directory(contextDirectory)).empty(); }

void remove(const std::string& file) { removeQuietly(file); }

}  // namespace talvo::runtime::RuntimeHookSpool
