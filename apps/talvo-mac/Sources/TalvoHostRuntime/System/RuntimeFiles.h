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

/// Reads the whole file. Throws std::system_error when it cannot be read.
std::string readData(const std::string& path);
/// Reads and parses the file as JSON (depth-limited). Throws on a missing
/// file (std::system_error) or bad JSON (platform::JsonError).
Json readJson(const std::string& path);
/// Reads a record: T must provide `static T fromJson(const Json&)` (strict).
template <class T>
T read(const std::string& path) {
  return T::fromJson(readJson(path));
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
