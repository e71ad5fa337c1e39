#pragma once
// Every state file goes through here: JSON records, atomic owner-only writes
// and owner-only directories.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime {

using Json = platform::Json;

namespace RuntimeFiles {

/// The most a state file may hold; a larger one is unreadable.
inline constexpr std::size_t stateFileLimit = std::size_t{4} << 20;

/// Reads the whole file, at most `limit` bytes. Other processes write these
/// files, so it never waits and never takes more than the limit: anything but
/// a regular file (a pipe, a device) is refused, and so is a larger file.
/// Throws std::system_error "Cannot read <path>".
std::string readData(const std::string& path, std::size_t limit = stateFileLimit);
/// The last `bytes` bytes of a regular file as long as it was when measured
/// (all of it when shorter); refuses what readData refuses but a long file.
std::string readTail(const std::string& path, std::size_t bytes);
/// Reads and parses the file as JSON (depth-limited). Throws on a missing
/// file (std::system_error) or bad JSON (platform::JsonError "Cannot read
/// <path>: Not valid JSON at line …").
Json readJson(const std::string& path);
/// A decoding failure of the file as one sentence naming it: "Cannot read
/// <path>: " and what is wrong.
[[noreturn]] void throwUnreadable(const std::string& path, const platform::JsonError& failure);
/// Reads a record: T must provide `static T fromJson(const Json&)` (strict);
/// its decoding errors name the file.
template <class T>
T read(const std::string& path) {
  const Json json = readJson(path);
  try {
    return T::fromJson(json);
  } catch (const platform::JsonError& failure) {
    throwUnreadable(path, failure);
  }
}

/// Stores a record compactly: T must provide `Json toJson() const`.
template <class T>
void write(const T& record, const std::string& path);
/// Stores a JSON value compactly.
void writeJson(const Json& value, const std::string& path);
/// Stores a JSON value pretty-printed with sorted keys (files Claude Code reads).
void json(const Json& value, const std::string& path);
/// Replaces the file atomically; it is 0600 from the first byte.
void data(std::string_view bytes, const std::string& path);
/// Creates the directory and its missing parents, each new one 0700.
void directory(const std::string& path);
/// A free TCP port on 127.0.0.1 at the moment of the call.
std::uint16_t freePort();
/// When the file was last modified; nothing when it cannot be examined.
std::optional<platform::TimePoint> modificationTime(const std::string& path);

}  // namespace RuntimeFiles

template <class T>
void RuntimeFiles::write(const T& record, const std::string& path) {
  writeJson(record.toJson(), path);
}

}  // namespace talvo::runtime
